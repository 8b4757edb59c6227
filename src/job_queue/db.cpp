/*
 * Carries a job's row through its life in SQLite: it is inserted, claimed by a worker, updated
 * while it runs and closed with a final status; output profiles are only read. Rows become records
 * through one strict conversion, so a bad column fails the read instead of giving a half-filled
 * Job. `claim_next_job` opens its own transaction and so must not be called inside another; the
 * other functions run single statements. The updates by id do not report whether a row matched, so
 * an unknown id changes nothing and still succeeds.
 */
#include "job_queue/db.hpp"

#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "render_farm/hand_offs.hpp"

namespace holvex::job_queue {

namespace {

// Takes the query's Result as it is, so callers can pass a query straight in and its error comes
// out unchanged. One unreadable row fails the whole list.
Result<std::vector<Job>> jobs_of(Result<std::vector<db::Row>> rows) {
  if (!rows) return fail(rows.error());
  std::vector<Job> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    HOLVEX_TRY(auto j, job_from_row(r));
    out.push_back(std::move(j));
  }
  return out;
}

// The clause is pasted into the SQL as text, so values belong in numbered parameters, not in the
// clause.
std::string select_with(std::string_view clause) { return db::select_sql<Job>() + " " + std::string(clause); }

}  // namespace

Result<Job> job_from_row(const db::Row& r) { return db::read_row<Job>(r); }

Result<OutputProfile> output_profile_from_row(const db::Row& r) { return db::read_row<OutputProfile>(r); }

Result<json> read_job_payload(std::string_view payload_json) {
  auto parsed = base::parse_json_text(payload_json, AppError::Kind::JobQueue);
  if (!parsed) return fail(AppError::JobQueue("Invalid job payload: {}", parsed.error().detail()));
  return std::move(parsed->value);
}

Result<void> check_job_payload(std::string_view payload_json) {
  auto checked = base::refuse_deep_json_text(payload_json, AppError::Kind::JobQueue);
  if (!checked) return fail(AppError::JobQueue("Invalid job payload: {}", checked.error().detail()));
  return {};
}

Result<void> insert_job(db::Connection& c, const Job& j) {
  // Checked before the insert, so a refused payload leaves no row behind.
  HOLVEX_TRY_VOID(check_job_payload(j.payload_json));
  static const std::string insert = db::insert_sql<Job>();
  HOLVEX_TRY_VOID(c.execute(insert, db::params_of(j)));
  return {};
}

// Three outcomes: an error when the query or the conversion fails, an empty optional when no row
// has the id, else the job.
Result<std::optional<Job>> load_job(db::Connection& c, std::string_view id) {
  HOLVEX_TRY(auto row, c.query_opt(select_with("WHERE id = ?1"), {id}));
  if (!row) return std::optional<Job>();
  HOLVEX_TRY(auto j, job_from_row(*row));
  return std::optional<Job>(std::move(j));
}

Result<std::vector<Job>> list_jobs(db::Connection& c) { return jobs_of(c.query(select_with("ORDER BY created_at DESC"))); }

Result<std::vector<Job>> list_running_jobs(db::Connection& c) {
  return jobs_of(c.query(select_with("WHERE status = 'running'")));
}

Result<std::optional<Job>> claim_next_job(db::Connection& c, std::int32_t worker_index, const StartCheck& may_start) {
  // A deferred transaction takes no write lock until the UPDATE, so a worker that finds nothing to
  // do has only read.
  HOLVEX_TRY_VOID(c.exec_batch("BEGIN DEFERRED"));
  // A job a coordinator handed here runs only through its live hand-off: one whose holder
  // ended (this station restarted) is the coordinator's to hand out again.
  constexpr std::string_view kRunnableHere =
      "WHERE status = 'queued' AND (assigned_to IS NULL OR assigned_to = 'local' OR assigned_to LIKE 'cloud:%') "
      "AND (farm_holder IS NULL OR farm_holder IN (SELECT value FROM json_each(?1))) "
      "ORDER BY priority DESC, created_at ASC";
  // The holders are bound as one JSON text that `json_each` unpacks, so the statement stays the
  // same for any number of them.
  const std::string holders = render_farm::live_hand_off_holders_json();
  // Stays empty when nothing fits and also when the search fails; both end in the rollback below.
  // By the ordering, a job of priority 5 from 10:00 goes before one of priority 1 from 09:00.
  std::optional<std::string> id;
  // Without a check the first id is enough. With one, the candidates are loaded as full jobs,
  // because `may_start` may refuse the best and the next must then be tried.
  if (!may_start) {
    auto found = c.query_opt("SELECT id FROM jobs " + std::string(kRunnableHere) + " LIMIT 1", {holders});
    if (found && *found) {
      if (const auto* s = std::get_if<std::string>(&(*found)->at(0))) id = *s;
    }
  } else if (auto candidates = jobs_of(c.query(select_with(kRunnableHere), {holders}))) {
    // `may_start` runs inside the open transaction on the same connection, so it must not begin or
    // end one itself.
    for (const auto& job : *candidates)
      if (may_start(c, job)) {
        id = job.id;
        break;
      }
  }
  if (!id) {
    // The transaction has to be closed even though nothing was written, or the next BEGIN on this
    // connection would fail.
    c.rollback_quietly();
    return std::optional<Job>();
  }
  auto upd = c.execute(
      "UPDATE jobs SET status = 'running', worker_id = ?1, started_at = ?2 WHERE id = ?3 AND status = 'queued'",
      {worker_index, base::now_utc_rfc3339(), *id});
  if (!upd) {
    // Undoes the claim, so the job stays queued for a later attempt.
    c.rollback_quietly();
    return fail(upd.error());
  }
  // SQLite can leave the transaction open when COMMIT fails, for instance on a busy database, so
  // the rollback is needed here as well.
  if (auto commit = c.exec_batch("COMMIT"); !commit) {
    c.rollback_quietly();
    return fail(commit.error());
  }
  // Read again after the commit, so the returned job carries the new status, `worker_id` and
  // `started_at`.
  return load_job(c, *id);
}

Result<void> fail_job(db::Connection& c, std::string_view id, std::string_view error) {
  HOLVEX_TRY_VOID(c.execute("UPDATE jobs SET status = 'failed', error_message = ?1, completed_at = ?2 WHERE id = ?3",
                            {error, base::now_utc_rfc3339(), id}));
  return {};
}

// Progress is set to 100 whatever was last reported; `fail_job` leaves it where the job stopped.
Result<void> complete_job(db::Connection& c, std::string_view id, std::string_view result_json) {
  HOLVEX_TRY_VOID(c.execute(
      "UPDATE jobs SET status = 'completed', result_json = ?1, progress_pct = 100.0, completed_at = ?2 WHERE id = ?3",
      {result_json, base::now_utc_rfc3339(), id}));
  return {};
}

Result<void> set_job_status(db::Connection& c, std::string_view id, std::string_view status) {
  const std::string stamp = base::now_utc_rfc3339();
  // For a status that is not terminal this is bound as NULL, and COALESCE then falls back to the
  // column's present value.
  const std::optional<std::string> completed =
      is_terminal_status(status) ? std::optional<std::string>(stamp) : std::nullopt;
  HOLVEX_TRY_VOID(c.execute("UPDATE jobs SET status = ?1, completed_at = COALESCE(?2, completed_at) WHERE id = ?3",
                            {status, completed, id}));
  return {};
}

Result<void> set_job_priority_row(db::Connection& c, std::string_view id, std::int32_t priority) {
  HOLVEX_TRY_VOID(c.execute("UPDATE jobs SET priority = ?1 WHERE id = ?2", {priority, id}));
  return {};
}

// The values replace those in the row, so callers pass running totals, not increments.
Result<void> update_job_progress(db::Connection& c, std::string_view id, double pct, std::int64_t bytes_processed,
                                 std::int64_t bytes_total) {
  HOLVEX_TRY_VOID(c.execute("UPDATE jobs SET progress_pct = ?1, bytes_processed = ?2, bytes_total = ?3 WHERE id = ?4",
                            {pct, bytes_processed, bytes_total, id}));
  return {};
}

Result<void> update_job_checkpoint(db::Connection& c, std::string_view id, std::string_view checkpoint_json) {
  HOLVEX_TRY_VOID(c.execute("UPDATE jobs SET checkpoint_json = ?1 WHERE id = ?2", {checkpoint_json, id}));
  return {};
}

// One statement yields all the figures, so they describe the same moment. SUM over an empty table
// is NULL, which COALESCE turns into 0. The byte totals leave out other statuses: a running job at
// 50 of 100, a completed one at 200 of 200 and a queued one of 80 give 250 of 300.
Result<JobQueueStats> get_queue_stats(db::Connection& c) {
  auto row = c.query_one(
      "SELECT COALESCE(SUM(CASE WHEN status = 'queued' THEN 1 ELSE 0 END), 0) AS queued, "
      "COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0) AS running, "
      "COALESCE(SUM(CASE WHEN status = 'paused' THEN 1 ELSE 0 END), 0) AS paused, "
      "COALESCE(SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END), 0) AS completed, "
      "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) AS failed, "
      "COALESCE(SUM(CASE WHEN status = 'cancelled' THEN 1 ELSE 0 END), 0) AS cancelled, "
      "COALESCE(SUM(CASE WHEN status IN ('running', 'completed') THEN bytes_processed ELSE 0 END), 0) "
      "AS total_bytes_processed, "
      "COALESCE(SUM(CASE WHEN status IN ('running', 'completed') THEN bytes_total ELSE 0 END), 0) "
      "AS total_bytes_total FROM jobs");
  auto stats_fail = [](const AppError& e) { return fail(AppError::JobQueue("Failed to get queue stats: {}", e.detail())); };
  if (!row) return stats_fail(row.error());
  JobQueueStats s;
  // The order must match the first six columns of the SELECT, since they are read by position; the
  // byte totals follow as columns 6 and 7.
  std::int32_t* counts[] = {&s.queued, &s.running, &s.paused, &s.completed, &s.failed, &s.cancelled};
  for (std::size_t i = 0; i < 6; ++i) {
    auto v = row->strict_i32(i);
    if (!v) return stats_fail(v.error());
    *counts[i] = *v;
  }
  auto processed = row->strict_i64(6);
  if (!processed) return stats_fail(processed.error());
  auto total = row->strict_i64(7);
  if (!total) return stats_fail(total.error());
  s.total_bytes_processed = *processed;
  s.total_bytes_total = *total;
  return s;
}

// The subquery must leave out NULL job ids: in SQL a single NULL in the list keeps NOT IN from
// ever being true, and no job would be deleted.
Result<void> clear_finished_jobs(db::Connection& c) {
  // A job whose workflow step is still running is kept: its run has yet to read how it ended.
  HOLVEX_TRY_VOID(c.execute("DELETE FROM jobs WHERE status IN ('completed', 'failed', 'cancelled') AND id NOT IN "
                            "(SELECT job_id FROM step_executions WHERE status = 'running' AND job_id IS NOT NULL)"));
  return {};
}

// Without a `job_type` the profiles of every type are listed.
Result<std::vector<OutputProfile>> list_output_profiles(db::Connection& c, const std::optional<std::string>& job_type) {
  static const std::string select = db::select_sql<OutputProfile>();
  auto rows = job_type ? c.query(select + " WHERE job_type = ?1 ORDER BY name", {*job_type})
                       : c.query(select + " ORDER BY name");
  if (!rows) return fail(rows.error());
  return db::read_rows<OutputProfile>(*rows);
}

}  // namespace holvex::job_queue
