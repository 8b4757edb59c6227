#pragma once
// The portal link's settings and the shared portal sync service that holds them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"

namespace holvex::base {
class Runtime;
}

namespace holvex::portal_sync {

// The portal settings, in the order they are written.
struct PortalSyncConfig {
  bool enabled = false;
  std::string admin_api_url;
  std::string station_id;
  std::string station_secret;
  std::string auth_token;
  std::string org_id;  // empty: the station belongs to no organisation
  std::optional<std::string> site_id;
  std::uint64_t max_batch_size = 100;
  std::uint64_t poll_interval_secs = 10;
  std::uint64_t backoff_initial_secs = 5;
  std::uint64_t backoff_max_secs = 300;
  std::uint64_t deployment_poll_interval_secs = 30;
  bool telemetry_enabled = true;

  bool operator==(const PortalSyncConfig&) const = default;
};

// Every key may be missing (it keeps its default); unknown keys are skipped.
inline auto json_record(std::type_identity<PortalSyncConfig>) {
  using C = PortalSyncConfig;
  return base::json_record_desc(
      "PortalSyncConfig", base::json_field_or_default("enabled", &C::enabled),
      base::json_field_or_default("admin_api_url", &C::admin_api_url),
      base::json_field_or_default("station_id", &C::station_id),
      base::json_field_or_default("station_secret", &C::station_secret),
      base::json_field_or_default("auth_token", &C::auth_token), base::json_field_or_default("org_id", &C::org_id),
      base::json_field_or_default("site_id", &C::site_id),
      base::json_field_or_default("max_batch_size", &C::max_batch_size),
      base::json_field_or_default("poll_interval_secs", &C::poll_interval_secs),
      base::json_field_or_default("backoff_initial_secs", &C::backoff_initial_secs),
      base::json_field_or_default("backoff_max_secs", &C::backoff_max_secs),
      base::json_field_or_default("deployment_poll_interval_secs", &C::deployment_poll_interval_secs),
      base::json_field_or_default("telemetry_enabled", &C::telemetry_enabled));
}

inline constexpr auto fields_of(std::type_identity<PortalSyncConfig>) {
  using C = PortalSyncConfig;
  return base::fields<C>("PortalSyncConfig", base::field("enabled", &C::enabled),
                         base::field("admin_api_url", &C::admin_api_url), base::field("station_id", &C::station_id),
                         base::field("station_secret", &C::station_secret), base::field("auth_token", &C::auth_token),
                         base::field("org_id", &C::org_id), base::field("site_id", &C::site_id),
                         base::field("max_batch_size", &C::max_batch_size),
                         base::field("poll_interval_secs", &C::poll_interval_secs),
                         base::field("backoff_initial_secs", &C::backoff_initial_secs),
                         base::field("backoff_max_secs", &C::backoff_max_secs),
                         base::field("deployment_poll_interval_secs", &C::deployment_poll_interval_secs),
                         base::field("telemetry_enabled", &C::telemetry_enabled));
}

// The settings as the page sees and sends them: the two secrets null while one is stored
// (a save with null keeps it), "" while none is.
struct PortalSyncSettings {
  bool enabled = false;
  std::string admin_api_url;
  std::string station_id;
  std::optional<std::string> station_secret;
  std::optional<std::string> auth_token;
  std::string org_id;
  std::optional<std::string> site_id;
  std::uint64_t max_batch_size = 100;
  std::uint64_t poll_interval_secs = 10;
  std::uint64_t backoff_initial_secs = 5;
  std::uint64_t backoff_max_secs = 300;
  std::uint64_t deployment_poll_interval_secs = 30;
  bool telemetry_enabled = true;
};

inline constexpr auto fields_of(std::type_identity<PortalSyncSettings>) {
  using C = PortalSyncSettings;
  return base::fields<C>("PortalSyncSettings", base::field("enabled", &C::enabled),
                         base::field("admin_api_url", &C::admin_api_url), base::field("station_id", &C::station_id),
                         base::field("station_secret", &C::station_secret), base::field("auth_token", &C::auth_token),
                         base::field("org_id", &C::org_id), base::field("site_id", &C::site_id),
                         base::field("max_batch_size", &C::max_batch_size),
                         base::field("poll_interval_secs", &C::poll_interval_secs),
                         base::field("backoff_initial_secs", &C::backoff_initial_secs),
                         base::field("backoff_max_secs", &C::backoff_max_secs),
                         base::field("deployment_poll_interval_secs", &C::deployment_poll_interval_secs),
                         base::field("telemetry_enabled", &C::telemetry_enabled));
}

// The page's view of `c`: a stored secret or token becomes null.
PortalSyncSettings settings_for_page(const PortalSyncConfig& c);

// Compact JSON, every key in field order, `site_id` null when absent.
ojson portal_sync_config_to_json(const PortalSyncConfig& c);
std::string serialize_portal_sync_config(const PortalSyncConfig& c);
// A whole text (a key given twice refused, only white space after the value).
Result<PortalSyncConfig> read_portal_sync_config_text(std::string_view text);
// A parsed value, as the set command receives it.
Result<PortalSyncConfig> read_portal_sync_config_value(const json& value);

// The portal's runtime switches, cached by the engine (all off until the portal sends some).
struct RuntimeFeatureFlags {
  bool desktop_pull_deployments = false;
  bool webhook_dispatch = false;
  bool compliance_exports = false;
  bool retention_enforcement = false;
  bool p10_editorial = false;
  bool p10_mam = false;
  bool p10_storage = false;
  bool p10_broadcast = false;
  bool p10_sso = false;

  bool operator==(const RuntimeFeatureFlags&) const = default;
};

// Stored and read in this order; a missing switch is off, a switch that is not a boolean
// refuses the record, unknown names are skipped.
inline constexpr auto fields_of(std::type_identity<RuntimeFeatureFlags>) {
  using F = RuntimeFeatureFlags;
  return base::fields<F>("RuntimeFeatureFlags", base::field("desktop_pull_deployments", &F::desktop_pull_deployments),
                         base::field("webhook_dispatch", &F::webhook_dispatch),
                         base::field("compliance_exports", &F::compliance_exports),
                         base::field("retention_enforcement", &F::retention_enforcement),
                         base::field("p10_editorial", &F::p10_editorial), base::field("p10_mam", &F::p10_mam),
                         base::field("p10_storage", &F::p10_storage), base::field("p10_broadcast", &F::p10_broadcast),
                         base::field("p10_sso", &F::p10_sso));
}
inline auto json_record(std::type_identity<RuntimeFeatureFlags>) {
  using F = RuntimeFeatureFlags;
  return base::json_record_desc(
      "RuntimeFeatureFlags", base::json_field_or_default("desktop_pull_deployments", &F::desktop_pull_deployments),
      base::json_field_or_default("webhook_dispatch", &F::webhook_dispatch),
      base::json_field_or_default("compliance_exports", &F::compliance_exports),
      base::json_field_or_default("retention_enforcement", &F::retention_enforcement),
      base::json_field_or_default("p10_editorial", &F::p10_editorial),
      base::json_field_or_default("p10_mam", &F::p10_mam), base::json_field_or_default("p10_storage", &F::p10_storage),
      base::json_field_or_default("p10_broadcast", &F::p10_broadcast),
      base::json_field_or_default("p10_sso", &F::p10_sso));
}

// The shared portal sync service. Lock order: the Database first, then the settings.
class PortalSyncEngine {
public:
  static constexpr const char* service_name = "PortalSyncEngine";

  PortalSyncEngine(std::shared_ptr<db::Database> db, PortalSyncConfig config,
                   std::shared_ptr<const crypto::SecretStore> secrets = nullptr, RuntimeFeatureFlags flags = {})
      : db_(std::move(db)), config_(std::move(config)), flags_(flags), secrets_(std::move(secrets)) {}

  const std::shared_ptr<db::Database>& database() const { return db_; }
  const std::shared_ptr<const crypto::SecretStore>& secret_store() const { return secrets_; }

  PortalSyncConfig snapshot_config() const {
    std::shared_lock lock(config_mu_);
    return config_;
  }
  // Callers hold the Database lock first when they need both.
  template <class F>
  auto with_config(F&& fn) const {
    std::shared_lock lock(config_mu_);
    return fn(static_cast<const PortalSyncConfig&>(config_));
  }
  void replace_config(PortalSyncConfig config) {
    std::unique_lock lock(config_mu_);
    config_ = std::move(config);
  }

  RuntimeFeatureFlags runtime_flags() const {
    std::shared_lock lock(flags_mu_);
    return flags_;
  }
  void replace_runtime_flags(RuntimeFeatureFlags flags) {
    std::unique_lock lock(flags_mu_);
    flags_ = flags;
  }

  // False once, then true: the one start of the sync loop.
  bool claim_loop_start() {
    bool expected = false;
    return loop_started_.compare_exchange_strong(expected, true);
  }
  bool loop_started() const { return loop_started_.load(); }

  // Held for a whole sync run: a run-now and the loop never push the same rows twice.
  std::mutex& run_mutex() { return run_mu_; }

private:
  std::shared_ptr<db::Database> db_;
  mutable std::shared_mutex config_mu_;
  PortalSyncConfig config_;
  mutable std::shared_mutex flags_mu_;
  RuntimeFeatureFlags flags_;
  std::atomic<bool> loop_started_ = false;
  std::shared_ptr<const crypto::SecretStore> secrets_;
  std::mutex run_mu_;
};

// Builds the engine from the stored settings (defaults when there are none or they do not
// read, with a warning in the second case) and the cached runtime switches. Never fails.
std::shared_ptr<PortalSyncEngine> load_portal_sync_config(std::shared_ptr<db::Database> db,
                                                          std::shared_ptr<const crypto::SecretStore> secrets);

// Stores the settings in protected form, then makes them current; on failure neither changes.
Result<void> save_portal_sync_config(PortalSyncEngine& engine, const PortalSyncConfig& config);

}  // namespace holvex::portal_sync
