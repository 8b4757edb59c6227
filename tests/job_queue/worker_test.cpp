/*
 * Runs a real queue with worker threads against a test database and checks a job's path from
 * queued through claimed, checked for space and run to ended and announced. A typical test
 * registers small job bodies, submits or stores a row, waits for the event that ends the job, then
 * compares event, row and outbox. Outbox rows can arrive after the event, so those checks poll.
 * Bodies that block on a shared gate keep a worker busy while pause and cancel are tried. Other
 * tests skip the threads and call the claim rule, the disk monitor or the wait directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/job_queue_startup.hpp"
#include "job_queue/fixture.hpp"
#include "job_queue/queue.hpp"
#include "job_queue/db.hpp"
#include "job_queue/offload_job.hpp"
#include "job_queue/worker.hpp"
#include "portal_sync/outbox.hpp"
#include "render_farm/farm.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_mount.hpp"

namespace holvex::job_queue {
namespace {

using namespace std::chrono_literals;
using testing::QueueEnv;
using testing::insert;
using testing::load;
using testing::make_job;
using testing::eventually;

// Lets a test job run until the test releases it (or its cancel flag is raised).
struct Gate {
  // Both flags are atomic because the worker's thread and the test's thread share them without a
  // lock.
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  // Returns once a body has started, so the job is known to be claimed and its row to be running.
  void wait_entered() {
    while (!entered.load()) std::this_thread::sleep_for(2ms);
  }
};

// Test kinds: registered on the test's own queue only.
void add_test_kinds(JobQueue& q, std::shared_ptr<std::atomic<int>> runs, std::shared_ptr<Gate> gate) {
  // The bodies copy the shared pointers, so counter and gate live as long as any of them. The flag
  // after a body says whether a running job of that kind can be cancelled; with false, cancel_job
  // refuses.
  q.kinds().add("test_echo", {[runs](JobContext& ctx) -> Result<std::string> {
                                ++*runs;
                                ctx.progress.report(50.0);
                                return to_json_text(json{{"echo", ctx.payload}});
                              },
                              false});
  // Looks at the cancel flag every 2 ms; the error it returns makes the job end as cancelled, with
  // this text as the event's message.
  q.kinds().add("test_block", {[gate](JobContext& ctx) -> Result<std::string> {
                                 gate->entered = true;
                                 while (!gate->released.load()) {
                                   if (ctx.cancel_requested()) return fail(AppError::Cancelled("Test job cancelled"));
                                   std::this_thread::sleep_for(2ms);
                                 }
                                 return std::string("{}");
                               },
                               true});
  // Never looks at the cancel flag, so only the gate ends it: a test that starts this kind has to
  // set released.
  q.kinds().add("test_stubborn", {[gate](JobContext&) -> Result<std::string> {
                                    gate->entered = true;
                                    while (!gate->released.load()) std::this_thread::sleep_for(2ms);
                                    return std::string("\"done\"");
                                  },
                                  false});
  q.kinds().add("test_fail", {[](JobContext&) -> Result<std::string> { return fail(AppError::Processing("nope")); },
                              false});
  // at() throws for the absent key, which covers a body that throws instead of returning an error.
  q.kinds().add("test_throw", {[](JobContext& ctx) -> Result<std::string> {
                                 return ctx.payload.at("missing").get<std::string>();
                               },
                               false});
}

// A queue with live workers on top of the test environment. Without an organisation id no portal
// service is set up, and outbox rows are not expected.
struct QueueRun : QueueEnv {
  explicit QueueRun(std::size_t workers = 1, std::string org_id = "") {
    if (!org_id.empty())
      app.services().manage(std::make_shared<portal_sync::PortalSyncEngine>(db, [&] {
        portal_sync::PortalSyncConfig c;
        c.org_id = org_id;
        c.site_id = "site-1";
        return c;
      }()));
    auto started = JobQueue::start(app::queue_deps(app), db, workers);
    if (!started) ADD_FAILURE() << started.error().message();
    else queue = *started;
    // The workers already run here, but the database is new and holds no jobs, so none can be
    // claimed before its kind is known.
    add_test_kinds(*queue, runs, gate);
  }
  // Lets go of the queue while the base's database, app and event sink still exist.
  ~QueueRun() { queue.reset(); }

  Job submit(const std::string& type, const std::string& payload = "{}", int priority = 0) {
    auto j = queue->enqueue_job(type, payload, priority);
    EXPECT_TRUE(j) << j.error().message();
    // A failed submit is reported above and yields an empty job, so the test goes on to its own
    // checks.
    return j ? *j : Job{};
  }
  std::vector<std::string> outbox_types(const std::string& job_id) {
    // The row's event_id is the job's id, and rowid order is the order of writing.
    auto rows = db->query("SELECT event_type FROM portal_sync_outbox WHERE event_id = ?1 ORDER BY rowid", {job_id});
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(*r.text(0));
    return out;
  }

  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<JobQueue> queue;
};

TEST(JobWorker, ATestKindRunsEndToEndWithProgressResultAndActivityEvents) {
  QueueRun run(1, "org-1");
  const Job job = run.submit("test_echo", "{\"connector_key\":5,\"x\":1}");
  EXPECT_EQ(job.status, "queued");
  EXPECT_FALSE(job.assigned_to);
  auto done = run.sink->wait_for_job("job-completed", job.id);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["result_json"], "{\"echo\":{\"connector_key\":5,\"x\":1}}");  // text, not an object

  // job-progress 0 goes out before the body's own report.
  std::vector<double> pcts;
  for (const auto& e : run.sink->named("job-progress")) pcts.push_back(e.payload["progress_pct"].get<double>());
  EXPECT_EQ(pcts, (std::vector<double>{0.0, 50.0}));

  const Job row = load(*run.db, job.id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.progress_pct, 100.0);
  EXPECT_EQ(row.result_json, (*done)["result_json"].get<std::string>());
  EXPECT_EQ(row.worker_id, 0);
  EXPECT_TRUE(row.started_at && row.completed_at);

  // The event may go out before the last outbox row is there, hence the polling.
  ASSERT_TRUE(eventually([&] { return run.outbox_types(job.id).size() >= 2; }));
  EXPECT_EQ(run.outbox_types(job.id), (std::vector<std::string>{"activity.job.started", "activity.job.completed"}));
  auto payload = json::parse(*run.db->query_one(
      "SELECT payload_json FROM portal_sync_outbox WHERE event_type = 'activity.job.completed'")->text(0));
  // connector_key keeps its type, the number 5, while ids absent from the job's payload are
  // written as null and not left out.
  EXPECT_EQ(payload, (json{{"job_id", job.id}, {"job_type", "test_echo"}, {"status", "completed"}, {"worker_id", 0},
                           {"error", nullptr}, {"source", "runtime"}, {"connector_key", 5}, {"connector_id", nullptr},
                           {"profile_id", nullptr}, {"mapping_id", nullptr}}));

  // Put back and run again: the outbox keeps one event of each type for the job.
  ASSERT_TRUE(run.db->execute("UPDATE jobs SET status = 'queued' WHERE id = ?1", {job.id}));
  ASSERT_TRUE(run.sink->wait_count("job-completed", job.id, 2));
  // Two runs prove that the body ran again; the unchanged outbox is therefore not due to a skipped
  // job.
  EXPECT_EQ(*run.runs, 2);
  EXPECT_EQ(run.outbox_types(job.id), (std::vector<std::string>{"activity.job.started", "activity.job.completed"}));
}

// A job's end that the database refuses once is written at the second try; one refused for
// good is logged, and the row is left "running" for the next start's recovery.
TEST(JobWorker, AJobsEndThatCannotBeWrittenIsTriedOnceMoreThenLogged) {
  test::LogCapture log("holvex_lib::job_queue::worker");
  QueueRun run(1);
  // n is the number of completions the trigger still refuses: with 1, the first write fails and
  // the second passes. RAISE(ABORT) would undo the decrement as well and so refuse without end.
  ASSERT_TRUE(run.db->execute("CREATE TABLE refusals (n INTEGER)"));
  ASSERT_TRUE(run.db->execute("INSERT INTO refusals VALUES (1)"));
  // RAISE(FAIL) keeps the trigger's own count down.
  ASSERT_TRUE(run.db->execute("CREATE TRIGGER refuse BEFORE UPDATE OF status ON jobs WHEN NEW.status = 'completed' "
                              "AND (SELECT n FROM refusals) > 0 "
                              "BEGIN UPDATE refusals SET n = n - 1; SELECT RAISE(FAIL, 'disk I/O error'); END"));
  const Job once = run.submit("test_echo");
  ASSERT_TRUE(run.sink->wait_for_job("job-completed", once.id));
  EXPECT_EQ(load(*run.db, once.id).status, "completed") << "written at the second try";

  // More refusals than the tries the worker makes, so the body finishes but its row keeps the last
  // status that could be written.
  ASSERT_TRUE(run.db->execute("UPDATE refusals SET n = 1000000"));
  const Job refused = run.submit("test_echo");
  ASSERT_TRUE(eventually([&] {
    return log.has("The end of job " + refused.id + " could not be recorded: Database error: disk I/O error");
  }));
  EXPECT_EQ(load(*run.db, refused.id).status, "running");
}

TEST(JobWorker, NoOutboxRowsWithoutAnOrganisation) {
  // No service at all and a service with a blank organisation must act alike.
  for (bool engine : {false, true}) {
    QueueRun run(1);
    if (engine)
      run.app.services().manage(std::make_shared<portal_sync::PortalSyncEngine>(run.db, [&] {
        portal_sync::PortalSyncConfig c;
        c.org_id = "";
        c.site_id = std::nullopt;
        return c;
      }()));
    const Job job = run.submit("test_echo");
    ASSERT_TRUE(run.sink->wait_for_job("job-completed", job.id));
    EXPECT_EQ(run.db->query("SELECT id FROM portal_sync_outbox")->size(), 0u) << engine;
  }
}

TEST(JobWorker, IntegrationKindsAddTheirSecondEventCarryingTheFailure) {
  QueueRun run(1, "org-1");
  // lto_archive gets a body that simply fails, since the second event depends on the kind and not
  // on what its body does.
  run.queue->kinds().add("lto_archive", {[](JobContext&) -> Result<std::string> {
                                           return fail(AppError::Internal("tape missing"));
                                         },
                                         false});
  const Job job = run.submit("lto_archive", "{\"connector_key\":\"lto\"}");
  ASSERT_TRUE(run.sink->wait_for_job("job-failed", job.id));
  // Each stage writes its activity row first and its integration row second, which makes four rows
  // for one failed job.
  ASSERT_TRUE(eventually([&] { return run.outbox_types(job.id).size() >= 4; }));
  EXPECT_EQ(run.outbox_types(job.id),
            (std::vector<std::string>{"activity.job.started", "integration.job.started", "activity.job.failed",
                                      "integration.job.failed"}));
  auto rows = run.db->query("SELECT payload_json FROM portal_sync_outbox WHERE event_type LIKE '%failed'");
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    auto p = json::parse(*r.text(0));
    EXPECT_EQ(p["error"], "Internal error: tape missing");
    EXPECT_EQ(p["connector_key"], "lto");
    EXPECT_EQ(p["status"], "failed");
  }
}

TEST(JobWorker, DispatchFailuresAreRecordedAndTheWorkerGoesOn) {
  QueueRun run(1, "org-1");
  // enqueue_job accepts these as they are; payload and kind are judged only when a worker takes
  // the job. proxy is a known kind without a body on this queue, so it fails differently from
  // Backup, whose capital makes it unknown.
  struct Case {
    const char* type;
    const char* payload;
    std::string error_prefix;
  } cases[] = {
      {"test_echo", "{oops", "Job queue error: Invalid job payload: "},
      {"backup", "[1,", "Job queue error: Invalid job payload: "},
      {"Backup", "{}", "Job queue error: Unknown job type: Backup"},
      {"proxy", "{}", "Internal error: not implemented yet: job kind proxy"},
      {"test_fail", "{}", "Processing error: nope"},
      {"test_throw", "{}", "Internal error: Job "},
  };
  for (const auto& c : cases) {
    const Job job = run.submit(c.type, c.payload);
    auto failed = run.sink->wait_for_job("job-failed", job.id);
    ASSERT_TRUE(failed) << c.type;
    const std::string error = (*failed)["error"];
    // rfind at position 0 tests for a prefix; only the start is compared because some messages go
    // on with details that vary.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    // permanent is kept for jobs that ran out of retries.
    EXPECT_FALSE(failed->contains("permanent"));
    const Job row = load(*run.db, job.id);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error_message, error);
    EXPECT_TRUE(row.completed_at);
    ASSERT_TRUE(eventually([&] { return run.outbox_types(job.id).size() >= 2; }));
    EXPECT_EQ(run.outbox_types(job.id), (std::vector<std::string>{"activity.job.started", "activity.job.failed"}));
  }
  // The same worker still runs jobs.
  const Job ok = run.submit("test_echo");
  EXPECT_TRUE(run.sink->wait_for_job("job-completed", ok.id));
}

TEST(JobWorker, AJobAtTheRetryLimitFailsWithoutRunning) {
  QueueRun run(1, "org-1");
  Job j = make_job("tired", "test_echo");
  j.retry_count = 3;
  // Stored directly, since submit() has no way to set a retry count.
  insert(*run.db, j);
  auto failed = run.sink->wait_for_job("job-failed", "tired");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (json{{"job_id", "tired"}, {"error", "Job permanently failed after 3 attempts"}, {"permanent", true}}));
  const Job row = load(*run.db, "tired");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error_message, "Job permanently failed after 3 attempts");
  EXPECT_EQ(row.retry_count, 3);
  EXPECT_EQ(*run.runs, 0);
  // The limit is checked before the start is announced: no progress 0, no started row, and the
  // count is not raised again.
  EXPECT_TRUE(run.sink->named("job-progress").empty());
  ASSERT_TRUE(eventually([&] { return !run.outbox_types("tired").empty(); }));
  EXPECT_EQ(run.outbox_types("tired"), (std::vector<std::string>{"activity.job.failed"}));
}

// A probe that reports fixed free space per destination prefix.
VolumeProbe fixed_space(std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by_path) {
  // The first number is the device and the second the free bytes; equal devices mean one disk. The
  // lookup takes the whole path, so a folder below a listed one is unknown and gives the error.
  return [by_path](std::string_view path) -> Result<card::VolumeSpace> {
    auto it = by_path.find(std::string(path));
    if (it == by_path.end()) return fail(AppError::Io("Could not determine disk for path: {}", path));
    return card::VolumeSpace{it->second.first, it->second.second, std::string(path)};
  };
}

TEST(JobWorker, NotEnoughFreeSpaceFailsTheJobBeforeItRuns) {
  constexpr std::uint64_t MiB = 1 << 20;
  // Free space is tested against the need per disk: /a1 and /a2 share device 2, so 200 bytes to
  // each need 400 of its 300. /half has 512 MiB and needs nothing, but lies under the 1 GiB
  // margin, so the job runs with a warning. A destination that cannot be measured, or no
  // destination at all, does not hold the job back.
  struct Case {
    const char* payload;
    std::int64_t bytes_total;
    std::optional<std::string> error;    // the job fails with this, or completes
    std::optional<std::string> level;    // of the one disk-space-warning, "" for none of level
    std::optional<std::string> dest;
  } cases[] = {
      {"{\"dest_path\":\"/small\"}", 200, "Not enough free space on /small: 100 bytes available, 200 bytes needed", "",
       "/small"},
      // Every destination of an offload counts; two on one disk need room for two copies.
      {"{\"dest_dirs\":[\"/a1\",\"/a2\"]}", 200, "Not enough free space on /a1: 300 bytes available, 400 bytes needed",
       "", "/a1"},
      {"{\"dest_dirs\":[\"/big\",\"/small\"]}", 200,
       "Not enough free space on /small: 100 bytes available, 200 bytes needed", "", "/small"},
      {"{\"dest_path\":\"/half\"}", 0, std::nullopt, "warning", "/half"},
      {"{\"dest_path\":\"/big\"}", 0, std::nullopt, std::nullopt, std::nullopt},
      {"{\"dest_path\":\"/unknown\"}", 200, std::nullopt, std::nullopt, std::nullopt},
      {"{\"dest_path\":7,\"dest_dir\":\"/small\"}", 200,
       "Not enough free space on /small: 100 bytes available, 200 bytes needed", "", "/small"},
      {"{}", 1LL << 50, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    QueueRun run(1, "org-1");
    run.queue->set_volume_probe(fixed_space({{"/small", {1, 100}},
                                             {"/a1", {2, 300}},
                                             {"/a2", {2, 300}},
                                             {"/half", {3, 512 * MiB}},
                                             {"/big", {4, 1ULL << 40}}}));
    // Stored directly, since a submitted job cannot be given a size here.
    Job j = make_job("d", "test_echo", c.payload);
    j.bytes_total = c.bytes_total;
    insert(*run.db, j);
    const char* end = c.error ? "job-failed" : "job-completed";
    auto ended = run.sink->wait_for_job(end, "d");
    ASSERT_TRUE(ended) << c.payload;
    const auto warnings = run.sink->named("disk-space-warning");
    if (c.level) {
      ASSERT_EQ(warnings.size(), 1u) << c.payload;
      const json& w = warnings[0].payload;
      EXPECT_EQ(w["dest_path"], *c.dest);
      EXPECT_TRUE(w["available"].is_number_unsigned());
      // This key marks warnings from the monitor's pass, so the check before a run must leave it
      // out.
      EXPECT_FALSE(w.contains("monitor"));
      if (c.level->empty()) EXPECT_FALSE(w.contains("level")) << w.dump();
      else EXPECT_EQ(w["level"], *c.level);
    } else {
      EXPECT_TRUE(warnings.empty()) << c.payload;
    }
    if (c.error) {
      EXPECT_EQ(*ended, (json{{"job_id", "d"}, {"error", *c.error}}));
      EXPECT_EQ(load(*run.db, "d").error_message, *c.error);
      EXPECT_EQ(*run.runs, 0);
      EXPECT_TRUE(run.sink->named("job-progress").empty());
      // The check comes before the start is announced, so a refused job leaves no outbox row.
      EXPECT_TRUE(run.outbox_types("d").empty());
    } else {
      EXPECT_EQ(*run.runs, 1);
    }
  }
}

// A card offload is queued before its card is listed (its row's size is 0): once the run has
// listed the card, the worker's check is made with the listed size, before anything is
// written. A card holding a 1 TiB sparse file is refused on a 10 GiB disk.
TEST(JobWorker, ACardOffloadIsCheckedForSpaceOnceItsCardIsListed) {
  QueueRun run(1, "org-1");
  // This test runs the real offload body, because it is the body that lists the card and learns
  // its size.
  run.queue->kinds().add("backup", {[](JobContext& ctx) { return run_offload_job(ctx, nullptr, {}); }, true});
  const std::filesystem::path card = run.dir.path() / "card", dest = run.dir.path() / "dest";
  std::filesystem::create_directories(card / "CLIP");
  std::ofstream(card / "CLIP" / "A001C001.mov") << "clip";
  std::ofstream(card / "CLIP" / "A001C002.mov").close();
  // Gives the file a length of 1 TiB without writing it, so the need becomes 2^40 + 4 bytes: this
  // file plus the four bytes of clip.
  std::filesystem::resize_file(card / "CLIP" / "A001C002.mov", 1ULL << 40);  // sparse
  constexpr std::uint64_t kAvailable = 10ULL << 30;
  run.queue->set_volume_probe(fixed_space({{dest.string(), {7, kAvailable}}}));
  const json payload = {{"source_root", card.string()},
                        {"dest_dirs", {dest.string()}},
                        {"layout", "{card}"},
                        {"layout_context", {{"project", ""}, {"date", ""}, {"card", "A001"}, {"reel", ""},
                                            {"camera", ""}, {"format", ""}}},
                        {"card_fingerprint", "fp-sparse"}};
  Job j = make_job("sparse", "backup", payload.dump());
  // With 0 the check before the run has nothing to refuse, as 10 GiB are free; only the one made
  // with the listed size can.
  j.bytes_total = 0;
  insert(*run.db, j);
  auto failed = run.sink->wait_for_job("job-failed", "sparse");
  ASSERT_TRUE(failed);
  const std::string message = fmt::format("Not enough free space on {}: {} bytes available, {} bytes needed",
                                          dest.string(), kAvailable, (1ULL << 40) + 4);
  EXPECT_EQ((*failed)["error"], message);
  EXPECT_EQ(load(*run.db, "sparse").error_message, message);
  const auto warnings = run.sink->named("disk-space-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].payload["dest_path"], dest.string());
  EXPECT_EQ(warnings[0].payload["required"], (1ULL << 40) + 4);
  EXPECT_FALSE(std::filesystem::exists(dest)) << "nothing was written";
  // The start the job announced is ended too (written after the event).
  EXPECT_TRUE(eventually([&] { return run.outbox_types("sparse").size() == 2; }));
  // Here the start was already announced when the space check failed, unlike a job refused before
  // it runs, which leaves nothing.
  EXPECT_EQ(run.outbox_types("sparse"), (std::vector<std::string>{"activity.job.started", "activity.job.failed"}));
}

// Offloads now run side by side into one disk: what a running one still has to write there
// is not free for the next job.
TEST(JobWorker, TheFreeSpaceCheckCountsWhatRunningOffloadsStillWrite) {
  // The new job needs 200 bytes of the 300 free. A running offload on the same device adds its
  // 200, and 400 do not fit; one writing to /big leaves the 300 alone, and the job completes.
  struct Case {
    const char* name;
    const char* running_dests;
    std::optional<std::string> error;
  } cases[] = {
      {"a running offload to the same disk", R"(["/a2"])",
       "Not enough free space on /a1: 300 bytes available, 400 bytes needed"},
      {"a running offload to another disk", R"(["/big"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueRun run(1, "org-1");
    run.queue->set_volume_probe(fixed_space({{"/a1", {2, 300}}, {"/a2", {2, 300}}, {"/big", {4, 1ULL << 40}}}));
    // 400 bytes of work with read-back to one destination: 200 still to write.
    Job running = make_job("running", "backup", fmt::format(R"({{"dest_dirs":{}}})", c.running_dests));
    running.status = "running";
    running.bytes_total = 400;
    // Workers take only queued rows, so this row stays running without a body behind it.
    insert(*run.db, running);
    Job j = make_job("d", "test_echo", R"({"dest_path":"/a1"})");
    j.bytes_total = 200;
    insert(*run.db, j);
    auto ended = run.sink->wait_for_job(c.error ? "job-failed" : "job-completed", "d");
    ASSERT_TRUE(ended);
    if (c.error) {
      EXPECT_EQ(load(*run.db, "d").error_message, *c.error);
    }
  }
}

TEST(JobWorker, TheMonitorWarnsAboutRunningJobsShortOfSpaceOnTheirDisk) {
  QueueEnv env;
  // Declared after the environment, so the mount goes away before the directory that holds it.
  test::ScopedMount fs(env.dir.path() / "small", "tmpfs", "size=4m");
  if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string small = (env.dir.path() / "small" / "Day1").string();
  // short has 7 MiB left to write and at most 4 free, which is critical. low needs nothing but
  // sits under the 1 GiB margin. done has processed more than its total, and its remainder must be
  // 0, not a negative or wrapped number. The queued job and the one without a destination give no
  // warning.
  struct Row {
    const char* id;
    const char* status;
    std::string payload;
    std::int64_t total;
    std::int64_t processed;
  } rows[] = {
      {"short", "running", json{{"dest_path", small}}.dump(), 8 << 20, 1 << 20},
      {"low", "running", json{{"dest_dirs", {small}}}.dump(), 0, 0},
      {"queued", "queued", json{{"dest_path", small}}.dump(), 8 << 20, 0},
      {"nowhere", "running", "{}", 8 << 20, 0},
      {"done", "running", json{{"dest_path", small}}.dump(), 100, 200},
  };
  for (const auto& r : rows) {
    Job j = make_job(r.id, "test_echo", r.payload);
    j.status = r.status;
    j.bytes_total = r.total;
    j.bytes_processed = r.processed;
    insert(*env.db, j);
  }
  // A core without workers: nothing claims or ends these rows while a single pass is called by
  // hand.
  QueueCore core(app::queue_deps(env.app), env.db);
  monitor_disk_space_pass(core);
  std::map<std::string, json> by_job;
  for (const auto& e : env.sink->named("disk-space-warning")) by_job[e.payload["job_id"]] = e.payload;
  ASSERT_EQ(by_job.size(), 3u);
  EXPECT_EQ(by_job["short"]["level"], "critical");
  EXPECT_EQ(by_job["short"]["required"], 7 << 20);
  EXPECT_EQ(by_job["short"]["monitor"], true);
  EXPECT_EQ(by_job["short"]["dest_path"], small);
  EXPECT_LE(by_job["short"]["available"].get<std::uint64_t>(), 4u << 20);
  EXPECT_EQ(by_job["low"]["level"], "warning");
  EXPECT_EQ(by_job["done"]["required"], 0);
  EXPECT_EQ(load(*env.db, "short").status, "running");  // the monitor only warns
}

// An offload's row counts the card once for the copy and once per destination for the
// read-back: only the copy needs room, once per destination on the disk.
TEST(JobWorker, AnOffloadNeedsTheCardOncePerDestinationOnEachDisk) {
  constexpr std::int64_t MiB = 1 << 20;
  // With read-back, a row's total is the card times one plus the number of destinations. So 3 MiB
  // to two is a 1 MiB card and needs 2 MiB; with half done, half the card is left for each, 1 MiB
  // together. Without read-back the total is the card itself. The last row, a 2 MiB card, needs 4
  // MiB where 3 are free.
  struct Case {
    const char* name;
    std::string payload;
    std::int64_t total, processed;
    std::uint64_t required;  // per disk
    const char* level;
  } cases[] = {
      // 1 MiB card to two destinations on one disk, nothing done: 2 MiB, not 6 (or 2.75 each).
      {"two on one disk", R"({"dest_dirs":["/a1","/a2"]})", 3 * MiB, 0, 2 * MiB, "warning"},
      {"half copied and read back", R"({"dest_dirs":["/a1","/a2"]})", 3 * MiB, 3 * MiB / 2, 1 * MiB, "warning"},
      {"not verified", R"({"dest_dirs":["/a1","/a2"],"verify":false})", 1 * MiB, 0, 2 * MiB, "warning"},
      {"too little room", R"({"dest_dirs":["/a1","/a2"]})", 6 * MiB, 0, 4 * MiB, "critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueEnv env;
    Job j = make_job("offload", "backup", c.payload);
    j.status = "running";
    j.bytes_total = c.total;
    j.bytes_processed = c.processed;
    insert(*env.db, j);
    QueueCore core(app::queue_deps(env.app), env.db);
    core.probe = fixed_space({{"/a1", {2, 3 * MiB}}, {"/a2", {2, 3 * MiB}}});
    monitor_disk_space_pass(core);
    const auto warnings = env.sink->named("disk-space-warning");
    // Both destinations are on device 2, so they share one warning with their needs added.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].payload["required"], c.required);
    EXPECT_EQ(warnings[0].payload["level"], c.level);
  }
}

// A second offload into a destination that a running one writes to waits until it ends.
TEST(JobClaim, ABackupWaitsWhileARunningBackupWritesToOverlappingDestinations) {
  QueueEnv env;
  const auto d = env.dir.path();
  Job running = make_job("running", "backup", json{{"dest_dirs", {(d / "D1").string(), (d / "D2").string()}}}.dump());
  running.status = "running";
  insert(*env.db, running);
  // A running job of another kind that writes to E; it must not make a backup wait.
  insert(*env.db, [&] {
    Job other = make_job("other-running", "test_echo", json{{"dest_path", (d / "E").string()}}.dump());
    other.status = "running";
    return other;
  }());
  // Paths are compared in a normal form and by containment in both directions: a trailing slash or
  // a dot changes nothing, and a folder inside or around a busy one counts as the same place. Only
  // backup against backup is held up.
  struct Case {
    const char* name;
    std::string type;
    json payload;
    bool may_start;
  } cases[] = {
      {"the same destinations", "backup", {{"dest_dirs", {(d / "D1").string(), (d / "D2").string()}}}, false},
      {"one of them, written differently", "backup", {{"dest_dirs", {(d / "D2" / ".").string() + "/"}}}, false},
      {"dest_dir alone", "backup", {{"dest_dir", (d / "D1").string()}}, false},
      {"inside one", "backup", {{"dest_dirs", {(d / "D1" / "Day2").string()}}}, false},
      {"around one", "backup", {{"dest_dirs", {d.string()}}}, false},
      {"elsewhere", "backup", {{"dest_dirs", {(d / "D3").string()}}}, true},
      {"beside another kind's destination", "backup", {{"dest_dirs", {(d / "E").string()}}}, true},
      {"another kind into the same place", "test_echo", {{"dest_path", (d / "D1").string()}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Job candidate = make_job("candidate", c.type, c.payload.dump());
    EXPECT_EQ(env.db->with([&](db::Connection& conn) { return may_start_now(conn, candidate); }), c.may_start);
  }

  // The claim passes over a waiting backup and takes what may start.
  insert(*env.db, make_job("waits", "backup", json{{"dest_dir", (d / "D1").string()}}.dump()));
  // waits is stored first with the same priority, so taking starts shows that a held-up row does
  // not block those behind it.
  insert(*env.db, make_job("starts", "backup", json{{"dest_dir", (d / "D3").string()}}.dump()));
  auto claimed = env.db->with([](db::Connection& c) { return claim_next_job(c, 0, may_start_now); });
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->id, "starts");
  EXPECT_EQ(load(*env.db, "waits").status, "queued");
  ASSERT_TRUE(env.db->with([](db::Connection& c) { return complete_job(c, "running", "{}"); }));
  // starts is still running, but into D3, so nothing is left in the way of D1.
  claimed = env.db->with([](db::Connection& c) { return claim_next_job(c, 0, may_start_now); });
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->id, "waits");
}

// Two cards into layout folders of their own start beside each other; what could land in one
// folder waits.
TEST(JobClaim, TwoCardsIntoOneDestinationRunAtOnceWhenTheirFoldersCannotMeet) {
  QueueEnv env;
  const auto d = env.dir.path();
  const std::string raid = (d / "RAID").string(), shuttle = (d / "Shuttle").string();
  // The cards fill in the same project, date and card name, so with the default layout their
  // folder texts are equal: Feature/2024-05-01/A001. What sets them apart is the identity, a
  // fingerprint or a card_id. An empty fingerprint or a null layout leaves that key out.
  auto card = [&](const std::string& fingerprint, json dests, const char* layout = "{project}/{date}/{card}") {
    json p = {{"source_root", (d / ("card-" + fingerprint)).string()},
              {"dest_dirs", std::move(dests)},
              {"layout_context", {{"project", "Feature"}, {"date", "2024-05-01"}, {"card", "A001"},
                                  {"reel", ""}, {"camera", ""}, {"format", ""}}}};
    if (!fingerprint.empty()) p["card_fingerprint"] = fingerprint;
    if (layout) p["layout"] = layout;
    return p;
  };
  Job running = make_job("running", "backup", card("fp-a", {raid, shuttle}).dump());
  running.status = "running";
  insert(*env.db, running);
  // Whenever the two could share a folder, or the card cannot be told from the running one, the
  // answer is to wait. {project}/{date} gives Feature/2024-05-01, which contains the running job's
  // folder; a destination of RAID/Feature lies above that folder too; a blank fingerprint is as
  // good as none.
  struct Case {
    const char* name;
    json payload;
    bool may_start;
  } cases[] = {
      {"another card, the same destinations", card("fp-b", {raid, shuttle}), true},
      {"another card, one of them", card("fp-b", {(d / "RAID" / ".").string() + "/"}), true},
      {"another card by its id", [&] {
         auto p = card("", {raid});
         p["card_id"] = "card-b";
         return p;
       }(), true},
      {"the same card again", card("fp-a", {raid}), false},
      {"a card without a fingerprint", card("", {raid}), false},
      {"a blank fingerprint", card(" ", {raid}), false},
      {"no layout: into the destination itself", card("fp-b", {raid}, nullptr), false},
      {"a folder one level up could hold the other", card("fp-b", {raid}, "{project}/{date}"), false},
      {"a destination inside the other's", card("fp-b", {(d / "RAID" / "Feature").string()}), false},
      {"explicit files", json{{"source_files", {"/x"}}, {"dest_dirs", {raid}}, {"layout", "{card}"},
                              {"card_fingerprint", "fp-b"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Job candidate = make_job("candidate", "backup", c.payload.dump());
    EXPECT_EQ(env.db->with([&](db::Connection& conn) { return may_start_now(conn, candidate); }), c.may_start);
  }
}

TEST(JobControl, RunningJobsAreStoppedOnlyThroughTheirCancelFlag) {
  QueueRun run(1);
  const Job job = run.submit("test_block");
  // Makes sure the row is running; otherwise the pause below could meet a queued row and succeed.
  run.gate->wait_entered();

  auto paused = run.queue->pause_job(job.id);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message(),
            "Job queue error: A running job cannot be paused; cancel it instead (finished files are kept)");
  auto resumed = run.queue->resume_job(job.id);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().kind(), AppError::Kind::JobQueue);
  EXPECT_EQ(load(*run.db, job.id).status, "running");

  ASSERT_TRUE(run.queue->cancel_job(job.id));
  auto cancelled = run.sink->wait_for_job("job-cancelled", job.id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (json{{"job_id", job.id}, {"message", "Test job cancelled"}}));
  EXPECT_EQ(run.sink->named("job-cancelled").size(), 1u);  // the worker's only
  const Job row = load(*run.db, job.id);
  EXPECT_EQ(row.status, "cancelled");
  EXPECT_TRUE(row.completed_at);
}

TEST(JobControl, ACancelOfARunningJobThatCannotStopIsRefusedAndItFinishes) {
  QueueRun run(1);
  const Job job = run.submit("test_stubborn");
  run.gate->wait_entered();
  auto r = run.queue->cancel_job(job.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Job queue error: A running test_stubborn job cannot be stopped; it will finish on its own");
  // A refused cancel must leave the row alone: marking it cancelled while the body goes on would
  // make the later completion contradict it.
  EXPECT_EQ(load(*run.db, job.id).status, "running");
  run.gate->released = true;
  ASSERT_TRUE(run.sink->wait_for_job("job-completed", job.id));
  EXPECT_EQ(load(*run.db, job.id).status, "completed");
  EXPECT_TRUE(run.sink->named("job-cancelled").empty());
}

TEST(JobControl, WaitingJobsArePausedResumedAndCancelledThroughTheirRow) {
  QueueRun run(1);
  const Job busy = run.submit("test_block", "{}", 100);
  run.gate->wait_entered();  // the one worker is taken
  const Job waiting = run.submit("test_echo");

  ASSERT_TRUE(run.queue->pause_job(waiting.id));
  EXPECT_EQ(load(*run.db, waiting.id).status, "paused");
  EXPECT_TRUE(run.sink->wait_for_job("job-paused", waiting.id));
  ASSERT_TRUE(run.queue->resume_job(waiting.id));
  EXPECT_EQ(load(*run.db, waiting.id).status, "queued");
  EXPECT_TRUE(run.sink->wait_for_job("job-resumed", waiting.id));
  // The job is queued again, and a resume is refused then rather than ignored.
  auto again = run.queue->resume_job(waiting.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Job queue error: Only a paused job can be resumed; this job is queued");

  ASSERT_TRUE(run.queue->set_job_priority(waiting.id, -5));
  EXPECT_EQ(load(*run.db, waiting.id).priority, -5);

  ASSERT_TRUE(run.queue->cancel_job(waiting.id));
  auto ev = run.sink->wait_for_job("job-cancelled", waiting.id);
  ASSERT_TRUE(ev);
  // No body ran, so there is no message; a running job's event has one.
  EXPECT_EQ(*ev, (json{{"job_id", waiting.id}}));
  const Job row = load(*run.db, waiting.id);
  EXPECT_EQ(row.status, "cancelled");
  EXPECT_TRUE(row.completed_at);

  // Pausing a finished job keeps it from running when it is queued again later.
  struct Case {
    const char* id;
    std::string error;
  } unknown[] = {{"nobody", "Not found: Job not found: nobody"}};
  for (const auto& c : unknown) {
    EXPECT_EQ(run.queue->pause_job(c.id).error().message(), c.error);
    EXPECT_EQ(run.queue->resume_job(c.id).error().message(), c.error);
    EXPECT_EQ(run.queue->get_job(c.id).error().message(), c.error);
  }

  run.gate->released = true;
  ASSERT_TRUE(run.sink->wait_for_job("job-completed", busy.id));
  // The cancelled job is never claimed.
  EXPECT_EQ(*run.runs, 0);
  EXPECT_EQ(load(*run.db, waiting.id).status, "cancelled");
}

std::size_t os_thread_count() {
  // Linux lists one entry per thread of the process here, which counts real threads and not what
  // the pool says of itself.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(JobPool, ResizingStartsThreadsOnlyForIndicesNeverStarted) {
  QueueRun run(4);
  EXPECT_EQ(run.queue->worker_threads_started(), 4u);
  const std::size_t base = os_thread_count();
  // Lowering the count stops no thread: going from 4 to 2 and back to 4 starts none, 6 adds the
  // two new indices, and 3 leaves all six alive. base already includes the first four.
  struct Step {
    std::size_t count;
    std::size_t target;
    std::size_t started;
  } steps[] = {{2, 2, 4}, {4, 4, 4}, {6, 6, 6}, {3, 3, 6}};
  for (const auto& s : steps) {
    ASSERT_TRUE(run.queue->set_worker_count(s.count)) << s.count;
    EXPECT_EQ(run.queue->target_workers(), s.target);
    EXPECT_EQ(run.queue->worker_threads_started(), s.started);
    EXPECT_EQ(os_thread_count(), base + (s.started - 4)) << s.count;
  }
  // A refused count changes nothing: the target stays at the last step's 3. 65 is one above the
  // cap that the initial count keeps to.
  for (std::size_t bad : {std::size_t{0}, std::size_t{65}, std::size_t{100000}}) {
    auto r = run.queue->set_worker_count(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), AppError::Kind::JobQueue);
    EXPECT_EQ(run.queue->target_workers(), 3u);
  }
  // Surplus workers take nothing; the ones below the count still run jobs.
  const Job job = run.submit("test_echo");
  ASSERT_TRUE(run.sink->wait_for_job("job-completed", job.id));
  EXPECT_LT(*load(*run.db, job.id).worker_id, 3);
}

// An idle worker starts a queued job at once instead of at its next poll: a job queued
// after the worker looked and before it waits is not missed, one queued while it waits
// wakes it, and a stop ends the wait as stopping.
TEST(JobPool, AnIdleWorkersWaitEndsWhenAJobIsQueuedOrThePoolStops) {
  struct NoEvents : base::EventSink {
    void emit(std::string_view, const std::string&) override {}
  } events;
  // The wait uses neither services nor a database, so null ones do; the sink only fills a required
  // reference.
  QueueCore core(QueueDeps{events, [] { return nullptr; }, [] { return nullptr; }}, nullptr);

  // The mark must be taken before looking for work. A wake after it makes the wait return at once,
  // here although it came before the wait began. False means go and look, true means stop.
  auto seen = core.work_seen();
  core.wake_workers();
  EXPECT_FALSE(core.wait_for_work(seen, 1h));

  seen = core.work_seen();
  // The pause makes it likely that the wait has begun, but the result is the same in either order.
  // With a limit of one hour, a lost wake shows as a hang and not as a quick pass.
  std::thread queuer([&] {
    std::this_thread::sleep_for(50ms);
    core.wake_workers();
  });
  EXPECT_FALSE(core.wait_for_work(seen, 1h));
  queuer.join();

  seen = core.work_seen();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    core.request_stop();
  });
  EXPECT_TRUE(core.wait_for_work(seen, 1h));
  stopper.join();
}

TEST(JobPool, InitialWorkerCountFollowsTheProcessors) {
  // Half the processors, rounded down, but at least 1 and at most 64: 3 gives 1, 12 gives 6, 1000
  // would give 500 and is capped. 0 is what the standard library reports when it does not know the
  // number.
  struct Case {
    unsigned processors;
    std::size_t workers;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {12, 6}, {16, 8}, {1000, 64}};
  for (const auto& c : cases) EXPECT_EQ(initial_worker_count(c.processors), c.workers) << c.processors;
}

TEST(JobRouting, TheFarmDecidesAssignedToAndOtherStationsJobsStayQueued) {
  QueueRun run(1);
  // This kind fails without touching the run counter, which the count of five further down relies
  // on.
  const Job before_farm = run.submit("test_fail");
  EXPECT_FALSE(before_farm.assigned_to);  // no farm service at all
  auto farm = render_farm::create_render_farm({});
  run.app.services().manage(farm);
  std::optional<std::string> pick;
  // The router holds pick by reference, so setting pick before a submit steers that job.
  run.queue->set_router([&](std::string_view, std::string_view) { return pick; });
  using render_farm::FarmMode;
  // With the farm off a job has no owner. Once it runs, the owner is local unless the station is a
  // coordinator and the router names another; standalone and worker stations ignore the router's
  // pick.
  struct Case {
    bool enabled;
    FarmMode mode;
    std::optional<std::string> pick;
    std::optional<std::string> assigned_to;
  } cases[] = {
      {false, FarmMode::Coordinator, std::string("instance-b"), std::nullopt},
      {true, FarmMode::Standalone, std::string("instance-b"), std::string("local")},
      {true, FarmMode::Worker, std::string("instance-b"), std::string("local")},
      {true, FarmMode::Coordinator, std::nullopt, std::string("local")},
      {true, FarmMode::Coordinator, std::string("instance-b"), std::string("instance-b")},
  };
  std::vector<Job> remote;
  {
    // Running as coordinator before any coordinator state exists: the job stays here.
    std::lock_guard lock(farm->mu);
    farm->running->store(true);
    auto cfg = farm->get_farm_config_snapshot();
    cfg.mode = FarmMode::Coordinator;
    farm->replace_farm_config(cfg);
  }
  pick = std::string("instance-b");
  EXPECT_EQ(run.submit("test_echo").assigned_to, std::string("local"));
  farm->current_coordinator = std::make_shared<render_farm::FarmCoordinator>(30);
  for (const auto& c : cases) {
    {
      // The running flag decides, not the stored `enabled` setting.
      std::lock_guard lock(farm->mu);
      farm->running->store(c.enabled);
      auto cfg = farm->get_farm_config_snapshot();
      cfg.enabled = !c.enabled;
      cfg.mode = c.mode;
      farm->replace_farm_config(cfg);
    }
    pick = c.pick;
    const Job job = run.submit("test_echo");
    EXPECT_EQ(job.assigned_to, c.assigned_to);
    EXPECT_EQ(load(*run.db, job.id).assigned_to, c.assigned_to);
    if (c.assigned_to == "instance-b") remote.push_back(job);
  }
  // One job from before the coordinator existed and four of the five cases run here; the fifth
  // belongs to instance-b.
  ASSERT_TRUE(eventually([&] { return *run.runs == 5; }));
  ASSERT_EQ(remote.size(), 1u);
  // The other station's job is never claimed here.
  ASSERT_TRUE(run.sink->wait_for_job("job-failed", before_farm.id));
  EXPECT_EQ(load(*run.db, remote[0].id).status, "queued");
}

// A coordinator's job that a worker runs is cancelled through the worker: the farm keeps the
// request for the worker's next reply and the row waits for the worker's end. A kind that
// cannot stop is refused here as it would be on one station.
TEST(JobControl, ACoordinatorCancelsAJobAWorkerRunsThroughTheFarm) {
  QueueRun run(1);
  auto farm = render_farm::create_render_farm({});
  run.app.services().manage(farm);
  for (const char* type : {"test_block", "test_stubborn"}) {
    // Rows as they look while another station runs them; no worker here takes a running row.
    Job j = make_job(std::string("on-b-") + type, type, "{}");
    j.status = "running";
    j.assigned_to = "instance-b";
    insert(*run.db, j);
  }
  // Not a coordinator: the other station's job is not this station's to cancel.
  auto here = run.queue->cancel_job("on-b-test_block");
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().message(),
            "Job queue error: Job on-b-test_block is not running on this station and cannot be cancelled here");
  {
    std::lock_guard lock(farm->mu);
    farm->enable_farm(render_farm::FarmMode::Coordinator);
  }
  ASSERT_TRUE(run.queue->cancel_job("on-b-test_block"));
  // Success here means that the request was stored, not that the job has ended, so the row must
  // not change yet.
  EXPECT_EQ(farm->remote_cancels->copy(), (std::set<std::string>{"on-b-test_block"}));
  EXPECT_EQ(load(*run.db, "on-b-test_block").status, "running");
  auto stubborn = run.queue->cancel_job("on-b-test_stubborn");
  ASSERT_FALSE(stubborn);
  EXPECT_EQ(stubborn.error().message(),
            "Job queue error: A running test_stubborn job cannot be stopped; it will finish on its own");
  // A refused cancel stores no request, so only the first job's id is in the set.
  EXPECT_EQ(farm->remote_cancels->copy().size(), 1u);
  EXPECT_TRUE(run.sink->named("job-cancelled").empty());
}

TEST(JobDestination, FirstTextAmongTheFourKeys) {
  // dest_path goes before dest_dir and output_path before destination, and a value that is not
  // text is passed over. dest_dirs gives all its texts once each, in order; a payload that is no
  // JSON object gives nothing and no error.
  struct Case {
    const char* payload;
    std::optional<std::string> dest;
    std::vector<std::string> all;
  } cases[] = {
      {"{\"dest_dir\":\"/d\",\"dest_path\":\"/p\"}", "/p", {"/p"}},
      {"{\"dest_path\":[\"/x\"],\"dest_dir\":\"/d\"}", "/d", {"/d"}},
      {"{\"destination\":\"/t\",\"output_path\":\"/o\"}", "/o", {"/o"}},
      {"not json", std::nullopt, {}},
      {"[\"/p\"]", std::nullopt, {}},
      {"{\"dest_dirs\":[\"/a\",5,\"/b\",\"/a\"],\"dest_dir\":\"/a\"}", "/a", {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    const Job j = make_job("x", "backup", c.payload);
    EXPECT_EQ(job_destination_path(j), c.dest) << c.payload;
    EXPECT_EQ(job_destination_paths(j), c.all) << c.payload;
  }
  const json p = {{"card_id", 5}, {"clip_id", "c"}};
  // A number under the key counts as missing: card_id is not converted to text.
  EXPECT_EQ(require_payload_text(p, "card_id").error().message(), "Job queue error: Missing card_id in job payload");
  EXPECT_EQ(*require_payload_text(p, "clip_id"), "c");
}

}  // namespace
}  // namespace holvex::job_queue
