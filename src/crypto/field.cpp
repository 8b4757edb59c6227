/*
 * Encrypts secret strings with AES-256-GCM into prefixed Base64 text, reverses that, and converts
 * plain values already stored in a database column. decrypt_field cuts the bytes apart exactly as
 * encrypt_field lays them out, so the two must change together. The column pass gathers every
 * replacement first and then writes them in one transaction, using the prefixes to tell which
 * values still need work.
 */
#include "crypto/field.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "crypto/base64.hpp"
#include "db/database.hpp"

namespace holvex::crypto {

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Shared by a missing tag, a cipher error and a failed tag check, so these look the same to the
// caller.
constexpr const char* kDecryptFailed = "Decryption failed \u2014 wrong key or corrupted data";

// Lets the early returns below release the OpenSSL context without a cleanup path of their own.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Digits, capitals and the empty string are refused: "api_keys" passes, "Keys2" does not.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || ch == '_')) return false;
  return true;
}

}  // namespace

Result<std::string> encrypt_field(const FieldKey& key, std::string_view plain) {
  // GCM's limit per nonce is about 64 GiB; int lengths below keep us far under it.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX - 64))
    return fail(AppError::Internal("Encryption failed: plain text too long"));
  // A fresh nonce per call is essential, because GCM loses its protection when a nonce repeats
  // under one key. It also means that equal plain texts encrypt to different values.
  const auto nonce = base::random_bytes(kNonceLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM ciphertext is as long as its plain text, so 5 bytes need 12 + 5 + 16 = 33, which become 44
  // Base64 characters after the 7-character prefix.
  std::vector<std::uint8_t> out(kNonceLen + plain.size() + kTagLen);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  int total = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are the
  // key and nonce loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1)
    return fail(AppError::Internal("Encryption failed: cipher error"));
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + total, &len) != 1)
    return fail(AppError::Internal("Encryption failed: cipher error"));
  total += len;
  // The tag exists only once the final step has run; it goes directly after the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + kNonceLen + total) != 1)
    return fail(AppError::Internal("Encryption failed: tag error"));
  return std::string(kEncryptedPrefix) + base64_encode(out);
}

Result<std::string> decrypt_field(const FieldKey& key, std::string_view value) {
  if (value.size() < kEncryptedPrefix.size() || !value.starts_with(kEncryptedPrefix))
    return fail(AppError::Internal("Not an encrypted value"));
  auto raw = base64_decode(value.substr(kEncryptedPrefix.size()));
  if (!raw) return fail(AppError::Internal("Base64 decode failed: {}", raw.error().detail()));
  if (raw->size() < kNonceLen) return fail(AppError::Internal("Encrypted data too short"));
  const std::size_t body = raw->size() - kNonceLen;
  // An encrypted empty string is exactly 12 + 16 = 28 bytes, so it passes both length checks with
  // ct_len 0.
  if (body < kTagLen) return fail(AppError::Internal(kDecryptFailed));
  const std::size_t ct_len = body - kTagLen;
  std::vector<std::uint8_t> tag(raw->end() - kTagLen, raw->end());
  // The extra 16 bytes keep the buffer from being empty when ct_len is 0.
  std::vector<std::uint8_t> plain(ct_len + 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), raw->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, raw->data() + kNonceLen, static_cast<int>(ct_len)) != 1)
    return fail(AppError::Internal(kDecryptFailed));
  // The bytes in plain are not yet authenticated here; they must not leave this function until the
  // final call has accepted the tag.
  total = len;
  // OpenSSL compares the tag in constant time.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) != 1)
    return fail(AppError::Internal(kDecryptFailed));
  total += len;
  // Drops the spare bytes, which would otherwise end up in the returned string.
  plain.resize(static_cast<std::size_t>(total));
  const std::string_view plain_text(reinterpret_cast<const char*>(plain.data()), plain.size());
  if (auto fault = base::first_utf8_fault(plain_text))
    return fail(AppError::Internal("Decrypted data is not valid UTF-8: {}", fault->text()));
  return std::string(plain.begin(), plain.end());
}

bool is_plaintext_secret(std::string_view value) {
  return !value.empty() && !value.starts_with(kEncryptedPrefix) && !value.starts_with(kKeychainPrefix);
}

void encrypt_plaintext_column(db::Connection& c, const FieldKey& key, std::string_view table,
                              std::string_view value_column, std::string_view key_column,
                              const std::function<bool(std::string_view)>& include) {
  auto log = base::log::logger("holvex_lib::crypto");
  const std::string where = fmt::format("{}.{}", table, value_column);
  // Names are spliced into SQL: only plain lower-case identifiers are accepted.
  if (!is_identifier(table) || !is_identifier(value_column) || !is_identifier(key_column)) {
    // Problems are logged and the pass gives up on this column, so the caller gets no sign of
    // failure.
    log->warn("Encrypt migration: cannot query {}: invalid table or column name", where);
    return;
  }
  auto st = c.prepare(fmt::format("SELECT {}, {} FROM {}", key_column, value_column, table));
  if (!st) {
    log->warn("Encrypt migration: cannot query {}: {}", where, st.error().detail());
    return;
  }
  std::vector<std::pair<std::string, std::string>> updates;  // row key, protected value
  while (true) {
    auto more = st->step();
    if (!more) {
      log->warn("Encrypt migration: query failed for {}: {}", where, more.error().detail());
      // Nothing has been written at this point, so a read that breaks off leaves the whole column
      // as it was.
      return;
    }
    if (!*more) break;
    const auto row = st->row();
    const auto* k = std::get_if<std::string>(&row.at(0));
    const auto* v = std::get_if<std::string>(&row.at(1));
    // Rows whose key or value is not held as text, such as a NULL, are left alone.
    if (!k || !v) continue;
    if (include && !include(*k)) continue;
    // Skipping values that are already protected means a second run does not encrypt them twice.
    if (!is_plaintext_secret(*v)) continue;
    auto enc = encrypt_field(key, *v);
    if (!enc) {
      log->warn("Encrypt migration: failed to encrypt {} pk={}: {}", where, *k, enc.error().message());
      // One value that cannot be encrypted stays plain, and the other rows go on.
      continue;
    }
    updates.emplace_back(*k, std::move(*enc));
  }
  *st = db::Statement();  // finalise the reader before writing
  // With nothing to convert, no transaction is opened and no summary is logged.
  if (updates.empty()) return;
  if (auto b = c.exec_batch("BEGIN TRANSACTION"); !b) {
    log->warn("Encrypt migration: failed to begin transaction for {}: {}", where, b.error().detail());
    return;
  }
  // Names cannot be bound as parameters, hence the identifier check above; the value and the row
  // key are bound.
  const std::string update = fmt::format("UPDATE {} SET {} = ?1 WHERE {} = ?2", table, value_column, key_column);
  std::size_t done = 0;
  for (const auto& [k, v] : updates) {
    // The value comes first to match ?1, then the key for ?2. A failed row is logged and skipped,
    // so the commit can cover only part of the list.
    if (auto u = c.execute(update, {v, k}); !u) {
      log->warn("Encrypt migration: failed to update {} pk={}: {}", where, k, u.error().detail());
      continue;
    }
    ++done;
  }
  if (auto cm = c.exec_batch("COMMIT"); !cm) {
    log->warn("Encrypt migration: failed to commit transaction for {}: {}", where, cm.error().detail());
    // Ends a transaction that the failed COMMIT may have left open, which would make a later BEGIN
    // fail.
    c.rollback_quietly();
    return;
  }
  // Counts the updates that succeeded, which may be fewer than the values gathered.
  log->info("Encrypted {} plaintext values in {}", done, where);
}

}  // namespace holvex::crypto
