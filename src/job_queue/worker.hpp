#pragma once
// The worker loop, dispatch by job kind, the free-space checks and the portal activity
// events of the jobs. Logs as holvex_lib::job_queue::worker.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "job_queue/queue.hpp"
#include "job_queue/records.hpp"

namespace holvex::job_queue {

// The body of worker thread `index`; returns when the pool stops.
void run_job_worker(std::shared_ptr<QueueCore> core, std::int32_t index);

// Claims one job for `index` and runs it to its recorded end. False when nothing was queued.
bool run_next_job(QueueCore& core, std::int32_t index);

// Runs a claimed job's body: the payload must be JSON and the kind known and built.
Result<std::string> dispatch_job(QueueCore& core, const Job& job, const std::atomic<bool>& cancel_flag);

// Whether a queued job may start now: a "backup" waits while a running "backup" has a
// destination that is one of its own, or lies inside or around one. The claim asks it.
bool may_start_now(db::Connection& c, const Job& candidate);

// The first text among the payload's dest_path, output_path, destination and dest_dir.
std::optional<std::string> job_destination_path(const Job& job);
// Every destination whose free space matters: the one above plus each text of an
// offload's dest_dirs, without repeats.
std::vector<std::string> job_destination_paths(const Job& job);

// The member's text, or "Missing KEY in job payload".
Result<std::string> require_payload_text(const json& payload, std::string_view key);

// The disk-space monitor thread: one pass every 30 s until the pool stops.
void monitor_disk_space(std::shared_ptr<QueueCore> core);
// One pass over the running jobs: a "disk-space-warning" with monitor true per short or
// low destination disk.
void monitor_disk_space_pass(QueueCore& core);

// Adds the job's portal activity event (and its integration event) when the station
// belongs to a portal organisation. Never fails; takes the Database lock itself.
void enqueue_job_activity_event(const QueueDeps& deps, const Job& job, std::string_view event_type,
                                std::string_view status, const std::optional<std::string>& error);

}  // namespace holvex::job_queue
