#include "job_queue/worker.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "base/emit.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "job_queue/db.hpp"
#include "job_queue/events.hpp"
#include "job_queue/offload_job.hpp"
#include "job_queue/progress.hpp"
#include "offload/run.hpp"
#include "portal_sync/outbox.hpp"

namespace holvex::job_queue {

namespace {

auto worker_log() { return base::log::logger("holvex_lib::job_queue::worker"); }

struct Claimed {
  Job job;
  CancelRegistry::Registration registration;
};


// The claim and the cancel registration happen under one hold of the Database lock, so a
// cancel that finds the row running always finds its flag too. The worker count is read
// again under that lock: a worker that passed its check just before the pool shrank must
// not take a job inserted after the shrink.
Result<std::optional<Claimed>> claim(QueueCore& core, std::int32_t index) {
  return core.db->with([&](db::Connection& c) -> Result<std::optional<Claimed>> {
    if (static_cast<std::size_t>(index) >= core.target_workers.load()) return std::optional<Claimed>();
    HOLVEX_TRY(auto job, claim_next_job(c, index, may_start_now));
    if (!job) return std::optional<Claimed>();
    const auto kind = core.kinds.find(job->job_type);
    auto reg = core.cancels.add(job->id, kind && kind->stoppable);
    return std::optional<Claimed>(Claimed{std::move(*job), std::move(reg)});
  });
}

// Writes the job's end under the Database lock and drops its cancel flag in the same hold.
// A failed write is tried once more, then logged: the row stays "running" for the next
// start's recovery.
template <class F>
void record_end(QueueCore& core, Claimed& claimed, F&& write) {
  auto written = core.db->with([&](db::Connection& c) -> Result<void> {
    auto r = write(c);
    if (!r) r = write(c);
    claimed.registration.release();
    return r;
  });
  if (!written)
    worker_log()->error("The end of job {} could not be recorded: {}", claimed.job.id, written.error().message());
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

struct DestinationDisk {
  std::string dest_path;  // the first destination seen on this file system
  std::uint64_t device = 0;
  std::uint64_t available = 0;
  std::uint64_t destinations = 0;
};

// Destinations grouped by file system: destinations sharing a disk need room for each copy.
template <class OnError>
std::vector<DestinationDisk> destination_disks(QueueCore& core, const Job& job, OnError&& on_error) {
  std::vector<DestinationDisk> disks;
  for (const auto& dest : job_destination_paths(job)) {
    auto space = core.volume_space(dest);
    if (!space) {
      on_error(dest, space.error());
      continue;
    }
    auto it = std::find_if(disks.begin(), disks.end(), [&](const auto& d) { return d.device == space->device; });
    if (it != disks.end()) ++it->destinations;
    else disks.push_back({dest, space->device, space->available, 1});
  }
  return disks;
}

// The bytes the job still has to write to each of its destinations. An offload's row counts
// the card once for the copy and once more per destination for the read-back (when it
// verifies); reading back writes nothing.
std::uint64_t bytes_to_write_per_destination(const Job& job) {
  const std::uint64_t left =
      job.bytes_total > job.bytes_processed ? static_cast<std::uint64_t>(job.bytes_total - job.bytes_processed) : 0;
  if (job.job_type != job_type_text(JobType::Backup)) return left;
  bool verify = true;
  if (auto payload = read_job_payload(job.payload_json); payload && payload->is_object())
    if (auto v = payload->find("verify"); v != payload->end() && v->is_boolean()) verify = v->get<bool>();
  const std::uint64_t passes = 1 + (verify ? job_destination_paths(job).size() : 0);
  return left / passes + (left % passes != 0 ? 1 : 0);
}

job_queue::events::DiskSpaceWarning space_warning(const Job& job, const card::DiskSpaceCheck& check, const std::string& dest) {
  return {check.available, dest, job.id, std::nullopt, std::nullopt, check.required};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the offloads running now still have to write on the disk `device`: two cards copied
// into one RAID at once both need their room.
std::uint64_t running_offloads_still_to_write(QueueCore& core, const Job& job, std::uint64_t device) {
  auto running = core.db->with([](db::Connection& c) { return list_running_jobs(c); });
  if (!running) return 0;
  std::uint64_t sum = 0;
  for (const auto& other : *running) {
    if (other.id == job.id || other.job_type != job_type_text(JobType::Backup)) continue;
    const std::uint64_t left = bytes_to_write_per_destination(other);
    for (const auto& disk : destination_disks(core, other, [](const std::string&, const AppError&) {}))
      if (disk.device == device) sum = saturating_add(sum, saturating_mul(left, disk.destinations));
  }
  return sum;
}

// A destination disk without room for the job.
struct SpaceRefusal {
  std::string message;
  card::DiskSpaceCheck check;
  std::string dest_path;
};

// The free-space check of a job that is to write `required` bytes to each destination: a
// warning for every disk low on room (counting what the offloads running beside it still
// write there), and the first disk without room.
std::optional<SpaceRefusal> check_destination_space(QueueCore& core, std::int32_t index, const Job& job,
                                                    std::uint64_t required) {
  auto disks = destination_disks(core, job, [&](const std::string&, const AppError& e) {
    worker_log()->warn("Worker {}: disk space check failed for job {}: {}", index, job.id, e.message());
  });
  for (const auto& disk : disks) {
    const auto check = card::classify_disk_space(
        disk.available, saturating_add(saturating_mul(required, disk.destinations),
                                       running_offloads_still_to_write(core, job, disk.device)));
    using Level = card::DiskSpaceCheck::Level;
    if (check.level == Level::Low) {
      worker_log()->warn("Worker {}: low disk space warning for job {} ({} available, {} required)", index, job.id,
                         check.available, check.required);
      auto w = space_warning(job, check, disk.dest_path);
      w.level = job_queue::events::DiskSpaceLevel::Warning;
      base::emit(core.deps.events, job_queue::events::kDiskSpaceWarning, w);
    } else if (check.level == Level::Insufficient) {
      worker_log()->warn("Worker {}: insufficient disk space for job {} ({} available, {} required)", index, job.id,
                         check.available, check.required);
      return SpaceRefusal{fmt::format("Not enough free space on {}: {} bytes available, {} bytes needed",
                                      disk.dest_path, check.available, check.required),
                          check, disk.dest_path};
    }
  }
  return std::nullopt;
}

// The free-space check before a job runs. False when it failed the job.
bool precheck_free_space(QueueCore& core, std::int32_t index, Claimed& claimed) {
  const Job& job = claimed.job;
  const auto refused = check_destination_space(core, index, job, bytes_to_write_per_destination(job));
  if (!refused) return true;
  record_end(core, claimed, [&](db::Connection& c) { return fail_job(c, job.id, refused->message); });
  base::emit(core.deps.events, job_queue::events::kDiskSpaceWarning,
             space_warning(job, refused->check, refused->dest_path));
  base::emit(core.deps.events, job_queue::events::kJobFailed, {refused->message, job.id, std::nullopt});
  return false;
}

Result<std::string> dispatch(QueueCore& core, const Job& job, const std::atomic<bool>& cancel_flag,
                             std::optional<SpaceRefusal>* refused);

void run_claimed(QueueCore& core, std::int32_t index, Claimed& claimed) {
  const Job& job = claimed.job;
  worker_log()->info("Worker {} claimed job {} ({})", index, job.id, job.job_type);

  if (job.retry_count >= 3) {
    const std::string message = fmt::format("Job permanently failed after {} attempts", job.retry_count);
    record_end(core, claimed, [&](db::Connection& c) { return fail_job(c, job.id, message); });
    base::emit(core.deps.events, job_queue::events::kJobFailed, {message, job.id, true});
    enqueue_job_activity_event(core.deps, job, "activity.job.failed", "failed", message);
    worker_log()->error("Worker {} permanently failed job {} after {} retries", index, job.id, job.retry_count);
    return;
  }

  if (!precheck_free_space(core, index, claimed)) return;

  // A cancel that arrived between the claim and here stops the job before it starts.
  if (claimed.registration.flag().load()) {
    record_end(core, claimed, [&](db::Connection& c) { return set_job_status(c, job.id, kStatusCancelled); });
    base::emit(core.deps.events, job_queue::events::kJobCancelled, {job.id, "Job cancelled"});
    worker_log()->info("Worker {} cancelled job {}", index, job.id);
    return;
  }

  ProgressWriter::announce_start(core.deps.events, job);
  enqueue_job_activity_event(core.deps, job, "activity.job.started", "running", std::nullopt);

  std::optional<SpaceRefusal> refused;
  auto outcome = dispatch(core, job, claimed.registration.flag(), &refused);

  // Stopped with the pool (the program exits): the row stays running, so that the next
  // start's recovery queues the job again or fails it, as after a crash.
  if (!outcome && core.stop_flag.load() && !claimed.registration.flag().load()) {
    claimed.registration.release();
    worker_log()->info("Worker {} left job {} to the next start: {}", index, job.id, outcome.error().message());
    return;
  }

  if (!outcome && refused) {
    // Refused by the check made once the job knew its size: failed as the check before it
    // fails a job, with the end of what its start announced.
    record_end(core, claimed, [&](db::Connection& c) { return fail_job(c, job.id, refused->message); });
    base::emit(core.deps.events, job_queue::events::kJobFailed, {refused->message, job.id, std::nullopt});
    enqueue_job_activity_event(core.deps, job, "activity.job.failed", "failed", refused->message);
    worker_log()->error("Worker {} failed job {}: {}", index, job.id, refused->message);
  } else if (outcome) {
    record_end(core, claimed, [&](db::Connection& c) { return complete_job(c, job.id, *outcome); });
    base::emit(core.deps.events, job_queue::events::kJobCompleted, {job.id, *outcome});
    enqueue_job_activity_event(core.deps, job, "activity.job.completed", "completed", std::nullopt);
    worker_log()->info("Worker {} completed job {}", index, job.id);
  } else if (outcome.error().is_cancelled()) {
    const std::string message = outcome.error().message();
    record_end(core, claimed, [&](db::Connection& c) { return set_job_status(c, job.id, kStatusCancelled); });
    base::emit(core.deps.events, job_queue::events::kJobCancelled, {job.id, message});
    worker_log()->info("Worker {} cancelled job {}", index, job.id);
  } else {
    const std::string message = outcome.error().message();
    record_end(core, claimed, [&](db::Connection& c) { return fail_job(c, job.id, message); });
    base::emit(core.deps.events, job_queue::events::kJobFailed, {message, job.id, std::nullopt});
    enqueue_job_activity_event(core.deps, job, "activity.job.failed", "failed", message);
    worker_log()->error("Worker {} failed job {}: {}", index, job.id, message);
  }
}

const json* member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

// Two offloads into one folder would each take the other's new files for strangers'
// ("appeared during the copy") and both fail: the later one waits, and then finds the files
// of the first already there. Two cards into layout folders of their own run at once.
bool may_start_now(db::Connection& c, const Job& candidate) {
  if (candidate.job_type != job_type_text(JobType::Backup)) return true;
  const auto mine = job_destination_paths(candidate);
  if (mine.empty()) return true;
  auto running = list_running_jobs(c);
  if (!running) return false;  // not knowing what runs, wait for the next look
  std::optional<Result<offload::OffloadRequest>> my_request;
  for (const auto& other : *running) {
    if (other.job_type != job_type_text(JobType::Backup)) continue;
    if (!my_request) my_request = offload_request_of(candidate);
    if (*my_request) {
      if (auto theirs = offload_request_of(other); theirs && offload::offloads_write_apart(**my_request, *theirs))
        continue;
    }
    for (const auto& theirs : job_destination_paths(other))
      for (const auto& dest : mine)
        if (offload::destinations_overlap(dest, theirs)) return false;
  }
  return true;
}

bool run_next_job(QueueCore& core, std::int32_t index) {
  auto claimed = claim(core, index);
  if (!claimed) {
    worker_log()->error("Worker {} failed to claim job: {}", index, claimed.error().message());
    return false;
  }
  if (!*claimed) return false;
  run_claimed(core, index, **claimed);
  return true;
}

void run_job_worker(std::shared_ptr<QueueCore> core, std::int32_t index) {
  worker_log()->info("Worker {} started", index);
  for (;;) {
    if (core->stop_flag.load()) break;
    if (static_cast<std::size_t>(index) >= core->target_workers.load()) {
      if (core->sleep_for(std::chrono::seconds(1))) break;
      continue;
    }
    const std::uint64_t seen = core->work_seen();
    if (!run_next_job(*core, index)) {
      if (core->wait_for_work(seen, std::chrono::milliseconds(500))) break;
    }
  }
  worker_log()->info("Worker {} shutting down", index);
}

Result<std::string> dispatch_job(QueueCore& core, const Job& job, const std::atomic<bool>& cancel_flag) {
  return dispatch(core, job, cancel_flag, nullptr);
}

namespace {

Result<std::string> dispatch(QueueCore& core, const Job& job, const std::atomic<bool>& cancel_flag,
                             std::optional<SpaceRefusal>* refused) {
  HOLVEX_TRY(json payload, read_job_payload(job.payload_json));
  auto kind = core.kinds.find(job.job_type);
  if (!kind) {
    HOLVEX_TRY_VOID(parse_job_type(job.job_type));
    return fail(AppError::Internal("not implemented yet: job kind {}", job.job_type));
  }
  std::string source_file;
  if (const json* s = member(payload, "source_file"); s && s->is_string()) source_file = s->get<std::string>();
  ProgressWriter progress(core.deps.events, core.db, job, std::move(source_file));
  JobContext ctx{core.deps.events, core.db, job, payload, core.stop_flag, cancel_flag, progress};
  ctx.check_free_space = [&core, &job, refused](std::uint64_t bytes) -> Result<void> {
    auto no_room = check_destination_space(core, job.worker_id.value_or(-1), job, bytes);
    if (!no_room) return {};
    base::emit(core.deps.events, job_queue::events::kDiskSpaceWarning,
               space_warning(job, no_room->check, no_room->dest_path));
    AppError e = AppError::JobQueue(no_room->message);
    if (refused) *refused = std::move(no_room);
    return fail(std::move(e));
  };
  try {
    return kind->run(ctx);
  } catch (const std::exception& e) {
    // Job code reports failures as AppError; a stray exception must not end the worker.
    return fail(AppError::Internal("Job {} stopped on an unexpected error: {}", job.id, e.what()));
  }
}

}  // namespace

std::optional<std::string> job_destination_path(const Job& job) {
  auto payload = read_job_payload(job.payload_json);
  if (!payload) return std::nullopt;
  for (const char* key : {"dest_path", "output_path", "destination", "dest_dir"}) {
    if (const json* v = member(*payload, key); v && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

std::vector<std::string> job_destination_paths(const Job& job) {
  std::vector<std::string> out;
  if (auto first = job_destination_path(job)) out.push_back(std::move(*first));
  auto payload = read_job_payload(job.payload_json);
  if (!payload) return out;
  if (const json* dirs = member(*payload, "dest_dirs"); dirs && dirs->is_array()) {
    for (const auto& d : *dirs) {
      if (!d.is_string()) continue;
      auto text = d.get<std::string>();
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

Result<std::string> require_payload_text(const json& payload, std::string_view key) {
  if (const json* v = member(payload, key); v && v->is_string()) return v->get<std::string>();
  return fail(AppError::JobQueue("Missing {} in job payload", key));
}

void monitor_disk_space_pass(QueueCore& core) {
  auto running = core.db->with([](db::Connection& c) { return list_running_jobs(c); });
  if (!running) return;
  for (const auto& job : *running) {
    const std::uint64_t required = bytes_to_write_per_destination(job);
    auto disks = destination_disks(core, job, [](const std::string&, const AppError&) {});
    for (const auto& disk : disks) {
      const auto check = card::classify_disk_space(disk.available, saturating_mul(required, disk.destinations));
      using Level = card::DiskSpaceCheck::Level;
      if (check.level == Level::Sufficient) continue;
      auto w = space_warning(job, check, disk.dest_path);
      w.monitor = true;
      if (check.level == Level::Insufficient) {
        worker_log()->warn("Disk monitor: insufficient space for job {} ({} available, {} needed)", job.id,
                           check.available, check.required);
        w.level = job_queue::events::DiskSpaceLevel::Critical;
      } else {
        w.level = job_queue::events::DiskSpaceLevel::Warning;
      }
      base::emit(core.deps.events, job_queue::events::kDiskSpaceWarning, w);
    }
  }
}

void monitor_disk_space(std::shared_ptr<QueueCore> core) {
  worker_log()->info("Disk space monitor started");
  while (!core->stop_flag.load()) {
    if (core->sleep_for(std::chrono::seconds(30))) break;
    monitor_disk_space_pass(*core);
  }
  worker_log()->info("Disk space monitor shutting down");
}

void enqueue_job_activity_event(const QueueDeps& deps, const Job& job, std::string_view event_type,
                                std::string_view status, const std::optional<std::string>& error) {
  auto engine = deps.portal_sync ? deps.portal_sync() : nullptr;
  if (!engine || !engine->database()) return;
  const auto config = engine->snapshot_config();
  if (config.org_id.empty()) return;
  const std::string occurred_at = base::now_utc_rfc3339();
  json parsed = read_job_payload(job.payload_json).value_or(json::object());
  auto copied = [&](const char* key) -> json {
    const json* v = member(parsed, key);
    return v ? *v : json(nullptr);
  };
  json payload = {
      {"job_id", job.id},
      {"job_type", job.job_type},
      {"status", status},
      {"worker_id", job.worker_id ? json(*job.worker_id) : json(nullptr)},
      {"error", error ? json(*error) : json(nullptr)},
      {"source", "runtime"},
      {"connector_key", copied("connector_key")},
      {"connector_id", copied("connector_id")},
      {"profile_id", copied("profile_id")},
      {"mapping_id", copied("mapping_id")},
  };
  auto added = portal_sync::enqueue_portal_event(*engine->database(), event_type, job.id, occurred_at, config.org_id,
                                                 config.site_id, payload);
  if (!added) worker_log()->warn("Failed to enqueue job runtime sync event: {}", added.error().message());
  if (!is_integration_job_type(job.job_type)) return;
  std::string_view integration_type = "integration.job.state";
  if (status == kStatusRunning) integration_type = "integration.job.started";
  else if (status == kStatusCompleted) integration_type = "integration.job.completed";
  else if (status == kStatusFailed) integration_type = "integration.job.failed";
  auto second = portal_sync::enqueue_portal_event(*engine->database(), integration_type, job.id, occurred_at,
                                                  config.org_id, config.site_id, payload);
  if (!second) worker_log()->warn("Failed to enqueue integration sync event: {}", second.error().message());
}

}  // namespace holvex::job_queue
