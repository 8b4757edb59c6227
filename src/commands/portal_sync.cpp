/*
 * Connects callers to the portal sync engine: queueing events, reading status, running a sync or a
 * backfill, sending feedback and handling settings. Each handler first gets the engine from
 * engine_of and holds that shared pointer until it returns, which keeps the engine alive for the
 * call. Settings make a round trip: they leave with their secrets hidden, and on the way back
 * keep_hidden_secrets puts the stored ones in place before the value is parsed and saved.
 */
#include <memory>
#include <optional>
#include <string>

#include "base/fields.hpp"
#include "base/json_reader.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "portal_sync/backfill.hpp"
#include "portal_sync/engine.hpp"
#include "portal_sync/feedback.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/sync.hpp"

namespace holvex::commands {

namespace {

using portal_sync::PortalSyncConfig;
using portal_sync::PortalSyncEngine;

// The engine may be absent, so it is fetched as a pointer and a null one becomes an error.
// Handlers that got past this may use *engine without a further test.
Result<std::shared_ptr<PortalSyncEngine>> engine_of(bridge::CallContext& c) {
  auto engine = c.service_ptr<PortalSyncEngine>();
  if (!engine) return fail(AppError::Internal("Portal sync is not running"));
  return engine;
}

// A secret the page leaves null keeps its stored value (the page does not know it).
json keep_hidden_secrets(json value, const PortalSyncConfig& current) {
  // The order of this table matters: the array form below derives a field's position from its
  // place here.
  const std::pair<const char*, const std::string*> secrets[] = {{"station_secret", &current.station_secret},
                                                                {"auth_token", &current.auth_token}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [key, stored] = secrets[i];
    if (value.is_object()) {
      auto it = value.find(key);
      // Only an explicit null is replaced. A key left out stays out, and an empty string is kept
      // as sent, so a caller can blank a secret that is stored.
      if (it != value.end() && it->is_null()) *it = *stored;
    } else if (value.is_array()) {
      // With i = 0 the station secret is expected at index 3, with i = 1 the token at index 4. An
      // array of four items has no index 4, so the size test below leaves the token alone.
      const std::size_t index = 3 + i;  // the array form gives the fields in declared order
      if (index < value.size() && value[index].is_null()) value[index] = *stored;
    }
  }
  return value;
}

}  // namespace

void register_portal_sync_commands(bridge::Dispatcher& d) {
  d.set_handler("enqueue_portal_sync_event", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    // The payload arrives as a string that itself holds JSON. It is parsed here, so malformed text
    // is refused before anything is queued.
    auto payload = base::parse_json_text(c.get<std::string>("payloadJson"), AppError::Kind::Cloud);
    if (!payload) return fail(AppError::Cloud("Invalid payload_json: {}", payload.error().detail()));
    // The bool is passed on as the reply: false is still a successful call, not an error. Of the
    // event's fields, siteId is the one that may be missing.
    HOLVEX_TRY(bool added, portal_sync::enqueue_portal_event(
                               *engine->database(), c.get<std::string>("eventType"), c.get<std::string>("eventId"),
                               c.get<std::string>("occurredAt"), c.get<std::string>("orgId"),
                               c.opt<std::string>("siteId"), payload->value));
    return ojson(added);
  });

  d.set_handler("get_portal_sync_config", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    // The page never receives a stored secret: null says one is set, "" that none is.
    return base::write_fields(portal_sync::settings_for_page(engine->snapshot_config()));
  });

  d.set_handler("get_portal_sync_status", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    HOLVEX_TRY(auto status, portal_sync::read_portal_sync_status(*engine));
    return portal_sync::portal_sync_status_to_json(status);
  });

  d.set_handler("set_portal_sync_config", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    // The nulls are filled in before parsing, so the config that is saved carries the stored
    // secrets instead of nulls.
    HOLVEX_TRY(auto config, portal_sync::read_portal_sync_config_value(
                                keep_hidden_secrets(c.arg("config"), engine->snapshot_config())));
    HOLVEX_TRY_VOID(portal_sync::save_portal_sync_config(*engine, config));
    return ojson(nullptr);
  });

  d.set_handler("run_portal_sync_now", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    HOLVEX_TRY(auto sent, portal_sync::run_portal_sync(*engine));
    return ojson(sent);
  });

  d.set_handler("submit_feedback", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    // Not wrapped in HOLVEX_TRY, because the failure is not passed on as it is: its text becomes
    // the message of a new AppError.
    auto sent = portal_sync::submit_feedback(*engine, c.get<std::string>("subject"), c.get<std::string>("description"),
                                             c.get<std::string>("metadataJson"));
    // The ticket's failures are plain messages, without a kind's prefix.
    if (!sent) return fail(AppError::Cancelled(sent.error()));
    return ojson(nullptr);
  });

  d.set_handler("run_portal_manual_backfill", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto engine, engine_of(c));
    HOLVEX_TRY(auto result, portal_sync::run_portal_manual_backfill(*engine));
    return portal_sync::backfill_result_to_json(result);
  });
}

}  // namespace holvex::commands
