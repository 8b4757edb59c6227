/*
 * Turns worker entries into JSON and back, and takes jobs away from workers that fell silent or
 * were removed. A monitor calls heartbeat_tick every five seconds; a tick judges the registry,
 * then the rows left by an earlier run, then the removed workers whose time has come. All three
 * paths end in reassign_worker_rows, which gives a row a new owner in the jobs table or ends it as
 * cancelled. The registry, heard times, assignments and cancels have a lock each, and the tick
 * works on copies, so none of these locks is held while another is taken here. RemovedWorkers
 * stands apart and decides whether a heartbeat is let in.
 */
#include "render_farm/coordinator.hpp"

#include <asio/steady_timer.hpp>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "db/database.hpp"
#include "render_farm/farm.hpp"

namespace holvex::render_farm {

namespace {

auto log() { return base::log::logger("holvex_lib::render_farm::coordinator"); }

// The order must be that of the enumerators of WorkerStatus, because the position in this list is
// cast to the enum and back. The list is built on first use and lives until the program ends, so
// views and pointers into it stay good.
const std::vector<std::string>& status_names() {
  static const std::vector<std::string> names = {"Online", "Busy", "Offline", "Error"};
  return names;
}

}  // namespace

std::string_view worker_status_name(WorkerStatus s) { return status_names()[static_cast<std::size_t>(s)]; }

// The match is exact: "Busy" is found at 1 and becomes WorkerStatus::Busy, while "busy" gives
// nullopt.
std::optional<WorkerStatus> worker_status_from_name(std::string_view s) {
  const auto& n = status_names();
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i] == s) return static_cast<WorkerStatus>(i);
  return std::nullopt;
}

inline auto json_enum(std::type_identity<WorkerStatus>) {
  return base::JsonEnumDesc<WorkerStatus>{&status_names(), &worker_status_from_name};
}
// The keys repeat those of fields_of in the header. A key changed in one of the two places only
// would leave this reader looking for a name the writer does not send.
inline auto json_record(std::type_identity<WorkerCapabilities>) {
  using C = WorkerCapabilities;
  return base::json_record_desc("WorkerCapabilities", base::json_field("cpu_cores", &C::cpu_cores),
                                base::json_field("gpu_encoders", &C::gpu_encoders), base::json_field("os", &C::os),
                                base::json_field("ffmpeg_version", &C::ffmpeg_version),
                                base::json_field("max_concurrent_jobs", &C::max_concurrent_jobs),
                                base::json_field("accessible_paths", &C::accessible_paths));
}
inline auto json_record(std::type_identity<WorkerInfo>) {
  using W = WorkerInfo;
  return base::json_record_desc("WorkerInfo", base::json_field("instance_id", &W::instance_id),
                                base::json_field("hostname", &W::hostname),
                                base::json_field("ip_address", &W::ip_address), base::json_field("port", &W::port),
                                base::json_field("capabilities", &W::capabilities),
                                base::json_field("status", &W::status),
                                base::json_field("current_jobs", &W::current_jobs),
                                base::json_field("last_heartbeat", &W::last_heartbeat),
                                base::json_field("registered_at", &W::registered_at));
}

ojson worker_info_to_json(const WorkerInfo& w) { return base::write_fields(w); }

Result<WorkerInfo> worker_info_from_json(const json& j) {
  return base::read_json_value<WorkerInfo>(j, {AppError::Kind::RenderFarm});
}

// A worker removed while it carried session A is refused for each heartbeat with A. One with
// session B lifts the removal and is recorded as its new session. When 4096 ids are held, a new
// one pushes out the id that sorts first, not the oldest.
bool RemovedWorkers::admit(const std::string& worker_id, const std::string& session) {
  std::lock_guard lock(mu_);
  if (auto it = removed_.find(worker_id); it != removed_.end()) {
    if (it->second == session) return false;
    removed_.erase(it);
  }
  // Bounded as the registry would be: one entry per worker that has sent a heartbeat.
  if (!session_of_.contains(worker_id) && session_of_.size() >= 4096) session_of_.erase(session_of_.begin());
  session_of_[worker_id] = session;
  return true;
}

// Remembers the session last admitted for this worker, which is what admit compares against.
void RemovedWorkers::remove(const std::string& worker_id) {
  std::lock_guard lock(mu_);
  auto it = session_of_.find(worker_id);
  removed_[worker_id] = it == session_of_.end() ? std::string() : it->second;
}

// The sessions stay, so a worker removed later is still matched with the session it has now.
void RemovedWorkers::clear() {
  std::lock_guard lock(mu_);
  removed_.clear();
}

// Clears only the table in memory; the rows in the database are the work of reassign_worker_rows.
// The exclusive lock ends before the log line is written.
std::vector<std::string> take_worker_jobs(JobAssignments& assignments, const std::string& worker_id) {
  std::vector<std::string> taken;
  {
    std::unique_lock lock(assignments.mu);
    for (auto it = assignments.value.begin(); it != assignments.value.end();) {
      if (it->second == worker_id) {
        taken.push_back(it->first);
        // erase returns the entry after the removed one, so this branch must not step forward as
        // well.
        it = assignments.value.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!taken.empty()) log()->warn("Reassigning {} jobs from dead worker {}", taken.size(), worker_id);
  return taken;
}

Result<std::vector<std::string>> reassign_worker_rows(db::Database& db, const std::string& worker_id,
                                                      const WorkerRegistry& registry,
                                                      const JobAssignments& assignments,
                                                      Guarded<std::set<std::string>>* cancelled,
                                                      const std::vector<std::string>& here, bool running_too) {
  // One of two fixed texts, never input, so it can be joined into the SQL. The select and both
  // updates use the same one.
  const std::string statuses = running_too ? "('queued', 'running')" : "('queued')";
  // Oldest first, so the job that has waited longest is the first to be given a worker.
  HOLVEX_TRY(auto rows, db.query("SELECT id, job_type, payload_json FROM jobs WHERE assigned_to = ?1 AND "
                                 "status IN " + statuses + " ORDER BY created_at",
                                 {worker_id}));
  std::vector<std::string> moved;
  for (const auto& row : rows) {
    // A failed read or update returns at once. Rows handled before it keep their new state, as
    // each is updated on its own.
    HOLVEX_TRY(auto id, row.text(0));
    HOLVEX_TRY(auto type, row.text(1));
    HOLVEX_TRY(auto payload, row.text(2));
    // Looked up afresh for each row, so a cancel that arrives during the loop still counts for the
    // rows after it.
    if (cancelled && cancelled->copy().contains(id)) {
      // The owner and the status are tested again: a row that ended or changed hands since the
      // select is left alone, and `ended` is then 0.
      HOLVEX_TRY(const int ended,
                 db.execute("UPDATE jobs SET status = 'cancelled', error_message = 'Job cancelled', completed_at = ?1 "
                            "WHERE id = ?2 AND assigned_to = ?3 AND status IN " + statuses,
                            {base::format_utc_rfc3339(std::chrono::system_clock::now()), id, worker_id}));
      {
        // Reached only after the update went through; had it failed, the mark would stay in the
        // set. It is dropped even when no row changed.
        std::unique_lock lock(cancelled->mu);
        cancelled->value.erase(id);
      }
      if (ended > 0) {
        log()->info("Job {} of dead worker {} was cancelled here: it ends cancelled", id, worker_id);
        moved.push_back(id);
      }
      continue;
    }
    // The worker must have left the registry before this, as heartbeat_tick sees to, or the pick
    // could name it again. With no fitting worker the job goes to "local".
    const std::string to = pick_worker_for_job(type, payload, registry, assignments, here).value_or("local");
    // Clearing worker_id and started_at makes a running row look like one that was not started
    // yet, so its new owner can take it from the queue.
    HOLVEX_TRY(const int changed,
               db.execute("UPDATE jobs SET status = 'queued', assigned_to = ?1, worker_id = NULL, started_at = NULL "
                          "WHERE id = ?2 AND assigned_to = ?3 AND status IN " + statuses,
                          {to, id, worker_id}));
    if (changed > 0) {
      log()->info("Job {} of dead worker {} goes to {}", id, worker_id, to);
      moved.push_back(id);
    }
  }
  return moved;
}

void heartbeat_tick(WorkerRegistry& registry, FarmCoordinator& coordinator, db::Database* db,
                    std::chrono::system_clock::time_point now, std::chrono::steady_clock::time_point steady_now) {
  if (coordinator.retired.load()) return;
  const auto here = coordinator.here_now();
  // With a timeout of 30 s and a grace of 10 s, a worker silent for 40 s is kept and one silent
  // for 41 s is dropped.
  const auto bound = coordinator.heartbeat_timeout + coordinator.grace;
  const auto heard = coordinator.heard.copy();
  // Goes over a copy, since entries are erased from the registry inside the loop.
  for (const auto& w : registry.copy()) {
    if (w.status == WorkerStatus::Offline) continue;
    const auto beat = base::parse_rfc3339(w.last_heartbeat);
    if (!beat) continue;
    // A worker fences itself at its lease; the grace lets its stopped jobs end before another
    // copy may start. One answered here is judged by the steady clock alone, as the worker
    // counts its lease: a wall clock set back would keep a silent worker's jobs for as long.
    const auto h = heard.find(w.instance_id);
    // Say the last heartbeat was 5 s ago and the wall clock was then set forward an hour: the
    // steady clock still gives 5 s where the other branch would give 3605. That branch serves
    // workers with no heard time. The cast gives both branches one type.
    const auto elapsed = h != heard.end() ? std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                steady_now - h->second)
                                          : now - *beat;
    if (elapsed <= bound) continue;
    log()->warn("Worker {} ({}) heartbeat timeout ({}s elapsed)", w.instance_id, w.hostname,
                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    {
      // Erased by id and not by position, because the registry may have changed since it was
      // copied.
      std::unique_lock lock(registry.mu);
      std::erase_if(registry.value, [&](const WorkerInfo& x) { return x.instance_id == w.instance_id; });
    }
    {
      // A heard time left behind would make this worker count as known in the search for earlier
      // rows below.
      std::unique_lock lock(coordinator.heard.mu);
      coordinator.heard.value.erase(w.instance_id);
    }
    const auto jobs = take_worker_jobs(coordinator.job_assignments, w.instance_id);
    if (!jobs.empty()) {
      std::string list;
      for (const auto& id : jobs) list += (list.empty() ? "\"" : ", \"") + id + "\"";
      log()->info("Orphaned jobs from dead worker: [{}]", list);
    }
    // Rows of a dropped worker would otherwise never run anywhere.
    if (db) {
      if (auto r = reassign_worker_rows(*db, w.instance_id, registry, coordinator.job_assignments,
                                        coordinator.cancels.get(), here);
          !r)
        log()->warn("Failed to reassign the jobs of dead worker {}: {}", w.instance_id, r.error().message());
    }
  }
  // Rows an earlier run handed to workers not heard since this start: such a worker, cut off,
  // stopped them at its lease; left alone they would show "running" for ever.
  if (db && steady_now - coordinator.started > bound && !coordinator.earlier_rows_taken_back.exchange(true)) {
    // The exchange stands last in the condition, so the flag is set only by a tick that has a
    // database and comes after the bound. Workers in these three lists are left out because the
    // registry loop above or the take-back below deals with them at their own time.
    std::set<std::string> known;
    for (const auto& w : registry.copy()) known.insert(w.instance_id);
    for (const auto& [id, at] : coordinator.heard.copy()) known.insert(id);
    for (const auto& [id, at] : coordinator.take_back.copy()) known.insert(id);
    // "local" and "cloud:" owners are not workers of the farm. DISTINCT names each worker once, as
    // one call moves all its rows.
    auto rows = db->query("SELECT DISTINCT assigned_to FROM jobs WHERE status IN ('queued', 'running') AND "
                          "assigned_to IS NOT NULL AND assigned_to <> 'local' AND assigned_to NOT LIKE 'cloud:%'");
    if (!rows) log()->warn("Failed to look for the jobs of workers not heard since the start: {}", rows.error().message());
    for (const auto& row : rows ? *rows : std::vector<db::Row>{}) {
      auto id = row.text(0);
      if (!id || known.contains(*id)) continue;
      if (auto r = reassign_worker_rows(*db, *id, registry, coordinator.job_assignments, coordinator.cancels.get(), here);
          !r)
        log()->warn("Failed to reassign the jobs of worker {}: {}", *id, r.error().message());
      else if (!r->empty())
        log()->info("{} jobs of worker {}, not heard since this coordinator started, queued again", r->size(), *id);
    }
  }
  // Removed workers: their running jobs once their lease has passed.
  std::vector<std::string> due;
  {
    // Due ids are only collected under the lock; the slower database work follows once it is
    // released.
    std::unique_lock lock(coordinator.take_back.mu);
    for (auto it = coordinator.take_back.value.begin(); it != coordinator.take_back.value.end();) {
      if (it->second <= steady_now) {
        due.push_back(it->first);
        it = coordinator.take_back.value.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& id : due) {
    if (!db) continue;
    if (auto r = reassign_worker_rows(*db, id, registry, coordinator.job_assignments, coordinator.cancels.get(), here);
        !r)
      log()->warn("Failed to reassign the jobs of removed worker {}: {}", id, r.error().message());
    else if (!r->empty())
      log()->info("{} running jobs of removed worker {} queued again once its lease passed", r->size(), id);
  }
}

namespace {

// The handler of the pending wait holds the monitor alive. When a tick returns without setting the
// timer again, the last reference goes and the monitor is freed with its shares.
struct Monitor : std::enable_shared_from_this<Monitor> {
  Monitor(base::Runtime& rt, std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<WorkerRegistry> registry,
          std::shared_ptr<FarmCoordinator> coordinator, std::shared_ptr<db::Database> db)
      : timer(rt.io()), running(std::move(running)), registry(std::move(registry)),
        coordinator(std::move(coordinator)), db(std::move(db)) {}
  asio::steady_timer timer;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<WorkerRegistry> registry;
  std::shared_ptr<FarmCoordinator> coordinator;
  std::shared_ptr<db::Database> db;

  void tick() {
    // A stop is noticed at the next tick, so up to about five seconds after the flag changes.
    if (!running->load() || coordinator->retired.load()) {
      log()->info("Heartbeat monitor stopped");
      return;
    }
    heartbeat_tick(*registry, *coordinator, db.get(), std::chrono::system_clock::now());
    // Set after the work is done, so ticks do not overlap: one that takes 2 s is followed by the
    // next about 7 s after it began.
    timer.expires_after(std::chrono::seconds(5));
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->tick();
    });
  }
};

}  // namespace

void run_heartbeat_monitor(base::Runtime& runtime, std::shared_ptr<std::atomic<bool>> running,
                           std::shared_ptr<WorkerRegistry> registry, std::shared_ptr<FarmCoordinator> coordinator,
                           std::shared_ptr<db::Database> db) {
  auto m = std::make_shared<Monitor>(runtime, std::move(running), std::move(registry), std::move(coordinator),
                                     std::move(db));
  runtime.spawn([m] { m->tick(); });
}

}  // namespace holvex::render_farm
