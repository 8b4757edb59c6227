/*
 * Reads and writes single entries of the portal_sync_config table as plain text, with no
 * encryption or decryption of its own.
 */
#include "portal_sync/config_store.hpp"

#include "db/database.hpp"

namespace holvex::portal_sync {

bool is_plaintext_status_key(std::string_view key) {
  // A key not listed answers false, as "config" does, so a new plain-text entry must be added here
  // as well.
  return key == kSessionActiveKey || key == kSessionInstanceKey || key == kLastErrorKey || key == kLastSuccessAtKey ||
         key == kLastAnalyticsSyncKey;
}

std::optional<std::string> get_portal_sync_value(db::Connection& c, std::string_view key) {
  auto row = c.query_opt("SELECT value FROM portal_sync_config WHERE key = ?1", {key});
  // The outer test is a failed query, the inner one a missing row.
  if (!row || !*row) return std::nullopt;
  auto v = (*row)->text(0);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> get_portal_sync_value(db::Database& db, std::string_view key) {
  // For callers outside `with`; code already holding a connection uses the other overload.
  return db.with([&](db::Connection& c) { return get_portal_sync_value(c, key); });
}

Result<void> set_portal_sync_value(db::Connection& c, std::string_view key, std::string_view value) {
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO portal_sync_config (key, value)\n"
      "VALUES (?1, ?2)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value}));
  return {};
}

Result<void> set_portal_sync_value(db::Database& db, std::string_view key, std::string_view value) {
  return db.with([&](db::Connection& c) { return set_portal_sync_value(c, key, value); });
}

}  // namespace holvex::portal_sync
