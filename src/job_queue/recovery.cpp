/*
 * Settles, at start-up, the job rows an earlier run left unfinished. A first pass cancels the jobs
 * a coordinator handed here; a second takes the rows still running, passes over those that belong
 * to another station, and fails or requeues the rest. Each changed row is read back, so the
 * returned list carries its new status. The first database error ends the work and is returned in
 * place of the list.
 */
#include "job_queue/recovery.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "job_queue/db.hpp"

namespace holvex::job_queue {

namespace {

auto recovery_log() { return base::log::logger("holvex_lib::job_queue::recovery"); }

// Rows that this station's workers never claim (routed to another station's instance).
bool runs_elsewhere(const Job& job) {
  // A remote worker id decides alone, whatever assigned_to holds.
  if (job.remote_worker_id) return true;
  if (!job.assigned_to) return false;
  const std::string& a = *job.assigned_to;
  if (a == "local") return false;
  // The prefix matches in any letter case, so "Cloud:x" counts as this station's job, while
  // another station's name does not.
  if (a.size() >= 6 && base::iequals_ascii(a.substr(0, 6), "cloud:")) return false;
  return true;
}

constexpr std::string_view kFailStatement =
    "UPDATE jobs SET status = 'failed', error_message = ?1, completed_at = ?2, retry_count = ?3 WHERE id = ?4";

}  // namespace

Result<std::vector<Job>> recover_interrupted_jobs(db::Connection& c) {
  std::vector<Job> recovered;
  // Handed jobs first, so none of them is put back in the queue below.
  HOLVEX_TRY(auto handed, c.query("SELECT id FROM jobs WHERE farm_holder IS NOT NULL AND status IN "
                                  "('queued', 'running', 'paused') ORDER BY created_at"));
  for (const auto& row : handed) {
    HOLVEX_TRY(const auto id, row.strict_text(0));
    HOLVEX_TRY_VOID(
        c.execute("UPDATE jobs SET status = 'cancelled', error_message = ?1, completed_at = ?2, "
                  "worker_id = NULL WHERE id = ?3",
                  {kHandedJobInterruptedMessage, base::now_utc_rfc3339(), id}));
    recovery_log()->warn(
        "Render farm job {} from a coordinator not run again here: the coordinator hands it out "
        "again",
        id);
    HOLVEX_TRY(auto back, load_job(c, id));
    if (back) recovered.push_back(std::move(*back));
  }
  HOLVEX_TRY(auto running, list_running_jobs(c));
  // The list may already hold cancelled handed jobs here, so it is returned as it stands.
  if (running.empty()) return recovered;
  recovery_log()->warn("Found {} interrupted jobs from previous session", running.size());
  for (const auto& job : running) {
    if (runs_elsewhere(job)) {
      recovery_log()->info("Skipping recovery of remote job {}", job.id);
      continue;
    }
    // Counts this interruption too: a stored 1 becomes 2 and the job is queued again, a stored 2
    // becomes 3 and it fails for good.
    const std::int32_t n = job.retry_count + 1;
    bool listed = true;
    // Tested before the limit, so a backup fails on its first interruption and is still listed.
    if (job.job_type == "backup") {
      HOLVEX_TRY_VOID(c.execute(kFailStatement, {kOffloadInterruptedMessage, base::now_utc_rfc3339(), n, job.id}));
    } else if (n >= 3) {
      const std::string message = fmt::format("Permanently failed after {} attempts (interrupted during execution)", n);
      HOLVEX_TRY_VOID(c.execute(kFailStatement, {message, base::now_utc_rfc3339(), n, job.id}));
      recovery_log()->warn("Job {} permanently failed after {} retries", job.id, n);
      // Keeps the job out of the returned list; its row and the log alone tell of the failure.
      listed = false;
    } else {
      if (job.checkpoint_json)
        recovery_log()->info("Job {} has checkpoint data, will resume from checkpoint: {}", job.id,
                             base::utf8_prefix(*job.checkpoint_json, 200));
      HOLVEX_TRY_VOID(
          c.execute("UPDATE jobs SET status = 'queued', worker_id = NULL, retry_count = ?1 WHERE id = ?2", {n, job.id}));
    }
    if (!listed) continue;
    HOLVEX_TRY(auto back, load_job(c, job.id));
    if (back) recovered.push_back(std::move(*back));
  }
  recovery_log()->info("Recovered {} interrupted jobs", recovered.size());
  return recovered;
}

}  // namespace holvex::job_queue
