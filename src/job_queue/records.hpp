/*
 * Defines the data that passes between the queue, its database rows and its events, and describes
 * each record once as a list of named fields. Statuses and job kinds travel as text inside the
 * records, while JobType is the checked form made by parse_job_type. The fields_of overloads tie
 * each outside name to a member, and the db_table overloads name the table of the records that
 * have one.
 */
#pragma once
// The records of the job queue: one row of `jobs`, the job kinds, progress, counters and
// output profiles, with their JSON forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::job_queue {

// Rows store these exact words and the code compares them as text, so a changed spelling would no
// longer match rows already written.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

bool is_terminal_status(std::string_view status);

// The order carries no meaning for the text names, since kJobTypes pairs each value with its name
// explicitly.
enum class JobType {
  Backup,
  Proxy,
  Transcode,
  Rewrap,
  AudioExtract,
  Qc,
  MhlVerify,
  Watermark,
  EditorialExport,
  MamPublish,
  BroadcastDispatch,
  LtoArchive,
  AsperaTransfer,
  MasvTransfer,
};

// Exact, case-sensitive; anything else is "Unknown job type: X".
Result<JobType> parse_job_type(std::string_view text);
// The view points at a string literal and stays valid for the whole run; it is empty for a value
// without a table row.
std::string_view job_type_text(JobType t);
// The six kinds that run a connector action.
bool is_integration_job_type(std::string_view text);

// enqueue_job fills the id, kind, status, priority, payload, creation time and assignment. The
// other members keep their defaults in the row it inserts and in the copy it returns.
struct Job {
  std::string id;
  // Text, not JobType: enqueue_job stores the name as given and does not pass it through
  // parse_job_type.
  std::string job_type;
  std::string status;
  std::int32_t priority = 0;
  double progress_pct = 0.0;
  std::string payload_json;
  std::optional<std::string> result_json;
  std::optional<std::string> error_message;
  // RFC 3339 text in UTC, set when the job is submitted and before it is routed.
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::int64_t bytes_processed = 0;
  // The base for share reports: 50 percent of 4000 gives 2000 bytes processed. While it is 0,
  // those reports show 0 bytes at any share.
  std::int64_t bytes_total = 0;
  // For proxy, rewrap and transcode jobs ProgressWriter puts JSON text here with the percentage
  // reached and the source file.
  std::optional<std::string> checkpoint_json;
  std::int32_t retry_count = 0;
  std::optional<std::int32_t> worker_id;
  std::optional<std::string> remote_worker_id;
  // Empty when no farm was running at submission, "local" when the job stays here, otherwise the
  // chosen worker's instance id. cancel_job reads it to decide whether a running job can be
  // stopped remotely.
  std::optional<std::string> assigned_to;
  // The farm state of this station holding the job a coordinator handed here; none for its own.
  std::optional<std::string> farm_holder;

  // Compares each member, so two copies of one job read before and after a progress report are
  // unequal.
  bool operator==(const Job&) const = default;
};

// The type_identity argument carries only the type, so the list can be had without a Job object,
// and argument-dependent lookup finds it through Job's namespace. Names are separate strings:
// renaming a member leaves the outside name alone, while changing a string changes what readers of
// the data see.
inline constexpr auto fields_of(std::type_identity<Job>) {
  return base::fields<Job>("Job", base::field("id", &Job::id), base::field("job_type", &Job::job_type),
                           base::field("status", &Job::status), base::field("priority", &Job::priority),
                           base::field("progress_pct", &Job::progress_pct),
                           base::field("payload_json", &Job::payload_json),
                           base::field("result_json", &Job::result_json),
                           base::field("error_message", &Job::error_message),
                           base::field("created_at", &Job::created_at), base::field("started_at", &Job::started_at),
                           base::field("completed_at", &Job::completed_at),
                           base::field("bytes_processed", &Job::bytes_processed),
                           base::field("bytes_total", &Job::bytes_total),
                           base::field("checkpoint_json", &Job::checkpoint_json),
                           base::field("retry_count", &Job::retry_count), base::field("worker_id", &Job::worker_id),
                           base::field("remote_worker_id", &Job::remote_worker_id),
                           base::field("assigned_to", &Job::assigned_to),
                           base::field("farm_holder", &Job::farm_holder));
}
// Overloaded on the same kind of type tag as fields_of, so generic code can go from a record type
// to its table.
inline constexpr std::string_view db_table(std::type_identity<Job>) { return "jobs"; }

ojson serialize_job(const Job& job);

// The payload of "job-progress". It repeats the byte counts and percentage of the row but has no
// table of its own, so a file name or speed sent here is not kept in the row.
struct JobProgress {
  std::string job_id;
  double progress_pct = 0.0;
  std::int64_t bytes_processed = 0;
  std::int64_t bytes_total = 0;
  // Set by byte reports that name a file. Share reports and the start announcement leave it empty
  // and send a speed of 0.
  std::optional<std::string> current_file;
  double speed_mbps = 0.0;
};

inline constexpr auto fields_of(std::type_identity<JobProgress>) {
  using P = JobProgress;
  return base::fields<P>("JobProgress", base::field("job_id", &P::job_id),
                         base::field("progress_pct", &P::progress_pct),
                         base::field("bytes_processed", &P::bytes_processed),
                         base::field("bytes_total", &P::bytes_total), base::field("current_file", &P::current_file),
                         base::field("speed_mbps", &P::speed_mbps));
}

ojson serialize_job_progress(const JobProgress& p);

// One counter for each of the six status words, then two byte sums.
struct JobQueueStats {
  std::int32_t queued = 0;
  std::int32_t running = 0;
  std::int32_t paused = 0;
  std::int32_t completed = 0;
  std::int32_t failed = 0;
  std::int32_t cancelled = 0;
  // 64 bits wide because a 32-bit sum would end at 2,147,483,647 bytes, about 2 GB, which a single
  // media file can pass.
  std::int64_t total_bytes_processed = 0;
  std::int64_t total_bytes_total = 0;
};

inline constexpr auto fields_of(std::type_identity<JobQueueStats>) {
  using S = JobQueueStats;
  return base::fields<S>("JobQueueStats", base::field("queued", &S::queued), base::field("running", &S::running),
                         base::field("paused", &S::paused), base::field("completed", &S::completed),
                         base::field("failed", &S::failed), base::field("cancelled", &S::cancelled),
                         base::field("total_bytes_processed", &S::total_bytes_processed),
                         base::field("total_bytes_total", &S::total_bytes_total));
}

ojson serialize_job_queue_stats(const JobQueueStats& s);

// Settings are held as unparsed JSON text in config_json, and job_type is plain text as in Job, so
// this type checks neither.
struct OutputProfile {
  std::string id;
  std::string name;
  std::string job_type;
  bool is_builtin = false;
  std::string config_json;
  std::string created_at;
};

inline constexpr auto fields_of(std::type_identity<OutputProfile>) {
  using P = OutputProfile;
  return base::fields<P>("OutputProfile", base::field("id", &P::id), base::field("name", &P::name),
                         base::field("job_type", &P::job_type), base::field("is_builtin", &P::is_builtin),
                         base::field("config_json", &P::config_json), base::field("created_at", &P::created_at));
}
// The table name differs from the "OutputProfile" label in the field list; the two are set
// independently.
inline constexpr std::string_view db_table(std::type_identity<OutputProfile>) { return "output_profiles"; }

ojson serialize_output_profile(const OutputProfile& p);

}  // namespace holvex::job_queue
