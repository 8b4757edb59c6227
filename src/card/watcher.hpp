#pragma once
// The drive watcher: every 2 s it lists the removable volumes, identifies new ones as
// cards (format, fingerprint, ingest lock, automatic write protection) and drops the
// cards of volumes that went.
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/capabilities.hpp"
#include "base/deadlines.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "card/app_state.hpp"
#include "model/records.hpp"

namespace holvex::base {
class Runtime;
}
namespace holvex::db {
class Database;
}
namespace holvex::platform {
class VolumeSystem;
}
namespace holvex::plugin {
class PluginRegistry;
}
namespace holvex::render_farm {
struct RenderFarm;
}

namespace holvex::card {

struct IngestLockHolder {
  std::string hostname;
  std::string instance_id;
};

// The watcher's view of the render farm's ingest-lock store; one is made per operation.
class IngestLockPort {
public:
  virtual ~IngestLockPort() = default;
  virtual Result<bool> try_acquire(const std::string& fingerprint, const std::string& card_name) = 0;
  virtual Result<std::optional<IngestLockHolder>> holder(const std::string& fingerprint) = 0;
  virtual Result<void> release(const std::string& fingerprint) = 0;
};

// What the watcher asks of the rest of the system.
struct WatcherHooks {
  std::function<std::vector<model::DriveInfo>()> list_drives;
  std::function<std::string(const model::DriveInfo&)> fingerprint;
  // How long a scan waits for the reads of one new card (its format's signature, its
  // fingerprint) before the card is listed as not answering and read again at a later scan.
  std::chrono::milliseconds read_deadline = base::deadlines::kCardRead;
  std::function<Result<void>(const std::string& mount_point)> write_protect;
  // How long a scan waits for a new card's write protection: the flush's deadline, then the
  // card read's for the remount and the disk's flag. One that gives no answer in time leaves
  // the card not answering, as a stalled read does.
  std::chrono::milliseconds protect_deadline = base::deadlines::kCardFlush + base::deadlines::kCardRead;
  // The station's instance id, copied once per loop.
  std::function<std::string()> instance_id;
  std::function<std::unique_ptr<IngestLockPort>(const std::string& instance_id)> lock_store;
  // The plug-in format of a volume no built-in signature fits (plugin_format_of_new_volume);
  // empty while no plug-ins are there.
  std::function<std::optional<std::string>(const std::string& mount_point)> plugin_format;
  // Starts the workflows marked for automatic triggering; empty while there is no engine.
  std::function<void(const std::string& card_id)> auto_trigger;
};

// The hooks of the running program over its volumes. The render farm and the database are
// asked for when a loop starts and at each lock operation: either may be absent.
WatcherHooks default_watcher_hooks(platform::VolumeSystem& volumes,
                                   std::function<std::shared_ptr<render_farm::RenderFarm>()> farm,
                                   std::function<std::shared_ptr<db::Database>()> db,
                                   std::shared_ptr<plugin::PluginRegistry> plugins = nullptr);

// One loop's state; scan() is one iteration's work (steps 2-5 of an iteration).
class DriveWatcherLoop {
public:
  DriveWatcherLoop(base::Runtime& runtime, base::EventSink& events, std::shared_ptr<AppState> state, WatcherHooks hooks,
                   std::uint64_t generation);

  // One iteration: checks the running flag, scans, and says whether the loop goes on.
  bool iterate();
  void scan();

  const std::map<std::string, std::string>& mount_fingerprints() const { return mount_fingerprints_; }

private:
  enum class LockOutcome { Taken, HeldByOther, Failed };
  class NewVolume;  // the steps of identifying one newly mounted volume
  // False when the card gave no answer in time: it is tried again at the next scan.
  bool new_volume(const model::DriveInfo& drive);
  void gone_volume(const std::string& mount_point);
  // A volume that went while its reads were still awaited.
  void drop_unanswered(const std::string& mount_point);
  void release_lock(const std::string& mount_point, const char* when);

  base::Runtime& runtime_;
  base::EventSink& events_;
  std::shared_ptr<AppState> state_;
  WatcherHooks hooks_;
  std::uint64_t generation_;
  std::string instance_id_;
  std::set<std::string> known_mounts_;
  std::map<std::string, std::string> mount_fingerprints_;
  // What the reads of a new card found: its built-in (or plug-in) format and, for a card, its
  // fingerprint (empty when computing it failed).
  struct CardRead {
    model::CardFormat format;
    std::optional<std::string> fingerprint;
    // Why the plug-ins' format search failed, when it did.
    std::optional<std::string> plugin_error;
    // A generic card's: whether it holds a camera's folders (it is then write-protected).
    bool camera_folders = false;
  };
  // Steps still stuck on a card that did not answer, by mount point: a later scan takes the
  // answer when it comes instead of starting the step again: its reads, its write protection.
  std::map<std::string, std::shared_future<CardRead>> unanswered_reads_;
  std::map<std::string, std::shared_future<Result<void>>> unanswered_protects_;
  bool awaited(const std::string& mount_point) const;
};

Result<void> start_drive_watcher(base::Runtime& runtime, base::EventSink& events,
                                 const std::shared_ptr<AppState>& state, const base::RuntimeCapabilities& caps,
                                 WatcherHooks hooks);
Result<void> stop_drive_watcher(AppState& state);

}  // namespace holvex::card
