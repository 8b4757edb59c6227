/*
 * Turns the progress a job's code reports into row updates, "job-progress" events and resume
 * checkpoints. A share report must pass a pacing test, then goes to the row, the event sink and
 * the checkpoint step in that order. A byte report goes straight out as an event and paces only
 * its row write. The two kinds of report keep separate pacing state in plain members without a
 * lock, so reports to one writer must not overlap.
 */
#include "job_queue/progress.hpp"

#include <cmath>
#include <limits>

#include "base/emit.hpp"
#include "job_queue/db.hpp"
#include "job_queue/events.hpp"

namespace holvex::job_queue {

namespace {

constexpr double kShareStep = 1.0;
constexpr std::chrono::milliseconds kShareInterval{500};
constexpr std::chrono::seconds kByteRowInterval{1};
constexpr double kCheckpointStep = 10.0;

bool keeps_checkpoints(const std::string& job_type) {
  return job_type == "proxy" || job_type == "rewrap" || job_type == "transcode";
}

void emit_progress(base::EventSink& events, const JobProgress& p) {
  base::emit(events, job_queue::events::kJobProgress, p);
}

}  // namespace

ProgressWriter::ProgressWriter(base::EventSink& events, std::shared_ptr<db::Database> db, const Job& job,
                               std::string source_file, Clock clock)
    : events_(events),
      db_(std::move(db)),
      job_id_(job.id),
      job_type_(job.job_type),
      source_file_(std::move(source_file)),
      bytes_total_(job.bytes_total),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      last_time_(clock_()) {}

void ProgressWriter::announce_start(base::EventSink& events, const Job& job) {
  emit_progress(events, JobProgress{job.id, 0.0, 0, job.bytes_total, std::nullopt, 0.0});
}

// For 2000 bytes at 12.34 percent the product is 246.8 and the result 246. The range tests come
// before the cast because converting a double that does not fit the integer is undefined
// behaviour.
std::int64_t ProgressWriter::bytes_for(std::int64_t bytes_total, double pct) {
  const double v = static_cast<double>(bytes_total) * (pct / 100.0);
  if (std::isnan(v)) return 0;
  // The literal rounds up to 2^63 as a double, the first value too large for the type, hence >=
  // and not >.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

void ProgressWriter::write_row(double pct, std::int64_t processed, std::int64_t total) {
  // A row that is gone (the job was cleared) is no reason to stop the job.
  (void)db_->with([&](db::Connection& c) { return update_job_progress(c, job_id_, pct, processed, total); });
}

void ProgressWriter::keep_checkpoint(double pct) {
  // Steps count from the last checkpoint kept, not from multiples of ten: after one at 12 the next
  // needs 22. A report of 100 skips the step test.
  if (!keeps_checkpoints(job_type_) || (pct < 100.0 && pct - last_checkpoint_pct_ < kCheckpointStep)) return;
  last_checkpoint_pct_ = pct;
  json checkpoint = {{"progress_pct", pct}, {"source_file", source_file_}, {"type", "transcode"}};
  const std::string text = to_json_text(checkpoint);
  // A checkpoint not kept only makes a restart begin from an earlier one.
  (void)db_->with([&](db::Connection& c) { return update_job_checkpoint(c, job_id_, text); });
}

void ProgressWriter::report(double pct) {
  if (!std::isfinite(pct)) return;  // the row's progress_pct cannot hold it
  const auto now = clock_();
  // Dropped only when all three tests hold. After 40.0 went, 40.6 sent 200 ms later is dropped,
  // while 41.0 or a fall to 39.0 goes at once.
  if (std::abs(pct - last_pct_) < kShareStep && now - last_time_ < kShareInterval && pct < 100.0) return;
  last_pct_ = pct;
  last_time_ = now;
  const std::int64_t processed = bytes_for(bytes_total_, pct);
  write_row(pct, processed, bytes_total_);
  emit_progress(events_, JobProgress{job_id_, pct, processed, bytes_total_, std::nullopt, 0.0});
  keep_checkpoint(pct);
}

void ProgressWriter::report(const ByteProgress& p, TimePoint now) {
  // Paced by the caller's `now`, not by clock_. A report inside the same second reaches the event
  // sink but not the row.
  if (!last_row_write_ || now - *last_row_write_ >= kByteRowInterval) {
    last_row_write_ = now;
    write_row(p.pct, p.bytes_processed, p.bytes_total);
  }
  emit_progress(events_, JobProgress{job_id_, p.pct, p.bytes_processed, p.bytes_total, p.current_file, p.speed_mbps});
}

}  // namespace holvex::job_queue
