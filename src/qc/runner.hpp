#pragma once
#include <atomic>
// Applying a profile to one clip, keeping the outcome, and the "qc" job's body.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "db/database.hpp"
#include "qc/records.hpp"
#include "qc/registry.hpp"

namespace holvex::qc {

// Runs the profile's enabled checks in the runner's order on the calling thread; a check
// that cannot be carried out becomes a "fail" result. Holds no lock.
QcResult run_qc_profile(const json& clip, const std::string& file_path, const QcProfile& profile,
                        const std::string& card_id, const std::string& clip_id);

// Inserts the run into qc_results (results_json: the compact text of `results`).
Result<void> insert_qc_result(db::Connection& c, const QcResult& result);
// The same through the Database; a failure is logged, never answered. Null `db`: nothing.
// Callers hold no registry lock.
void record_qc_result(db::Database* db, const QcResult& result);

// Puts the newest stored result of each clip in qc_results into the registry (the screen's
// verdicts outlive a restart). Answers how many it took; a row whose results cannot be read
// back is passed over and counted in `unreadable`.
Result<std::size_t> load_stored_qc_results(db::Database& db, QcRegistry& registry, std::size_t* unreadable = nullptr);

struct QcJobRequest {
  std::string card_id;
  std::string clip_id;
  std::string profile_id;
  std::string file_path;
  json clip_info;  // null when the payload has none
};

// The "qc" job: the profile looked up, the run, the result stored and recorded; answers
// the result's JSON text. A raised `cancel` (which ends the checks' programs) answers
// "Job cancelled" and stores nothing: checks cut short say nothing of the clip.
Result<std::string> run_qc_job(QcRegistry& registry, db::Database* db, const QcJobRequest& request,
                               const std::atomic<bool>* cancel = nullptr);

}  // namespace holvex::qc
