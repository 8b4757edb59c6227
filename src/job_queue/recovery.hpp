#pragma once
// Jobs left "running" by an earlier run: offloads fail with a notice to run them again,
// other jobs go back to the queue until their third interruption. Jobs a coordinator handed
// here and not ended (running, queued or paused) end cancelled with a notice. Logs as
// holvex_lib::job_queue::recovery.
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"
#include "job_queue/records.hpp"

namespace holvex::job_queue {

inline constexpr std::string_view kOffloadInterruptedMessage =
    "Offload interrupted because Holvex closed. Run the offload again: files that were already verified are kept "
    "and not copied twice.";

// A job a render farm coordinator handed to this station is never run again here after a
// restart: the coordinator, no longer hearing of it, hands it out again.
inline constexpr std::string_view kHandedJobInterruptedMessage =
    "Interrupted because Holvex closed on this worker. The render farm's coordinator hands this job out again, so it "
    "does not run here on its own.";

// Runs on the start-up path, before any worker exists; the caller holds the Database lock.
// Answers the jobs put back or failed as offloads, each as read back after its update.
Result<std::vector<Job>> recover_interrupted_jobs(db::Connection& c);

// The start-up recovery's list, handed to the front end once.
class RecoveredJobs {
public:
  static constexpr const char* service_name = "RecoveredJobs";

  explicit RecoveredJobs(std::vector<Job> jobs) : jobs_(std::move(jobs)) {}
  // The list on the first call, empty afterwards.
  std::vector<Job> take() {
    std::lock_guard lock(mu_);
    return std::exchange(jobs_, {});
  }

private:
  std::mutex mu_;
  std::vector<Job> jobs_;
};

}  // namespace holvex::job_queue
