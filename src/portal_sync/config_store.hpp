#pragma once
// Entries of `portal_sync_config`: the portal settings ("config", kept encrypted by its owner)
// and plain-text status entries read and written as they are.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace holvex::db {
class Database;
class Connection;
}  // namespace holvex::db

namespace holvex::portal_sync {

inline constexpr const char* kConfigKey = "config";
inline constexpr const char* kSessionActiveKey = "session_active";
// The instance id of the run that set "session_active": after a crash, the locks to free.
inline constexpr const char* kSessionInstanceKey = "session_instance_id";
inline constexpr const char* kLastErrorKey = "last_error";
inline constexpr const char* kLastSuccessAtKey = "last_success_at";
// The UTC day ("%Y-%m-%d") whose analytics the portal last accepted.
inline constexpr const char* kLastAnalyticsSyncKey = "last_analytics_sync";

// Whether the start-up encryption pass must leave an entry as written.
bool is_plaintext_status_key(std::string_view key);

// The stored text of an entry (no decryption); nothing when there is none or the read fails.
std::optional<std::string> get_portal_sync_value(db::Connection& c, std::string_view key);
std::optional<std::string> get_portal_sync_value(db::Database& db, std::string_view key);

// Writes an entry, replacing its value.
Result<void> set_portal_sync_value(db::Connection& c, std::string_view key, std::string_view value);
Result<void> set_portal_sync_value(db::Database& db, std::string_view key, std::string_view value);

}  // namespace holvex::portal_sync
