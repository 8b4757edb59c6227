#pragma once
// The events of the job queue and of the offload job. Payload keys of the records below
// are in byte order, as their readers have always seen them.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/event.hpp"
#include "job_queue/records.hpp"
#include "model/events.hpp"

namespace holvex::job_queue::events {

struct JobRef {
  std::string job_id;
};
// A job's end, which the farm link announces too for jobs another station ran.
using model::events::JobCancelled;
using model::events::JobCompleted;
using model::events::JobFailed;
using model::events::kJobCancelled;
using model::events::kJobCompleted;
using model::events::kJobFailed;

enum class DiskSpaceLevel { Warning, Critical };
inline ojson field_json(DiskSpaceLevel l) { return l == DiskSpaceLevel::Critical ? "critical" : "warning"; }
inline constexpr std::string_view ts_type(std::type_identity<DiskSpaceLevel>) { return "\"warning\" | \"critical\""; }

struct DiskSpaceWarning {
  std::uint64_t available = 0;
  std::string dest_path;
  std::string job_id;
  std::optional<DiskSpaceLevel> level;  // none when the job fails for it
  std::optional<bool> monitor;       // true from the monitor of running jobs
  std::uint64_t required = 0;
};
struct OffloadProgress {
  std::uint64_t bytes_copied = 0;
  std::uint64_t bytes_verified = 0;
  std::uint64_t copy_total = 0;
  std::optional<std::string> current_file;
  std::optional<std::uint64_t> eta_secs;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string job_id;
  double pct = 0.0;
  double speed_bps = 0.0;
  std::uint64_t verify_total = 0;
  // The final report of an offload that ended with warnings.
  std::optional<std::vector<std::string>> warnings;
};

inline constexpr auto fields_of(std::type_identity<JobRef>) {
  return base::fields<JobRef>("JobRef", base::field("job_id", &JobRef::job_id));
}
inline constexpr auto fields_of(std::type_identity<DiskSpaceWarning>) {
  using R = DiskSpaceWarning;
  return base::fields<R>("DiskSpaceWarning", base::field("available", &R::available),
                         base::field("dest_path", &R::dest_path), base::field("job_id", &R::job_id),
                         base::omitted_when_empty("level", &R::level),
                         base::omitted_when_empty("monitor", &R::monitor), base::field("required", &R::required));
}
inline constexpr auto fields_of(std::type_identity<OffloadProgress>) {
  using R = OffloadProgress;
  return base::fields<R>(
      "OffloadProgress", base::field("bytes_copied", &R::bytes_copied),
      base::field("bytes_verified", &R::bytes_verified), base::field("copy_total", &R::copy_total),
      base::field("current_file", &R::current_file), base::field("eta_secs", &R::eta_secs),
      base::field("files_done", &R::files_done), base::field("files_total", &R::files_total),
      base::field("job_id", &R::job_id), base::field("pct", &R::pct), base::field("speed_bps", &R::speed_bps),
      base::field("verify_total", &R::verify_total), base::omitted_when_empty("warnings", &R::warnings));
}

inline constexpr base::Event<JobProgress> kJobProgress{"job-progress"};
inline constexpr base::Event<OffloadProgress> kOffloadProgress{"offload-progress"};
inline constexpr base::Event<JobRef> kJobPaused{"job-paused"};
inline constexpr base::Event<JobRef> kJobResumed{"job-resumed"};
inline constexpr base::Event<DiskSpaceWarning> kDiskSpaceWarning{"disk-space-warning"};

// kJobFailed, kJobCompleted and kJobCancelled are listed with the model's events.
inline constexpr auto kAll =
    std::tuple{kJobProgress, kOffloadProgress, kJobPaused, kJobResumed, kDiskSpaceWarning};

}  // namespace holvex::job_queue::events
