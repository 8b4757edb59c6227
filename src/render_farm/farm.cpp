/*
 * Keeps a station's role in the render farm and decides which worker, if any, should get a job.
 * Enabling or disabling the farm writes the settings, the registry and the `running` flag;
 * coordinator services and LAN discovery are started by separate calls that read those settings,
 * so the mode has to be set first. For routing, a payload is reduced to normalised folders and a
 * GPU wish, workers that do not reach every folder are dropped, and the rest are ranked by score.
 * The status summary is built from copies of the same shared state. Each guarded member has its
 * own lock, held for short blocks.
 */
#include "render_farm/farm.hpp"

#include <set>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "platform/mounts.hpp"
#include "render_farm/discovery.hpp"

namespace holvex::render_farm {

namespace {
auto log() { return base::log::logger("holvex_lib::render_farm"); }
}  // namespace

std::string_view mode_name(FarmMode m) {
  switch (m) {
    case FarmMode::Standalone: return "Standalone";
    case FarmMode::Coordinator: return "Coordinator";
    case FarmMode::Worker: return "Worker";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new mode is not handled.
  return "Standalone";
}

std::string_view role_word(FarmMode m) {
  switch (m) {
    case FarmMode::Standalone: return "standalone";
    case FarmMode::Coordinator: return "coordinator";
    case FarmMode::Worker: return "worker";
  }
  return "standalone";
}

// The JSON description of FarmMode pairs this list with mode_from_name, so both must hold the same
// spellings as mode_name. The list is built once and the reference stays valid for the run.
const std::vector<std::string>& mode_names() {
  static const std::vector<std::string> names = {"Standalone", "Coordinator", "Worker"};
  return names;
}

// The match is exact and case-sensitive: "Worker" is accepted, while role_word's "worker" gives
// nothing.
std::optional<FarmMode> mode_from_name(std::string_view name) {
  if (name == "Standalone") return FarmMode::Standalone;
  if (name == "Coordinator") return FarmMode::Coordinator;
  if (name == "Worker") return FarmMode::Worker;
  return std::nullopt;
}

ojson render_farm_config_to_json(const RenderFarmConfig& c) {
  RenderFarmConfig shown = c;
  // The flag is taken from the caller's `c` and the key is then wiped from the copy, so the reply
  // says that a key exists without carrying it.
  shown.psk_set = !c.psk.empty();
  shown.psk.clear();
  return base::write_fields(shown);
}

// The settings are written without their lock because no other thread can hold the new farm yet.
std::shared_ptr<RenderFarm> create_render_farm(RenderFarmConfig config, FarmContext context) {
  auto farm = std::make_shared<RenderFarm>();
  farm->instance_id = base::uuid_v4();
  farm->farm_config->value = std::move(config);
  farm->peers = std::make_shared<LanPeers>();
  farm->context = std::move(context);
  return farm;
}

// `clear_key` wins even over a new key sent in the same call. The old key is moved out under the
// same lock that then overwrites the old settings, so no reader sees them without it.
void RenderFarm::replace_farm_config(RenderFarmConfig c, bool clear_key) {
  std::unique_lock lock(farm_config->mu);
  if (clear_key) c.psk.clear();
  else if (c.psk.empty()) c.psk = std::move(farm_config->value.psk);
  // The flag only has meaning in replies, where render_farm_config_to_json works it out afresh;
  // the stored copy keeps it false.
  c.psk_set = false;
  farm_config->value = std::move(c);
}

// Sets state only; no monitor or discovery loop starts here. `running` goes up last, once the mode
// is written and a former coordinator's workers are gone.
void RenderFarm::enable_farm(FarmMode mode) {
  {
    std::unique_lock lock(farm_config->mu);
    farm_config->value.enabled = true;
    farm_config->value.mode = mode;
  }
  // Enabling the farm, in whatever mode, forgets earlier removals.
  removed_workers->clear();
  // Only a coordinator has workers: a station that was one keeps none in another role.
  if (mode != FarmMode::Coordinator) {
    if (current_coordinator) current_coordinator->retired.store(true);
    std::unique_lock lock(worker_registry->mu);
    worker_registry->value.clear();
  }
  running->store(true);
  log()->info("Render farm enabled in {} mode", mode_name(mode));
}

// Lowers `running` before touching anything else, so tasks that share the flag can see the stop
// before the registry empties. The mode falls back to Standalone, but the cluster name, port, key
// and limits stay for the next enable_farm.
void RenderFarm::disable_farm() {
  running->store(false);
  if (current_coordinator) current_coordinator->retired.store(true);
  {
    std::unique_lock lock(farm_config->mu);
    farm_config->value.enabled = false;
    farm_config->value.mode = FarmMode::Standalone;
  }
  {
    std::unique_lock lock(worker_registry->mu);
    worker_registry->value.clear();
  }
  log()->info("Render farm disabled");
}

// Works in two stages: the worker leaves the in-memory state first, then its database rows are
// queued again. An error in the second stage is returned, but does not put the worker back in the
// registry.
Result<void> RenderFarm::remove_worker(const std::string& worker_id) {
  std::shared_ptr<FarmCoordinator> coordinator;
  {
    // `mu` covers the removal mark, the registry entry and the coordinator pointer together. The
    // copied shared_ptr keeps that coordinator alive after the unlock, even if another one
    // replaces it meanwhile.
    std::lock_guard lock(mu);
    removed_workers->remove(worker_id);
    {
      std::unique_lock registry(worker_registry->mu);
      std::erase_if(worker_registry->value, [&](const WorkerInfo& w) { return w.instance_id == worker_id; });
    }
    coordinator = current_coordinator;
  }
  log()->info("Worker {} removed by the user", worker_id);
  // Passed to reassign_worker_rows when there is no coordinator to supply assignments.
  JobAssignments none;
  if (coordinator) {
    take_worker_jobs(coordinator->job_assignments, worker_id);
    // Its running jobs stop there at its next reply or at the end of its lease; only then may
    // another copy start.
    auto from = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(coordinator->heard.mu);
      // The lease counts from the last time the worker was heard, or from now if there is no
      // record of it. Erasing the entry ends its tracking in `heard`.
      if (auto it = coordinator->heard.value.find(worker_id); it != coordinator->heard.value.end()) {
        from = it->second;
        coordinator->heard.value.erase(it);
      }
    }
    std::unique_lock lock(coordinator->take_back.mu);
    // With a `heartbeat_timeout` of 30 s and a worker last heard 12 s ago, its jobs fall due in 18
    // s plus `grace`; with no record they fall due in the full 30 s plus `grace`.
    coordinator->take_back.value[worker_id] = from + coordinator->heartbeat_timeout + coordinator->grace;
  }
  // Without a database there are no rows to requeue, and the in-memory removal alone counts as
  // success.
  if (!context.db) return {};
  const auto here = context.volume_mount_points ? context.volume_mount_points() : std::vector<std::string>{};
  // Running jobs are included only when there is no coordinator. With one, they wait for the
  // `take_back` deadline set above, since queuing them now could start a second copy while the
  // first still runs.
  HOLVEX_TRY(auto moved, reassign_worker_rows(*context.db, worker_id, *worker_registry,
                                              coordinator ? coordinator->job_assignments : none,
                                              remote_cancels.get(), here, /*running_too=*/!coordinator));
  if (!moved.empty()) log()->info("{} jobs of removed worker {} queued again", moved.size(), worker_id);
  return {};
}

// Reads and replaces `current_coordinator` without locking, so the caller must hold `mu`.
void RenderFarm::start_coordinator_services() {
  std::uint32_t timeout = 0;
  {
    std::shared_lock lock(farm_config->mu);
    timeout = farm_config->value.heartbeat_timeout_secs;
  }
  std::uint32_t interval = 0;
  {
    std::shared_lock lock(farm_config->mu);
    interval = farm_config->value.heartbeat_interval_secs;
  }
  // An interval of 0 in the settings is passed on as 1; the timeout is passed as it stands.
  auto next = std::make_shared<FarmCoordinator>(timeout, std::max<std::uint32_t>(1, interval));
  if (const auto earlier = current_coordinator) {
    earlier->retired.store(true);
    // The workers it keeps are judged by when they were last answered here, not by the wall
    // clock, which a time sync may have moved since; removed workers' jobs come back when due.
    std::set<std::string> kept;
    // Last-heard times are carried over only for workers still in the registry. `next` is not
    // shared yet, so its maps are filled without their locks.
    for (const auto& w : worker_registry->copy()) kept.insert(w.instance_id);
    for (const auto& [id, at] : earlier->heard.copy())
      if (kept.contains(id)) next->heard.value[id] = at;
    // Copied whole, unlike the last-heard times: these ids belong to removed workers, and
    // filtering by the registry would lose their deadlines.
    next->take_back.value = earlier->take_back.copy();
  }
  current_coordinator = std::move(next);
  // The set is shared with the farm, so cancels already waiting there survive a change of
  // coordinator. This and `here` are set before the monitor starts.
  current_coordinator->cancels = remote_cancels;
  current_coordinator->here = context.volume_mount_points;
  if (context.runtime)
    run_heartbeat_monitor(*context.runtime, running, worker_registry, current_coordinator, context.db);
  log()->info("Coordinator services started (heartbeat monitor spawned)");
}

// May block the caller for about two seconds while an earlier loop stops. The role, cluster name
// and port are read once under the lock and handed to the loop as copies.
void RenderFarm::start_lan_discovery(std::shared_ptr<db::Database> db, base::EventSink* events) {
  std::string role;
  std::string cluster;
  std::uint16_t port = 0;
  {
    std::shared_lock lock(farm_config->mu);
    role = std::string(role_word(farm_config->value.mode));
    cluster = farm_config->value.cluster_name;
    port = farm_config->value.port;
  }
  if (discovery_running->load()) {
    // Sameness is judged by role alone. A role not recorded yet reads as "unknown", which equals
    // no role word and so leads to a restart.
    const std::string previous = discovery_role->copy().value_or("unknown");
    if (previous == role) {
      log()->debug("mDNS discovery already running for role '{}'; skipping duplicate start", role);
      return;
    }
    log()->info("mDNS discovery role changed ({} -> {}); restarting discovery", previous, role);
    discovery_stop->store(true);
    // Polls up to 20 times at 100 ms, about 2 s in total, and leaves early once the old loop has
    // ended.
    for (int i = 0; i < 20 && discovery_running->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // On giving up, `discovery_stop` stays true so that the old loop still ends; a later call has
    // to start the new one.
    if (discovery_running->load()) {
      log()->warn("mDNS discovery restart requested but previous loop is still shutting down");
      return;
    }
  }
  bool expected = false;
  // Two callers can both have seen the flag down above; the exchange lets only one of them go on
  // to start a thread.
  if (!discovery_running->compare_exchange_strong(expected, true)) {
    log()->debug("mDNS discovery already running; skipping duplicate start");
    return;
  }
  // Cleared only after the running flag is claimed. Clearing it earlier could cancel the stop
  // request while the old loop had yet to see it.
  discovery_stop->store(false);
  {
    std::unique_lock lock(discovery_role->mu);
    discovery_role->value = role;
  }
  DiscoveryParams p;
  p.instance_id = instance_id;
  p.cluster_name = cluster;
  p.role = role;
  p.port = port;
  p.discovery_role = discovery_role;
  p.discovery_stop = discovery_stop;
  p.discovery_running = discovery_running;
  p.db = std::move(db);
  // A raw pointer handed to a detached thread: the sink must outlive the discovery loop. The flags
  // and peers are shared_ptrs and keep themselves alive.
  p.events = events;
  p.backend = context.make_backend ? context.make_backend() : avahi_backend();
  p.peers = peers;
  p.advertise_error = advertise_error;
  // The loop waits on its events; it runs on a thread of its own, not on the scheduler.
  std::thread([p = std::move(p)]() mutable { run_lan_discovery(std::move(p)); }).detach();
}

// ---- Routing ----

std::int32_t worker_score(const WorkerInfo& w, bool wants_gpu, std::size_t assignments) {
  // Signed 64-bit values let an overloaded worker go negative instead of wrapping. An idle Online
  // worker with 2 slots, 8 cores and a wanted GPU encoder scores 20 + 100 + 50 + 8 = 178; a Busy
  // one with 1 of 2 slots used, 8 cores, no encoder and one assignment scores 10 + 8 - 20 = -2.
  const auto load = static_cast<std::int64_t>(w.current_jobs.size());
  const auto capacity = static_cast<std::int64_t>(w.capabilities.max_concurrent_jobs);
  std::int64_t score = (capacity - load) * 10;
  if (w.status == WorkerStatus::Online && load == 0) score += 100;
  // A GPU is a preference, not a condition: a worker without an encoder can still win a job that
  // asks for one.
  if (wants_gpu && !w.capabilities.gpu_encoders.empty()) score += 50;
  score += static_cast<std::int64_t>(w.capabilities.cpu_cores);
  score -= 20 * static_cast<std::int64_t>(assignments);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(score, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

namespace {

// Purely lexical: the disk is not consulted and symlinks are not resolved. "/media/card/../b//"
// becomes "/media/b", while "/" keeps its only slash. Empty or relative text gives nothing.
std::optional<std::string> normal_folder(std::string_view text) {
  const std::filesystem::path p(std::string{text});
  if (text.empty() || !p.is_absolute()) return std::nullopt;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// A kind that is neither "backup" nor in one of these two lists gets an empty routing, and so
// stays on this station.
bool is_processing_kind(std::string_view t) {
  for (std::string_view k : {"proxy", "transcode", "rewrap", "audio_extract", "watermark"})
    if (t == k) return true;
  return false;
}

bool is_integration_kind(std::string_view t) {
  for (std::string_view k :
       {"editorial_export", "mam_publish", "broadcast_dispatch", "lto_archive", "aspera_transfer", "masv_transfer"})
    if (t == k) return true;
  return false;
}

}  // namespace

namespace {

// What routing reads of a payload, by kind. A field of another type refuses the record, and
// the job then names no folder it is known by: it stays here.
struct BackupFolders {
  std::optional<std::string> source_root;
  std::optional<std::vector<std::string>> source_files;
  std::optional<std::vector<std::string>> dest_dirs;
  std::optional<std::string> dest_dir;
};
inline auto json_record(std::type_identity<BackupFolders>) {
  using R = BackupFolders;
  return base::json_record_desc("BackupFolders", base::json_field("source_root", &R::source_root),
                                base::json_field("source_files", &R::source_files),
                                base::json_field("dest_dirs", &R::dest_dirs), base::json_field("dest_dir", &R::dest_dir));
}
struct ProcessingFolders {
  std::optional<std::string> source_file;
  std::optional<std::string> dest_dir;
  // Read apart: a settings block of another shape only means no GPU is asked for.
  std::optional<json> config;
};
inline auto json_record(std::type_identity<ProcessingFolders>) {
  using R = ProcessingFolders;
  return base::json_record_desc("ProcessingFolders", base::json_field("source_file", &R::source_file),
                                base::json_field("dest_dir", &R::dest_dir), base::json_field("config", &R::config));
}
// Read from `config` in a second step, so that a codec of the wrong type costs only the GPU wish
// and not the folders.
struct CodecSetting {
  std::optional<std::string> codec;
};
inline auto json_record(std::type_identity<CodecSetting>) {
  return base::json_record_desc("CodecSetting", base::json_field("codec", &CodecSetting::codec));
}
struct AssetFolders {
  std::optional<std::string> output_path;
  std::optional<std::string> source_path;
};
inline auto json_record(std::type_identity<AssetFolders>) {
  using R = AssetFolders;
  return base::json_record_desc("AssetFolders", base::json_field("output_path", &R::output_path),
                                base::json_field("source_path", &R::source_path));
}
struct IntegrationFolders {
  std::optional<std::vector<std::string>> source_paths;
  std::optional<std::vector<AssetFolders>> assets;
};
inline auto json_record(std::type_identity<IntegrationFolders>) {
  using R = IntegrationFolders;
  return base::json_record_desc("IntegrationFolders", base::json_field("source_paths", &R::source_paths),
                                base::json_field("assets", &R::assets));
}

// "rewrap" and "audio_extract" are processing kinds too, but their codec is not looked at.
bool gpu_kind(std::string_view t) { return t == "transcode" || t == "watermark" || t == "proxy"; }

}  // namespace

// Never reports an error: an unknown kind, broken JSON, a payload that is not an object or a
// refused record each return empty paths, which pick_worker_for_job takes as "keep it here".
JobRouting read_job_routing(std::string_view job_type, std::string_view payload_json) {
  JobRouting out;
  const bool backup = job_type == "backup";
  const bool processing = is_processing_kind(job_type);
  const bool integration = is_integration_kind(job_type);
  if (!backup && !processing && !integration) return out;
  auto parsed = base::parse_json_text(payload_json, AppError::Kind::RenderFarm);
  if (!parsed || !parsed->value.is_object()) return out;
  const base::JsonReadOptions o{AppError::Kind::RenderFarm};
  std::vector<std::string> texts;
  const auto add = [&](const std::optional<std::string>& t) {
    if (t) texts.push_back(*t);
  };
  const auto add_all = [&](const std::optional<std::vector<std::string>>& l) {
    if (l) texts.insert(texts.end(), l->begin(), l->end());
  };
  if (backup) {
    auto f = base::read_json_value<BackupFolders>(*parsed, o);
    if (!f) return out;
    add(f->source_root);
    add_all(f->source_files);
    add_all(f->dest_dirs);
    add(f->dest_dir);
  } else if (processing) {
    auto f = base::read_json_value<ProcessingFolders>(*parsed, o);
    if (!f) return out;
    add(f->source_file);
    add(f->dest_dir);
    // The family may stand anywhere in the codec name: "h264_nvenc" asks for a GPU, "libx264" does
    // not.
    if (gpu_kind(job_type) && f->config && f->config->is_object())
      if (auto c = base::read_json_value<CodecSetting>(*f->config, o); c && c->codec)
        for (const char* family : {"nvenc", "videotoolbox", "vaapi", "qsv"})
          if (c->codec->find(family) != std::string::npos) out.wants_gpu = true;
  } else {
    auto f = base::read_json_value<IntegrationFolders>(*parsed, o);
    if (!f) return out;
    add_all(f->source_paths);
    // Assets count only when `source_paths` gave nothing. Each adds one path at most, its output
    // before its source, and an asset with neither adds none.
    if (texts.empty() && f->assets)
      for (const auto& a : *f->assets) add(a.output_path ? a.output_path : a.source_path);
  }
  for (const auto& t : texts) {
    auto n = normal_folder(t);
    if (!n) {
      // One unusable path discards the others as well. With "/mnt/nas/a" and "clips/b", keeping
      // only the first would let a worker be chosen without checking the second. `wants_gpu` keeps
      // its value.
      out.paths.clear();
      return out;
    }
    out.paths.push_back(std::move(*n));
  }
  return out;
}

// This and job_wants_gpu each parse the payload again; a caller that needs both answers should use
// read_job_routing once.
std::vector<std::string> job_paths(std::string_view job_type, std::string_view payload_json) {
  return read_job_routing(job_type, payload_json).paths;
}

bool job_wants_gpu(std::string_view job_type, std::string_view payload_json) {
  return read_job_routing(job_type, payload_json).wants_gpu;
}

// An empty `folders` reaches nothing, so a worker that reports no accessible paths is not picked.
bool reaches(const std::vector<std::string>& folders, std::string_view path) {
  return std::ranges::any_of(folders, [&](const std::string& f) { return platform::path_leads(f, path); });
}

// The mount table is read anew on each call, so shares mounted since the last one are included.
// Volumes come first, and a folder found both ways is listed once.
std::vector<std::string> reachable_folders(const std::vector<std::string>& volume_mount_points) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view mount_point) {
    auto n = normal_folder(mount_point);
    if (n && *n != "/" && std::ranges::find(out, *n) == out.end()) out.push_back(std::move(*n));
  };
  for (const auto& m : volume_mount_points) add(m);
  // Local file systems in the table are passed over. The type is compared alone and joined with
  // its subtype, so type "fuse" with subtype "sshfs" matches "fuse.sshfs", while other FUSE mounts
  // do not.
  for (const auto& m : platform::read_mount_table())
    for (std::string_view share : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "fuse.sshfs"})
      if (m.fs_type == share || (m.fs_type + "." + m.fs_subtype) == share) add(m.mount_point);
  return out;
}

std::optional<std::string> pick_worker_for_job(std::string_view job_type, std::string_view payload_json,
                                               const WorkerRegistry& registry, const JobAssignments& assignments,
                                               const std::vector<std::string>& here) {
  // Routed only where every folder of the job is: a job whose folders are not known stays.
  const auto routing = read_job_routing(job_type, payload_json);
  const auto& paths = routing.paths;
  // This return is essential: the all_of test below is true for an empty list, so a job with
  // unknown folders would otherwise suit any Online or Busy worker.
  if (paths.empty()) return std::nullopt;
  // A card mounted here, or a destination on this station's own disks: a worker's folder of the
  // same name is another disk.
  if (job_type == "backup" && std::ranges::any_of(paths, [&](const std::string& p) { return reaches(here, p); }))
    return std::nullopt;
  // Filtered from a copy of the registry, whose lock is free again before the assignments are
  // locked. Workers in other states are left out.
  std::vector<WorkerInfo> candidates;
  for (auto& w : registry.copy())
    if ((w.status == WorkerStatus::Online || w.status == WorkerStatus::Busy) &&
        std::ranges::all_of(paths, [&](const std::string& p) { return reaches(w.capabilities.accessible_paths, p); }))
      candidates.push_back(std::move(w));
  if (candidates.empty()) return std::nullopt;
  const bool gpu = routing.wants_gpu;
  std::vector<std::pair<std::int32_t, std::size_t>> eligible;
  {
    std::shared_lock lock(assignments.mu);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& w = candidates[i];
      // A full worker is skipped whatever its score, and one with a capacity of 0 is never
      // eligible.
      if (w.current_jobs.size() >= w.capabilities.max_concurrent_jobs) continue;
      std::size_t assigned = 0;
      for (const auto& [job, worker] : assignments.value)
        if (worker == w.instance_id) ++assigned;
      const std::int32_t score = worker_score(w, gpu, assigned);
      // With a free slot, only a long list of assignments gets this low: a worker starting from 10
      // + 8 = 18 is still eligible with 50 (-982) and dropped with 51 (-1002).
      if (score < -999) continue;
      eligible.emplace_back(score, i);
    }
  }
  if (eligible.empty()) return std::nullopt;
  // Highest score first; the stable sort keeps ties in registry order. For scores 178, 40 and 178,
  // the first worker is chosen.
  std::stable_sort(eligible.begin(), eligible.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return candidates[eligible.front().second].instance_id;
}

// ---- Status ----

ojson farm_status_to_json(const FarmStatus& s) { return base::write_fields(s); }

FarmStatus summarize_farm_status(const RenderFarm& farm) {
  FarmStatus s;
  // The totals below are counted from this copy, so they agree with the list sent beside them even
  // if the registry changes meanwhile.
  s.workers = farm.worker_registry->copy();
  {
    std::shared_lock lock(farm.farm_config->mu);
    s.mode = farm.farm_config->value.mode;
    s.cluster_name = farm.farm_config->value.cluster_name;
  }
  // The followed coordinator and the advertising error are reported only while the matching loop
  // or role is active, so values left from an earlier run do not show.
  if (s.mode == FarmMode::Worker && farm.running->load()) s.coordinator = farm.followed->copy();
  if (farm.discovery_running->load()) s.advertise_error = farm.advertise_error->copy();
  s.total_workers = static_cast<std::uint32_t>(s.workers.size());
  // Workers in other states count in the total only, though their jobs still add to the active
  // ones. One Online and idle, one Busy with 2 jobs and one in another state with none give total
  // 3, online 1, busy 1, active 2.
  for (const auto& w : s.workers) {
    if (w.status == WorkerStatus::Online) ++s.online_workers;
    if (w.status == WorkerStatus::Busy) ++s.busy_workers;
    s.active_remote_jobs += static_cast<std::uint32_t>(w.current_jobs.size());
  }
  return s;
}

}  // namespace holvex::render_farm
