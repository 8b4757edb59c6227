/*
 * Maps the job commands onto the JobQueue service. Most handlers run through with_queue, which
 * holds the queue's mutex while they work; those that read or clear rows directly go through
 * with_queue_db and use a database connection under that same lock. submit_job is the exception:
 * it locks for the enqueue alone, then reports the new job to the portal sync outbox with the lock
 * released. A missing queue makes these commands fail with an Internal error.
 */
#include <mutex>

#include "base/fields.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "job_queue/db.hpp"
#include "job_queue/queue.hpp"
#include "job_queue/recovery.hpp"
#include "portal_sync/outbox.hpp"

namespace holvex::commands {

namespace {

using job_queue::JobQueue;

// The declared service, or an error while only its stand-in is registered.
Result<std::shared_ptr<JobQueue>> queue_of(bridge::CallContext& c) {
  auto q = c.service_ptr<JobQueue>();
  if (!q) return fail(AppError::Internal("The job queue is not running"));
  return q;
}

// Runs `fn(queue)` with the queue's command lock held.
template <class F>
Result<ojson> with_queue(bridge::CallContext& c, F&& fn) {
  // Declared before the lock, so the mutex is released before this reference to the queue is
  // dropped.
  HOLVEX_TRY(auto q, queue_of(c));
  std::lock_guard lock(q->mutex());
  return fn(*q);
}

// Runs fn with a database connection while the queue's mutex is still held, so another command
// that goes through with_queue cannot change jobs between fn's statements.
template <class F>
Result<ojson> with_queue_db(bridge::CallContext& c, F&& fn) {
  return with_queue(c, [&](JobQueue& q) { return q.database()->with([&](db::Connection& conn) { return fn(conn); }); });
}

// Adapts calls that return no value: success becomes a JSON null, an error is passed on unchanged.
Result<ojson> null_on_success(Result<void> r) {
  if (!r) return fail(r.error());
  return ojson(nullptr);
}

// Best effort: the job is already in the queue, so a missing engine, database or organisation id
// just skips the event, and a failed insert is logged without failing submit_job.
void enqueue_submitted_event(bridge::App& app, const job_queue::Job& job) {
  auto engine = app.services().get<portal_sync::PortalSyncEngine>();
  if (!engine || !engine->database()) return;
  // One snapshot serves both the check and the call below, so the organisation that was checked is
  // the one written.
  const auto config = engine->snapshot_config();
  if (config.org_id.empty()) return;
  json payload = {{"job_id", job.id},
                  {"job_type", job.job_type},
                  {"status", job.status},
                  {"priority", job.priority},
                  {"source", "runtime"}};
  auto added = portal_sync::enqueue_portal_event(*engine->database(), "activity.job.submitted", job.id,
                                                 base::now_utc_rfc3339(), config.org_id, config.site_id, payload);
  if (!added)
    base::log::logger("holvex_lib::commands::job_queue")
        ->warn("Failed to enqueue job submitted sync event: {}", added.error().message());
}

}  // namespace

void register_job_queue_commands(bridge::Dispatcher& d) {
  d.set_handler("submit_job", [](bridge::CallContext& c) -> Result<ojson> {
    auto type = c.get<std::string>("jobType");
    auto payload = c.get<std::string>("payloadJson");
    auto priority = c.get<std::int32_t>("priority");
    HOLVEX_TRY(auto q, queue_of(c));
    // The lambda bounds the lock: the mutex is released once the job is enqueued, so writing the
    // portal event does not hold up the other queue commands.
    Result<job_queue::Job> job = [&] {
      std::lock_guard lock(q->mutex());
      return q->enqueue_job(std::move(type), std::move(payload), priority);
    }();
    if (!job) return fail(job.error());
    enqueue_submitted_event(c.app(), *job);
    return job_queue::serialize_job(*job);
  });

  d.set_handler("cancel_job", [](bridge::CallContext& c) -> Result<ojson> {
    auto id = c.get<std::string>("jobId");
    return with_queue(c, [&](JobQueue& q) { return null_on_success(q.cancel_job(id)); });
  });

  d.set_handler("pause_job", [](bridge::CallContext& c) -> Result<ojson> {
    auto id = c.get<std::string>("jobId");
    return with_queue(c, [&](JobQueue& q) { return null_on_success(q.pause_job(id)); });
  });

  d.set_handler("resume_job", [](bridge::CallContext& c) -> Result<ojson> {
    auto id = c.get<std::string>("jobId");
    return with_queue(c, [&](JobQueue& q) { return null_on_success(q.resume_job(id)); });
  });

  d.set_handler("set_job_priority", [](bridge::CallContext& c) -> Result<ojson> {
    auto id = c.get<std::string>("jobId");
    auto priority = c.get<std::int32_t>("priority");
    return with_queue(c, [&](JobQueue& q) { return null_on_success(q.set_job_priority(id, priority)); });
  });

  d.set_handler("get_job", [](bridge::CallContext& c) -> Result<ojson> {
    auto id = c.get<std::string>("jobId");
    return with_queue(c, [&](JobQueue& q) -> Result<ojson> {
      HOLVEX_TRY(auto job, q.get_job(id));
      return job_queue::serialize_job(job);
    });
  });

  d.set_handler("get_all_jobs", [](bridge::CallContext& c) -> Result<ojson> {
    return with_queue_db(c, [](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto jobs, job_queue::list_jobs(conn));
      return base::write_field_value(jobs);
    });
  });

  d.set_handler("get_job_queue_stats", [](bridge::CallContext& c) -> Result<ojson> {
    return with_queue_db(c, [](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto stats, job_queue::get_queue_stats(conn));
      return job_queue::serialize_job_queue_stats(stats);
    });
  });

  d.set_handler("clear_completed_jobs", [](bridge::CallContext& c) -> Result<ojson> {
    return with_queue_db(c, [](db::Connection& conn) { return null_on_success(job_queue::clear_finished_jobs(conn)); });
  });

  d.set_handler("get_output_profiles", [](bridge::CallContext& c) -> Result<ojson> {
    // The filter is optional; without the argument an empty optional is passed on to the query.
    auto type = c.opt<std::string>("jobType");
    return with_queue_db(c, [&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto profiles, job_queue::list_output_profiles(conn, type));
      ojson out = ojson::array();
      for (const auto& p : profiles) out.push_back(job_queue::serialize_output_profile(p));
      return out;
    });
  });

  d.set_handler("get_worker_count", [](bridge::CallContext& c) -> Result<ojson> {
    // Reports the target number of workers, widened to the fixed 64-bit type that set_worker_count
    // also reads.
    return with_queue(c, [](JobQueue& q) -> Result<ojson> { return ojson(static_cast<std::uint64_t>(q.target_workers())); });
  });

  d.set_handler("set_worker_count", [](bridge::CallContext& c) -> Result<ojson> {
    auto count = c.get<std::uint64_t>("count");
    return with_queue(c, [&](JobQueue& q) { return null_on_success(q.set_worker_count(count)); });
  });

  d.set_handler("get_recovered_jobs", [](bridge::CallContext& c) -> Result<ojson> {
    // The queue itself is unused: with_queue is here for its lock and for the error when no queue
    // is running.
    return with_queue(c, [&](JobQueue&) -> Result<ojson> {
      auto recovered = c.app().services().get<job_queue::RecoveredJobs>();
      // Without a RecoveredJobs service there is nothing to report, so the reply is an empty array
      // rather than an error.
      if (!recovered) return ojson::array();
      return base::write_field_value(recovered->take());
    });
  });
}

}  // namespace holvex::commands
