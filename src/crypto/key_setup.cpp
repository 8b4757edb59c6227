/*
 * Finds the 32-byte field key, or makes one, and proves that it belongs to the open database.
 * init_encryption_key reads the stored check value first, then asks the credential store, then the
 * key file. A random key is made only when the sources it could read hold none and the database
 * has no check value yet. Whatever its source, the key ends at the same last step: its HMAC is
 * compared with the stored check value, or recorded as that value when there is none.
 */
#include "crypto/key_setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <sstream>

#include "base/bounded_read.hpp"
#include "base/log.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"

namespace holvex::crypto {

namespace {

constexpr const char* kSaltKey = "encryption_salt";
// The presence of this row means the database has already been tied to a key, which is what
// forbids making a new one.
constexpr const char* kCheckKey = "key_check";
// Part of the HMAC input: changing one character changes every check value, so databases that
// already hold one would reject their correct key.
constexpr std::string_view kCheckLabel = "holvex field key check v1";

std::shared_ptr<spdlog::logger> log() { return base::log::logger("holvex_lib::crypto"); }

Result<FieldKey> key_from_hex(std::string_view text) {
  HOLVEX_TRY(auto bytes, base::hex_decode(text));
  // Thirty-two bytes are 64 hex digits. The copy below has no bound of its own, so the length must
  // be settled before it.
  if (bytes.size() != 32) return fail(AppError::Internal("Stored encryption key has wrong length"));
  FieldKey k;
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

FieldKey random_key() {
  auto b = base::random_bytes(32);
  FieldKey k;
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// A missing row is an empty optional, while a row whose value is NULL is an error, because text()
// refuses NULL.
Result<std::optional<std::string>> meta_value(db::Connection& c, const char* key) {
  HOLVEX_TRY(auto row, c.query_opt("SELECT value FROM encryption_meta WHERE key = ?1", {key}));
  if (!row) return std::optional<std::string>();
  HOLVEX_TRY(auto v, row->text(0));
  return std::optional<std::string>(std::move(v));
}

Result<void> put_meta_value(db::Connection& c, const char* key, std::string_view value) {
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO encryption_meta (key, value) VALUES (?1, ?2)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value}));
  return {};
}

// An absent file is an empty optional, but one that is found and cannot be read or decoded is an
// error, so a damaged key file never leads the caller to make a new key.
Result<std::optional<FieldKey>> read_key_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::optional<FieldKey>();
  // A key is 64 hex digits; anything much larger, or not a file, is no key file.
  auto read = base::read_bounded(file, {64 << 10, base::LinkPolicy::Follow});
  if (!read) return fail(AppError::Io("Cannot read the encryption key file {}: {}", file.string(), read.error().cause()));
  // write_key_file ends the 64 digits with a newline; the 65 characters must shrink back to 64
  // before decoding.
  std::string text = std::move(*read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  HOLVEX_TRY(auto key, key_from_hex(text));
  return std::optional<FieldKey>(key);
}

// Writes the key into a new file readable only by the user; an existing file is never replaced.
Result<void> write_key_file(const std::filesystem::path& file, const FieldKey& key) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The temporary file sits in the same folder because a hard link cannot cross file systems.
  const auto tmp = file.parent_path() / (file.filename().string() + ".tmp-" + base::uuid_v4());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(AppError::Io("Cannot create the encryption key file {}: {}", file.string(), std::strerror(errno)));
  const std::string text = base::hex_encode(std::span<const std::uint8_t>(key)) + "\n";
  // The umask can only take bits away from the mode given to open, so fchmod sets it exactly. The
  // fsync comes before the link, so the final name never points at contents that are not yet
  // flushed.
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  // link fails when the name already exists, where rename would replace it. If two starts race,
  // the later one gets an error and the first key survives.
  if (ok && ::link(tmp.c_str(), file.c_str()) != 0) ok = false;
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (!ok) return fail(AppError::Io("Cannot write the encryption key file {}: {}", file.string(),
                                    std::strerror(saved ? saved : link_err)));
  if (int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    const int synced = ::fsync(dfd) == 0 ? 0 : errno;
    ::close(dfd);
    // A key whose name a power cut could take would leave the database unreadable: the next
    // start reads the file again, and nothing is encrypted with it before then.
    if (synced != 0)
      return fail(AppError::Io("Cannot write the encryption key file {}: {}", file.string(), std::strerror(synced)));
  }
  return {};
}

// With the reason the credential store could not be read, when it could not: a keyring that
// did not answer may still hold the key.
AppError missing_key_error(const std::filesystem::path& file, const std::string& store_failure = {}) {
  return AppError::Internal(
      "The encryption key of this database was not found (neither in the credential store nor in {}); "
      "refusing to create a new one{}",
      file.string(), store_failure.empty() ? "" : "; the credential store could not be read: " + store_failure);
}

// The salt row the schema keeps for the fallback; a stored salt must be valid and is kept.
Result<void> ensure_salt(db::Connection& c) {
  HOLVEX_TRY(auto salt, meta_value(c, kSaltKey));
  if (salt) {
    // Decoding serves only as a check here: a stored salt that is not hex stops the start with an
    // error instead of being overwritten.
    HOLVEX_TRY_VOID(base::hex_decode(*salt));
    return {};
  }
  const auto fresh = base::random_bytes(32);
  HOLVEX_TRY_VOID(put_meta_value(c, kSaltKey, base::hex_encode(std::span<const std::uint8_t>(fresh))));
  return {};
}

}  // namespace

std::string key_check_value(const FieldKey& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  // HMAC sets this to the digest length, 32 for SHA-256, so the result is 64 hex digits although
  // the buffer is larger.
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(kCheckLabel.data()),
       kCheckLabel.size(), mac, &len);
  return base::hex_encode(std::span<const std::uint8_t>(mac, len));
}

Result<FieldKey> init_encryption_key(db::Database& db, platform::CredentialStore& store,
                                     const std::filesystem::path& config_dir) {
  const auto file = config_dir / kKeyFileName;
  HOLVEX_TRY(auto check, db.with([](db::Connection& c) { return meta_value(c, kCheckKey); }));

  std::optional<FieldKey> key;
  auto stored = store.get(kKeyService, kKeyUser);
  if (stored && *stored) {
    // A malformed key in the store ends the start here; the key file is not tried in its place.
    HOLVEX_TRY(key, key_from_hex(**stored));
  } else if (stored) {
    // The store works but holds no key: a key file from earlier starts still counts.
    HOLVEX_TRY(key, read_key_file(file));
    if (!key) {
      // A check value without a key means existing data may depend on a lost key, and a new one
      // could not decrypt it.
      if (check) return fail(missing_key_error(file));
      const FieldKey fresh = random_key();
      if (auto s = store.set(kKeyService, kKeyUser, base::hex_encode(std::span<const std::uint8_t>(fresh))); s) {
        key = fresh;
      } else {
        // Turns the failed write into the state of an unreadable store. From here on, an empty key
        // implies that stored holds an error, which the fallback below relies on when it calls
        // stored.error().
        stored = fail(s.error());
      }
    }
  }
  if (!key) {
    log()->warn("OS keychain unavailable for encryption key ({}), using the key file {}", stored.error().detail(),
                file.string());
    HOLVEX_TRY_VOID(db.with([](db::Connection& c) { return ensure_salt(c); }));
    HOLVEX_TRY(key, read_key_file(file));
    if (!key) {
      if (check) return fail(missing_key_error(file, stored.error().detail()));
      // A key that the store refused above is dropped, not reused; nothing has been encrypted with
      // it.
      const FieldKey fresh = random_key();
      HOLVEX_TRY_VOID(write_key_file(file, fresh));
      key = fresh;
    }
  }

  const std::string expected = key_check_value(*key);
  HOLVEX_TRY_VOID(db.with([&](db::Connection& c) -> Result<void> {
    // Read again because the mutex was released after the first read. This read and the write
    // below share one hold, so no other thread can put a value in between.
    HOLVEX_TRY(auto now, meta_value(c, kCheckKey));
    if (now) {
      // CRYPTO_memcmp reads the given length from both buffers, so the sizes must match first. Its
      // running time does not depend on where the bytes differ.
      if (now->size() != expected.size() || CRYPTO_memcmp(now->data(), expected.data(), expected.size()) != 0)
        return fail(AppError::Internal("The encryption key does not match this database (key check failed)"));
      return {};
    }
    return put_meta_value(c, kCheckKey, expected);
  }));
  return *key;
}

}  // namespace holvex::crypto
