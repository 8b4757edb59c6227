#pragma once
// The events whose payloads are the shared records: a card's, a drive's; and a job's end,
// which the job queue and the farm link (for a job another station ran) both announce.
// Payload keys of the job records are in byte order, as their readers have always seen them.
#include <optional>
#include <string>
#include <tuple>

#include "base/event.hpp"
#include "model/records.hpp"

namespace holvex::model::events {

struct JobFailed {
  std::string error;
  std::string job_id;
  std::optional<bool> permanent;  // true when no retry is left
};
struct JobCompleted {
  std::string job_id;
  std::string result_json;
};
struct JobCancelled {
  std::string job_id;
  std::optional<std::string> message;  // from the worker; a cancel by the queue has none
};
inline constexpr auto fields_of(std::type_identity<JobFailed>) {
  return base::fields<JobFailed>("JobFailed", base::field("error", &JobFailed::error),
                                 base::field("job_id", &JobFailed::job_id),
                                 base::omitted_when_empty("permanent", &JobFailed::permanent));
}
inline constexpr auto fields_of(std::type_identity<JobCompleted>) {
  return base::fields<JobCompleted>("JobCompleted", base::field("job_id", &JobCompleted::job_id),
                                    base::field("result_json", &JobCompleted::result_json));
}

inline constexpr auto fields_of(std::type_identity<JobCancelled>) {
  return base::fields<JobCancelled>("JobCancelled", base::field("job_id", &JobCancelled::job_id),
                                    base::omitted_when_empty("message", &JobCancelled::message));
}

inline constexpr base::Event<Card> kCardIdentified{"card-identified"};
inline constexpr base::Event<Card> kCardUpdated{"card-updated"};
inline constexpr base::Event<DriveInfo> kDriveMounted{"drive-mounted"};
// The mount point of the volume that went.
inline constexpr base::Event<std::string> kDriveUnmounted{"drive-unmounted"};

inline constexpr base::Event<JobFailed> kJobFailed{"job-failed"};
inline constexpr base::Event<JobCompleted> kJobCompleted{"job-completed"};
inline constexpr base::Event<JobCancelled> kJobCancelled{"job-cancelled"};

inline constexpr auto kAll =
    std::tuple{kCardIdentified, kCardUpdated, kDriveMounted, kDriveUnmounted, kJobFailed, kJobCompleted,
                                kJobCancelled};

}  // namespace holvex::model::events
