/*
 * Runs job recovery and starts the job queue, each under the Database service and each doing
 * nothing without it.
 */
#include "job_queue/startup.hpp"

#include "core/log.hpp"
#include "db/database.hpp"
#include "job_queue/queue.hpp"
#include "job_queue/recovery.hpp"

namespace holvex::job_queue {

void register_recovered_jobs(core::App& app) {
  auto db = app.services().get<db::Database>();
  if (!db) return;
  auto recovered = db->with([](db::Connection& c) { return recover_interrupted_jobs(c); });
  std::vector<Job> jobs;
  if (recovered) jobs = std::move(*recovered);
  else core::log::logger("holvex_lib")->error("Job recovery failed: {}", recovered.error().message());
  // Registered even with an empty list, so a failed recovery does not stop start-up.
  app.services().manage(std::make_shared<RecoveredJobs>(std::move(jobs)));
}

void register_job_queue(core::App& app) {
  auto db = app.services().get<db::Database>();
  if (!db) return;
  // Workers mark the jobs they claim as running, and recovery would take those for interrupted
  // ones, so it must have finished before this.
  auto queue = JobQueue::start(app, db);
  if (!queue) {
    core::log::logger("holvex_lib")->error("Failed to start the job queue: {}", queue.error().message());
    return;
  }
  app.services().manage(std::move(*queue));
}

}  // namespace holvex::job_queue
