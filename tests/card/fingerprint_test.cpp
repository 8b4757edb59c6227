/*
 * Checks how a card's fingerprint is built by hashing the expected bytes here and comparing. The
 * volume serial is used if one can be read, otherwise a digest of the card's file listing; the
 * prefixes "vol:" and "list:" keep the two kinds apart, and both end in name and capacity. Most
 * volumes come from a JSON file the tests write.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "base/util.hpp"
#include "card/fingerprint.hpp"
#include "platform/fixture_volumes.hpp"
#include "support/temp_dir.hpp"

namespace holvex::card {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return base::hex_encode(std::span<const std::uint8_t>(md, len));
}

// Eight bytes, lowest first, whatever the machine's byte order: 1000 (0x3E8) becomes E8 03 and six
// zero bytes.
std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The listing digest takes in modification times, so each file gets a set one; left to the clock,
// two equal trees could differ.
void make_file(const fs::path& p, const std::string& content, std::time_t mtime = 1700000000) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  struct utimbuf t{mtime, mtime};
  ::utime(p.c_str(), &t);
}

// An empty serial leaves the key out altogether, which gives a volume without a serial.
void write_fixture(const fs::path& file, const fs::path& mount, const std::string& serial) {
  std::ofstream(file) << R"([{"mount_point":")" << mount.string() << R"(","label":"A001")"
                      << (serial.empty() ? "" : R"(,"serial":")" + serial + "\"") << "}]";
}

TEST(FingerprintTest, SerialPathHashesVolSerialNameAndCapacity) {
  TempDir dir;
  const auto mount = dir.path() / "card";
  fs::create_directories(mount);
  const auto file = dir.path() / "vols.json";
  // Built before the file exists, and each case rewrites the file, so the loop relies on its
  // content being read at lookup time.
  platform::FixtureVolumeSystem volumes(file.string());
  const struct {
    std::string serial_in, serial_fed, name;
    std::uint64_t total;
  } cases[] = {
      {"1A2B3C4D", "1A2B3C4D", "A001", 68719476736ULL},
      {"abcd-1234", "ABCD1234", "A001", 68719476736ULL},
      {"0000-0000", "00000000", "", 0},  // a zero serial still counts as read
      {"1A2B3C4D", "1A2B3C4D", "A001 renamed", 68719476736ULL},
  };
  for (const auto& c : cases) {
    write_fixture(file, mount, c.serial_in);
    model::DriveInfo d{c.name, mount.string(), c.total, 0, true};
    // The serial goes in without its dash and in upper case, so abcd-1234 is hashed as ABCD1234.
    // Name and total follow directly, which is why a renamed card gets another fingerprint.
    EXPECT_EQ(compute_card_fingerprint(d, volumes), sha256_hex("vol:" + c.serial_fed + c.name + le64(c.total))) << c.serial_in;
  }
}

TEST(FingerprintTest, WithoutSerialTheBoundedListingDecides) {
  TempDir dir;
  const auto file = dir.path() / "vols.json";
  platform::FixtureVolumeSystem volumes(file.string());
  auto build = [](const fs::path& root) {
    make_file(root / "XDROOT/Clip/C0001.MXF", "abc");
    make_file(root / "XDROOT/Clip/C0002.MXF", "defg");
    make_file(root / "a/b/c/d/e/deep.mov", "x");  // below the listed depth
  };
  const auto one = dir.path() / "one";
  const auto two = dir.path() / "two";
  build(one);
  build(two);
  // Only the first tree is listed as a volume, since only d1 is fingerprinted; the second serves
  // to compare digests.
  write_fixture(file, one, "");
  const model::DriveInfo d1{"A001", one.string(), 1000, 0, true};
  const model::DriveInfo d2{"A001", two.string(), 1000, 0, true};
  const auto base = compute_card_fingerprint(d1, volumes);
  EXPECT_EQ(base, sha256_hex("list:" + listing_digest(one.string()) + "A001" + le64(1000)));
  EXPECT_EQ(listing_digest(one.string()), listing_digest(two.string()));  // same names, sizes, times

  // What never counts: hidden entries, system folders, anything deeper than 4 levels.
  make_file(two / ".DS_Store", "junk");
  make_file(two / ".hidden/clip.mov", "junk");
  make_file(two / "System Volume Information/IndexerVolumeGuid", "junk");
  make_file(two / "a/b/c/d/e/other.mov", "x");
  EXPECT_EQ(listing_digest(one.string()), listing_digest(two.string()));

  // What does: a touched time, a new file, a different size.
  struct utimbuf t{1700000999, 1700000999};
  ::utime((two / "XDROOT/Clip/C0001.MXF").c_str(), &t);
  EXPECT_NE(listing_digest(one.string()), listing_digest(two.string()));
  // Gives the first tree the same time, and the digests meet again: the time alone had made the
  // difference.
  make_file(one / "XDROOT/Clip/C0001.MXF", "abc", 1700000999);
  EXPECT_EQ(listing_digest(one.string()), listing_digest(two.string()));
  make_file(two / "extra.mov", "1");
  EXPECT_NE(listing_digest(one.string()), listing_digest(two.string()));
}

// The cut is made in sorted order, so the same card gives the same digest whatever order the file
// system returns. f0000 to f0499 fill the limit exactly.
TEST(FingerprintTest, ListingStopsAfterFiveHundredEntries) {
  TempDir dir;
  const auto root = dir.path() / "card";
  for (int i = 0; i < 500; ++i) make_file(root / fmt::format("f{:04}.mov", i), "x");
  const auto before = listing_digest(root.string());
  make_file(root / "zzz-after-limit.mov", "x");  // sorts after the first 500
  EXPECT_EQ(listing_digest(root.string()), before);
  make_file(root / "a-within-limit.mov", "x");  // sorts first, pushes one out
  EXPECT_NE(listing_digest(root.string()), before);
}

// A root that cannot be listed counts as an empty listing: the digest is that of no bytes, and
// name and capacity still go in.
TEST(FingerprintTest, UnlistableCardStillGetsAFingerprint) {
  const model::DriveInfo d{"NONE", "/nonexistent/holvex/card", 5, 0, true};
  platform::LinuxVolumeSystem volumes;
  EXPECT_EQ(compute_card_fingerprint(d, volumes), sha256_hex("list:" + sha256_hex("") + "NONE" + le64(5)));
}

// The id keeps the first 16 characters of the fingerprint, or all of a shorter one. sha256_parts
// joins prefix, name and capacity as they are, so an empty prefix adds nothing.
TEST(FingerprintTest, CardIdAndFallbackDigest) {
  EXPECT_EQ(card_id_from_fingerprint("3fa2b0c19d4e5f60a1b2c3d4e5f60718aaaa"), "card-3fa2b0c19d4e5f60");
  EXPECT_EQ(card_id_from_fingerprint("abc"), "card-abc");
  EXPECT_EQ(sha256_parts("", "A001", 42), sha256_hex("A001" + le64(42)));
}

}  // namespace
}  // namespace holvex::card
