/*
 * Checks the gate a library file passes before it may be loaded. verify_and_stage_library() takes
 * a trust mode: it refuses outright, accepts the file where it lies, or checks the signature
 * beside it and copies the library into a cache folder under a name made from its content. The
 * fixture supplies a fresh key, a signed copy and a cache path that does not exist yet, so a cache
 * folder still absent afterwards proves that nothing was staged. Refusals are compared by their
 * whole message.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/util.hpp"
#include "plugin/trust.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/log_capture.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

namespace holvex::plugin {
namespace {

namespace fs = std::filesystem;

fs::path test_plugin(const char* name) { return test::binary_dir() / "test-plugins" / (std::string(name) + ".so"); }

// The result is dereferenced unchecked, which relies on public_hex() giving 64 hexadecimal digits.
Ed25519PublicKey key_of(const test::SigningKey& k) { return *parse_public_key_hex(k.public_hex()); }

// `dir` comes first because `cache` is built from its path. The cache folder is not created here;
// staging has to do that.
struct TrustTest : ::testing::Test {
  test::TempDir dir;
  test::SigningKey key;
  fs::path cache = dir.path() / "plugin-cache";

  // A copy of a test plug-in in the plug-ins folder, signed with `key`.
  fs::path signed_library(const std::string& name = "barcam.dll") {
    const fs::path lib = dir.path() / "plugins" / name;
    fs::create_directories(lib.parent_path());
    fs::copy_file(test_plugin("barcam"), lib, fs::copy_options::overwrite_existing);
    // Signed after the copy, since the signature has to match the bytes at that path. A repeated
    // call renews both files.
    key.write_signature(lib);
    return lib;
  }
  // The mode is passed in with the call, so these tests do not depend on the trust mode set for
  // the whole process.
  Result<fs::path> stage(const fs::path& lib) {
    return verify_and_stage_library(lib, cache, TrustMode::require_signature(key_of(key)));
  }
};

TEST_F(TrustTest, ASignedLibraryIsStagedUnderItsContentName) {
  const fs::path lib = signed_library();
  auto staged = stage(lib);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(staged->parent_path(), cache);
  const std::string name = staged->filename().string();
  // 32 digits of the digest and the 4 characters of ".dll" make 36.
  ASSERT_EQ(name.size(), 36u);
  EXPECT_EQ(name.substr(32), ".dll");
  // The first character that is no lower-case hexadecimal digit is the dot at index 32, so
  // everything before it is one.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(test::read_file(*staged), test::read_file(lib));
  EXPECT_EQ(name, staged_file_name(test::read_file(lib), lib));

  // Staging again rewrites the same name; no temporary file is left.
  auto again = stage(lib);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *staged);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache)) left.push_back(e.path().filename().string());
  // Exactly one entry: neither a second copy nor a leftover.
  EXPECT_EQ(left, std::vector<std::string>{name});
}

TEST_F(TrustTest, StagedNamesFollowContentAndExtension) {
  test::write_file(dir.path() / "a.so", "same bytes");
  test::write_file(dir.path() / "b.so", "same bytes");
  test::write_file(dir.path() / "noext", "same bytes");
  test::write_file(dir.path() / ".dll", "same bytes");
  test::write_file(dir.path() / "c.so", "other bytes");
  // "x" has no extension, so this is the bare digest that the names below are built from. No such
  // file exists: the name comes from the given bytes and the path's text.
  const std::string digest32 = staged_file_name("same bytes", "x");
  EXPECT_EQ(digest32.size(), 32u);
  EXPECT_EQ(staged_file_name("same bytes", dir.path() / "a.so"), digest32 + ".so");
  EXPECT_EQ(staged_file_name("same bytes", dir.path() / "b.so"), digest32 + ".so");
  EXPECT_EQ(staged_file_name("same bytes", dir.path() / "noext"), digest32);
  // A name whose only dot leads it has no extension, so this equals the "noext" case. For
  // lib.tar.gz just the last part, ".gz", counts.
  EXPECT_EQ(staged_file_name("same bytes", dir.path() / ".dll"), digest32);
  EXPECT_EQ(staged_file_name("same bytes", dir.path() / "lib.tar.gz"), digest32 + ".gz");
  EXPECT_NE(staged_file_name("other bytes", dir.path() / "c.so"), digest32 + ".so");
}

TEST_F(TrustTest, RefusalsNameWhatIsWrong) {
  const fs::path lib = signed_library();
  const std::string good = test::read_file(signature_path(lib));
  const std::string lib_text = lib.string();
  const std::string sig_text = signature_path(lib).string();
  EXPECT_EQ(sig_text, lib_text + ".sig");

  struct Case {
    const char* what;
    std::string signature;  // empty: no signature file
    std::string message;
  };
  std::string flipped = good;
  // Always a real change, and still a hexadecimal digit, so the text decodes to 64 bytes and fails
  // at the verification itself.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // The cases stop at different steps. 127 digits is an odd number and cannot be decoded; 130
  // digits decode to 65 bytes, one too many. 64 letters "A" are valid digits but give just 32
  // bytes. A file that is not UTF-8 is reported like a missing one.
  const std::vector<Case> cases = {
      {"no signature file", "", "Plugin error: " + lib_text + " is not signed (missing " + sig_text + ")"},
      {"127 digits", good.substr(0, 127), "Internal error: Invalid hex length"},
      {"130 digits", good + "ab", "Plugin error: Invalid signature length (expected 64 bytes)"},
      {"not hexadecimal", "zz" + good.substr(2), "Internal error: Hex decode error: invalid digit found in string"},
      {"another signature", flipped, "Plugin error: Plugin signature verification failed"},
      {"over the bytes, not the digest", key.sign_bytes_directly(lib), "Plugin error: Plugin signature verification failed"},
      {"raw bytes, not UTF-8", std::string("\xff\xfe") + std::string(62, '\x01'),
       "Plugin error: " + lib_text + " is not signed (missing " + sig_text + ")"},
      {"raw bytes that are text", std::string(64, 'A'), "Plugin error: Invalid signature length (expected 64 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the case before left, so that an empty `signature` really means no file.
    fs::remove(signature_path(lib));
    if (!c.signature.empty()) test::write_file(signature_path(lib), c.signature);
    auto r = stage(lib);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(cache)) << "nothing is staged before the check passes";
  }

  // White space around the digits is allowed.
  test::write_file(signature_path(lib), "  " + good + "\r\n\t ");
  EXPECT_TRUE(stage(lib));
}

TEST_F(TrustTest, AChangedByteAfterSigningFails) {
  const fs::path lib = signed_library();
  std::string bytes = test::read_file(lib);
  // Flips one bit in the middle, so the size stays the same and only the content differs from what
  // was signed.
  bytes[bytes.size() / 2] ^= 0x01;
  test::write_file(lib, bytes);
  auto r = stage(lib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Plugin error: Plugin signature verification failed");

  // Another key's signature of the same bytes fails too.
  test::SigningKey other;
  // `other` signs the changed bytes as they now are, so this signature fits the content and the
  // failure comes from the key alone.
  other.write_signature(lib);
  EXPECT_EQ(stage(lib).error().message(), "Plugin error: Plugin signature verification failed");
}

TEST_F(TrustTest, UnreadableLibraryAndCacheFolder) {
  // gone.dll has no signature file either, yet the message is about reading the library: that step
  // comes first.
  auto missing = stage(dir.path() / "gone.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Plugin error: Cannot read " + (dir.path() / "gone.dll").string() + ": No such file or directory");

  const fs::path lib = signed_library();
  // A folder cannot be made below a regular file whatever rights the test runs with, so this fails
  // for root too.
  test::write_file(dir.path() / "blocker", "a file where the folder should be");
  auto blocked = verify_and_stage_library(lib, dir.path() / "blocker" / "cache",
                                          TrustMode::require_signature(key_of(key)));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Plugin error: Cannot create plugin cache: Not a directory");
}

TEST_F(TrustTest, ACacheFolderOthersMayChangeIsRefused) {
  // The shared temporary folder's fallback must not hand code to another user.
  const fs::path lib = signed_library();
  // Made beforehand so that its mode can be set; chmod, unlike folder creation, is not narrowed by
  // the umask. The library is properly signed, which leaves the folder as the reason for the
  // refusal.
  fs::create_directories(cache);
  ::chmod(cache.c_str(), 0777);
  auto r = stage(lib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Plugin error: Cannot create plugin cache: " + cache.string() +
                                     " may be changed by other users");
  ::chmod(cache.c_str(), 0755);
  // 0755 takes the write right from group and others but leaves them reading, and that is enough
  // for the same folder to be accepted.
  EXPECT_TRUE(stage(lib));
}

TEST_F(TrustTest, DisabledAndUnsignedModes) {
  const fs::path lib = signed_library();
  // A good signature does not help here: the disabled mode refuses before anything is staged.
  auto disabled = verify_and_stage_library(lib, cache, TrustMode::disabled());
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "Plugin error: Plugins are disabled in this build");
  EXPECT_FALSE(fs::exists(cache));

  fs::remove(signature_path(lib));
  test::LogCapture log("holvex_lib::plugin::trust");
  // Unsigned mode answers the library's own path instead of a staged copy, so the cache folder is
  // not created. The log capture has to exist before this call to see the warning.
  auto in_place = verify_and_stage_library(lib, cache, TrustMode::allow_unsigned());
  ASSERT_TRUE(in_place);
  EXPECT_EQ(*in_place, lib);
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(log.has("Loading unsigned plugin " + lib.string() + " (debug build, no signing key configured)"));
}

// Holds only for a build configured without those settings; one that sets them would fail here.
TEST(TrustModeTest, TheDefaultBuildOpensNothing) {
  // The build's scripts set neither a key nor HOLVEX_ALLOW_UNSIGNED_PLUGINS.
  EXPECT_EQ(build_trust_mode().kind, TrustMode::Kind::Disabled);
}

// The same steps as for signatures: 63 digits fail as an odd number, 62 decode to 31 bytes, one
// too few, and 63 digits plus "g" have the right length but a wrong digit.
TEST(TrustModeTest, PublicKeyText) {
  EXPECT_TRUE(parse_public_key_hex(std::string(64, 'a')));
  EXPECT_EQ(parse_public_key_hex(std::string(63, 'a')).error().message(), "Internal error: Invalid hex length");
  EXPECT_EQ(parse_public_key_hex(std::string(62, 'a')).error().message(),
            "Plugin error: Invalid public key length (expected 32 bytes)");
  EXPECT_EQ(parse_public_key_hex(std::string(63, 'a') + "g").error().message(),
            "Internal error: Hex decode error: invalid digit found in string");
}

// The suffix is added, not put in place of the extension, so plugin.dll and plugin.so in one
// folder would each have their own signature file.
TEST(TrustPathsTest, SignaturePathAppendsToTheWholeName) {
  EXPECT_EQ(signature_path("/p/plugin.dll"), fs::path("/p/plugin.dll.sig"));
  EXPECT_EQ(signature_path("/p/noext"), fs::path("/p/noext.sig"));
  EXPECT_EQ(signature_path("/p/a.b.so"), fs::path("/p/a.b.so.sig"));
}

}  // namespace
}  // namespace holvex::plugin
