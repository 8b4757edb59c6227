#include "qc/runner.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "qc/check_kinds.hpp"

namespace holvex::qc {

std::vector<std::unique_ptr<QcCheck>> make_qc_checks() {
  std::vector<std::unique_ptr<QcCheck>> checks;
  checks.push_back(make_integrity_check());
  checks.push_back(make_av_sync_check());
  checks.push_back(make_timecode_check());
  checks.push_back(make_black_frame_check());
  checks.push_back(make_silence_check());
  checks.push_back(make_color_check());
  checks.push_back(make_resolution_check());
  return checks;
}

QcResult run_qc_profile(const json& clip, const std::string& file_path, const QcProfile& profile,
                        const std::string& card_id, const std::string& clip_id) {
  QcResult out;
  out.started_at = base::format_utc_rfc3339(base::Clock::now());
  MediaPasses media(profile);
  for (const auto& check : make_qc_checks()) {
    // The first entry for a check decides, a disabled one included.
    const QcCheckConfig* config = nullptr;
    for (const auto& c : profile.checks)
      if (c.check_id == check->id()) {
        config = &c;
        break;
      }
    if (!config || !config->enabled) continue;
    auto r = check->run(clip, file_path, config->params, media);
    QcCheckResult result = r ? std::move(*r)
                             : check_result(*check, QcSeverity::Fail, "Check failed with error: " + r.error().message());
    out.overall_status = worst(out.overall_status, result.severity);
    out.results.push_back(std::move(result));
  }
  out.completed_at = base::format_utc_rfc3339(base::Clock::now());
  out.id = base::uuid_v4();
  out.clip_id = clip_id;
  out.card_id = card_id;
  out.profile_id = profile.id;
  return out;
}

Result<void> insert_qc_result(db::Connection& c, const QcResult& r) {
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO qc_results (id, clip_id, card_id, profile_id, overall_status, results_json, started_at, "
      "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {r.id, r.clip_id, r.card_id, r.profile_id, std::string(to_string(r.overall_status)),
       to_json_text(results_to_json(r.results)), r.started_at, r.completed_at}));
  return {};
}

void record_qc_result(db::Database* db, const QcResult& result) {
  if (!db) return;
  auto r = db->with([&](db::Connection& c) { return insert_qc_result(c, result); });
  if (!r) base::log::logger("holvex_lib::qc")->warn("Failed to record QC result: {}", r.error().message());
}

Result<std::string> run_qc_job(QcRegistry& registry, db::Database* db, const QcJobRequest& request,
                               const std::atomic<bool>* cancel) {
  auto profile = registry.with([&](QcRegistryData& r) { return find_qc_profile(r, request.profile_id); });
  if (!profile) return fail(AppError::JobQueue("QC profile not found: {}", request.profile_id));
  QcResult result = run_qc_profile(request.clip_info, request.file_path, *profile, request.card_id, request.clip_id);
  if (cancel && cancel->load()) return fail(AppError::Cancelled("Job cancelled"));
  std::string text = to_json_text(to_json(result));
  registry.with([&](QcRegistryData& r) { store_qc_result(r, request.card_id, request.clip_id, result); });
  record_qc_result(db, result);
  return text;
}

}  // namespace holvex::qc
