#pragma once
// The station's place in a farm of stations on one network: its identity for this run, the
// farm settings (in memory only), the running flag, the discovery loop's control, the worker
// registry and the coordinator state. One service behind `mu`; the members that tasks use
// without that mutex are shared by reference and carry their own locks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "render_farm/coordinator.hpp"
#include "render_farm/listener.hpp"

namespace holvex::base {
class Runtime;
class EventSink;
}  // namespace holvex::base
namespace holvex::db {
class Database;
}

namespace holvex::render_farm {

class LanPeers;
class DiscoveryBackend;
struct FarmLink;

enum class FarmMode { Standalone, Coordinator, Worker };

std::string_view mode_name(FarmMode m);  // "Coordinator": JSON and log lines
std::string_view role_word(FarmMode m);  // "coordinator": what discovery advertises
std::optional<FarmMode> mode_from_name(std::string_view name);
const std::vector<std::string>& mode_names();

inline auto json_enum(std::type_identity<FarmMode>) { return base::JsonEnumDesc<FarmMode>{&mode_names(), &mode_from_name}; }
inline ojson field_json(FarmMode m) { return std::string(mode_name(m)); }
inline constexpr std::string_view ts_type(std::type_identity<FarmMode>) { return "FarmMode"; }

struct RenderFarmConfig {
  bool enabled = false;
  FarmMode mode = FarmMode::Standalone;
  std::string cluster_name = "holvex-farm";
  std::uint16_t port = 9847;
  std::string psk;
  std::uint32_t max_concurrent_jobs = 2;
  bool auto_discovery = true;
  std::uint32_t heartbeat_interval_secs = 10;
  std::uint32_t heartbeat_timeout_secs = 30;
  // In replies only (the reader ignores it): a cluster key is set, sent as "" in `psk`.
  bool psk_set = false;
};

inline auto json_record(std::type_identity<RenderFarmConfig>) {
  using C = RenderFarmConfig;
  return base::json_record_desc("RenderFarmConfig", base::json_field("enabled", &C::enabled),
                                base::json_field("mode", &C::mode), base::json_field("cluster_name", &C::cluster_name),
                                base::json_field("port", &C::port), base::json_field("psk", &C::psk),
                                base::json_field("max_concurrent_jobs", &C::max_concurrent_jobs),
                                base::json_field("auto_discovery", &C::auto_discovery),
                                base::json_field("heartbeat_interval_secs", &C::heartbeat_interval_secs),
                                base::json_field("heartbeat_timeout_secs", &C::heartbeat_timeout_secs));
}

inline constexpr auto fields_of(std::type_identity<RenderFarmConfig>) {
  using R = RenderFarmConfig;
  return base::fields<R>("RenderFarmConfig", base::field("enabled", &R::enabled), base::field("mode", &R::mode),
                         base::field("cluster_name", &R::cluster_name), base::field("port", &R::port),
                         base::field("psk", &R::psk), base::field("max_concurrent_jobs", &R::max_concurrent_jobs),
                         base::field("auto_discovery", &R::auto_discovery),
                         base::field("heartbeat_interval_secs", &R::heartbeat_interval_secs),
                         base::field("heartbeat_timeout_secs", &R::heartbeat_timeout_secs),
                         base::field("psk_set", &R::psk_set));
}

// The page's form of the configuration: the key left out (`psk` ""), `psk_set` saying one is set.
ojson render_farm_config_to_json(const RenderFarmConfig& c);


// What start-up hands the farm so that its tasks can reach the rest of the program.
struct FarmContext {
  base::Runtime* runtime = nullptr;
  std::shared_ptr<db::Database> db;
  base::EventSink* events = nullptr;
  // The responder discovery uses; null picks the system's (the Avahi daemon).
  std::function<std::shared_ptr<DiscoveryBackend>()> make_backend;
  // The mount points of this station's volumes.
  std::function<std::vector<std::string>()> volume_mount_points;
  // Stops one job of this station's own queue (its cancel); a worker uses it for the farm jobs
  // the coordinator cancels or takes back.
  std::function<Result<void>(const std::string& job_id)> stop_local_job;
  // The coordinator's listener: its deadlines and bounds.
  ListenerOptions listener;
};

// The coordinator a worker follows: its host name and its address with the port.
struct FollowedCoordinator {
  std::string host;
  std::string address;
};
inline constexpr auto fields_of(std::type_identity<FollowedCoordinator>) {
  using R = FollowedCoordinator;
  return base::fields<R>("FollowedCoordinator", base::field("host", &R::host), base::field("address", &R::address));
}

struct RenderFarm {
  static constexpr const char* service_name = "RenderFarm";
  std::mutex mu;
  std::string instance_id;  // a random version-4 UUID, fixed for the run
  std::shared_ptr<Guarded<RenderFarmConfig>> farm_config = std::make_shared<Guarded<RenderFarmConfig>>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> discovery_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> discovery_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::optional<std::string>>> discovery_role =
      std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<WorkerRegistry> worker_registry = std::make_shared<WorkerRegistry>();
  std::shared_ptr<RemovedWorkers> removed_workers = std::make_shared<RemovedWorkers>();
  std::shared_ptr<FarmCoordinator> current_coordinator;
  // Farm jobs cancelled here while a worker runs them: the worker is told in every reply until
  // their end comes back.
  std::shared_ptr<Guarded<std::set<std::string>>> remote_cancels = std::make_shared<Guarded<std::set<std::string>>>();
  // Ingest locks other stations advertise, and the wake-up of the loop that republishes ours.
  std::shared_ptr<LanPeers> peers;
  std::shared_ptr<FarmLink> link;
  // The coordinator this worker follows; none while it looks for one.
  std::shared_ptr<Guarded<std::optional<FollowedCoordinator>>> followed =
      std::make_shared<Guarded<std::optional<FollowedCoordinator>>>();
  // Why the last change of this station's advertisement failed; none once one is taken.
  std::shared_ptr<Guarded<std::optional<std::string>>> advertise_error =
      std::make_shared<Guarded<std::optional<std::string>>>();
  FarmContext context;

  RenderFarmConfig get_farm_config_snapshot() const { return farm_config->copy(); }
  // An empty `psk` keeps the key that is set (the page never gets it back to send), unless
  // `clear_key` asks for the key to go.
  void replace_farm_config(RenderFarmConfig c, bool clear_key = false);
  void enable_farm(FarmMode mode);
  void disable_farm();
  // Takes a worker out of the registry for good (see RemovedWorkers) and queues its unfinished
  // jobs again, for another worker or this station. The caller holds no lock.
  Result<void> remove_worker(const std::string& worker_id);
  // A new coordinator and its heartbeat monitor (on the context's runtime).
  void start_coordinator_services();
  // Starts, restarts for another role, or leaves alone the discovery loop.
  void start_lan_discovery(std::shared_ptr<db::Database> db, base::EventSink* events);
};

// A new station identity with the given settings; no workers, no discovery.
std::shared_ptr<RenderFarm> create_render_farm(RenderFarmConfig config, FarmContext context = {});

// ---- Routing ----

// The folders a job reads and writes, lexically normalised: `source_root`, `source_files`,
// `dest_dirs` and `dest_dir` of a "backup", `source_file` and `dest_dir` of the processing kinds, the source
// paths of the integration kinds. Empty when the job names none it is known by, or any of them
// is not an absolute path.
std::vector<std::string> job_paths(std::string_view job_type, std::string_view payload_json);
// What routing takes from a payload, read once: its folders (as job_paths) and whether it asks
// for a GPU encoder ("transcode", "watermark" and "proxy" whose `config.codec` names a family).
struct JobRouting {
  std::vector<std::string> paths;
  bool wants_gpu = false;
};
JobRouting read_job_routing(std::string_view job_type, std::string_view payload_json);
// True when `path` lies in one of `folders` (at a folder boundary).
bool reaches(const std::vector<std::string>& folders, std::string_view path);
// The folders a station reaches: its volumes' mount points (the system root aside: every
// station has one, with other contents) and the network shares it has mounted.
std::vector<std::string> reachable_folders(const std::vector<std::string>& volume_mount_points);

// The least loaded capable worker for a new job that reaches every folder of the job, or
// nothing. A job with no recognised folder, and a "backup" of a card mounted on this station
// (its source in one of `here`, this station's volumes), stay here. Reads the registry and then
// the assignments, never both locks at once; writes nothing.
std::optional<std::string> pick_worker_for_job(std::string_view job_type, std::string_view payload_json,
                                               const WorkerRegistry& registry, const JobAssignments& assignments,
                                               const std::vector<std::string>& here = {});
// The score of one candidate, in 64 bits and clamped to the signed 32-bit range.
std::int32_t worker_score(const WorkerInfo& w, bool wants_gpu, std::size_t assignments);
bool job_wants_gpu(std::string_view job_type, std::string_view payload_json);

// ---- Status ----

struct FarmStatus {
  FarmMode mode = FarmMode::Standalone;
  std::string cluster_name;
  std::vector<WorkerInfo> workers;
  std::uint32_t total_workers = 0;
  std::uint32_t online_workers = 0;
  std::uint32_t busy_workers = 0;
  std::uint32_t active_remote_jobs = 0;
  std::uint32_t queued_remote_jobs = 0;
  // A worker's followed coordinator; null while it looks for one, and in the other modes.
  std::optional<FollowedCoordinator> coordinator;
  // Why the station's advertisement (its ingest locks) could not be changed; the last good one
  // stays advertised.
  std::optional<std::string> advertise_error;
};
inline constexpr auto fields_of(std::type_identity<FarmStatus>) {
  using R = FarmStatus;
  return base::fields<R>("FarmStatus", base::field("mode", &R::mode), base::field("cluster_name", &R::cluster_name),
                         base::field("workers", &R::workers), base::field("total_workers", &R::total_workers),
                         base::field("online_workers", &R::online_workers),
                         base::field("busy_workers", &R::busy_workers),
                         base::field("active_remote_jobs", &R::active_remote_jobs),
                         base::field("queued_remote_jobs", &R::queued_remote_jobs),
                         base::field("coordinator", &R::coordinator),
                         base::field("advertise_error", &R::advertise_error));
}
ojson farm_status_to_json(const FarmStatus& s);
// The caller holds the farm's mutex.
FarmStatus summarize_farm_status(const RenderFarm& farm);

}  // namespace holvex::render_farm
