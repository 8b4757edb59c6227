#pragma once
// One exchange with the portal (the sync run), the loop that repeats it, and the status the
// commands report.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "portal_sync/engine.hpp"

namespace holvex::base {
class Runtime;
}

namespace holvex::portal_sync {

inline constexpr std::chrono::seconds kDisabledPollInterval{5};
inline constexpr std::uint64_t kMinPollIntervalSecs = 2;

struct DeploymentAck;

// The steps of a run, each on the run's snapshot of the settings. The first three fail the
// step only; the run logs the failure and goes on.
// Fetches the runtime configuration and adopts its switches (stored first, then in memory).
Result<void> refresh_runtime_config(PortalSyncEngine& engine, const PortalSyncConfig& config);
// Pulls the latest bundle when the switch is on and the poll is due, applies and
// acknowledges every item, and keeps the bundle's tag only when all of that went through.
Result<void> sync_deployments(PortalSyncEngine& engine, const PortalSyncConfig& config);
Result<void> send_deployment_ack(const PortalSyncConfig& config, const DeploymentAck& ack);
// Sends the figures of the last closed UTC day once, when telemetry is on.
Result<void> upload_daily_analytics(PortalSyncEngine& engine, const PortalSyncConfig& config);
// Pushes one batch of due events; answers how many the portal accepted.
Result<std::uint32_t> push_outbox_batch(PortalSyncEngine& engine, const PortalSyncConfig& config);
// A whole run with its own snapshot: 0 at once when disabled. Runs are serialised.
Result<std::uint32_t> run_portal_sync(PortalSyncEngine& engine);

// The wait after a cycle that saw `config`.
std::chrono::seconds sync_loop_wait(const PortalSyncConfig& config);
// Starts the loop on the runtime's timers, at most once per engine. Answers whether it
// started it now.
bool start_sync_loop(const std::shared_ptr<PortalSyncEngine>& engine, base::Runtime& runtime);

struct PortalSyncStatus {
  std::uint32_t pending = 0;
  std::uint32_t syncing = 0;
  std::uint32_t failed = 0;
  std::uint32_t sent = 0;
  bool enabled = false;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_error;
};

inline constexpr auto fields_of(std::type_identity<PortalSyncStatus>) {
  using R = PortalSyncStatus;
  return base::fields<R>("PortalSyncStatus", base::field("pending", &R::pending), base::field("syncing", &R::syncing),
                         base::field("failed", &R::failed), base::field("sent", &R::sent),
                         base::field("enabled", &R::enabled), base::field("last_success_at", &R::last_success_at),
                         base::field("last_error", &R::last_error));
}
Result<PortalSyncStatus> read_portal_sync_status(PortalSyncEngine& engine);
ojson portal_sync_status_to_json(const PortalSyncStatus& s);

}  // namespace holvex::portal_sync
