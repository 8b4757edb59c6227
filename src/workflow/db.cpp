#include "workflow/db.hpp"

#include "base/log.hpp"
#include "db/database.hpp"

namespace holvex::workflow {

namespace {

constexpr std::string_view kChannelSelect =
    "SELECT id, name, channel_type, config_json, enabled, created_at FROM notification_channels";

// Protected settings are decrypted; any other stored text is plain and kept as it is.
Result<std::string> plain_settings(const crypto::FieldKey& key, std::string stored) {
  if (stored.size() >= crypto::kEncryptedPrefix.size() && stored.starts_with(crypto::kEncryptedPrefix))
    return crypto::decrypt_field(key, stored);
  return stored;
}

// The columns in select order; `config_json` still as stored.
Result<NotificationChannel> channel_from_row(const db::Row& row) {
  NotificationChannel ch;
  HOLVEX_TRY(ch.id, row.text(0));
  HOLVEX_TRY(ch.name, row.text(1));
  HOLVEX_TRY(ch.channel_type, row.text(2));
  HOLVEX_TRY(ch.config_json, row.text(3));
  HOLVEX_TRY(ch.enabled, row.flag(4));
  HOLVEX_TRY(ch.created_at, row.text(5));
  return ch;
}

}  // namespace

ojson notification_channel_to_json(const NotificationChannel& channel) {
  ojson out = ojson::object();
  out["id"] = channel.id;
  out["name"] = channel.name;
  out["channel_type"] = channel.channel_type;
  out["config_json"] = channel.config_json;
  out["enabled"] = channel.enabled;
  out["created_at"] = channel.created_at;
  return out;
}

Result<void> insert_channel(db::Connection& conn, const crypto::FieldKey& key, const NotificationChannel& channel) {
  HOLVEX_TRY(auto stored, crypto::encrypt_field(key, channel.config_json));
  HOLVEX_TRY_VOID(conn.execute(
      "INSERT INTO notification_channels (id, name, channel_type, config_json, enabled, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {channel.id, channel.name, channel.channel_type, stored, channel.enabled, channel.created_at}));
  return {};
}

Result<std::optional<NotificationChannel>> load_channel(db::Connection& conn, const crypto::FieldKey& key,
                                                        std::string_view id) {
  HOLVEX_TRY(auto row, conn.query_opt(std::string(kChannelSelect) + " WHERE id = ?1", {id}));
  if (!row) return std::optional<NotificationChannel>();
  HOLVEX_TRY(auto ch, channel_from_row(*row));
  HOLVEX_TRY(ch.config_json, plain_settings(key, std::move(ch.config_json)));
  return std::optional<NotificationChannel>(std::move(ch));
}

Result<std::vector<NotificationChannel>> list_channels(db::Connection& conn, const crypto::FieldKey& key) {
  HOLVEX_TRY(auto rows, conn.query(std::string(kChannelSelect) + " ORDER BY created_at DESC"));
  std::vector<NotificationChannel> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HOLVEX_TRY(auto ch, channel_from_row(row));
    auto plain = plain_settings(key, std::move(ch.config_json));
    if (plain) {
      ch.config_json = std::move(*plain);
    } else {
      base::log::logger("holvex_lib::workflow::notification")
          ->warn("Notification channel '{}' ({}) is listed without its settings: {}", ch.name, ch.id,
                 plain.error().message());
      ch.config_json.clear();
    }
    out.push_back(std::move(ch));
  }
  return out;
}

Result<void> save_channel(db::Connection& conn, const crypto::FieldKey& key, const NotificationChannel& channel) {
  HOLVEX_TRY(auto stored, crypto::encrypt_field(key, channel.config_json));
  HOLVEX_TRY_VOID(conn.execute(
      "UPDATE notification_channels SET name = ?1, config_json = ?2, enabled = ?3 WHERE id = ?4",
      {channel.name, stored, channel.enabled, channel.id}));
  return {};
}

Result<void> erase_channel(db::Connection& conn, std::string_view id) {
  HOLVEX_TRY_VOID(conn.execute("DELETE FROM notification_channels WHERE id = ?1", {id}));
  return {};
}

}  // namespace holvex::workflow
