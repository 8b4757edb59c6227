#pragma once
// Field encryption of secret columns: "enc:v1:" + Base64(nonce(12) | ciphertext | tag(16)),
// AES-256-GCM under the one field key of this installation.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace holvex::db {
class Connection;
}

namespace holvex::crypto {

using FieldKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kEncryptedPrefix = "enc:v1:";
inline constexpr std::string_view kKeychainPrefix = "keychain:";

// The field key, shared read-only by the commands that read or write protected columns.
struct SecretStore {
  static constexpr const char* service_name = "SecretStore";
  FieldKey key{};
};

Result<std::string> encrypt_field(const FieldKey& key, std::string_view plain);
Result<std::string> decrypt_field(const FieldKey& key, std::string_view value);

// A value the start-up pass converts: not empty, neither protected nor a credential-store reference.
bool is_plaintext_secret(std::string_view value);

// Encrypts every plain value of one column in place (caller holds the Database mutex).
// `include`, when given, limits the pass to the rows whose key it accepts. Never fails; logs.
void encrypt_plaintext_column(db::Connection& c, const FieldKey& key, std::string_view table,
                              std::string_view value_column, std::string_view key_column,
                              const std::function<bool(std::string_view row_key)>& include = {});

}  // namespace holvex::crypto
