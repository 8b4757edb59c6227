/*
 * Starts and stops the threads of the job queue, decides where a new job runs, and changes the
 * status of stored jobs. A submission is checked, routed, inserted and then made known to waiting
 * workers, in that order. Waits for work, for a stop and for the threads' end share one mutex and
 * condition variable, so each wait tests its own condition again after a wake-up. Pause, resume
 * and cancel read and write the row inside one database call, and send their event after it has
 * succeeded.
 */
#include "job_queue/queue.hpp"

#include <system_error>

#include "base/emit.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "job_queue/db.hpp"
#include "job_queue/events.hpp"
#include "job_queue/worker.hpp"
#include "render_farm/farm.hpp"

namespace holvex::job_queue {

// 2 processors give 1 worker, 8 give 4 and 200 give 64. hardware_concurrency() may answer 0 when
// the number is unknown, which also gives 1.
std::size_t initial_worker_count(unsigned processors) {
  if (processors < 3) return 1;
  return std::min<std::size_t>(processors / 2, kMaxWorkers);
}

bool QueueCore::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(sleep_mu);
  // The result is the predicate's last value: true for a stop, false once `d` has passed. A
  // wake-up meant for new work finds the flag still down and the sleep goes on.
  return sleep_cv.wait_for(lock, d, [this] { return stop_flag.load(); });
}

// A worker must read this before it looks for a job. A job queued between the look and the wait
// then changes work_seq, and wait_for_work returns at once instead of sleeping through it.
std::uint64_t QueueCore::work_seen() {
  std::lock_guard lock(sleep_mu);
  return work_seq;
}

bool QueueCore::wait_for_work(std::uint64_t seen, std::chrono::milliseconds d) {
  std::unique_lock lock(sleep_mu);
  sleep_cv.wait_for(lock, d, [&] { return stop_flag.load() || work_seq != seen; });
  return stop_flag.load();
}

void QueueCore::wake_workers() {
  {
    std::lock_guard lock(sleep_mu);
    ++work_seq;
  }
  sleep_cv.notify_all();
}

void QueueCore::request_stop() {
  {
    std::lock_guard lock(sleep_mu);
    // The flag is atomic, yet it is set under sleep_mu. Otherwise a waiter that had just tested
    // it, but was not yet asleep, would miss the notify and sleep its full time.
    stop_flag.store(true);
  }
  sleep_cv.notify_all();
}

std::thread QueueCore::start_thread(std::function<void()> body) {
  {
    std::lock_guard lock(sleep_mu);
    // Counted before the thread exists, so stop_within cannot see zero while one is still
    // starting. If the start fails, the catch block takes the count back.
    ++threads_alive;
  }
  auto end = [this] {
    {
      std::lock_guard lock(sleep_mu);
      --threads_alive;
    }
    sleep_cv.notify_all();
  };
  try {
    // The thread's closure owns `body` until after end() has run. A body that holds the core
    // therefore keeps `this` alive for the last count and notify.
    return std::thread([body = std::move(body), end] {
      body();
      end();
    });
  } catch (...) {
    end();
    throw;
  }
}

Result<card::VolumeSpace> QueueCore::volume_space(std::string_view path) {
  VolumeProbe p;
  {
    std::lock_guard lock(probe_mu);
    // Copied under the lock and called outside it, so a slow probe does not hold up
    // set_volume_probe.
    p = probe;
  }
  return p ? p(path) : card::volume_space_for_path(path);
}

namespace {

bool has_ended(const Job& job) {
  return job.status == kStatusCompleted || job.status == kStatusFailed || job.status == kStatusCancelled;
}

// An ended job keeps the status it ended with: its files and result are what it did.
AppError already_ended(const Job& job) {
  return AppError::JobQueue("Job {} has already ended ({})", job.id, job.status);
}

// NULL without a running farm; "local" unless a coordinator picks a worker. The farm
// is released before the Database is touched.
std::optional<std::string> route_job(const QueueDeps& deps, const JobRouter& router, std::string_view job_type,
                                     std::string_view payload_json) {
  auto farm = deps.farm ? deps.farm() : nullptr;
  if (!farm) return std::nullopt;
  std::lock_guard lock(farm->mu);
  if (!farm->running->load()) return std::nullopt;
  if (farm->get_farm_config_snapshot().mode != render_farm::FarmMode::Coordinator || !farm->current_coordinator)
    return std::string("local");
  // An installed router has the whole say. When it picks nobody the job becomes "local", and
  // pick_worker_for_job is not asked. Both run with the farm's mutex held.
  if (router) return router(job_type, payload_json).value_or("local");
  const auto here = farm->context.volume_mount_points ? farm->context.volume_mount_points() : std::vector<std::string>{};
  return render_farm::pick_worker_for_job(job_type, payload_json, *farm->worker_registry,
                                          farm->current_coordinator->job_assignments, here)
      .value_or("local");
}

}  // namespace

Result<std::shared_ptr<JobQueue>> JobQueue::start(QueueDeps deps, std::shared_ptr<db::Database> db,
                                                  std::optional<std::size_t> workers,
                                                  const std::function<void(JobKindRegistry&)>& add_kinds) {
  auto core = std::make_shared<QueueCore>(std::move(deps), std::move(db));
  // Kinds go in before the first thread starts, since a worker may look for a job as soon as it
  // runs.
  if (add_kinds) add_kinds(core->kinds);
  std::shared_ptr<JobQueue> q(new JobQueue(core));
  const std::size_t count = workers.value_or(initial_worker_count(std::thread::hardware_concurrency()));
  // grow_to can fail after some threads have started; stop_pool joins those before the error is
  // returned.
  if (auto grown = q->grow_to(count); !grown) {
    q->stop_pool();
    return fail(grown.error());
  }
  try {
    q->monitor_ = core->start_thread([core] { monitor_disk_space(core); });
  } catch (const std::system_error& e) {
    q->stop_pool();
    return fail(AppError::JobQueue("Could not start the disk-space monitor: {}", e.what()));
  }
  return q;
}

JobQueue::~JobQueue() { stop_pool(); }

bool JobQueue::stop_within(std::chrono::milliseconds bound) {
  core_->request_stop();
  bool ended = false;
  {
    std::unique_lock lock(core_->sleep_mu);
    // join() has no time limit, so the wait is on the thread count instead. At zero, each thread
    // has finished its body and the joins in stop_pool are short.
    ended = core_->sleep_cv.wait_for(lock, bound, [this] { return core_->threads_alive == 0; });
  }
  if (ended) {
    stop_pool();
    return true;
  }
  // Each thread holds the core; they end with the process.
  std::lock_guard lock(threads_mu_);
  // Destroying a joinable std::thread ends the process, so the threads are detached before the
  // vector is cleared. The destructor's stop_pool then finds nothing to join and does not block.
  for (auto& t : workers_)
    if (t.joinable()) t.detach();
  workers_.clear();
  if (monitor_.joinable()) monitor_.detach();
  abandoned_ = true;
  return false;
}

void JobQueue::stop_pool() {
  core_->request_stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mu_);
    // Taken out under the lock and joined outside it, so worker_threads_started need not wait for
    // running jobs. A second call finds an empty vector and a monitor that is no longer joinable.
    threads.swap(workers_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (monitor_.joinable()) monitor_.join();
}

// Threads are added, not removed. With 6 started, a count of 4 changes only the target; a later 8
// starts indices 6 and 7.
Result<void> JobQueue::grow_to(std::size_t count) {
  core_->target_workers.exchange(count);
  std::lock_guard lock(threads_mu_);
  while (workers_.size() < count) {
    const auto index = static_cast<std::int32_t>(workers_.size());
    try {
      workers_.push_back(core_->start_thread([core = core_, index] { run_job_worker(core, index); }));
    } catch (const std::system_error& e) {
      // Only the threads that exist may take jobs.
      core_->target_workers.store(workers_.size());
      return fail(AppError::JobQueue("Could not start worker thread {}: {}", index, e.what()));
    }
  }
  return {};
}

Result<void> JobQueue::set_worker_count(std::size_t count) {
  if (count == 0 || count > kMaxWorkers)
    return fail(AppError::JobQueue("Worker count must be between 1 and {}, not {}", kMaxWorkers, count));
  return grow_to(count);
}

std::size_t JobQueue::worker_threads_started() const {
  std::lock_guard lock(threads_mu_);
  return workers_.size();
}

void JobQueue::set_router(JobRouter router) {
  std::lock_guard lock(router_mu_);
  router_ = std::move(router);
}

void JobQueue::set_volume_probe(VolumeProbe probe) {
  std::lock_guard lock(core_->probe_mu);
  core_->probe = std::move(probe);
}

Result<Job> JobQueue::enqueue_job(std::string job_type, std::string payload_json, std::int32_t priority) {
  // Refused before routing reads it.
  HOLVEX_TRY_VOID(check_job_payload(payload_json));
  Job job;
  job.created_at = base::now_utc_rfc3339();
  {
    JobRouter router;
    {
      std::lock_guard lock(router_mu_);
      // Copied so that router_mu_ is not held while route_job takes the farm's mutex and calls the
      // router. A router set meanwhile applies from the next job on.
      router = router_;
    }
    // Must come before job_type and payload_json are moved into the job below, as routing reads
    // both.
    job.assigned_to = route_job(core_->deps, router, job_type, payload_json);
  }
  job.id = base::uuid_v4();
  job.job_type = std::move(job_type);
  job.status = std::string(kStatusQueued);
  job.priority = priority;
  job.payload_json = std::move(payload_json);
  HOLVEX_TRY_VOID(core_->db->with([&](db::Connection& c) { return insert_job(c, job); }));
  // Only after the insert: a worker woken earlier could look, find no row and go back to waiting.
  core_->wake_workers();
  return job;
}

// A queued or paused job is rewritten here and its event sent at once. A running job is only
// signalled, so success then means the request was passed on, not that the job has stopped.
Result<void> JobQueue::cancel_job(std::string_view id) {
  enum class Outcome { Rewritten, Signalled };
  // A coordinator's farm jobs run on workers: the worker is told in its next heartbeat's reply
  // and reports the job cancelled. The farm is released before the Database is touched.
  std::shared_ptr<render_farm::Guarded<std::set<std::string>>> remote;
  if (auto farm = core_->deps.farm ? core_->deps.farm() : nullptr) {
    std::lock_guard lock(farm->mu);
    if (farm->running->load() && farm->get_farm_config_snapshot().mode == render_farm::FarmMode::Coordinator)
      remote = farm->remote_cancels;
  }
  auto outcome = core_->db->with([&](db::Connection& c) -> Result<Outcome> {
    HOLVEX_TRY(auto job, load_job(c, id));
    // Nothing was cancelled: saying so would tell the user a job stopped that never was.
    if (!job) return fail(AppError::NotFound("Job not found: {}", id));
    if (has_ended(*job)) return fail(already_ended(*job));
    if (job->status == kStatusRunning) {
      const auto cannot_stop = [&] {
        return AppError::JobQueue("A running {} job cannot be stopped; it will finish on its own", job->job_type);
      };
      switch (core_->cancels.signal(id)) {
        case CancelRegistry::Signal::Raised:
          return Outcome::Signalled;
        case CancelRegistry::Signal::CannotStop:
          return fail(cannot_stop());
        case CancelRegistry::Signal::NotRunning:
          // Not in this station's cancel registry, but given to another worker: the id goes into
          // the remote set. A row with no assignment or "local" falls through to the error below.
          if (remote && job->assigned_to && *job->assigned_to != "local") {
            // Refused here because the signal above could not tell whether a remote job's kind can
            // stop. A kind not registered on this station is still passed on.
            if (auto kind = core_->kinds.find(job->job_type); kind && !kind->stoppable) return fail(cannot_stop());
            std::unique_lock lock(remote->mu);
            remote->value.insert(std::string(id));
            return Outcome::Signalled;
          }
          return fail(AppError::JobQueue("Job {} is not running on this station and cannot be cancelled here", id));
      }
    }
    HOLVEX_TRY_VOID(set_job_status(c, id, kStatusCancelled));
    return Outcome::Rewritten;
  });
  if (!outcome) return fail(outcome.error());
  // A stopped job's worker writes the row and the event when the job code returns.
  if (*outcome == Outcome::Rewritten)
    base::emit(core_->deps.events, job_queue::events::kJobCancelled, {std::string(id), std::nullopt});
  return {};
}

// Takes queued jobs, and also jobs already paused, whose row is written and event sent again.
Result<void> JobQueue::pause_job(std::string_view id) {
  HOLVEX_TRY_VOID(core_->db->with([&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY(auto job, load_job(c, id));
    if (!job) return fail(AppError::NotFound("Job not found: {}", id));
    if (has_ended(*job)) return fail(already_ended(*job));
    if (job->status == kStatusRunning)
      return fail(AppError::JobQueue("A running job cannot be paused; cancel it instead (finished files are kept)"));
    return set_job_status(c, id, kStatusPaused);
  }));
  base::emit(core_->deps.events, job_queue::events::kJobPaused, {std::string(id)});
  return {};
}

Result<void> JobQueue::resume_job(std::string_view id) {
  HOLVEX_TRY_VOID(core_->db->with([&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY(auto job, load_job(c, id));
    if (!job) return fail(AppError::NotFound("Job not found: {}", id));
    if (has_ended(*job)) return fail(already_ended(*job));
    // Queuing a running job again would let a second worker run it at the same time.
    if (job->status == kStatusRunning) return fail(AppError::JobQueue("A running job cannot be resumed; it is already running"));
    if (job->status != kStatusPaused)
      return fail(AppError::JobQueue("Only a paused job can be resumed; this job is {}", job->status));
    // The row goes back to "queued" before the workers are woken, so that a woken worker can find
    // it.
    return set_job_status(c, id, kStatusQueued);
  }));
  core_->wake_workers();
  base::emit(core_->deps.events, job_queue::events::kJobResumed, {std::string(id)});
  return {};
}

// Does not load the job or test its status, and wakes no worker. The answer is whatever
// set_job_priority_row returns.
Result<void> JobQueue::set_job_priority(std::string_view id, std::int32_t priority) {
  return core_->db->with([&](db::Connection& c) { return set_job_priority_row(c, id, priority); });
}

Result<Job> JobQueue::get_job(std::string_view id) {
  // A failed read returns here with its own error; a read that worked but found no row becomes
  // NotFound below.
  HOLVEX_TRY(auto job, core_->db->with([&](db::Connection& c) { return load_job(c, id); }));
  if (!job) return fail(AppError::NotFound("Job not found: {}", id));
  return std::move(*job);
}

}  // namespace holvex::job_queue
