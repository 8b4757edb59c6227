#include "job_queue/db.hpp"
#include "base/time.hpp"

#include <array>
#include <limits>

namespace holvex::job_queue {

namespace {

constexpr std::array<std::string_view, 18> kJobColumns{
    "id",           "job_type",        "status",          "priority",      "progress_pct", "payload_json",
    "result_json",  "error_message",   "created_at",      "started_at",    "completed_at", "bytes_processed",
    "bytes_total",  "checkpoint_json", "retry_count",     "worker_id",     "remote_worker_id", "assigned_to"};

std::string_view value_type_name(const db::Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "an integer";
    case 2: return "a real";
    case 3: return "text";
    default: return "a blob";
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Reads columns strictly by the name the select list gives them.
class StrictRow {
public:
  StrictRow(const db::Row& row, std::string_view table) : row_(row), table_(table) {}

  Result<std::string> text(std::size_t i, std::string_view name) const {
    const db::Value& v = row_.at(i);
    if (i < row_.size())
      if (const auto* s = std::get_if<std::string>(&v); s && valid_utf8(*s)) return *s;
    return fail(wrong(i, name, "text"));
  }
  Result<std::optional<std::string>> opt_text(std::size_t i, std::string_view name) const {
    if (i < row_.size() && row_.is_null(i)) return std::optional<std::string>();
    HOLVEX_TRY(auto s, text(i, name));
    return std::optional<std::string>(std::move(s));
  }
  Result<std::int64_t> i64(std::size_t i, std::string_view name) const {
    if (i < row_.size())
      if (const auto* n = std::get_if<std::int64_t>(&row_.at(i))) return *n;
    return fail(wrong(i, name, "an integer"));
  }
  Result<std::int32_t> i32(std::size_t i, std::string_view name) const {
    HOLVEX_TRY(auto n, i64(i, name));
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return fail(AppError::Database("{}: column {} ({}) holds {}, out of the 32-bit range", table_, i, name, n));
    return static_cast<std::int32_t>(n);
  }
  Result<std::optional<std::int32_t>> opt_i32(std::size_t i, std::string_view name) const {
    if (i < row_.size() && row_.is_null(i)) return std::optional<std::int32_t>();
    HOLVEX_TRY(auto n, i32(i, name));
    return std::optional<std::int32_t>(n);
  }
  Result<double> real(std::size_t i, std::string_view name) const {
    if (i < row_.size()) {
      const db::Value& v = row_.at(i);
      if (const auto* d = std::get_if<double>(&v)) return *d;
      if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    }
    return fail(wrong(i, name, "a number"));
  }

private:
  AppError wrong(std::size_t i, std::string_view name, std::string_view wanted) const {
    const std::string_view found = i < row_.size() ? value_type_name(row_.at(i)) : "nothing";
    if (found == "text") return AppError::Database("{}: column {} ({}) holds invalid UTF-8 text", table_, i, name);
    return AppError::Database("{}: column {} ({}) holds {}, expected {}", table_, i, name, found, wanted);
  }
  const db::Row& row_;
  std::string_view table_;
};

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

Result<Job> job_from_row(const db::Row& row) {
  StrictRow r(row, "jobs");
  const auto& n = kJobColumns;
  Job j;
  HOLVEX_TRY(j.id, r.text(0, n[0]));
  HOLVEX_TRY(j.job_type, r.text(1, n[1]));
  HOLVEX_TRY(j.status, r.text(2, n[2]));
  HOLVEX_TRY(j.priority, r.i32(3, n[3]));
  HOLVEX_TRY(j.progress_pct, r.real(4, n[4]));
  HOLVEX_TRY(j.payload_json, r.text(5, n[5]));
  HOLVEX_TRY(j.result_json, r.opt_text(6, n[6]));
  HOLVEX_TRY(j.error_message, r.opt_text(7, n[7]));
  HOLVEX_TRY(j.created_at, r.text(8, n[8]));
  HOLVEX_TRY(j.started_at, r.opt_text(9, n[9]));
  HOLVEX_TRY(j.completed_at, r.opt_text(10, n[10]));
  HOLVEX_TRY(j.bytes_processed, r.i64(11, n[11]));
  HOLVEX_TRY(j.bytes_total, r.i64(12, n[12]));
  HOLVEX_TRY(j.checkpoint_json, r.opt_text(13, n[13]));
  HOLVEX_TRY(j.retry_count, r.i32(14, n[14]));
  HOLVEX_TRY(j.worker_id, r.opt_i32(15, n[15]));
  HOLVEX_TRY(j.remote_worker_id, r.opt_text(16, n[16]));
  HOLVEX_TRY(j.assigned_to, r.opt_text(17, n[17]));
  return j;
}

Result<OutputProfile> output_profile_from_row(const db::Row& row) {
  StrictRow r(row, "output_profiles");
  OutputProfile p;
  HOLVEX_TRY(p.id, r.text(0, "id"));
  HOLVEX_TRY(p.name, r.text(1, "name"));
  HOLVEX_TRY(p.job_type, r.text(2, "job_type"));
  HOLVEX_TRY(auto builtin, r.i32(3, "is_builtin"));
  p.is_builtin = builtin != 0;
  HOLVEX_TRY(p.config_json, r.text(4, "config_json"));
  HOLVEX_TRY(p.created_at, r.text(5, "created_at"));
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
      {worker_index, base::now_rfc3339(), *id});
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
                            {error, base::now_rfc3339(), id}));
  return {};
}

Result<void> complete_job(db::Connection& c, std::string_view id, std::string_view result_json) {
  HOLVEX_TRY_VOID(c.execute(
      "UPDATE jobs SET status = 'completed', result_json = ?1, progress_pct = 100.0, completed_at = ?2 WHERE id = ?3",
      {result_json, base::now_rfc3339(), id}));
  return {};
}

Result<void> set_job_status(db::Connection& c, std::string_view id, std::string_view status) {
  const std::string stamp = base::now_rfc3339();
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
      "SELECT COALESCE(SUM(CASE WHEN status = 'queued' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'paused' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status = 'cancelled' THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status IN ('running', 'completed') THEN bytes_processed ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status IN ('running', 'completed') THEN bytes_total ELSE 0 END), 0) FROM jobs");
  auto stats_fail = [](const AppError& e) { return fail(AppError::JobQueue("Failed to get queue stats: {}", e.detail())); };
  if (!row) return stats_fail(row.error());
  StrictRow r(*row, "jobs");
  JobQueueStats s;
  std::int32_t* counts[] = {&s.queued, &s.running, &s.paused, &s.completed, &s.failed, &s.cancelled};
  static constexpr std::string_view kNames[] = {"queued", "running", "paused", "completed", "failed", "cancelled"};
  for (std::size_t i = 0; i < 6; ++i) {
    auto v = r.i32(i, kNames[i]);
    if (!v) return stats_fail(v.error());
    *counts[i] = *v;
  }
  auto processed = r.i64(6, "total_bytes_processed");
  if (!processed) return stats_fail(processed.error());
  auto total = r.i64(7, "total_bytes_total");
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
