/*
 * Translates between job kinds and their text names, sorts kinds and statuses into groups, and
 * writes the queue's records as JSON. Both directions of the name lookup search one table, so they
 * cannot disagree. The JSON functions hand the record to base::write_fields.
 */
#include "job_queue/records.hpp"

#include <array>
#include <utility>

namespace holvex::job_queue {

bool is_terminal_status(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCancelled;
}

namespace {

// Each JobType needs its row here. An enumerator left out still compiles, but its text comes back
// empty and its name is refused; an extra row needs the array size raised.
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

// An unknown name answers false, not an error: "mam_publish" is true, "backup" and "xyz" are
// false.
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
    // A new kind counts as no integration until it is listed above.
    default:
      return false;
  }
}

ojson serialize_job(const Job& j) { return base::write_fields(j); }

ojson serialize_job_progress(const JobProgress& p) { return base::write_fields(p); }

ojson serialize_job_queue_stats(const JobQueueStats& s) { return base::write_fields(s); }

ojson serialize_output_profile(const OutputProfile& p) { return base::write_fields(p); }

}  // namespace holvex::job_queue
