#include "job_queue/offload_job.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/capabilities.hpp"
#include "base/detached.hpp"
#include "base/emit.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "card/app_state.hpp"
#include "job_queue/db.hpp"
#include "job_queue/events.hpp"
#include "job_queue/records.hpp"
#include "model/events.hpp"
#include "offload/request.hpp"
#include "platform/mounts.hpp"

namespace holvex::job_queue {

namespace {

auto offload_log() { return base::log::logger("holvex_lib::job_queue::offload_job"); }

std::int64_t clamp_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                  : static_cast<std::int64_t>(v);
}

std::optional<model::Card> find_card(card::AppState* state, const std::string& card_id) {
  if (!state) return std::nullopt;
  auto guard = state->lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->cards.find(card_id);
  if (it == (*guard)->cards.end()) return std::nullopt;
  return it->second;
}

// The running-offload count and the card's busy mark, both undone when the run ends.
class OffloadActivityGuard {
public:
  OffloadActivityGuard(card::AppState* state, base::EventSink& events, std::optional<std::string> card_id)
      : state_(state), events_(events), card_id_(std::move(card_id)) {}
  OffloadActivityGuard(const OffloadActivityGuard&) = delete;
  OffloadActivityGuard& operator=(const OffloadActivityGuard&) = delete;
  ~OffloadActivityGuard() {
    base::active_offload_count.fetch_sub(1);
    if (card_id_) set_card_active_ingest(state_, events_, *card_id_, false);
  }

private:
  card::AppState* state_;
  base::EventSink& events_;
  std::optional<std::string> card_id_;
};

// Relays the job's cancel request and the pool's stop request into the offload's own flag.
class StopWatcher {
public:
  StopWatcher(const std::atomic<bool>& cancel, const std::atomic<bool>& stop, std::shared_ptr<std::atomic<bool>> out)
      : thread_([this, &cancel, &stop, out = std::move(out)] {
          std::unique_lock lock(mu_);
          for (;;) {
            if (cancel.load() || stop.load()) {
              out->store(true);
              return;
            }
            if (cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) return;
          }
        }) {}
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;
  ~StopWatcher() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

// How long a cancelled run may take to end by itself before the job ends without it.
constexpr auto kLeftBehindGrace = std::chrono::seconds(5);

std::atomic<std::size_t> runs_left_behind{0};

// What the run asks of the job while the job waits for it: its progress handed on, and the
// free-space check made on the job's thread (the check refers to the worker's own state). Once
// the job has ended without the run (leave), neither, and the run counts as left behind until
// it finishes.
class RunRelay {
public:
  RunRelay(OffloadProgressState& state, const offload::SpaceCheck& check) : state_(&state), check_(&check) {}
  void report(const offload::OffloadProgress& p) {
    std::lock_guard lock(mu_);
    if (state_) state_->report(p);
  }
  // On the run's thread: the job's answer, or a cancel when the job has left.
  Result<void> check_space(std::uint64_t bytes) {
    std::unique_lock lock(mu_);
    asked_ = bytes;
    answer_.reset();
    cv_.notify_all();
    cv_.wait(lock, [&] { return answer_.has_value() || !state_; });
    if (!answer_) return fail(AppError::Cancelled(std::string(offload::kCancelledMessage)));
    auto answer = std::move(*answer_);
    answer_.reset();
    return answer;
  }
  // On the job's thread, while it waits: answers a check the run asked for.
  void answer_check() {
    std::unique_lock lock(mu_);
    if (!asked_ || !state_) return;
    const std::uint64_t bytes = *asked_;
    asked_.reset();
    lock.unlock();
    auto answer = (*check_)(bytes);
    lock.lock();
    answer_ = std::move(answer);
    cv_.notify_all();
  }
  void leave() {
    std::lock_guard lock(mu_);
    state_ = nullptr;
    cv_.notify_all();
    if (!finished_ && !left_) {
      left_ = true;
      runs_left_behind.fetch_add(1);
    }
  }
  void finished() {
    std::lock_guard lock(mu_);
    finished_ = true;
    if (left_) runs_left_behind.fetch_sub(1);
    cv_.notify_all();
  }
  // On the job's thread: waits up to `d` for a check to answer or for the run's end, so that
  // neither waits for the next look at the cancel flag. True once the run has finished.
  bool wait_for_run(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return finished_ || asked_.has_value(); });
    return finished_;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  OffloadProgressState* state_;
  const offload::SpaceCheck* check_;
  std::optional<std::uint64_t> asked_;
  std::optional<Result<void>> answer_;
  bool left_ = false, finished_ = false;
};

struct RunOutcome {
  Result<offload::OffloadResult> result;
  std::optional<offload::OffloadResult> partial;
};

// The run on a thread of its own, owning all it uses: a card or a destination that stops
// answering holds that thread in the kernel, never the job. Once cancelled the run has a few
// seconds to end by itself (giving its part files up); past them the job ends cancelled
// without it, and the run is left to end alone, if ever, when the storage answers again.
RunOutcome run_unless_stuck(const offload::OffloadRequest& request, std::shared_ptr<db::Database> db,
                            OffloadProgressState& progress, const offload::SpaceCheck& check_space,
                            std::shared_ptr<std::atomic<bool>> cancel) {
  auto relay = std::make_shared<RunRelay>(progress, check_space);
  auto run = [request, db = std::move(db), relay, cancel, checks = static_cast<bool>(check_space)]() {
    // Told also when the run throws: the job then takes the exception from the future.
    struct Finished {
      RunRelay& relay;
      ~Finished() { relay.finished(); }
    } finished{*relay};
    std::optional<offload::OffloadResult> partial;
    const offload::ProgressCallback report = [relay](const offload::OffloadProgress& p) { relay->report(p); };
    offload::SpaceCheck check;
    if (checks) check = [relay](std::uint64_t bytes) { return relay->check_space(bytes); };
    auto result = offload::run_offload(request, db, report, cancel, &partial, check);
    return RunOutcome{std::move(result), std::move(partial)};
  };
  auto started = base::spawn_detached(run);
  if (!started) return run();
  std::optional<std::chrono::steady_clock::time_point> cancelled_at;
  while (!relay->wait_for_run(std::chrono::milliseconds(50))) {
    relay->answer_check();
    if (!cancel->load()) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!cancelled_at) cancelled_at = now;
    if (now - *cancelled_at < kLeftBehindGrace) continue;
    relay->leave();
    offload_log()->warn("Offload: cancelled while the card or a destination does not answer; its run is left behind");
    const AppError why = AppError::Cancelled("{}: the card or a destination stopped answering, so what was being "
                                             "copied there is left unfinished",
                                             offload::kCancelledMessage);
    // Nothing of the run is known: the session says no destination is done.
    offload::OffloadResult nothing;
    nothing.source_root = request.source_root;
    nothing.verified = request.verify;
    for (const auto& d : request.dest_dirs) {
      offload::DestinationResult unknown;
      unknown.dest_dir = unknown.root = d;
      unknown.error = why.message();
      nothing.destinations.push_back(std::move(unknown));
    }
    return RunOutcome{fail(why), std::move(nothing)};
  }
  return started->get();
}

}  // namespace

std::string card_format_display_name(const model::CardFormat& format) { return format.display_text(); }

std::size_t offload_runs_left_behind() { return runs_left_behind.load(); }

void set_card_active_ingest(card::AppState* state, base::EventSink& events, const std::string& card_id, bool value) {
  if (!state) return;
  std::optional<model::Card> copy;
  {
    auto guard = state->lock();
    if (!guard) return;
    auto it = (*guard)->cards.find(card_id);
    if (it == (*guard)->cards.end()) return;
    it->second.has_active_ingest = value;
    copy = it->second;
  }
  base::emit(events, model::events::kCardUpdated, *copy);
}

// The clips of the catalogued card whose mount point holds the folder (the innermost one),
// for a run that names only a folder.
std::vector<model::ClipInfo> clips_of_card_holding(card::AppState* state, const std::string& folder) {
  if (!state || folder.empty()) return {};
  auto guard = state->lock();
  if (!guard) return {};
  const model::Card* best = nullptr;
  for (const auto& [id, card] : (*guard)->cards) {
    if (card.drive.mount_point.empty() || !platform::path_leads(card.drive.mount_point, folder)) continue;
    if (!best || card.drive.mount_point.size() > best->drive.mount_point.size()) best = &card;
  }
  return best ? best->clips : std::vector<model::ClipInfo>{};
}

offload::IngestCardInfo session_card_info(card::AppState* state, const offload::OffloadRequest& request) {
  offload::IngestCardInfo info;
  if (request.layout_context) {
    info.card_name = request.layout_context->card;
    info.card_format = request.layout_context->format;
  }
  if (request.card_id) {
    if (auto card = find_card(state, *request.card_id)) {
      info.card_name = card->drive.name;
      info.card_format = card_format_display_name(card->format);
      info.clips = card->clips;
      info.camera_model = card->camera_model;
      info.camera_serial = card->camera_serial;
    }
  }
  // A backup of a folder names no card; the files of a catalogued card in it still carry
  // their clip's facts (duration, rate, codec) into the session.
  if (info.clips.empty() && request.source_root) info.clips = clips_of_card_holding(state, *request.source_root);
  if (info.card_name.empty() && request.source_root) {
    info.card_name = base::path_to_utf8_lossy(std::filesystem::path(*request.source_root).filename());
  }
  if (info.card_name.empty()) info.card_name = "Offload";
  if (info.card_format.empty()) info.card_format = "Unknown";
  if (request.card_id && !request.card_id->empty()) info.card_id = *request.card_id;
  else if (request.card_fingerprint) info.card_id = *request.card_fingerprint;
  else info.card_id = info.card_name;
  return info;
}

job_queue::events::OffloadProgress offload_progress_payload(const std::string& job_id, const offload::OffloadProgress& p,
                                                 double pct, double speed_bps, std::optional<std::uint64_t> eta_secs) {
  job_queue::events::OffloadProgress out{p.bytes_copied, p.bytes_verified, p.copy_total, p.current_file, eta_secs,
                              p.files_done,   p.files_total,    job_id,       pct,            speed_bps,
                              p.verify_total, std::nullopt};
  // The final state of an offload that ended with warnings carries them.
  if (!p.warnings.empty()) out.warnings = p.warnings;
  return out;
}

OffloadProgressState::OffloadProgressState(base::EventSink& events, ProgressWriter& progress, bool verify)
    : events_(events), progress_(progress), verify_(verify) {}

void OffloadProgressState::report(const offload::OffloadProgress& p, Clock::time_point now) {
  // Totals near the top of the range must not wrap. Without read-back the copy is the
  // whole work (only files found already there are read back).
  const std::uint64_t verify_total = verify_ ? p.verify_total : 0;
  const std::uint64_t bytes_verified = verify_ ? p.bytes_verified : 0;
  const std::uint64_t total =
      p.copy_total > std::numeric_limits<std::uint64_t>::max() - verify_total ? std::numeric_limits<std::uint64_t>::max()
                                                                            : p.copy_total + verify_total;
  const std::uint64_t sum = p.bytes_copied > std::numeric_limits<std::uint64_t>::max() - bytes_verified
                                ? std::numeric_limits<std::uint64_t>::max()
                                : p.bytes_copied + bytes_verified;
  const std::uint64_t done = std::min(total, sum);

  window_.emplace_back(now, done);
  while (window_.size() > 2 && now - window_.front().first > std::chrono::seconds(5)) window_.pop_front();

  const double span = std::chrono::duration<double>(now - window_.front().first).count();
  double speed = 0.0;
  std::optional<std::uint64_t> eta;
  if (span >= 0.2) {
    const std::uint64_t oldest = window_.front().second;
    speed = static_cast<double>(done > oldest ? done - oldest : 0) / span;
    if (speed > 0.0) {
      const double left = static_cast<double>(total - done) / speed;
      const double rounded = std::round(left);
      eta = rounded >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                              : static_cast<std::uint64_t>(rounded);
    }
  }

  double pct = 0.0;
  if (total > 0) pct = std::min(100.0, static_cast<double>(done) / static_cast<double>(total) * 100.0);
  else pct = p.files_done < p.files_total ? 0.0 : 100.0;

  progress_.report(ByteProgress{pct, clamp_i64(done), clamp_i64(total), p.current_file, speed / 1e6}, now);
  base::emit(events_, job_queue::events::kOffloadProgress, offload_progress_payload(progress_.job_id(), p, pct, speed, eta));
}

namespace {

Result<offload::OffloadRequest> read_offload_payload(const std::string& text, const json& parsed) {
  // Read from the text: a repeated key (two "dest_dirs") is refused, never merged.
  auto request = offload::parse_offload_request_text(text);
  if (request && parsed.is_object() && !parsed.contains("dest_dirs") && parsed.contains("dest_dir")) {
    json payload = parsed;
    payload["dest_dirs"] = json::array({payload["dest_dir"]});
    request = offload::parse_offload_request(payload);
  }
  if (!request) return fail(AppError::JobQueue("Invalid offload payload: {}", request.error().detail()));
  return std::move(*request);
}

}  // namespace

Result<offload::OffloadRequest> offload_request_of(const Job& job) {
  HOLVEX_TRY(json parsed, read_job_payload(job.payload_json));
  return read_offload_payload(job.payload_json, parsed);
}

Result<std::string> run_offload_job(JobContext& ctx, card::AppState* state, const OffloadReportWriter& reports) {
  HOLVEX_TRY(auto request, read_offload_payload(ctx.job.payload_json, ctx.payload));

  const std::string started_at = base::now_utc_rfc3339();
  const offload::IngestCardInfo info = session_card_info(state, request);

  base::active_offload_count.fetch_add(1);
  if (request.card_id) set_card_active_ingest(state, ctx.events, *request.card_id, true);
  OffloadActivityGuard activity(state, ctx.events, request.card_id);

  // A request that is already there is honoured before the first file, not 200 ms later.
  auto cancel = std::make_shared<std::atomic<bool>>(ctx.cancel_flag.load() || ctx.stop_flag.load());
  std::optional<StopWatcher> watcher;
  try {
    watcher.emplace(ctx.cancel_flag, ctx.stop_flag, cancel);
  } catch (const std::system_error& e) {
    return fail(AppError::JobQueue("Could not start the offload's stop watcher: {}", e.what()));
  }

  OffloadProgressState progress(ctx.events, ctx.progress, request.verify);
  // The card's size is known once it is listed: the free-space check of the worker, which
  // saw no size yet, is made again with it before anything is written.
  RunOutcome ran = run_unless_stuck(request, ctx.db, progress, ctx.check_free_space, cancel);
  auto& outcome = ran.result;
  std::optional<offload::OffloadResult>& partial = ran.partial;
  if (!outcome) {
    watcher.reset();
    // A run that ended early is recorded too, so the card's newest session tells the truth
    // and the eject guard never answers from an older clean one.
    if (request.source_root && partial) {
      auto ended = ctx.db->with([&](db::Connection& c) {
        return offload::record_ended_ingest_session(c, request, *partial, info, started_at, outcome.error());
      });
      if (!ended) offload_log()->error("Failed to record offload session: {}", ended.error().message());
    }
    return fail(outcome.error());
  }
  const offload::OffloadResult& result = *outcome;

  json out = offload::serialize_offload_result(result);
  if (request.source_root) {
    auto session = ctx.db->with([&](db::Connection& c) {
      return offload::record_ingest_session(c, request, result, info, started_at);
    });
    if (session) {
      out["session_id"] = *session;
      // Also when the job then fails as incomplete: the good destinations get their report.
      std::vector<std::filesystem::path> roots;
      for (const auto& d : result.destinations)
        if (d.ok) roots.emplace_back(d.root);
      // The copies stay on their destinations whatever becomes of a report: a cancel now only
      // ends the wait for what is left of the reports, and every report not written is told.
      OffloadReports written = reports ? reports(*session, info.card_name, roots, cancel.get()) : OffloadReports{};
      out["reports"] = written.written;
      if (!written.problems.empty()) {
        json& warnings = out["warnings"];
        if (!warnings.is_array()) warnings = json::array();
        for (auto& p : written.problems) {
          offload_log()->warn("Offload {}: {}", ctx.job.id, p);
          warnings.push_back(std::move(p));
        }
      }
    } else {
      offload_log()->error("Failed to record offload session: {}", session.error().message());
    }
  }
  watcher.reset();

  std::string text;
  try {
    text = to_json_text(out);
  } catch (const std::exception& e) {
    return fail(AppError::JobQueue("Failed to serialize result: {}", e.what()));
  }

  // An incomplete offload must never read as done: the job fails, and the row keeps the
  // result so that the destinations and failed files stay visible. One that is complete but
  // not verified by choice, or without an ASC MHL generation somewhere, completes with its
  // warnings in the result.
  if (!result.all_ok) {
    // The job fails below whether or not its result could be kept with it.
    (void)ctx.db->with([&](db::Connection& c) {
      return c.execute("UPDATE jobs SET result_json = ?1 WHERE id = ?2", {text, ctx.job.id});
    });
    // A file counts when it failed on any destination: the others may hold it whole.
    std::string why = fmt::format("{} of {} files did not arrive verified on every destination",
                                  result.failed_file_count, result.file_count);
    for (const auto& d : result.destinations)
      if (!d.ok && d.error) why += fmt::format("; {}: {}", d.dest_dir, *d.error);
    return fail(AppError::Processing("Offload incomplete: {}", why));
  }
  for (const auto& w : result.warnings) offload_log()->warn("Offload {}: {}", ctx.job.id, w);
  return text;
}

}  // namespace holvex::job_queue
