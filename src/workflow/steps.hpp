#pragma once
// The 22 step kinds and how one step runs: job-backed kinds queue one job and hand back its
// id; inline kinds do their work on the run's thread and hand back a JSON result.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "crypto/field.hpp"
#include "workflow/db.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::workflow {

enum class StepType {
  Ingest,
  MhlVerify,
  QcCheck,
  MetadataCheck,
  Proxy,
  Transcode,
  Rewrap,
  Backup,
  Watermark,
  LutBake,
  FileDelivery,
  ReportGeneration,
  Notification,
  Conditional,
  AudioExtract,
  S3Upload,
  EditorialExport,
  MamPublish,
  BroadcastDispatch,
  LtoArchive,
  AsperaTransfer,
  MasvTransfer,
};

// Exact, byte for byte; anything else is "Unknown step type: X".
Result<StepType> parse_step_type(std::string_view text);
std::string_view step_type_name(StepType t);
// The job type a job-backed kind queues; nothing for the inline kinds.
std::optional<std::string_view> step_job_type(StepType t);

// What a step that ran hands back: the job to wait for, or the inline result.
struct StepOutcome {
  std::optional<std::string> job_id;
  std::optional<std::string> result_json;
};

// One queued job as a step writes it (priority 0, nothing assigned).
struct QueuedJob {
  std::string id;
  std::string job_type;
  std::string payload_json;
  std::string created_at;
};

// What the engine reads of an awaited job.
struct JobState {
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> result_json;
};

// The job queue as steps and the engine use it; the app layer fills it from the queue's own
// statements. Insert and load run on a connection whose lock the caller holds.
struct JobPort {
  std::function<Result<void>(db::Connection&, const QueuedJob&)> insert;
  // The job as it stands, or nothing when no row has the id.
  std::function<Result<std::optional<JobState>>(db::Connection&, std::string_view id)> load;
  // Cancels the job through the queue (a running one is told to stop; an ended one is refused
  // and keeps its row); called without the database lock. May be empty.
  std::function<Result<void>(std::string_view id)> cancel;
};

// A cloud provider as the upload step needs it.
struct UploadTarget {
  std::string bucket;
  std::string prefix;
};

// One upload to record, as `new_cloud_upload` takes it plus the two extra fields.
struct UploadRequest {
  std::string provider_id;
  std::string local_path;
  std::string s3_key;
  std::string bucket;
  std::uint64_t file_size = 0;
  std::optional<std::string> metadata_json;
  std::optional<std::string> mhl_path;
};

// One upload as the transfer engine took it: started now, or deferred while its provider
// cannot be reached (it goes when the provider answers again).
struct LaunchedUpload {
  std::string id;
  bool deferred = false;
};

// The cloud engine as the upload step uses it; empty while there is no cloud storage.
struct CloudPort {
  // The provider with that id (credentials resolved), or nothing.
  std::function<Result<std::optional<UploadTarget>>(db::Connection&, std::string_view provider_id)> provider;
  // Records one upload and hands it to the transfer engine as the Cloud screen's uploads go:
  // at once, or into the offline queue while the provider is unreachable. Called without the
  // database lock.
  std::function<Result<LaunchedUpload>(const UploadRequest&)> launch;
};

// Everything a step may touch.
struct StepServices {
  std::shared_ptr<db::Database> db;
  crypto::FieldKey key{};
  JobPort jobs;
  CloudPort cloud;
};

// Runs one step of an execution. Takes the Database lock itself, one statement at a time:
// call it without the lock.
Result<StepOutcome> execute_workflow_step(const StepServices& services, const WorkflowStep& step,
                                          std::string_view execution_id);

// What a job-backed step makes of its job having completed: the step's result, or the
// failure the job's own result shows (a verification that found damage with
// "fail_on_mismatch", a clip whose QC verdict is "fail"). Other kinds have no result of
// their own.
Result<std::optional<std::string>> settle_completed_job(const WorkflowStep& step,
                                                        const std::optional<std::string>& job_result);

// The shared path of the job-backed kinds: the step's settings plus execution_id, step_id and
// step_name as the payload of one queued job.
Result<StepOutcome> submit_step_job(const StepServices& services, const WorkflowStep& step,
                                    std::string_view execution_id, std::string_view job_type);

// The two file kinds, given the parsed settings. A delivery that names no source files takes
// the "source_paths" of its run's trigger context (the run's id given); with none it fails.
Result<StepOutcome> run_file_delivery_step(const StepServices& services, const WorkflowStep& step,
                                           const json& config, std::string_view execution_id = {});
// An upload step that names no files likewise takes its run's, and fails without any.
Result<StepOutcome> run_s3_upload_step(const StepServices& services, const WorkflowStep& step, const json& config,
                                       std::string_view execution_id = {});

// The object key of one upload: the pattern's placeholders replaced in order ({date},
// {filename}, {card_name}, {clip_name}), then the prefix without its trailing slashes.
std::string upload_key(std::string_view pattern, std::string_view prefix, std::string_view source_path,
                       std::string_view date);

// The settings object of a step: text that is not JSON reads as an empty object.
json step_config(std::string_view config_json);

// Adds a step at the end (or at `sort_order`) with policy "stop", enabled.
Result<WorkflowStep> add_workflow_step(db::Database& db, std::string_view workflow_id, std::string_view step_type,
                                       std::string_view name, const std::optional<std::string>& config_json,
                                       std::optional<std::int32_t> sort_order);

}  // namespace holvex::workflow
