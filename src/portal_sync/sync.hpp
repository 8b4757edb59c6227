#pragma once
// One exchange with the portal (the sync run), the loop that repeats it, and the status the
// commands report.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "portal_sync/engine.hpp"

namespace holvex::base {
class Runtime;
}

namespace holvex::portal_sync {

inline constexpr std::chrono::seconds kDisabledPollInterval{5};
inline constexpr std::uint64_t kMinPollIntervalSecs = 2;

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
Result<PortalSyncStatus> read_portal_sync_status(PortalSyncEngine& engine);
ojson portal_sync_status_to_json(const PortalSyncStatus& s);

}  // namespace holvex::portal_sync
