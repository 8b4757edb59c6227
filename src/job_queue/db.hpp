#pragma once
// The statements on `jobs` and `output_profiles`. Every function runs on a connection whose
// Database lock the caller already holds.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"
#include "db/record.hpp"
#include "job_queue/records.hpp"

namespace holvex::job_queue {

// Strict conversion of one row of db::select_sql<Job>(): a column of the wrong type fails, naming it.
Result<Job> job_from_row(const db::Row& row);
Result<OutputProfile> output_profile_from_row(const db::Row& row);

// A job's payload as the strict reader takes it (its nesting bounded): every payload is read
// this way, so none reaches a job body unbounded.
Result<json> read_job_payload(std::string_view payload_json);
// Refuses, where a job enters, a payload nested too deep for that reader; any other text is
// queued as given and fails when it runs.
Result<void> check_job_payload(std::string_view payload_json);

// Refuses a payload check_job_payload refuses.
Result<void> insert_job(db::Connection& c, const Job& job);
Result<std::optional<Job>> load_job(db::Connection& c, std::string_view id);
Result<std::vector<Job>> list_jobs(db::Connection& c);  // newest first
Result<std::vector<Job>> list_running_jobs(db::Connection& c);

// Takes the best queued job this station may run (highest priority, then oldest) that
// `may_start` (when given) accepts, and marks it running for `worker_index`. A failed search
// counts as an empty queue.
using StartCheck = std::function<bool(db::Connection& c, const Job& candidate)>;
Result<std::optional<Job>> claim_next_job(db::Connection& c, std::int32_t worker_index,
                                          const StartCheck& may_start = {});

Result<void> fail_job(db::Connection& c, std::string_view id, std::string_view error);
Result<void> complete_job(db::Connection& c, std::string_view id, std::string_view result_json);
// A terminal status also stamps completed_at; any other keeps the one the row has.
Result<void> set_job_status(db::Connection& c, std::string_view id, std::string_view status);
Result<void> set_job_priority_row(db::Connection& c, std::string_view id, std::int32_t priority);
Result<void> update_job_progress(db::Connection& c, std::string_view id, double pct, std::int64_t bytes_processed,
                                 std::int64_t bytes_total);
Result<void> update_job_checkpoint(db::Connection& c, std::string_view id, std::string_view checkpoint_json);

Result<JobQueueStats> get_queue_stats(db::Connection& c);
Result<void> clear_finished_jobs(db::Connection& c);
Result<std::vector<OutputProfile>> list_output_profiles(db::Connection& c, const std::optional<std::string>& job_type);

}  // namespace holvex::job_queue
