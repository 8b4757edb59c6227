#pragma once
// The field key of this installation: kept in the credential store or, when that cannot be
// used, in a key file only the user can read, in the configuration folder (never in the
// database). A key-check value in `encryption_meta` ties the database to its key.
#include <filesystem>

#include "base/error.hpp"
#include "crypto/field.hpp"

namespace holvex::db {
class Database;
}
namespace holvex::platform {
class CredentialStore;
}

namespace holvex::crypto {

inline constexpr const char* kKeyService = "holvex-encryption-key";
inline constexpr const char* kKeyUser = "master";
inline constexpr const char* kKeyFileName = "encryption.key";

// Finds or makes the key. A stored key is never replaced; a key that does not match the
// database's key check is an error. The Database lock is held only for its statements: the
// credential store, which may be slow to answer, is asked outside it.
Result<FieldKey> init_encryption_key(db::Database& db, platform::CredentialStore& store,
                                     const std::filesystem::path& config_dir);

// The value stored under "key_check" for a key.
std::string key_check_value(const FieldKey& key);

}  // namespace holvex::crypto
