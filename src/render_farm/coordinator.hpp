#pragma once
// The coordinator's worker registry entries, its job-assignment table and the heartbeat
// monitor that drops silent workers and hands their unfinished jobs to others.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::db {
class Database;
}
namespace holvex::base {
class Runtime;
}

namespace holvex::render_farm {

struct WorkerCapabilities {
  std::uint32_t cpu_cores = 0;
  std::vector<std::string> gpu_encoders;
  std::string os;
  std::string ffmpeg_version;
  std::uint32_t max_concurrent_jobs = 0;
  std::vector<std::string> accessible_paths;
};
inline constexpr auto fields_of(std::type_identity<WorkerCapabilities>) {
  using R = WorkerCapabilities;
  return base::fields<R>("WorkerCapabilities", base::field("cpu_cores", &R::cpu_cores),
                         base::field("gpu_encoders", &R::gpu_encoders), base::field("os", &R::os),
                         base::field("ffmpeg_version", &R::ffmpeg_version),
                         base::field("max_concurrent_jobs", &R::max_concurrent_jobs),
                         base::field("accessible_paths", &R::accessible_paths));
}

enum class WorkerStatus { Online, Busy, Offline, Error };
std::string_view worker_status_name(WorkerStatus s);
std::optional<WorkerStatus> worker_status_from_name(std::string_view s);
inline ojson field_json(WorkerStatus s) { return std::string(worker_status_name(s)); }
inline constexpr std::string_view ts_type(std::type_identity<WorkerStatus>) {
  return "\"Online\" | \"Busy\" | \"Offline\" | \"Error\"";
}

struct WorkerInfo {
  std::string instance_id;
  std::string hostname;
  std::string ip_address;
  std::uint16_t port = 0;
  WorkerCapabilities capabilities;
  WorkerStatus status = WorkerStatus::Online;
  std::vector<std::string> current_jobs;
  std::string last_heartbeat;
  std::string registered_at;
};
inline constexpr auto fields_of(std::type_identity<WorkerInfo>) {
  using R = WorkerInfo;
  return base::fields<R>("WorkerInfo", base::field("instance_id", &R::instance_id),
                         base::field("hostname", &R::hostname), base::field("ip_address", &R::ip_address),
                         base::field("port", &R::port), base::field("capabilities", &R::capabilities),
                         base::field("status", &R::status), base::field("current_jobs", &R::current_jobs),
                         base::field("last_heartbeat", &R::last_heartbeat),
                         base::field("registered_at", &R::registered_at));
}
ojson worker_info_to_json(const WorkerInfo& w);
// The form a worker sends over the farm link (the writer's keys; every field required).
Result<WorkerInfo> worker_info_from_json(const json& j);

// Job id to worker instance id.
struct JobAssignments {
  mutable std::shared_mutex mu;
  std::map<std::string, std::string> value;
};

// A value and the reader-writer lock that guards it.
template <class T>
struct Guarded {
  mutable std::shared_mutex mu;
  T value{};
  T copy() const {
    std::shared_lock lock(mu);
    return value;
  }
};

struct FarmCoordinator {
  explicit FarmCoordinator(std::uint32_t timeout_secs, std::uint32_t grace_secs = 0)
      : heartbeat_timeout(timeout_secs), grace(grace_secs) {}
  JobAssignments job_assignments;
  // The lease a worker is given. Its jobs are taken back only once the lease and the grace
  // (one heartbeat interval) have passed since its last heartbeat: by then it has stopped them.
  std::chrono::seconds heartbeat_timeout;
  std::chrono::seconds grace;
  // This station's volumes: a job taken back goes where a new one would, a card mounted here
  // staying here.
  std::function<std::vector<std::string>()> here;
  // Farm jobs cancelled here while a worker ran them (the farm's own set).
  std::shared_ptr<Guarded<std::set<std::string>>> cancels = std::make_shared<Guarded<std::set<std::string>>>();
  // When each worker's last heartbeat was answered, by a clock that no setting of the time
  // moves: a wall clock stepped forward must not take jobs back before the worker's lease ends.
  Guarded<std::map<std::string, std::chrono::steady_clock::time_point>> heard;
  // Workers left out of the registry whose running jobs are taken back at the time given.
  Guarded<std::map<std::string, std::chrono::steady_clock::time_point>> take_back;
  // When this coordinator started, and whether the rows an earlier run handed to workers it has
  // not heard since have been taken back (once, the lease and the grace after the start).
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<bool> earlier_rows_taken_back{false};
  // Set when the farm stops being this coordinator's (another started, another role, disabled):
  // its monitor then judges no worker. Its heard times are no longer kept, so it would drop live
  // workers and queue again the jobs they run.
  std::atomic<bool> retired{false};
  std::vector<std::string> here_now() const { return here ? here() : std::vector<std::string>{}; }
};

using WorkerRegistry = Guarded<std::vector<WorkerInfo>>;

// Workers the user removed from the registry. A worker's heartbeats carry the session of its
// farm (new each time it starts its farm link); a removed one's are refused while they carry the
// session it had then, so it stays removed until it starts its farm again, or the coordinator's
// farm is enabled again.
class RemovedWorkers {
public:
  // Records the session of an accepted heartbeat; false when the worker stays removed.
  bool admit(const std::string& worker_id, const std::string& session);
  void remove(const std::string& worker_id);
  void clear();

private:
  std::mutex mu_;
  std::map<std::string, std::string> session_of_;
  std::map<std::string, std::string> removed_;
};

// Removes and returns the job ids assigned to a worker (the caller holds no lock on them).
std::vector<std::string> take_worker_jobs(JobAssignments& assignments, const std::string& worker_id);

// The rows of a dropped worker that had not ended (only its queued ones unless `running_too`)
// go back to "queued", each assigned to the best remaining worker or "local" by the rule of a
// new job (`here`: this station's volumes); one the user cancelled meanwhile (in `cancelled`)
// ends "cancelled" instead of running elsewhere. Returns the ids put back or ended.
Result<std::vector<std::string>> reassign_worker_rows(db::Database& db, const std::string& worker_id,
                                                      const WorkerRegistry& registry,
                                                      const JobAssignments& assignments,
                                                      Guarded<std::set<std::string>>* cancelled = nullptr,
                                                      const std::vector<std::string>& here = {},
                                                      bool running_too = true);

// One tick of the monitor at `now`: drops every worker silent past its lease and the grace,
// forgets and reassigns its jobs; takes back the running jobs of removed workers that are due;
// once the lease and the grace have passed since the start, takes back the unfinished rows of
// workers not heard since (handed by an earlier run of the coordinator).
void heartbeat_tick(WorkerRegistry& registry, FarmCoordinator& coordinator, db::Database* db,
                    std::chrono::system_clock::time_point now,
                    std::chrono::steady_clock::time_point steady_now = std::chrono::steady_clock::now());

// Every 5 s, first at once, until a tick finds `running` clear.
void run_heartbeat_monitor(base::Runtime& runtime, std::shared_ptr<std::atomic<bool>> running,
                           std::shared_ptr<WorkerRegistry> registry, std::shared_ptr<FarmCoordinator> coordinator,
                           std::shared_ptr<db::Database> db);

}  // namespace holvex::render_farm
