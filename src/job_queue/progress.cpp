#include "job_queue/progress.hpp"

#include <cmath>
#include <limits>

#include "base/emit.hpp"
#include "job_queue/db.hpp"

namespace holvex::job_queue {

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

std::int64_t ProgressWriter::bytes_for(std::int64_t bytes_total, double pct) {
  const double v = static_cast<double>(bytes_total) * (pct / 100.0);
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

void ProgressWriter::report(double pct) {
  if (!std::isfinite(pct)) return;  // the row's progress_pct cannot hold it
  const auto now = clock_();
  if (std::abs(pct - last_pct_) < 1.0 && now - last_time_ < std::chrono::milliseconds(500) && pct < 100.0) return;
  last_pct_ = pct;
  last_time_ = now;
  const std::int64_t processed = bytes_for(bytes_total_, pct);
  (void)db_->with([&](db::Connection& c) { return update_job_progress(c, job_id_, pct, processed, bytes_total_); });
  base::emit(events_, "job-progress",
             serialize_job_progress(JobProgress{job_id_, pct, processed, bytes_total_, std::nullopt, 0.0}));

  const bool keeps_checkpoints = job_type_ == "proxy" || job_type_ == "rewrap" || job_type_ == "transcode";
  if (keeps_checkpoints && (pct >= 100.0 || pct - last_checkpoint_pct_ >= 10.0)) {
    last_checkpoint_pct_ = pct;
    json checkpoint = {{"progress_pct", pct}, {"source_file", source_file_}, {"type", "transcode"}};
    const std::string text = to_json_text(checkpoint);
    (void)db_->with([&](db::Connection& c) { return update_job_checkpoint(c, job_id_, text); });
  }
}

}  // namespace holvex::job_queue
