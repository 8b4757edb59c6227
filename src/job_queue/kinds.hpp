#pragma once
// Job kinds are chosen by their type text: each owning subsystem registers one body for its
// kind. The queue hands the body a JobContext and records how the body ended; the body
// reports its progress through ctx.progress and nothing else (job_queue/progress.hpp).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/events.hpp"
#include "base/json.hpp"
#include "db/database.hpp"
#include "job_queue/progress.hpp"
#include "job_queue/records.hpp"

namespace holvex::job_queue {

struct JobContext {
  base::EventSink& events;
  std::shared_ptr<db::Database> db;
  const Job& job;                       // as claimed: status running, worker_id set
  const json& payload;                  // payload_json parsed
  const std::atomic<bool>& stop_flag;   // the worker pool is stopping
  const std::atomic<bool>& cancel_flag; // cancel_job was asked for this job
  ProgressWriter& progress;             // the one way this job reports progress (job_queue/progress.hpp)
  // The worker's free-space check again, for a job that learns its size only once it runs
  // (an offload lists its card): fails when a destination's disk lacks room for that many
  // bytes per destination. Empty: no check.
  std::function<Result<void>(std::uint64_t bytes_per_destination)> check_free_space = {};

  bool cancel_requested() const { return cancel_flag.load(); }
};

// Answers the result JSON text, or an AppError; AppError::Cancelled records "cancelled".
using JobBody = std::function<Result<std::string>(JobContext&)>;

struct JobKind {
  JobBody run;
  // True when the body watches cancel_flag and stops early; cancel_job refuses to report a
  // cancel of a running job whose kind cannot stop.
  bool stoppable = false;
};

class JobKindRegistry {
public:
  void add(std::string job_type, JobKind kind);
  std::optional<JobKind> find(std::string_view job_type) const;

private:
  mutable std::shared_mutex mu_;
  std::map<std::string, JobKind, std::less<>> kinds_;
};

// The cancel flags of the jobs running on this station, keyed by job id.
class CancelRegistry {
public:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> flag;
    bool stoppable = false;
  };
  // Dropping the registration removes the id.
  class Registration {
  public:
    Registration() = default;
    Registration(CancelRegistry* owner, std::string id, std::shared_ptr<std::atomic<bool>> flag)
        : owner_(owner), id_(std::move(id)), flag_(std::move(flag)) {}
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { release(); }
    const std::atomic<bool>& flag() const { return *flag_; }
    void release();

  private:
    CancelRegistry* owner_ = nullptr;
    std::string id_;
    std::shared_ptr<std::atomic<bool>> flag_;
  };

  Registration add(const std::string& job_id, bool stoppable);

  enum class Signal { NotRunning, Raised, CannotStop };
  Signal signal(std::string_view job_id);
  bool contains(std::string_view job_id) const;

private:
  void remove(const std::string& id, const std::shared_ptr<std::atomic<bool>>& flag);
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace holvex::job_queue
