/*
 * Runs a QC profile over one clip and carries the outcome to the registry and to the qc_results
 * table. The job copies the profile out under the registry lock, runs the checks without it, then
 * stores the result in memory before it writes the row. Loading goes the other way, from rows to
 * registry, and gives way to results already there. The reader descriptors turn the text in
 * results_json back into check results.
 */
#include "qc/runner.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "db/record.hpp"
#include "qc/check_kinds.hpp"

namespace holvex::qc {

// The stored results are read back with the strict reader; records in this namespace so
// that the reader finds them.
const std::vector<std::string>& severity_names() {
  static const std::vector<std::string> names = {"pass", "warn", "fail"};
  return names;
}
// The inverse of to_string for the three names, matched exactly. An unknown name gives no value
// instead of falling back to "fail", and the loader then passes the row over.
std::optional<QcSeverity> severity_from_name(std::string_view name) {
  if (name == "pass") return QcSeverity::Pass;
  if (name == "warn") return QcSeverity::Warn;
  if (name == "fail") return QcSeverity::Fail;
  return std::nullopt;
}
inline auto json_enum(std::type_identity<QcSeverity>) {
  return base::JsonEnumDesc<QcSeverity>{&severity_names(), &severity_from_name};
}
inline auto json_record(std::type_identity<QcCheckResult>) {
  return base::json_record_desc(
      "QcCheckResult", base::json_field("check_id", &QcCheckResult::check_id),
      base::json_field("check_name", &QcCheckResult::check_name), base::json_field("severity", &QcCheckResult::severity),
      base::json_field("message", &QcCheckResult::message), base::json_field("details", &QcCheckResult::details));
}

// The order here is the order in which the checks run and their results are listed; the order of
// entries in a profile has no effect on it.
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
    // A check the profile does not mention is skipped like a disabled one and leaves no entry. A
    // profile with nothing enabled therefore ends as Pass with an empty list.
    if (!config || !config->enabled) continue;
    auto r = check->run(clip, file_path, config->params, media);
    // An error stands in as this check's own result, so the remaining checks still run and the
    // overall status becomes Fail.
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

Result<std::size_t> load_stored_qc_results(db::Database& db, QcRegistry& registry, std::size_t* unreadable) {
  // Oldest first: of a clip's rows the newest is stored last and stays.
  HOLVEX_TRY(auto rows, db.query(db::select_sql<QcResultRow>() + " ORDER BY completed_at, rowid"));
  // Filled before the registry is touched, so the parsing happens outside its lock.
  std::map<std::string, QcResult> newest;
  std::size_t skipped = 0;
  for (const auto& row : rows) {
    auto r = db::read_row<QcResultRow>(row);
    if (!r) {
      ++skipped;
      continue;
    }
    auto checks = base::read_json_text<std::vector<QcCheckResult>>(r->results_json, {AppError::Kind::Qc});
    auto status = severity_from_name(r->overall_status);
    // The overall status is taken from the row and not worked out again from the list, so both
    // have to be readable.
    if (!checks || !status) {
      ++skipped;
      continue;
    }
    // A later row overwrites an earlier one: of runs completed at 10:00 and 11:00, the 11:00 one
    // stays. An unreadable row never gets here, so an older readable one is kept in its place.
    newest[qc_result_key(r->card_id, r->clip_id)] =
        QcResult{r->id, r->clip_id, r->card_id, r->profile_id, *status, std::move(*checks), r->started_at, r->completed_at};
  }
  if (unreadable) *unreadable = skipped;
  const std::size_t taken = newest.size();
  registry.with([&](QcRegistryData& data) {
    for (auto& [key, result] : newest) {
      // A run made since start is newer than anything stored.
      if (!data.results.contains(key)) data.results.emplace(key, std::move(result));
    }
  });
  return taken;
}

Result<std::string> run_qc_job(QcRegistry& registry, db::Database* db, const QcJobRequest& request,
                               const std::atomic<bool>* cancel) {
  auto profile = registry.with([&](QcRegistryData& r) { return find_qc_profile(r, request.profile_id); });
  if (!profile) return fail(AppError::JobQueue("QC profile not found: {}", request.profile_id));
  QcResult result = run_qc_profile(request.clip_info, request.file_path, *profile, request.card_id, request.clip_id);
  // Tested once, after the checks and before anything is kept; a flag raised later no longer holds
  // back the result.
  if (cancel && cancel->load()) return fail(AppError::Cancelled("Job cancelled"));
  std::string text = to_json_text(to_json(result));
  registry.with([&](QcRegistryData& r) { store_qc_result(r, request.card_id, request.clip_id, result); });
  // Runs outside the registry lock. A failed insert leaves the registry's result and the job's
  // answer as they are.
  record_qc_result(db, result);
  return text;
}

}  // namespace holvex::qc
