#pragma once
// The JobQueue service: the worker pool that runs jobs from the `jobs` table, and the
// operations the job commands call (submission with routing, pause, resume, cancel,
// priority). Commands hold mutex() for their whole call; the worker threads never take it.
// Lock order: JobQueue, then Database, then the kind and cancel registries.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "card/disk_space.hpp"
#include "db/database.hpp"
#include "job_queue/kinds.hpp"
#include "job_queue/records.hpp"

namespace holvex::portal_sync {
class PortalSyncEngine;
}
namespace holvex::render_farm {
struct RenderFarm;
}

namespace holvex::job_queue {

inline constexpr std::size_t kMaxWorkers = 64;

// One worker below 3 processors, otherwise half of them (at most kMaxWorkers).
std::size_t initial_worker_count(unsigned processors);

// The coordinator's choice of a farm worker for a new job: its instance id, or nothing to run
// the job here. Called with the RenderFarm mutex held. The render farm installs it; without
// it a coordinator keeps its jobs.
using JobRouter = std::function<std::optional<std::string>(std::string_view job_type, std::string_view payload_json)>;

// Free space of the file system holding a path (statvfs on the path or its nearest
// existing ancestor); tests replace it.
using VolumeProbe = std::function<Result<card::VolumeSpace>(std::string_view path)>;

// What the queue uses from the rest of the program, given when it starts. The render farm and
// the portal sync engine are asked for at each use: either may be absent, or start later.
struct QueueDeps {
  base::EventSink& events;
  std::function<std::shared_ptr<render_farm::RenderFarm>()> farm;
  std::function<std::shared_ptr<portal_sync::PortalSyncEngine>()> portal_sync;
};

// What the worker threads and the disk monitor share; kept alive by each thread.
struct QueueCore {
  QueueCore(QueueDeps deps, std::shared_ptr<db::Database> db) : deps(std::move(deps)), db(std::move(db)) {}

  QueueDeps deps;
  std::shared_ptr<db::Database> db;
  JobKindRegistry kinds;
  CancelRegistry cancels;
  std::atomic<bool> stop_flag{false};
  std::atomic<std::size_t> target_workers{0};

  // Sleeps that a stop request cuts short.
  std::mutex sleep_mu;
  std::condition_variable sleep_cv;
  // Returns true when the pool is stopping.
  bool sleep_for(std::chrono::milliseconds d);
  // An idle worker waits for new work at most `d`: a job queued since `seen` (an earlier
  // work_seen()) ends the wait at once, so a job starts when it is queued, not at the next
  // poll. Returns true when the pool is stopping.
  std::uint64_t work_seen();
  bool wait_for_work(std::uint64_t seen, std::chrono::milliseconds d);
  void wake_workers();
  // Sets stop_flag and ends every worker's wait.
  void request_stop();
  std::uint64_t work_seq = 0;  // guarded by sleep_mu
  // The pool's threads still in their loops (guarded by sleep_mu, signalled on sleep_cv).
  std::size_t threads_alive = 0;
  // Runs `body` as one of the pool's threads, counted in threads_alive.
  std::thread start_thread(std::function<void()> body);

  std::mutex probe_mu;
  VolumeProbe probe;
  Result<card::VolumeSpace> volume_space(std::string_view path);
};

class JobQueue {
public:
  static constexpr const char* service_name = "JobQueue";

  // Starts `workers` worker threads (the processor rule when not given) and the disk-space
  // monitor, after `add_kinds` has registered the job kinds. A thread that cannot be started
  // is an error, and nothing is left running.
  static Result<std::shared_ptr<JobQueue>> start(QueueDeps deps, std::shared_ptr<db::Database> db,
                                                 std::optional<std::size_t> workers = std::nullopt,
                                                 const std::function<void(JobKindRegistry&)>& add_kinds = {});
  ~JobQueue();  // stops the pool and waits for its threads

  // The exit's stop: no job starts any more, and the pool's threads are joined when they all
  // end within `bound`. Otherwise they are left to the process's end, and false is answered.
  // A job that stopped with the pool leaves its row running for the next start's recovery.
  bool stop_within(std::chrono::milliseconds bound);
  // The first half of that: the stop flag raised and every wait ended, nothing joined.
  void request_stop() { core_->request_stop(); }
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // The command side's lock.
  std::mutex& mutex() { return mu_; }

  Result<Job> enqueue_job(std::string job_type, std::string payload_json, std::int32_t priority);
  // A running job is stopped through its cancel flag and recorded by its worker; a running
  // job whose kind cannot stop is refused. A queued or paused row becomes "cancelled". A job
  // that has ended (completed, failed, cancelled) is refused by all three and keeps its row.
  Result<void> cancel_job(std::string_view id);
  Result<void> pause_job(std::string_view id);
  Result<void> resume_job(std::string_view id);  // paused jobs only
  Result<void> set_job_priority(std::string_view id, std::int32_t priority);
  Result<Job> get_job(std::string_view id);
  // 1 to kMaxWorkers; a lower count idles the surplus workers, a higher one starts threads
  // only for indices never started before.
  Result<void> set_worker_count(std::size_t count);

  std::size_t worker_threads_started() const;
  std::size_t target_workers() const { return core_->target_workers.load(); }

  JobKindRegistry& kinds() { return core_->kinds; }
  void set_router(JobRouter router);
  void set_volume_probe(VolumeProbe probe);
  const std::shared_ptr<db::Database>& database() const { return core_->db; }

private:
  explicit JobQueue(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}
  Result<void> grow_to(std::size_t count);
  void stop_pool();

  std::shared_ptr<QueueCore> core_;
  std::mutex mu_;
  std::mutex router_mu_;
  JobRouter router_;
  mutable std::mutex threads_mu_;
  std::vector<std::thread> workers_;
  std::thread monitor_;
  bool abandoned_ = false;
};

}  // namespace holvex::job_queue
