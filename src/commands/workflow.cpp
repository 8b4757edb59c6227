#include <memory>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "base/util.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "workflow/db.hpp"
#include "workflow/notification.hpp"

namespace holvex::commands {

namespace {

using workflow::NotificationChannel;

constexpr const char* kTestSubject = "Test Notification";
constexpr const char* kTestBody = "Test notification from Holvex";

struct Stores {
  std::shared_ptr<db::Database> db;
  crypto::FieldKey key;
};

// The database and the field key, or an error while either has only its stand-in.
Result<Stores> stores_of(bridge::CallContext& c) {
  auto db = c.service_ptr<db::Database>();
  auto secrets = c.service_ptr<crypto::SecretStore>();
  if (!db || !secrets) return fail(AppError::Internal("The database is not open"));
  return Stores{std::move(db), secrets->key};
}

AppError channel_not_found(const std::string& id) { return AppError::NotFound("Channel not found: {}", id); }

}  // namespace

void register_workflow_commands(bridge::Dispatcher& d) {
  d.set_handler("create_notification_channel", [](bridge::CallContext& c) -> Result<ojson> {
    NotificationChannel channel{base::uuid_v4(),
                                c.get<std::string>("name"),
                                c.get<std::string>("channelType"),
                                c.get<std::string>("configJson"),
                                true,
                                base::now_rfc3339()};
    HOLVEX_TRY(auto s, stores_of(c));
    HOLVEX_TRY_VOID(s.db->with([&](db::Connection& conn) { return workflow::insert_channel(conn, s.key, channel); }));
    return workflow::notification_channel_to_json(channel);
  });

  d.set_handler("update_notification_channel", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const auto name = c.opt<std::string>("name");
    const auto config = c.opt<std::string>("configJson");
    const auto enabled = c.opt<bool>("enabled");
    HOLVEX_TRY(auto s, stores_of(c));
    // One hold from the read to the write, so a concurrent update is not lost in between.
    return s.db->with([&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto found, workflow::load_channel(conn, s.key, id));
      if (!found) return fail(channel_not_found(id));
      if (name) found->name = *name;
      if (config) found->config_json = *config;
      if (enabled) found->enabled = *enabled;
      HOLVEX_TRY_VOID(workflow::save_channel(conn, s.key, *found));
      return workflow::notification_channel_to_json(*found);
    });
  });

  d.set_handler("delete_notification_channel", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    auto db = c.service_ptr<db::Database>();
    if (!db) return fail(AppError::Internal("The database is not open"));
    HOLVEX_TRY_VOID(db->with([&](db::Connection& conn) { return workflow::erase_channel(conn, id); }));
    return ojson(nullptr);
  });

  d.set_handler("get_notification_channels", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto s, stores_of(c));
    HOLVEX_TRY(auto channels, s.db->with([&](db::Connection& conn) { return workflow::list_channels(conn, s.key); }));
    ojson out = ojson::array();
    for (const auto& ch : channels) out.push_back(workflow::notification_channel_to_json(ch));
    return out;
  });

  d.set_handler("test_notification_channel", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const auto message = c.opt<std::string>("message");
    HOLVEX_TRY(auto s, stores_of(c));
    // The lock is released before the send, which may take as long as the network needs.
    HOLVEX_TRY(auto found, s.db->with([&](db::Connection& conn) { return workflow::load_channel(conn, s.key, id); }));
    if (!found) return fail(channel_not_found(id));
    // The sender skips a disabled channel silently (right for a workflow step); a test the
    // user asked for must not read as sent.
    if (!found->enabled) return fail(AppError::Workflow("Notification channel '{}' is disabled", found->name));
    HOLVEX_TRY_VOID(workflow::send_notification(*found, kTestSubject, message.value_or(kTestBody)));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
