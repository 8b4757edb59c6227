#include "job_queue/records.hpp"

#include <array>
#include <utility>

namespace holvex::job_queue {

bool is_terminal_status(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCancelled;
}

namespace {

constexpr std::array<std::pair<JobType, std::string_view>, 14> kJobTypes{{
    {JobType::Backup, "backup"},
    {JobType::Proxy, "proxy"},
    {JobType::Transcode, "transcode"},
    {JobType::Rewrap, "rewrap"},
    {JobType::AudioExtract, "audio_extract"},
    {JobType::Qc, "qc"},
    {JobType::MhlVerify, "mhl_verify"},
    {JobType::Watermark, "watermark"},
    {JobType::EditorialExport, "editorial_export"},
    {JobType::MamPublish, "mam_publish"},
    {JobType::BroadcastDispatch, "broadcast_dispatch"},
    {JobType::LtoArchive, "lto_archive"},
    {JobType::AsperaTransfer, "aspera_transfer"},
    {JobType::MasvTransfer, "masv_transfer"},
}};

}  // namespace

Result<JobType> parse_job_type(std::string_view text) {
  for (const auto& [type, name] : kJobTypes)
    if (name == text) return type;
  return fail(AppError::JobQueue("Unknown job type: {}", text));
}

std::string_view job_type_text(JobType t) {
  for (const auto& [type, name] : kJobTypes)
    if (type == t) return name;
  return {};
}

bool is_integration_job_type(std::string_view text) {
  auto t = parse_job_type(text);
  if (!t) return false;
  switch (*t) {
    case JobType::EditorialExport:
    case JobType::MamPublish:
    case JobType::BroadcastDispatch:
    case JobType::LtoArchive:
    case JobType::AsperaTransfer:
    case JobType::MasvTransfer:
      return true;
    default:
      return false;
  }
}

ojson serialize_job(const Job& j) {
  ojson o = ojson::object();
  o["id"] = j.id;
  o["job_type"] = j.job_type;
  o["status"] = j.status;
  o["priority"] = j.priority;
  o["progress_pct"] = json_number(j.progress_pct);
  o["payload_json"] = j.payload_json;
  o["result_json"] = json_opt(j.result_json);
  o["error_message"] = json_opt(j.error_message);
  o["created_at"] = j.created_at;
  o["started_at"] = json_opt(j.started_at);
  o["completed_at"] = json_opt(j.completed_at);
  o["bytes_processed"] = j.bytes_processed;
  o["bytes_total"] = j.bytes_total;
  o["checkpoint_json"] = json_opt(j.checkpoint_json);
  o["retry_count"] = j.retry_count;
  o["worker_id"] = json_opt(j.worker_id);
  o["remote_worker_id"] = json_opt(j.remote_worker_id);
  o["assigned_to"] = json_opt(j.assigned_to);
  return o;
}

ojson serialize_job_progress(const JobProgress& p) {
  ojson o = ojson::object();
  o["job_id"] = p.job_id;
  o["progress_pct"] = json_number(p.progress_pct);
  o["bytes_processed"] = p.bytes_processed;
  o["bytes_total"] = p.bytes_total;
  o["current_file"] = json_opt(p.current_file);
  o["speed_mbps"] = json_number(p.speed_mbps);
  return o;
}

ojson serialize_job_queue_stats(const JobQueueStats& s) {
  ojson o = ojson::object();
  o["queued"] = s.queued;
  o["running"] = s.running;
  o["paused"] = s.paused;
  o["completed"] = s.completed;
  o["failed"] = s.failed;
  o["cancelled"] = s.cancelled;
  o["total_bytes_processed"] = s.total_bytes_processed;
  o["total_bytes_total"] = s.total_bytes_total;
  return o;
}

ojson serialize_output_profile(const OutputProfile& p) {
  ojson o = ojson::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["job_type"] = p.job_type;
  o["is_builtin"] = p.is_builtin;
  o["config_json"] = p.config_json;
  o["created_at"] = p.created_at;
  return o;
}

}  // namespace holvex::job_queue
