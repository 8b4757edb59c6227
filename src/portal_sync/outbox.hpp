#pragma once
// The portal outbox: activity that the web portal must learn of, queued as rows that the
// sync loop sends later. Nothing here talks to the network.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "db/database.hpp"

namespace holvex::portal_sync {

// The part of the portal link that event producers read.
struct PortalSyncConfig {
  std::string org_id;  // empty: the station belongs to no organisation
  std::optional<std::string> site_id;
};

// The portal sync service as far as producers of outbox events need it: the database
// handle and a copy of the configuration.
class PortalSyncEngine {
public:
  static constexpr const char* service_name = "PortalSyncEngine";

  PortalSyncEngine(std::shared_ptr<db::Database> db, PortalSyncConfig config)
      : db_(std::move(db)), config_(std::move(config)) {}

  const std::shared_ptr<db::Database>& database() const { return db_; }
  PortalSyncConfig snapshot_config() const {
    std::shared_lock lock(mu_);
    return config_;
  }
  void set_config(PortalSyncConfig config) {
    std::unique_lock lock(mu_);
    config_ = std::move(config);
  }

private:
  std::shared_ptr<db::Database> db_;
  mutable std::shared_mutex mu_;
  PortalSyncConfig config_;
};

// Lower-case hex SHA-256 of "type:event_id:org_id:site_id" (site empty when absent).
std::string portal_idempotency_key(std::string_view event_type, std::string_view event_id, std::string_view org_id,
                                   const std::optional<std::string>& site_id);

// Adds one pending event; an event already queued under the same key is dropped. Answers
// whether a row was added. Takes the Database lock itself.
Result<bool> enqueue_portal_event(db::Database& db, std::string_view event_type, std::string_view event_id,
                                  std::string_view occurred_at, std::string_view org_id,
                                  const std::optional<std::string>& site_id, const json& payload);

}  // namespace holvex::portal_sync
