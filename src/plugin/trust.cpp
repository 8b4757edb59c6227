/*
 * Decides whether a native library may be opened and answers the path to open. The process-wide
 * mode comes from the build's settings on first use, or from the harness, and shares one mutex
 * with the cache folder setting. When signatures are required, the library is read into memory,
 * its digest is checked against the detached signature, and those same bytes are written to the
 * cache folder under a name made from their digest. A separate test, outside that path, tells
 * whether 32 bytes encode a point of the curve at all.
 */
#include "plugin/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/bounded_read.hpp"
#include "base/io.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"

#ifndef HOLVEX_PLUGIN_PUBLIC_KEY
#define HOLVEX_PLUGIN_PUBLIC_KEY ""
#endif
#ifndef HOLVEX_ALLOW_UNSIGNED_PLUGINS
#define HOLVEX_ALLOW_UNSIGNED_PLUGINS 0
#endif

namespace holvex::plugin {

namespace fs = std::filesystem;

namespace {

auto trust_log() { return base::log::logger("holvex_lib::plugin::trust"); }

// `mu` guards both values, which stay empty until they are first set.
struct ProcessSettings {
  std::mutex mu;
  std::optional<TrustMode> mode;  // set by the harness, else the build's
  std::optional<fs::path> cache_dir;
};

ProcessSettings& settings() {
  // Built on the first call, so it is ready even for callers that run during static
  // initialisation.
  static ProcessSettings s;
  return s;
}

std::string shown(const fs::path& p) { return base::path_to_utf8_lossy(p); }

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

// A folder whose copies are opened as code must be this user's alone to change: in the
// shared temporary folder another user could otherwise put the folder there first.
std::optional<std::string> private_folder_fault(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return shown(dir) + " is not a folder";
  if (st.st_uid != ::geteuid()) return shown(dir) + " belongs to another user";
  // Mode 0755 passes, while 0775 is refused because the group's write bit (0020) is set. The
  // sticky bit makes no difference: 1777 is refused as well.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return shown(dir) + " may be changed by other users";
  return std::nullopt;
}

}  // namespace

TrustMode build_trust_mode() {
  constexpr std::string_view key = HOLVEX_PLUGIN_PUBLIC_KEY;
  // A configured key outranks the unsigned setting, and a malformed one does not fall through to
  // it.
  if (!key.empty()) {
    if (auto k = parse_public_key_hex(key)) return TrustMode::require_signature(*k);
    // The build checks the key's form; a bad one opens nothing.
    return TrustMode::disabled();
  }
  if (HOLVEX_ALLOW_UNSIGNED_PLUGINS) return TrustMode::allow_unsigned();
  return TrustMode::disabled();
}

TrustMode trust_mode() {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  // Worked out once and then kept; a mode set by the harness is already there and stays. The lock
  // is held meanwhile, so build_trust_mode must not call anything that takes it. Callers get a
  // copy and need no lock to use it.
  if (!s.mode) s.mode = build_trust_mode();
  return *s.mode;
}

Result<void> use_test_plugin_key(std::string_view hex) {
  // Parsed before the lock is taken, so a bad key leaves the current mode as it was.
  HOLVEX_TRY(const auto key, parse_public_key_hex(hex));
  auto& s = settings();
  std::lock_guard lock(s.mu);
  s.mode = TrustMode::require_signature(key);
  return {};
}

Result<Ed25519PublicKey> parse_public_key_hex(std::string_view hex) {
  HOLVEX_TRY(const auto bytes, base::hex_decode(hex));
  // Only the length is tested: 62 digits decode to 31 bytes and are refused. Whether the bytes
  // form a curve point is the business of check_ed25519_public_key.
  if (bytes.size() != 32) return fail(AppError::Plugin("Invalid public key length (expected 32 bytes)"));
  Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

void set_plugin_cache_dir(const fs::path& dir) {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  if (!s.cache_dir) s.cache_dir = dir;
}

std::optional<fs::path> plugin_cache_dir() {
  auto& s = settings();
  std::lock_guard lock(s.mu);
  return s.cache_dir;
}

fs::path effective_plugin_cache_dir() {
  // plugin_cache_dir locks and returns a copy, so the fallback below runs without the lock.
  if (auto d = plugin_cache_dir()) return *d;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "holvex-plugin-cache";
}

fs::path signature_path(const fs::path& library) {
  fs::path p = library;
  // Appended, not swapped for the extension: "card.so" gives "card.so.sig", so "card.dll" beside
  // it has a signature of its own.
  p += ".sig";
  return p;
}

std::string staged_file_name(std::string_view bytes, const fs::path& library) {
  const auto digest = sha256(bytes);
  // Half of the 32-byte digest, written as 32 digits. The name follows the content, so staging the
  // same bytes again lands on the same file, while a changed library gets a new name and leaves
  // the earlier copy alone.
  std::string name = base::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
  // extension() keeps the dot and gives nothing for a name whose only dot leads it.
  const std::string ext = library.filename().extension().string();
  if (!ext.empty()) {
    name += '.';
    name += base::utf8_lossy(std::string_view(ext).substr(1));
  }
  return name;
}

Result<fs::path> stage_plugin_library(const fs::path& library) {
  return verify_and_stage_library(library, effective_plugin_cache_dir(), trust_mode());
}

Result<fs::path> verify_and_stage_library(const fs::path& library, const fs::path& cache_dir, const TrustMode& mode) {
  switch (mode.kind) {
    case TrustMode::Kind::Disabled: return fail(AppError::Plugin("Plugins are disabled in this build"));
    // A failed stat is let through: the path is returned and the error is left to whoever opens
    // it.
    case TrustMode::Kind::AllowUnsigned:
      // Opened where it lies: the loader's open would block on a FIFO.
      if (struct stat st {}; ::stat(library.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(AppError::Plugin("Cannot read {}: not a regular file", shown(library)));
      trust_log()->warn("Loading unsigned plugin {} (debug build, no signing key configured)", shown(library));
      return library;
    case TrustMode::Kind::RequireSignature: break;
  }

  // Read once: the check, the digest and the copy all use these bytes. The plug-ins folder
  // is the user's: a link there is theirs, but never a FIFO or a device.
  auto bytes = base::read_bounded(library, {kMaxLibraryBytes, base::LinkPolicy::Follow});
  if (!bytes) return fail(AppError::Plugin("Cannot read {}: {}", shown(library), bytes.error().cause()));
  const fs::path sig_path = signature_path(library);
  auto sig = base::read_bounded(sig_path, {kMaxSignatureBytes, base::LinkPolicy::Follow});
  // A signature file that is absent, unreadable, too large or not UTF-8 ends in the same message.
  if (!sig || !base::is_valid_utf8(*sig))
    return fail(AppError::Plugin("{} is not signed (missing {})", shown(library), shown(sig_path)));
  // Has to come before anything is written, so that the cache receives only bytes that passed.
  HOLVEX_TRY_VOID(verify_plugin_signature(mode.key, *bytes, *sig));

  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return fail(AppError::Plugin("Cannot create plugin cache: {}", ec.message()));
  // create_directories also succeeds on a folder that already exists, whoever made it, so the
  // owner and mode are checked afterwards.
  if (auto fault = private_folder_fault(cache_dir)) return fail(AppError::Plugin("Cannot create plugin cache: {}", *fault));

  const fs::path staged = cache_dir / staged_file_name(*bytes, library);
  // Placed in the same folder as the final name, so the rename stays within one file system. The
  // random part keeps two stagings at once from sharing a file.
  const fs::path temp = cache_dir / ("." + base::uuid_v4() + ".tmp");
  // O_EXCL fails if the name exists, and 0600 leaves the copy to this user alone.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppError::Plugin("Cannot stage verified plugin: {}", base::os_error_text(errno)));
  if (auto w = base::write_sync_close(fd, *bytes); !w)
    return fail(AppError::Plugin("Cannot stage verified plugin: {}", w.error().message()));
  // The rename replaces an existing copy in one step: nobody sees a half-written file, and a
  // process that has the old one open keeps it.
  if (::rename(temp.c_str(), staged.c_str()) != 0)
    return fail(AppError::Plugin("Cannot stage verified plugin: {}", base::os_error_text(errno)));
  return staged;
}

Result<void> verify_plugin_signature(const Ed25519PublicKey& key, std::string_view bytes,
                                     std::string_view signature_text) {
  HOLVEX_TRY(const auto sig, base::hex_decode(base::trim_unicode(signature_text)));
  if (sig.size() != 64) return fail(AppError::Plugin("Invalid signature length (expected 64 bytes)"));
  // The signed message is this raw 32-byte digest, neither the library itself nor the digest in
  // hex; a signing tool has to do the same.
  const auto digest = sha256(bytes);

  const auto failed = [] {
    ERR_clear_error();  // nothing of this check is left for the next OpenSSL caller
    return fail(AppError::Plugin("Plugin signature verification failed"));
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return failed();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing and OpenSSL refuses one here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return failed();
  // Ed25519 works only through this one-shot call. It may return a negative value on error, hence
  // the comparison with 1.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1) return failed();
  return {};
}

Result<void> check_ed25519_public_key(const Ed25519PublicKey& key) {
  // RFC 8032 5.1.3: y below p, and (y^2 - 1) / (d y^2 + 1) a square (zero only with x's sign bit clear).
  const auto refused = [] {
    ERR_clear_error();
    return fail(AppError::Plugin("signature error: Cannot decompress Edwards point"));
  };
  std::array<std::uint8_t, 32> be{};
  // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The top
  // bit of the last key byte then leads: it is the sign of x and is cleared to leave the 255 bits
  // of y.
  for (std::size_t i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return BnPtr(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), one = bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return refused();
  BN_one(one.get());
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be.data(), 32, y.get());
  // Refuses the 19 values from p to 2^255 - 1, which would be second encodings of 0 to 18.
  if (BN_cmp(y.get(), p.get()) >= 0) return refused();
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) return refused();
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // The product lies between 1 and p - 1, so this subtraction negates it without another
  // reduction.
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());              // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());   // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());     // d y^2
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());   // d y^2 + 1
  // The divisor is never zero: -1 is a square modulo this p and d is not, so d y^2 cannot equal
  // -1.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return refused();
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // Zero needs its own branch, since the power below would be 0 and not 1. It occurs for y = 1 and
  // y = p - 1, where x is 0 and has no negative.
  if (BN_is_zero(x2.get())) {
    if (x_sign) return refused();
    return {};
  }
  // Euler's criterion: x2^((p-1)/2) is 1 for a square.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  // A non-square gives p - 1 here.
  if (!BN_is_one(t.get())) return refused();
  return {};
}

}  // namespace holvex::plugin
