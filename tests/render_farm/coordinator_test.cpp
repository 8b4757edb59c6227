/*
 * Checks how a render farm coordinator chooses a worker for a job and takes the job back when that
 * worker falls silent. The tests put hand-made workers straight into a registry, then call the
 * routing, status and heartbeat functions on it with no network or running monitor. Time is passed
 * in as an argument, so limits of one millisecond are tested without sleeping. Routing reads the
 * registry and the assignment map together. The heartbeat tests also use a temporary database,
 * because dropping a worker must rewrite the job rows it held, and those rows then go through the
 * same choice as a new job.
 */
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "db/database.hpp"
#include "render_farm/coordinator.hpp"
#include "render_farm/farm.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::render_farm {
namespace {

using namespace std::chrono;

// Builds a worker whose id also fixes its host name ("w" gives "w-host"), which the expected log
// lines rely on. Its only reachable folder is /mnt/shared, matching kShared, so a test about
// folders has to replace accessible_paths itself.
WorkerInfo worker(const std::string& id, WorkerStatus status, std::uint32_t capacity, std::size_t load,
                  std::uint32_t cores, std::vector<std::string> gpus = {}) {
  WorkerInfo w;
  w.instance_id = id;
  w.hostname = id + "-host";
  w.status = status;
  w.capabilities.max_concurrent_jobs = capacity;
  w.capabilities.cpu_cores = cores;
  w.capabilities.gpu_encoders = std::move(gpus);
  w.capabilities.accessible_paths = {"/mnt/shared"};
  // The load is expressed as entries in current_jobs, not as a number, so free capacity is
  // max_concurrent_jobs minus the size of this list: capacity 10 with load 1 leaves 9.
  for (std::size_t i = 0; i < load; ++i) w.current_jobs.push_back(id + "-job" + std::to_string(i));
  // A fresh heartbeat keeps the worker from timing out by accident; tests about silence overwrite
  // it.
  w.last_heartbeat = base::now_utc_rfc3339();
  return w;
}

// Replaces the whole registry under its exclusive lock, so a case never sees the workers of the
// one before it.
void fill(WorkerRegistry& r, std::vector<WorkerInfo> ws) {
  std::unique_lock lock(r.mu);
  r.value = std::move(ws);
}

// The map goes from job id to worker id, so n distinct keys with the same value mean n jobs handed
// to that worker. The keys differ from the "-job" names in current_jobs, which keeps the two kinds
// of load apart.
void assign(JobAssignments& a, const std::string& worker_id, int n) {
  std::unique_lock lock(a.mu);
  for (int i = 0; i < n; ++i) a.value[worker_id + "-assigned-" + std::to_string(i)] = worker_id;
}

// A backup between folders every test worker reaches.
constexpr const char* kShared = R"({"source_root":"/mnt/shared/A001","dest_dirs":["/mnt/shared/out"]})";

// Covers eligibility first (status, capacity, reachable folders, minimum score) and then the
// ranking among those left. All workers here reach /mnt/shared, so where the payload names
// folders, they don't decide between candidates.
TEST(RoutingTest, PicksTheBestEligibleWorker) {
  const std::string nvenc =
      R"({"config":{"codec":"h264_nvenc"},"source_file":"/mnt/shared/a.mov","dest_dir":"/mnt/shared/p"})";
  struct Case {
    const char* name;
    std::vector<WorkerInfo> workers;
    const char* type;
    std::string payload;
    // Worker id to the number of jobs already assigned to it, turned into map entries by assign().
    std::map<std::string, int> assigned;
    // An empty optional means that no worker qualifies and the job stays on this station.
    std::optional<std::string> picked;
  };
  // The expected scores fit 100 for an idle Online worker, 10 for each free slot and 1 for each
  // core, less 20 for each assignment. One assignment thus takes "a" from 124 to 104 and "b" wins;
  // 56 give 124 - 1120 = -996, still above the -999 floor, while 57 give -1016. In the GPU cases
  // the CPU worker leads by its 40 cores, so the GPU worker can win only through a bonus larger
  // than that.
  const Case cases[] = {
      {"empty registry", {}, "backup", kShared, {}, std::nullopt},
      {"only offline and error",
       {worker("a", WorkerStatus::Offline, 4, 0, 8), worker("b", WorkerStatus::Error, 4, 0, 8)}, "backup", kShared, {},
       std::nullopt},
      {"every candidate at capacity, 0 included",
       {worker("a", WorkerStatus::Online, 0, 0, 8), worker("b", WorkerStatus::Busy, 2, 2, 8)}, "backup", kShared, {},
       std::nullopt},
      {"idle 124 beats busy 106",
       {worker("busy", WorkerStatus::Busy, 10, 1, 16), worker("idle", WorkerStatus::Online, 2, 0, 4)}, "backup", kShared,
       {}, "idle"},
      {"equal scores keep registry order",
       {worker("first", WorkerStatus::Online, 2, 0, 4), worker("second", WorkerStatus::Online, 2, 0, 4)}, "backup",
       kShared, {}, "first"},
      {"GPU bonus on a transcode",
       {worker("cpu", WorkerStatus::Online, 2, 0, 40), worker("gpu", WorkerStatus::Online, 2, 0, 0, {"h264_nvenc"})},
       "transcode", nvenc, {}, "gpu"},
      {"no GPU bonus on a backup",
       {worker("cpu", WorkerStatus::Online, 2, 0, 40), worker("gpu", WorkerStatus::Online, 2, 0, 0, {"h264_nvenc"})},
       "backup", nvenc, {}, "cpu"},
      {"codec in capitals asks for no GPU",
       {worker("cpu", WorkerStatus::Online, 2, 0, 40), worker("gpu", WorkerStatus::Online, 2, 0, 0, {"h264_nvenc"})},
       "transcode", R"({"config":{"codec":"H264_NVENC"},"source_file":"/mnt/shared/a.mov"})", {}, "cpu"},
      {"a payload that is not JSON names no folder: it stays",
       {worker("a", WorkerStatus::Online, 2, 0, 4)}, "transcode", "not json", {}, std::nullopt},
      {"assignments lower the score",
       {worker("a", WorkerStatus::Online, 2, 0, 4), worker("b", WorkerStatus::Online, 2, 0, 4)}, "backup", kShared,
       {{"a", 1}}, "b"},
      {"below -999 is not eligible", {worker("a", WorkerStatus::Online, 2, 0, 4)}, "backup", kShared, {{"a", 57}},
       std::nullopt},
      {"just above -999 still is", {worker("a", WorkerStatus::Online, 2, 0, 4)}, "backup", kShared, {{"a", 56}}, "a"},
      {"a huge capacity neither overflows nor loses",
       {worker("small", WorkerStatus::Online, 2, 0, 4), worker("huge", WorkerStatus::Busy, 4294967295u, 1, 4)},
       "backup", kShared, {}, "huge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRegistry registry;
    JobAssignments assignments;
    fill(registry, c.workers);
    for (const auto& [id, n] : c.assigned) assign(assignments, id, n);
    EXPECT_EQ(pick_worker_for_job(c.type, c.payload, registry, assignments), c.picked);
  }
  // Worked through: 100 + 2 free slots x 10 + 4 cores = 124 for the idle worker, and 9 free slots
  // x 10 + 16 cores = 106 for the busy one. The idle worker wins although it has fewer slots and
  // cores.
  EXPECT_EQ(worker_score(worker("idle", WorkerStatus::Online, 2, 0, 4), false, 0), 124);
  EXPECT_EQ(worker_score(worker("busy", WorkerStatus::Busy, 10, 1, 16), false, 0), 106);
  // Capacity and cores are at the top of the 32-bit unsigned range, far beyond a signed 32-bit
  // score. The result must stop at the maximum; a wrapped value could turn negative and rank the
  // largest worker last.
  EXPECT_EQ(worker_score(worker("huge", WorkerStatus::Online, 4294967295u, 0, 4294967295u), true, 0),
            std::numeric_limits<std::int32_t>::max());
}

// A job goes only to a worker that reaches every folder it names; one that names none it is
// known by, or names one that is not absolute, stays here, as does a backup touching this
// station's own volumes.
TEST(RoutingTest, AJobGoesOnlyWhereEveryFolderOfItIs) {
  // Both workers are idle with two slots, but nas has more cores and stands first in the registry,
  // so it wins wherever both reach the folders. A pick of card therefore proves that nas was ruled
  // out by a folder, not by its score.
  auto nas = worker("nas", WorkerStatus::Online, 2, 0, 4);
  nas.capabilities.accessible_paths = {"/mnt/nas", "/media/b/RAID"};
  auto card = worker("card", WorkerStatus::Online, 2, 0, 1);
  card.capabilities.accessible_paths = {"/media/b/A001", "/mnt/nas"};
  // Paths are compared after normalising and by whole components: "/mnt/x/../nas//A001/" becomes
  // /mnt/nas/A001 and is reachable, "/mnt/nas/../etc" becomes /mnt/etc and is not, and /mnt/nasty
  // is not inside /mnt/nas. Which fields count depends on the job type. In the editorial_export
  // case the second asset's output_path is used instead of its source_path, since neither worker
  // reaches "/x" and card is still picked.
  struct Case {
    const char* name;
    const char* type;
    std::string payload;
    // Folders mounted on this station, given to the routing as its last argument. A backup that
    // touches one of them stays here even if a worker could reach it.
    std::vector<std::string> here;
    std::optional<std::string> picked;
  } cases[] = {
      {"source and destinations on the share", "backup",
       R"({"source_root":"/mnt/nas/cards/A001","dest_dirs":["/mnt/nas/day1","/mnt/nas/day1b"]})", {}, "nas"},
      {"a destination only one worker reaches", "backup",
       R"({"source_root":"/mnt/nas/A001","dest_dirs":["/media/b/RAID/day1"]})", {}, "nas"},
      {"the card on the worker that has it", "backup",
       R"({"source_root":"/media/b/A001","dest_dirs":["/mnt/nas/day1"]})", {}, "card"},
      {"nobody reaches all of them", "backup",
       R"({"source_root":"/media/b/A001","dest_dirs":["/media/b/RAID/day1"]})", {}, std::nullopt},
      {"a source file outside the source root", "backup",
       R"({"source_root":"/mnt/nas/A001","source_files":["/media/b/A001/C001.mov"],"dest_dirs":["/mnt/nas/d"]})", {},
       "card"},
      {"a folder boundary, not a text prefix", "backup",
       R"({"source_root":"/mnt/nasty/A001","dest_dirs":["/mnt/nas/x"]})", {}, std::nullopt},
      {"written with dots and slashes", "backup",
       R"({"source_root":"/mnt/x/../nas//A001/","dest_dir":"/mnt/nas/./day1"})", {}, "nas"},
      {"climbing out of the share", "backup", R"({"source_root":"/mnt/nas/../etc","dest_dirs":["/mnt/nas/d"]})", {},
       std::nullopt},
      {"a relative path", "backup", R"({"source_root":"mnt/nas/A001","dest_dirs":["/mnt/nas/d"]})", {}, std::nullopt},
      {"a path of another type", "backup", R"({"source_root":"/mnt/nas/A001","dest_dirs":"/mnt/nas/d"})", {},
       std::nullopt},
      {"no folder at all", "backup", "{}", {}, std::nullopt},
      {"a card mounted here", "backup", R"({"source_root":"/mnt/nas/A001","dest_dirs":["/mnt/nas/d"]})",
       {"/mnt/nas/A001"}, std::nullopt},
      {"a processing kind", "proxy", R"({"source_file":"/media/b/A001/C001.mov","dest_dir":"/mnt/nas/proxies"})", {},
       "card"},
      {"a processing kind's source elsewhere", "transcode", R"({"source_file":"/srv/C001.mov","dest_dir":"/mnt/nas"})",
       {}, std::nullopt},
      {"an integration kind's source paths", "aspera_transfer", R"({"source_paths":["/media/b/RAID/x.mov"]})", {},
       "nas"},
      {"an integration kind's assets", "editorial_export",
       R"({"assets":[{"source_path":"/media/b/A001/a.mov"},{"output_path":"/mnt/nas/b.mov","source_path":"/x"}]})",
       {}, "card"},
      {"a kind whose folders are not known", "qc", R"({"source_file":"/mnt/nas/a.mov"})", {}, std::nullopt},
      // Read as the job reads it: a field given twice refuses the payload, so neither value
      // decides where it runs.
      {"a folder given twice", "backup",
       R"({"source_root":"/mnt/nas/A001","source_root":"/media/b/A001","dest_dirs":["/mnt/nas/d"]})", {},
       std::nullopt},
      {"a codec of another type asks for no GPU, and the folders still count", "transcode",
       R"({"config":{"codec":5},"source_file":"/mnt/nas/a.mov","dest_dir":"/mnt/nas/p"})", {}, "nas"},
  };
  // The same two workers serve each case, so only the payload, the job type and the local mounts
  // change the outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRegistry registry;
    JobAssignments assignments;
    fill(registry, {nas, card});
    EXPECT_EQ(pick_worker_for_job(c.type, c.payload, registry, assignments, c.here), c.picked);
  }
  // What a worker may advertise as reachable: the root is left out, since it would match any
  // absolute path, a trailing slash is trimmed, ".." is resolved and a folder that comes out twice
  // is listed once.
  EXPECT_EQ(reachable_folders({"/", "/media/b/A001/", "/media/b/A001", "/mnt/x/../y"}),
            (std::vector<std::string>{"/media/b/A001", "/mnt/y"}));
}

// The counts come from the registry at the time of the call. Busy workers are not included in the
// online count, and jobs listed by an Offline worker still count as active, so an offline worker
// with two jobs gives online 0 and active 2.
TEST(StatusTest, CountsOverTheRegistry) {
  auto farm = create_render_farm({});
  struct Case {
    const char* name;
    std::vector<WorkerInfo> workers;
    std::uint32_t total, online, busy, active;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0, 0, 0},
      {"offline running two and an error",
       {worker("a", WorkerStatus::Offline, 4, 2, 1), worker("b", WorkerStatus::Error, 4, 0, 1)}, 2, 0, 0, 2},
      {"online, busy, busy",
       {worker("a", WorkerStatus::Online, 4, 0, 1), worker("b", WorkerStatus::Busy, 4, 3, 1),
        worker("c", WorkerStatus::Busy, 4, 1, 1)},
       3, 1, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(*farm->worker_registry, c.workers);
    // The registry was filled under its own lock before this one is taken; the summary is then
    // made with the farm's mutex held.
    std::lock_guard lock(farm->mu);
    const auto s = summarize_farm_status(*farm);
    EXPECT_EQ(s.mode, FarmMode::Standalone);
    EXPECT_EQ(s.cluster_name, "holvex-farm");
    EXPECT_EQ(s.total_workers, c.total);
    EXPECT_EQ(s.online_workers, c.online);
    EXPECT_EQ(s.busy_workers, c.busy);
    EXPECT_EQ(s.active_remote_jobs, c.active);
    EXPECT_EQ(s.queued_remote_jobs, 0u);
    auto j = farm_status_to_json(s);
    // Pins the shape of the status object. "mode" coming first shows that the fields keep the
    // order they were written in, since alphabetical order would put "advertise_error" ahead of
    // it.
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(j.begin().key(), "mode");
    // Followed by nobody, and no failed advertisement, outside a running worker.
    EXPECT_TRUE(j["coordinator"].is_null()) << j;
    EXPECT_TRUE(j["advertise_error"].is_null()) << j;
  }
}

// A worker goes when its silence is strictly longer than timeout plus grace. With 3 and 1 the
// limit is 4 s: exactly 4 s stays and 4.001 s goes. An Offline worker is skipped, and a heartbeat
// that can't be parsed or lies in the future never counts as too old.
TEST(HeartbeatTest, ATickDropsOnlyWorkersPastTheTimeout) {
  const auto now = system_clock::now();
  // Times are counted back from one fixed instant, so the age the tick computes is exact however
  // slowly the test runs.
  auto at = [&](system_clock::duration ago) { return base::format_utc_rfc3339(now - ago); };
  struct Case {
    const char* name;
    std::uint32_t timeout;
    WorkerStatus status;
    std::string beat;
    bool stays;
    const char* line;  // the Warn line, or null
    std::uint32_t grace = 0;
  };
  // The seconds in the log line are cut off, not rounded, so a silence of 30.001 s is reported as
  // 30s, and one millisecond with a timeout of 0 as 0s.
  const Case cases[] = {
      {"exactly the timeout stays", 30, WorkerStatus::Online, at(seconds(30)), true, nullptr},
      // The worker stops its jobs at the lease; they are taken back one interval later.
      {"within the lease and the grace it stays", 3, WorkerStatus::Busy, at(seconds(4)), true, nullptr, 1},
      {"past both it goes", 3, WorkerStatus::Busy, at(seconds(4) + milliseconds(1)), false,
       "Worker w (w-host) heartbeat timeout (4s elapsed)", 1},
      {"one millisecond more goes", 30, WorkerStatus::Online, at(seconds(30) + milliseconds(1)), false,
       "Worker w (w-host) heartbeat timeout (30s elapsed)"},
      {"offline is never timed out", 30, WorkerStatus::Offline, at(hours(5)), true, nullptr},
      {"error is timed out", 30, WorkerStatus::Error, at(seconds(95)), false,
       "Worker w (w-host) heartbeat timeout (95s elapsed)"},
      {"busy is timed out", 30, WorkerStatus::Busy, at(seconds(31)), false,
       "Worker w (w-host) heartbeat timeout (31s elapsed)"},
      {"a heartbeat in the future stays", 0, WorkerStatus::Online, base::format_utc_rfc3339(now + seconds(5)), true,
       nullptr},
      {"timeout 0 drops any past beat", 0, WorkerStatus::Online, at(milliseconds(1)), false,
       "Worker w (w-host) heartbeat timeout (0s elapsed)"},
      {"a Z time is read too", 30, WorkerStatus::Online, base::format_utc_z(now - seconds(40)), false,
       "Worker w (w-host) heartbeat timeout (40s elapsed)"},
      {"not RFC 3339 is kept", 0, WorkerStatus::Online, "yesterday", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
    WorkerRegistry registry;
    FarmCoordinator coordinator(c.timeout, c.grace);
    auto w = worker("w", c.status, 2, 0, 1);
    w.last_heartbeat = c.beat;
    auto twin = w;  // same id, a fresh heartbeat: both leave when the other times out
    twin.last_heartbeat = base::format_utc_rfc3339(now);
    // The bystander was stamped after `now` was read and the twin exactly at `now`, so neither is
    // late by itself even with a timeout of 0. The twin leaves only because entries are removed by
    // id.
    fill(registry, {w, worker("other", WorkerStatus::Online, 2, 0, 1), twin});
    // No database is passed, so only the registry changes. The coordinator has no heard time for
    // "w", which makes the tick fall back on last_heartbeat.
    heartbeat_tick(registry, coordinator, nullptr, now);
    const auto left = registry.copy();
    // Either all three entries remain, or both entries of "w" have gone and only "other" is left.
    EXPECT_EQ(left.size(), c.stays ? 3u : 1u);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << (log.lines().empty() ? "" : log.lines().front());
    }
    // A worker without assignments gives the timeout line only.
    EXPECT_EQ(log.lines().size(), c.line ? 1u : 0u);
  }
}

// A worker heard here is judged by the steady clock of its last answer alone: a wall clock set
// forward takes it no earlier, and one set back keeps a silent worker's jobs no longer.
TEST(HeartbeatTest, AWorkerHeardHereIsJudgedByTheSteadyClock) {
  // Two clocks are read once and then moved separately in each case, which lets the wall clock
  // jump while the steady clock runs on normally.
  const auto wall = system_clock::now();
  const auto heard = steady_clock::now();
  struct Case {
    const char* name;
    system_clock::duration wall_later;
    steady_clock::duration steady_later;
    bool stays;
  } cases[] = {
      {"within the lease and the grace", seconds(3), seconds(3), true},
      {"the wall clock set forward an hour", hours(1), seconds(3), true},
      {"past the lease and the grace", seconds(5), seconds(5), false},
      {"past them, the wall clock set back an hour", -hours(1), seconds(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerRegistry registry;
    FarmCoordinator coordinator(3, 1);
    auto w = worker("w", WorkerStatus::Busy, 2, 1, 1);
    w.last_heartbeat = base::format_utc_rfc3339(wall);
    fill(registry, {w});
    // This entry makes the steady clock the judge. The heartbeat text is still set, and in the two
    // cases where the wall clock jumps it would give the opposite answer: an hour forward looks
    // like 3600 s of silence, an hour back like a heartbeat from the future.
    coordinator.heard.value["w"] = heard;
    heartbeat_tick(registry, coordinator, nullptr, wall + c.wall_later, heard + c.steady_later);
    EXPECT_EQ(registry.copy().size(), c.stays ? 1u : 0u);
  }
}

// A backup row of the shared folder, started, assigned to `to`.
void put_backup(db::Database& db, const std::string& id, const std::string& status, const std::string& to) {
  // The id is bound twice, also as created_at. 'then' is no real time; it only has to be non-null,
  // so that a test can see started_at being cleared.
  ASSERT_TRUE(db.execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to, started_at) "
                         "VALUES (?1, 'backup', ?2, ?4, ?1, ?3, 'then')",
                         {id, status, to, std::string(kShared)}));
}

// A coordinator started again finds rows handed to workers by its earlier run. A worker that
// answers again is judged as any other; the rows of one it has not heard since its start go
// where a new job would once the lease and the grace have passed since then (by then such a
// worker, cut off, has stopped them), instead of showing "running" for ever.
TEST(HeartbeatTest, RowsOfAWorkerNotHeardSinceTheStartAreTakenBack) {
  ::holvex::test::TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  const auto put = [&](const std::string& id, const std::string& status, const std::string& to) {
    put_backup(*db, id, status, to);
  };
  // Of these rows only the two unfinished ones of "gone" may change. The others each stand for a
  // reason to leave a row alone: its worker was heard, it runs here, it belongs to a cloud target,
  // it has its own take-back time, or it has ended.
  put("gone-running", "running", "gone");
  put("gone-queued", "queued", "gone");
  put("alive-running", "running", "alive");
  put("here", "running", "local");
  put("cloud", "running", "cloud:s3");
  put("removed-running", "running", "removed");
  put("gone-ended", "completed", "gone");
  const auto t0 = steady_clock::now();
  WorkerRegistry registry;
  FarmCoordinator coordinator(3, 1);
  // Start time from which the wait for an unheard worker is counted. With 3 s and 1 s, rows may be
  // taken back only after t0 + 4 s.
  coordinator.started = t0;
  auto alive = worker("alive", WorkerStatus::Busy, 2, 1, 1);
  // With no reachable folder this worker can't receive the backups, so the rows taken back must
  // end up at "local".
  alive.capabilities.accessible_paths = {};
  fill(registry, {alive});
  coordinator.heard.value["alive"] = t0 + seconds(4);
  // A worker that was removed has its own time, far later than either tick, and that overrides the
  // general wait since the start.
  coordinator.take_back.value["removed"] = t0 + minutes(1);
  auto row = [&](const char* id) {
    auto r = *db->query_one("SELECT status, assigned_to FROM jobs WHERE id = ?1", {id});
    return *r.text(0) + "/" + *r.text(1);
  };
  // Exactly at the limit nothing moves yet; the second tick, one millisecond later, takes the rows
  // back. This is the same strict comparison as for a silent worker.
  heartbeat_tick(registry, coordinator, db.get(), system_clock::now(), t0 + seconds(4));
  EXPECT_EQ(row("gone-running"), "running/gone") << "within the lease and the grace of the start";
  heartbeat_tick(registry, coordinator, db.get(), system_clock::now(), t0 + seconds(4) + milliseconds(1));
  EXPECT_EQ(row("gone-running"), "queued/local");
  EXPECT_EQ(row("gone-queued"), "queued/local");
  EXPECT_EQ(row("gone-ended"), "completed/gone");
  EXPECT_EQ(row("alive-running"), "running/alive");
  EXPECT_EQ(row("here"), "running/local");
  EXPECT_EQ(row("cloud"), "running/cloud:s3");
  EXPECT_EQ(row("removed-running"), "running/removed") << "taken back when its own time comes";
}

// A coordinator enabled again, or a station that became a worker, leaves the earlier
// coordinator's monitor behind. Its heard times stop with the heartbeats the new one answers:
// judged by them a live worker would be dropped and the job it runs queued again beside it.
TEST(HeartbeatTest, ARetiredCoordinatorJudgesNoWorker) {
  ::holvex::test::TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  put_backup(*db, "runs", "running", "alive");
  const auto t0 = steady_clock::now();
  WorkerRegistry registry;
  fill(registry, {worker("alive", WorkerStatus::Busy, 2, 1, 1)});
  // Both coordinators share one registry and one database, as they do when a new one starts before
  // the old monitor has ended.
  FarmCoordinator earlier(3, 1), current(3, 1);
  earlier.started = t0;
  current.started = t0 + seconds(50);
  // At the tick, t0 + 101 s, the earlier coordinator would see 101 s of silence against a limit of
  // 4 s, while the current one sees 1 s. Only the retired flag stops the earlier one from dropping
  // the worker.
  earlier.heard.value["alive"] = t0;
  current.heard.value["alive"] = t0 + seconds(100);
  earlier.retired = true;
  // The retired coordinator ticks first, so a wrong drop by it could not be hidden by the other's
  // judgement.
  for (auto* c : {&earlier, &current}) heartbeat_tick(registry, *c, db.get(), system_clock::now(), t0 + seconds(101));
  EXPECT_EQ(registry.copy().size(), 1u);
  auto row = *db->query_one("SELECT status, assigned_to FROM jobs WHERE id = 'runs'");
  EXPECT_EQ(*row.text(0) + "/" + *row.text(1), "running/alive");
}

// Follows a drop from the registry to the database: unfinished rows of the dead worker are queued
// again for a worker that can take them, or for this station, and its entries leave the assignment
// map. The second half calls reassign_worker_rows directly for the cases that need no timeout.
TEST(HeartbeatTest, ADroppedWorkersUnfinishedRowsAreReassigned) {
  ::holvex::test::TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  const auto put = [&](const std::string& id, const std::string& status, const std::string& to) {
    put_backup(*db, id, status, to);
  };
  put("j1-queued", "queued", "dead");
  put("j2-running", "running", "dead");
  put("j3-done", "completed", "dead");
  put("j4-other", "queued", "alive");
  struct Case {
    const char* name;
    std::vector<WorkerInfo> others;
    const char* to;
  };
  WorkerRegistry registry;
  FarmCoordinator coordinator(30);
  auto dead = worker("dead", WorkerStatus::Busy, 2, 2, 1);
  // Five minutes of silence against a timeout of 30 s. The coordinator has never heard this worker
  // itself, so this text decides.
  dead.last_heartbeat = base::format_utc_rfc3339(system_clock::now() - minutes(5));
  assign(coordinator.job_assignments, "dead", 2);
  fill(registry, {dead, worker("alive", WorkerStatus::Online, 4, 0, 8)});
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  heartbeat_tick(registry, coordinator, db.get(), system_clock::now());
  EXPECT_TRUE(log.has("Reassigning 2 jobs from dead worker dead"));
  EXPECT_TRUE(log.has(R"(Orphaned jobs from dead worker: ["dead-assigned-0", "dead-assigned-1"])"));
  // The last part is 1 when started_at is null. A requeued row must lose its start time, while
  // rows that are not touched keep 'then' and show 0.
  auto row = [&](const char* id) {
    auto r = *db->query_one("SELECT status, assigned_to, started_at IS NULL FROM jobs WHERE id = ?1", {id});
    return *r.text(0) + "/" + *r.text(1) + "/" + std::to_string(*r.i64(2));
  };
  EXPECT_EQ(row("j1-queued"), "queued/alive/1");
  EXPECT_EQ(row("j2-running"), "queued/alive/1");
  EXPECT_EQ(row("j3-done"), "completed/dead/0");
  EXPECT_EQ(row("j4-other"), "queued/alive/0");
  std::shared_lock lock(coordinator.job_assignments.mu);
  EXPECT_TRUE(coordinator.job_assignments.value.empty());
  // With nobody left, the rows come home.
  put("j5", "running", "gone");
  WorkerRegistry empty;
  // An empty registry offers no candidate, so the choice falls back to "local".
  ASSERT_TRUE(reassign_worker_rows(*db, "gone", empty, coordinator.job_assignments));
  EXPECT_EQ(row("j5"), "queued/local/1");
  // One the user cancelled while the dropped worker ran it ends cancelled, not run elsewhere.
  put("j6", "running", "dead2");
  put("j7", "running", "dead2");
  Guarded<std::set<std::string>> cancelled;
  cancelled.value = {"j6"};
  // The set holds ids of jobs the user cancelled while a worker had them. j6 gets its final state
  // and leaves the set, and j7, from the same worker but not in the set, is queued as usual.
  ASSERT_TRUE(reassign_worker_rows(*db, "dead2", empty, coordinator.job_assignments, &cancelled));
  auto j6 = *db->query_one("SELECT status, error_message, completed_at IS NOT NULL FROM jobs WHERE id = 'j6'");
  EXPECT_EQ(*j6.text(0) + "/" + *j6.text(1) + "/" + std::to_string(*j6.i64(2)), "cancelled/Job cancelled/1");
  EXPECT_EQ(row("j7"), "queued/local/1");
  EXPECT_TRUE(cancelled.copy().empty());
  // Taken back, a job goes by the rule of a new one: a card mounted here stays here, though a
  // worker reaches it.
  put("j8", "running", "dead3");
  WorkerRegistry one;
  fill(one, {worker("alive", WorkerStatus::Online, 4, 0, 8)});
  // "alive" reaches the source, but the folder is mounted here, so the row comes home. The next
  // call uses an unrelated mount and the same kind of row goes to "alive", which shows that the
  // mount alone decided.
  ASSERT_TRUE(reassign_worker_rows(*db, "dead3", one, coordinator.job_assignments, nullptr, {"/mnt/shared/A001"}));
  EXPECT_EQ(row("j8"), "queued/local/1");
  put("j9", "running", "dead3");
  ASSERT_TRUE(reassign_worker_rows(*db, "dead3", one, coordinator.job_assignments, nullptr, {"/media/other"}));
  EXPECT_EQ(row("j9"), "queued/alive/1");
}

}  // namespace
}  // namespace holvex::render_farm
