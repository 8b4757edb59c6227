#pragma once
// The ProgressCallback that processing jobs report through: it stores the percentage in the
// job's row, emits "job-progress" and keeps a resume checkpoint every ten points.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/events.hpp"
#include "db/database.hpp"
#include "job_queue/kinds.hpp"

namespace holvex::job_queue {

class ProgressWriter {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressWriter(base::EventSink& events, std::shared_ptr<db::Database> db, const Job& job, std::string source_file,
                 Clock clock = {});

  // One report; reports closer than 1 point and 500 ms to the last write are dropped
  // (a report of 100 always passes).
  void report(double pct);
  ProgressCallback callback() {
    return [this](double p) { report(p); };
  }

  // bytes_total x pct / 100, cut toward zero; 0 when not a number.
  static std::int64_t bytes_for(std::int64_t bytes_total, double pct);

private:
  base::EventSink& events_;
  std::shared_ptr<db::Database> db_;
  std::string job_id_;
  std::string job_type_;
  std::string source_file_;
  std::int64_t bytes_total_;
  Clock clock_;
  double last_pct_ = 0.0;
  std::chrono::steady_clock::time_point last_time_;
  double last_checkpoint_pct_ = 0.0;
};

}  // namespace holvex::job_queue
