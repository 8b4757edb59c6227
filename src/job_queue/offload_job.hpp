#pragma once
#include <filesystem>
#include <functional>
// The "backup" job kind: one offload run as a queued job, with the card marked busy, the
// running-offload count, progress events, the ingest session and the result JSON.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "base/json.hpp"
#include "db/database.hpp"
#include "job_queue/events.hpp"
#include "job_queue/kinds.hpp"
#include "job_queue/progress.hpp"
#include "model/records.hpp"
#include "offload/run.hpp"
#include "offload/session.hpp"

namespace holvex::card {
class AppState;
}

namespace holvex::job_queue {

std::string card_format_display_name(const model::CardFormat& format);

// Sets the card's has_active_ingest and emits "card-updated" with the whole card; nothing
// when AppState is absent (null), broken or does not hold the card.
void set_card_active_ingest(card::AppState* state, base::EventSink& events, const std::string& card_id, bool value);

// The session's card facts: the payload first, then the card in AppState, then defaults.
offload::IngestCardInfo session_card_info(card::AppState* state, const offload::OffloadRequest& request);

// Turns offload progress into the job's byte report (through its ProgressWriter) and then
// "offload-progress". Speed is measured over the last 5 s of reports.
class OffloadProgressState {
public:
  using Clock = std::chrono::steady_clock;

  // `verify` false: the copy alone is the work, so progress runs to 100 % without read-back.
  OffloadProgressState(base::EventSink& events, ProgressWriter& progress, bool verify = true);
  void report(const offload::OffloadProgress& p, Clock::time_point now = Clock::now());

private:
  base::EventSink& events_;
  ProgressWriter& progress_;
  bool verify_ = true;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> window_;
};

// The "offload-progress" payload for one report, given the speed window's answer.
job_queue::events::OffloadProgress offload_progress_payload(const std::string& job_id,
                                                            const offload::OffloadProgress& p, double pct,
                                                            double speed_bps, std::optional<std::uint64_t> eta_secs);

// The copies of the session's report written into "_Holvex" under the good destination
// roots, and a sentence for each report that could not be written.
struct OffloadReports {
  std::vector<std::string> written;
  std::vector<std::string> problems;
};
// Writes the session's report into each root (nothing when there is no report engine); a
// raised `cancel` ends the wait for what is left.
using OffloadReportWriter = std::function<OffloadReports(const std::string& session_id, const std::string& card_name,
                                                         const std::vector<std::filesystem::path>& roots,
                                                         const std::atomic<bool>* cancel)>;

// The offload request of a "backup" job's payload ("dest_dir" alone standing for one
// destination).
Result<offload::OffloadRequest> offload_request_of(const Job& job);

// The body of the "backup" kind; `state` (may be null) holds the cards.
Result<std::string> run_offload_job(JobContext& ctx, card::AppState* state, const OffloadReportWriter& reports = {});

}  // namespace holvex::job_queue
