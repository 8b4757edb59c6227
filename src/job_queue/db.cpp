#include "job_queue/db.hpp"

#include "base/time.hpp"

namespace holvex::job_queue {

namespace {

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

std::string select_with(std::string_view clause) { return std::string(kJobSelect) + " " + std::string(clause); }

}  // namespace

Result<Job> job_from_row(const db::Row& r) {
  Job j;
  HOLVEX_TRY(j.id, r.strict_text(0));
  HOLVEX_TRY(j.job_type, r.strict_text(1));
  HOLVEX_TRY(j.status, r.strict_text(2));
  HOLVEX_TRY(j.priority, r.strict_i32(3));
  HOLVEX_TRY(j.progress_pct, r.strict_f64(4));
  HOLVEX_TRY(j.payload_json, r.strict_text(5));
  HOLVEX_TRY(j.result_json, r.strict_opt_text(6));
  HOLVEX_TRY(j.error_message, r.strict_opt_text(7));
  HOLVEX_TRY(j.created_at, r.strict_text(8));
  HOLVEX_TRY(j.started_at, r.strict_opt_text(9));
  HOLVEX_TRY(j.completed_at, r.strict_opt_text(10));
  HOLVEX_TRY(j.bytes_processed, r.strict_i64(11));
  HOLVEX_TRY(j.bytes_total, r.strict_i64(12));
  HOLVEX_TRY(j.checkpoint_json, r.strict_opt_text(13));
  HOLVEX_TRY(j.retry_count, r.strict_i32(14));
  HOLVEX_TRY(j.worker_id, r.strict_opt_i32(15));
  HOLVEX_TRY(j.remote_worker_id, r.strict_opt_text(16));
  HOLVEX_TRY(j.assigned_to, r.strict_opt_text(17));
  return j;
}

Result<OutputProfile> output_profile_from_row(const db::Row& r) {
  OutputProfile p;
  HOLVEX_TRY(p.id, r.strict_text(0));
  HOLVEX_TRY(p.name, r.strict_text(1));
  HOLVEX_TRY(p.job_type, r.strict_text(2));
  HOLVEX_TRY(auto builtin, r.strict_i32(3));
  p.is_builtin = builtin != 0;
  HOLVEX_TRY(p.config_json, r.strict_text(4));
  HOLVEX_TRY(p.created_at, r.strict_text(5));
  return p;
}

Result<void> insert_job(db::Connection& c, const Job& j) {
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO jobs (id, job_type, status, priority, progress_pct, payload_json, result_json, error_message, "
      "created_at, started_at, completed_at, bytes_processed, bytes_total, checkpoint_json, retry_count, worker_id, "
      "remote_worker_id, assigned_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18)",
      {j.id, j.job_type, j.status, j.priority, j.progress_pct, j.payload_json, j.result_json, j.error_message,
       j.created_at, j.started_at, j.completed_at, j.bytes_processed, j.bytes_total, j.checkpoint_json, j.retry_count,
       j.worker_id, j.remote_worker_id, j.assigned_to}));
  return {};
}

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
  HOLVEX_TRY_VOID(c.exec_batch("BEGIN DEFERRED"));
  constexpr std::string_view kRunnableHere =
      "WHERE status = 'queued' AND (assigned_to IS NULL OR assigned_to = 'local' OR assigned_to LIKE 'cloud:%') "
      "ORDER BY priority DESC, created_at ASC";
  std::optional<std::string> id;
  if (!may_start) {
    auto found = c.query_opt("SELECT id FROM jobs " + std::string(kRunnableHere) + " LIMIT 1");
    if (found && *found) {
      if (const auto* s = std::get_if<std::string>(&(*found)->at(0))) id = *s;
    }
  } else if (auto candidates = jobs_of(c.query(select_with(kRunnableHere)))) {
    for (const auto& job : *candidates)
      if (may_start(c, job)) {
        id = job.id;
        break;
      }
  }
  if (!id) {
    c.rollback_quietly();
    return std::optional<Job>();
  }
  auto upd = c.execute(
      "UPDATE jobs SET status = 'running', worker_id = ?1, started_at = ?2 WHERE id = ?3 AND status = 'queued'",
      {worker_index, base::now_utc_rfc3339(), *id});
  if (!upd) {
    c.rollback_quietly();
    return fail(upd.error());
  }
  if (auto commit = c.exec_batch("COMMIT"); !commit) {
    c.rollback_quietly();
    return fail(commit.error());
  }
  return load_job(c, *id);
}

Result<void> fail_job(db::Connection& c, std::string_view id, std::string_view error) {
  HOLVEX_TRY_VOID(c.execute("UPDATE jobs SET status = 'failed', error_message = ?1, completed_at = ?2 WHERE id = ?3",
                            {error, base::now_utc_rfc3339(), id}));
  return {};
}

Result<void> complete_job(db::Connection& c, std::string_view id, std::string_view result_json) {
  HOLVEX_TRY_VOID(c.execute(
      "UPDATE jobs SET status = 'completed', result_json = ?1, progress_pct = 100.0, completed_at = ?2 WHERE id = ?3",
      {result_json, base::now_utc_rfc3339(), id}));
  return {};
}

Result<void> set_job_status(db::Connection& c, std::string_view id, std::string_view status) {
  const std::string stamp = base::now_utc_rfc3339();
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

Result<void> clear_finished_jobs(db::Connection& c) {
  HOLVEX_TRY_VOID(c.execute("DELETE FROM jobs WHERE status IN ('completed', 'failed', 'cancelled')"));
  return {};
}

Result<std::vector<OutputProfile>> list_output_profiles(db::Connection& c, const std::optional<std::string>& job_type) {
  auto rows = job_type ? c.query("SELECT id, name, job_type, is_builtin, config_json, created_at FROM output_profiles "
                                 "WHERE job_type = ?1 ORDER BY name",
                                 {*job_type})
                       : c.query("SELECT id, name, job_type, is_builtin, config_json, created_at FROM output_profiles "
                                 "ORDER BY name");
  if (!rows) return fail(rows.error());
  std::vector<OutputProfile> out;
  for (const auto& r : *rows) {
    HOLVEX_TRY(auto p, output_profile_from_row(r));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace holvex::job_queue
