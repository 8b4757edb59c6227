#pragma once
// Job progress has one owner: the ProgressWriter the worker makes for each job it runs and
// hands to the job's body as JobContext::progress. It alone writes the row's progress
// columns (progress_pct, bytes_processed, bytes_total) and emits "job-progress", and it
// paces both so that a body may report as often as it likes.
//
// How a job kind reports progress (a new kind needs nothing else):
//  - As a share of its work, 0 to 100: ctx.progress.report(pct), or ctx.progress.callback()
//    for code that takes a ProgressCallback. bytes_processed is the job's bytes_total times
//    the share. A report goes to the row and out as "job-progress" when it moved 1 point or
//    500 ms passed since the last one that went; 100 always goes; a value that is not a
//    number never does. The proxy, rewrap and transcode kinds also get a resume checkpoint
//    every ten points.
//  - As bytes it measures itself, with the file it is on and its speed (the offload):
//    ctx.progress.report(ByteProgress{...}, now). Every report goes out as "job-progress";
//    the row is written at most once a second, the first report at once. A kind with a
//    detailed event of its own (the offload's "offload-progress") emits it after the report.
// The worker announces the 0 itself (ProgressWriter::announce_start) before the body runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/events.hpp"
#include "db/database.hpp"
#include "job_queue/records.hpp"

namespace holvex::job_queue {

// Called by job code with a percentage from 0 to 100, as often as it likes; never fails.
using ProgressCallback = std::function<void(double)>;

// What a kind that measures its own bytes reports.
struct ByteProgress {
  double pct = 0.0;
  std::int64_t bytes_processed = 0;
  std::int64_t bytes_total = 0;
  std::optional<std::string> current_file;
  double speed_mbps = 0.0;
};

class ProgressWriter {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `source_file` is the checkpoint's; `clock` paces the share reports (steady_clock by default).
  ProgressWriter(base::EventSink& events, std::shared_ptr<db::Database> db, const Job& job,
                 std::string source_file = {}, Clock clock = {});
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  // A share of the whole job.
  void report(double pct);
  ProgressCallback callback() {
    return [this](double p) { report(p); };
  }
  // Bytes the job measured, at `now`.
  void report(const ByteProgress& p, TimePoint now);

  const std::string& job_id() const { return job_id_; }

  // The "job-progress" at 0 that says the job started; the row is not touched.
  static void announce_start(base::EventSink& events, const Job& job);

  // bytes_total x pct / 100, cut toward zero; 0 when not a number.
  static std::int64_t bytes_for(std::int64_t bytes_total, double pct);

private:
  void write_row(double pct, std::int64_t processed, std::int64_t total);
  void keep_checkpoint(double pct);

  base::EventSink& events_;
  std::shared_ptr<db::Database> db_;
  std::string job_id_;
  std::string job_type_;
  std::string source_file_;
  std::int64_t bytes_total_;
  Clock clock_;
  // Share reports: the last one that went.
  double last_pct_ = 0.0;
  TimePoint last_time_;
  double last_checkpoint_pct_ = 0.0;
  // Byte reports: the last row write.
  std::optional<TimePoint> last_row_write_;
};

}  // namespace holvex::job_queue
