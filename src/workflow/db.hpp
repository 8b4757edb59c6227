#pragma once
// The stored notification channels: the row record, its JSON form and the statements on
// `notification_channels`. Every operation runs on a connection whose Database lock the
// caller holds. The settings are stored protected with the field key and handed out plain.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "crypto/field.hpp"

namespace holvex::db {
class Connection;
}

namespace holvex::workflow {

struct NotificationChannel {
  std::string id;
  std::string name;
  std::string channel_type;
  std::string config_json;  // always the plain settings
  bool enabled = true;
  std::string created_at;

  bool operator==(const NotificationChannel&) const = default;
};

// Compact form the commands answer: the fields in declaration order, `config_json` as a string.
ojson notification_channel_to_json(const NotificationChannel& channel);

Result<void> insert_channel(db::Connection& conn, const crypto::FieldKey& key, const NotificationChannel& channel);
// Nothing when no row has the id; a protected value that does not decrypt is an error.
Result<std::optional<NotificationChannel>> load_channel(db::Connection& conn, const crypto::FieldKey& key,
                                                        std::string_view id);
// Newest first. A row whose protected settings no longer decrypt is listed with empty
// settings and a warning, so that the user can still see and delete it.
Result<std::vector<NotificationChannel>> list_channels(db::Connection& conn, const crypto::FieldKey& key);
// Rewrites name, settings (protected again) and the enabled flag; type and creation time stay.
Result<void> save_channel(db::Connection& conn, const crypto::FieldKey& key, const NotificationChannel& channel);
Result<void> erase_channel(db::Connection& conn, std::string_view id);

}  // namespace holvex::workflow
