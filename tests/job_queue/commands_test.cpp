// The job commands, through the harness process and, where a test job kind is needed,
// through the bridge of an application built in this process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "app/lib.hpp"
#include "job_queue/fixture.hpp"
#include "job_queue/queue.hpp"
#include "portal_sync/outbox.hpp"
#include "support/harness_process.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_dir.hpp"

namespace holvex::job_queue {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HarnessProcess;
using test::TempDir;
using testing::eventually;
using testing::insert;
using testing::load;
using testing::make_job;

// Rows written into the database before the harness starts on it.
std::shared_ptr<db::Database> seed_db(const TempDir& dir, const std::vector<Job>& jobs) {
  auto opened = db::Database::open(dir.path() / "holvex.db");
  EXPECT_TRUE(opened) << opened.error().message();
  for (const auto& j : jobs) insert(**opened, j);
  // The handle goes back to the caller so that more rows can be added through it, as the clearing
  // test does. A caller that ignores it lets it go within the same statement, before the harness
  // is started.
  return *opened;
}

// Builds a job with an empty object as its payload and overrides the fields the recovery and
// control tests depend on. Leaving assigned_to out stores no station, while "instance-b" makes the
// row belong to another one.
Job row(std::string id, std::string type, std::string status, int retries = 0,
        std::optional<std::string> assigned_to = std::nullopt) {
  Job j = make_job(std::move(id), std::move(type), "{}");
  j.status = std::move(status);
  j.retry_count = retries;
  j.assigned_to = std::move(assigned_to);
  return j;
}

TEST(JobCommands, EmptyQueueAnswersEmptyListsAndZeroCounts) {
  TempDir dir;
  HarnessProcess h(dir.path());
  EXPECT_EQ(h.call("get_all_jobs")["ok"], json::array());
  EXPECT_EQ(h.call("get_recovered_jobs")["ok"], json::array());
  // A null job type and a named one both answer an empty list here, not null or an error.
  EXPECT_EQ(h.call("get_output_profiles", {{"jobType", nullptr}})["ok"], json::array());
  EXPECT_EQ(h.call("get_output_profiles", {{"jobType", "proxy"}})["ok"], json::array());
  // The whole object is compared, so a status or total that is added, renamed or left out when its
  // count is zero fails the test.
  EXPECT_EQ(h.call("get_job_queue_stats")["ok"],
            (json{{"queued", 0}, {"running", 0}, {"paused", 0}, {"completed", 0}, {"failed", 0}, {"cancelled", 0},
                  {"total_bytes_processed", 0}, {"total_bytes_total", 0}}));
  EXPECT_EQ(h.finish(), 0);
}

// The cases run in order against one harness, and one of them changes a row: cancelling "waiting"
// succeeds. The resume of "waiting" must therefore stay before that cancel, or it would meet an
// ended job and get another text.
TEST(JobCommands, ControlTextsForUnknownRunningAndWaitingJobs) {
  TempDir dir;
  // A job another station runs (left alone by the recovery) and one routed there, waiting.
  seed_db(dir, {row("elsewhere", "proxy", "running", 0, "instance-b"), row("waiting", "proxy", "queued", 0, "instance-b"),
                row("done", "proxy", "completed"), row("broke", "proxy", "failed"), row("stopped", "proxy", "cancelled")});
  HarnessProcess h(dir.path());
  struct Case {
    const char* cmd;
    const char* id;
    std::string err;  // empty: answers null
  } cases[] = {
      {"pause_job", "nope", "Not found: Job not found: nope"},
      {"resume_job", "nope", "Not found: Job not found: nope"},
      {"get_job", "nope", "Not found: Job not found: nope"},
      {"pause_job", "elsewhere",
       "Job queue error: A running job cannot be paused; cancel it instead (finished files are kept)"},
      {"resume_job", "elsewhere", "Job queue error: A running job cannot be resumed; it is already running"},
      {"cancel_job", "elsewhere",
       "Job queue error: Job elsewhere is not running on this station and cannot be cancelled here"},
      {"resume_job", "waiting", "Job queue error: Only a paused job can be resumed; this job is queued"},
      {"cancel_job", "waiting", ""},
      {"cancel_job", "nope", "Not found: Job not found: nope"},
      // An ended job keeps the end it had: nothing rewrites it.
      {"cancel_job", "done", "Job queue error: Job done has already ended (completed)"},
      {"pause_job", "done", "Job queue error: Job done has already ended (completed)"},
      {"resume_job", "done", "Job queue error: Job done has already ended (completed)"},
      {"cancel_job", "broke", "Job queue error: Job broke has already ended (failed)"},
      {"pause_job", "broke", "Job queue error: Job broke has already ended (failed)"},
      {"resume_job", "stopped", "Job queue error: Job stopped has already ended (cancelled)"},
      {"cancel_job", "stopped", "Job queue error: Job stopped has already ended (cancelled)"},
  };
  for (const auto& c : cases) {
    auto reply = h.call(c.cmd, {{"jobId", c.id}});
    // The id is copied from the reply, so the comparison holds for whatever id the call was given
    // and still pins a null ok with no further key beside it.
    if (c.err.empty()) EXPECT_EQ(reply, (json{{"id", reply["id"]}, {"ok", nullptr}})) << c.cmd << " " << c.id;
    else EXPECT_EQ(test::err_of(reply), c.err) << c.cmd << " " << c.id;
  }
  // The refused pause, resume and cancel must leave the row as it was, since the station that runs
  // the job still owns its state.
  EXPECT_EQ(h.call("get_job", {{"jobId", "elsewhere"}})["ok"]["status"], "running");
  // The first element names std::pair, which gives the initializer list its element type; the
  // remaining braces are converted to it.
  for (const auto& [id, status] : {std::pair{"done", "completed"}, {"broke", "failed"}, {"stopped", "cancelled"}})
    EXPECT_EQ(h.call("get_job", {{"jobId", id}})["ok"]["status"], status) << id;
  // A waiting job has no worker to stop, so its cancel ends the row directly: the status is final
  // and the end time is set by the time the reply is read.
  auto waiting = h.call("get_job", {{"jobId", "waiting"}})["ok"];
  EXPECT_EQ(waiting["status"], "cancelled");
  EXPECT_TRUE(waiting["completed_at"].is_string());
  // The event for a job cancelled while waiting carries the id alone. A job stopped while running
  // also has a message, taken from its handler's error.
  EXPECT_EQ(*h.wait_event("job-cancelled"), (json{{"job_id", "waiting"}}));
  // The process is ended before its events are scanned, so an event sent late cannot slip past the
  // check below.
  EXPECT_EQ(h.finish(), 0);
  // The unknown job's cancel announced nothing.
  for (const auto& e : h.events()) EXPECT_EQ(e.dump().find("\"nope\""), std::string::npos) << e.dump();
}

// The values 0 and 65 lie just outside the two ends of the range 1 to 64. The value -1 is turned
// away earlier, while the arguments are read, which is why its text names the argument and not the
// range.
TEST(JobCommands, WorkerCountOutOfRangeIsRefusedAndTheProcessLives) {
  TempDir dir;
  HarnessProcess h(dir.path());
  struct Case {
    json count;
    std::string err_start;
  } cases[] = {
      {100000, "Job queue error: Worker count must be between 1 and 64, not 100000"},
      {0, "Job queue error: Worker count must be between 1 and 64, not 0"},
      {65, "Job queue error: Worker count must be between 1 and 64, not 65"},
      {-1, "invalid args `count` for command `set_worker_count`"},
  };
  for (const auto& c : cases) {
    auto reply = h.call("set_worker_count", {{"count", c.count}});
    // A search from the end that may start no later than position 0 finds the text only at the
    // very beginning, so this is a prefix test. The part of a message after the prefix is left
    // open.
    EXPECT_EQ(test::err_of(reply).rfind(c.err_start, 0), 0u) << reply.dump();
  }
  // The starting count is not pinned to a number, so the check asks only that at least one worker
  // is left after the refusals.
  const auto before = h.call("get_worker_count");
  EXPECT_GE(before["ok"].get<int>(), 1) << before.dump() << " (refused counts leave it as it was)";
  EXPECT_TRUE(test::is_ok(h.call("set_worker_count", {{"count", 2}})));
  EXPECT_EQ(h.call("get_worker_count")["ok"], 2);
  EXPECT_TRUE(test::is_ok(h.call("get_job_queue_stats")));
  EXPECT_EQ(h.finish(), 0);
}

// Asks for more threads than the process may hold. The failure to start one has to come back as
// the command's error, with the process still answering afterwards.
TEST(JobCommands, AWorkerThreadThatCannotStartIsAnErrorNotAnAbort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the harness as another user with a thread limit";
  TempDir dir;
  // The harness will run as user 65534 but the folder was made by root, so it must be opened to
  // everyone before that user can create a database in it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  // An unprivileged user whose process may hold only so many threads: enough to start,
  // too few for 64 workers.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // With 4 processors the limit is 48 + 2 * 4 = 56, below the 64 workers asked for. The count of
  // processors may be reported as 0 when unknown, and the max above turns that into 1.
  const std::string limit = "--nproc=" + std::to_string(48 + 2 * cpus);
  // The kernel does not hold root to this limit, so the change of user is what makes it count. It
  // covers all threads of that user, not just those of this process.
  HarnessProcess h(dir.path(), {},
                   {"prlimit", limit, "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  auto stats = h.call("get_job_queue_stats");
  // A first answered call shows that the harness could start under the limit. Without this stop, a
  // limit that is too tight would look like a wrong worker error below.
  ASSERT_TRUE(test::is_ok(stats)) << stats.dump();
  auto reply = h.call("set_worker_count", {{"count", 64}});
  EXPECT_EQ(test::err_of(reply).rfind("Job queue error: Could not start worker thread ", 0), 0u) << reply.dump();
  EXPECT_TRUE(test::is_ok(h.call("get_all_jobs")));
  EXPECT_EQ(h.finish(), 0);
}

// Submission does not judge that "not json" is unreadable: the text is stored as it came and the
// job is queued. The error appears when a worker takes the job, first as an event and then in the
// stored row.
TEST(JobCommands, SubmittedJobIsStoredAsGivenAndFailsOnlyWhenRun) {
  TempDir dir;
  HarnessProcess h(dir.path());
  auto reply = h.call("submit_job", {{"jobType", "proxy"}, {"payloadJson", "not json"}, {"priority", 3}});
  ASSERT_TRUE(test::is_ok(reply)) << reply.dump();
  const json job = reply["ok"];
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["payload_json"], "not json");
  EXPECT_EQ(job["priority"], 3);
  EXPECT_TRUE(job["assigned_to"].is_null());
  // A UUID in its text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(job["id"].get<std::string>().size(), 36u);
  // The last six characters are the offset, so the time must be written as UTC with a numeric
  // offset and not with a Z.
  EXPECT_EQ(job["created_at"].get<std::string>().substr(job["created_at"].get<std::string>().size() - 6), "+00:00");
  auto failed = h.wait_event("job-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["job_id"], job["id"]);
  EXPECT_EQ((*failed)["error"].get<std::string>().rfind("Job queue error: Invalid job payload: ", 0), 0u);
  // The row is read as soon as the event has been seen, so the queue has to store the failure
  // before it announces it.
  auto stored = h.call("get_job", {{"jobId", job["id"]}})["ok"];
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_EQ(stored["error_message"], (*failed)["error"]);
  EXPECT_TRUE(stored["worker_id"].is_number_integer());

  // The priority has no default: leaving it out is an argument error in both commands that take
  // one.
  EXPECT_EQ(test::err_of(h.call("submit_job", {{"jobType", "proxy"}, {"payloadJson", "{}"}})).rfind(
                "invalid args `priority` for command `submit_job`", 0),
            0u);
  EXPECT_EQ(test::err_of(h.call("set_job_priority", {{"jobId", job["id"]}})).rfind(
                "invalid args `priority` for command `set_job_priority`", 0),
            0u);
  // This is the smallest 32-bit signed value. The LL suffix is there because the minus is applied
  // after the literal is read, and 2147483648 does not fit in an int. The job has already failed
  // by now, and its priority can still be set.
  EXPECT_TRUE(test::is_ok(h.call("set_job_priority", {{"jobId", job["id"]}, {"priority", -2147483648LL}})));
  EXPECT_EQ(h.call("get_job", {{"jobId", job["id"]}})["ok"]["priority"], -2147483648LL);
  EXPECT_EQ(h.finish(), 0);
}

TEST(JobCommands, RecoveredJobsAreHandedOverOnce) {
  TempDir dir;
  {
    Job cp = row("proxy-0", "proxy", "running", 0);
    cp.checkpoint_json = "{\"progress_pct\":40}";
    cp.worker_id = 1;
    // None of these rows names a station, so the recovery treats the three running ones as its
    // own. The paused row was not interrupted and must come through untouched.
    seed_db(dir, {row("backup-5", "backup", "running", 5), cp, row("proxy-2", "proxy", "running", 2),
                  row("paused", "proxy", "paused")});
  }
  HarnessProcess h(dir.path());
  // Three jobs were running but two are handed over. The proxy job with 0 retries is queued again
  // and the backup is listed as failed, while the proxy job that already had 2 retries has used up
  // its attempts and is left out.
  auto first = h.call("get_recovered_jobs")["ok"];
  ASSERT_EQ(first.size(), 2u) << first.dump();
  EXPECT_EQ(first[0]["id"], "backup-5");
  // The list holds the rows as they were right after the recovery.
  EXPECT_EQ(first[1]["id"], "proxy-0");
  // A worker may have taken this job since the start, so the stored row can have moved on. The
  // handed-over copy must still say queued, with no worker and with its checkpoint kept.
  EXPECT_EQ(first[1]["status"], "queued");
  EXPECT_EQ(first[1]["retry_count"], 1);
  EXPECT_TRUE(first[1]["worker_id"].is_null());
  EXPECT_EQ(first[1]["checkpoint_json"], "{\"progress_pct\":40}");
  EXPECT_EQ(first[0]["status"], "failed");
  // The interrupted run is counted for the backup as well, 5 + 1 = 6, although it is failed and
  // not queued again.
  EXPECT_EQ(first[0]["retry_count"], 6);
  EXPECT_EQ(first[0]["error_message"],
            "Offload interrupted because Holvex closed. Run the offload again: files that were already verified are "
            "kept and not copied twice.");
  // The first read empties the list, so a page that asks again is not told of the same recovery
  // twice.
  EXPECT_EQ(h.call("get_recovered_jobs")["ok"], json::array());
  auto p2 = h.call("get_job", {{"jobId", "proxy-2"}})["ok"];
  EXPECT_EQ(p2["status"], "failed");
  // The 2 stored retries plus the run that was just interrupted make the 3 attempts in the text.
  EXPECT_EQ(p2["error_message"], "Permanently failed after 3 attempts (interrupted during execution)");
  EXPECT_EQ(h.call("get_job", {{"jobId", "paused"}})["ok"]["status"], "paused");
  EXPECT_EQ(h.finish(), 0);
}

TEST(JobCommands, ClearingFinishedJobsWorksWhileOtherRowsNameThem) {
  TempDir dir;
  {
    auto db = seed_db(dir, {row("done", "proxy", "completed"), row("failed", "proxy", "failed", 0, "instance-b"),
                            row("waiting", "proxy", "queued", 0, "instance-b")});
    // This row points at the job "done" through job_id. Clearing has to succeed although another
    // table still names the job it removes.
    ASSERT_TRUE(db->execute(
        "INSERT INTO proxy_relinks (id, source_card_id, source_clip_id, source_path, source_filename, output_path, "
        "output_filename, job_id, created_at) VALUES ('r1', 'c', 'k', '/s', 'a.mov', '/o/a.mov', 'a.mov', 'done', 'x')"));
  }
  HarnessProcess h(dir.path());
  auto reply = h.call("clear_completed_jobs");
  EXPECT_EQ(reply["ok"], nullptr) << reply.dump();
  auto all = h.call("get_all_jobs")["ok"];
  // Both the completed and the failed job are gone, the failed one even though it was assigned to
  // another station. The queued one has not ended and stays.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["id"], "waiting");
  EXPECT_EQ(h.finish(), 0);
}

TEST(JobCommands, AJobWhoseDestinationDiskIsTooSmallFailsBeforeItRuns) {
  TempDir dir;
  test::ScopedMount fs(dir.path() / "card-dest", "tmpfs", "size=4m");
  if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Day1 is not created here, so the free space has to be found for a destination folder that may
  // not exist yet, on the disk mounted above it.
  const std::string dest = (dir.path() / "card-dest" / "Day1").string();
  {
    Job j = make_job("big", "proxy", json{{"dest_path", dest}}.dump());
    // That is 8388608 bytes, twice the 4 MiB of the mounted disk, so the job cannot fit however
    // little of the disk is in use.
    j.bytes_total = 8 << 20;
    seed_db(dir, {j});
  }
  HarnessProcess h(dir.path());
  auto warning = h.wait_event("disk-space-warning");
  ASSERT_TRUE(warning);
  EXPECT_FALSE(warning->contains("level"));
  EXPECT_EQ((*warning)["dest_path"], dest);
  EXPECT_EQ((*warning)["required"], 8 << 20);
  auto failed = h.wait_event("job-failed");
  ASSERT_TRUE(failed);
  // The available amount is taken from the warning because the exact free space of the mount is
  // not fixed. This also ties the two events together: both must report the same measurement.
  EXPECT_EQ((*failed)["error"], "Not enough free space on " + dest + ": " + std::to_string((*warning)["available"].get<std::uint64_t>()) +
                                    " bytes available, 8388608 bytes needed");
  EXPECT_EQ(h.call("get_job", {{"jobId", "big"}})["ok"]["status"], "failed");
  EXPECT_EQ(h.finish(), 0);
}

// An application built in this process, so that a test job kind can be added to its queue.
class InProcessApp {
public:
  // The order matters: the sink is attached before the startup hook so that it also hears events
  // sent during startup, and the portal engine is registered before the hook runs. With an empty
  // org_id no engine is registered, which the portal test uses as its case without outbox rows.
  explicit InProcessApp(const std::string& org_id) : sink_(std::make_shared<testing::WaitingSink>()) {
    app_ = app::build_application(app::detect_runtime_capabilities(), base::AppPaths::under(dir_.path()));
    app_->app->events().attach(sink_);
    if (!org_id.empty()) {
      auto opened = db::Database::open(dir_.path() / "holvex.db");
      EXPECT_TRUE(opened) << opened.error().message();
      portal_db_ = *opened;
      app_->app->services().manage(std::make_shared<portal_sync::PortalSyncEngine>(portal_db_, [&] {
        portal_sync::PortalSyncConfig c;
        c.org_id = org_id;
        c.site_id = std::nullopt;
        return c;
      }()));
    }
    // A message from the hook fails the test with its own text, so a broken startup shows its
    // cause and not just a false result.
    EXPECT_TRUE(app::run_startup_hook(*app_, [](const std::string& m) { ADD_FAILURE() << m; }));
    queue_ = app_->app->services().get<JobQueue>();
    EXPECT_TRUE(queue_);
  }
  // The bridge stops first, so no new command comes in while the runtime it relies on is being
  // shut down.
  ~InProcessApp() {
    app_->bridge->stop();
    app_->runtime->shutdown();
  }

  // Sends one command over the bridge and blocks until its reply, with no time limit. The promise
  // lives on this stack and is captured by reference, which works because the function does not
  // return before the reply callback has set it. The answer has a single key, ok or err, and no id
  // as in the harness replies.
  json call(const std::string& cmd, const json& args = json::object()) {
    std::promise<bridge::Reply> done;
    auto fut = done.get_future();
    bridge::PendingCall call;
    call.name = cmd;
    call.body = args;
    call.reply = [&done](bridge::Reply r) { done.set_value(std::move(r)); };
    app_->bridge->invoke(std::move(call));
    bridge::Reply r = fut.get();
    return json{{r.ok ? "ok" : "err", json::parse(r.json_text)}};
  }
  JobQueue& queue() { return *queue_; }
  testing::WaitingSink& sink() { return *sink_; }
  std::shared_ptr<db::Database> db() { return app_->app->services().get<db::Database>(); }

private:
  // Members are destroyed in reverse order, so the folder must stay first: it is then removed
  // after the application and the database handles that use files in it are gone.
  TempDir dir_;
  std::shared_ptr<testing::WaitingSink> sink_;
  std::unique_ptr<app::Application> app_;
  std::shared_ptr<db::Database> portal_db_;
  std::shared_ptr<JobQueue> queue_;
};

// Runs the same job with and without a portal organisation. Events and the stored row must be
// equal in both, and only the outbox differs.
TEST(JobCommands, ATestKindRunsEndToEndFromSubmitJobWithItsPortalEvents) {
  for (const std::string org : {"org-7", ""}) {
    InProcessApp a(org);
    // The kind has to be registered before the job is submitted, as a worker may take the job at
    // once. The handler hands back part of its payload, so the result shows that the payload
    // reached it.
    a.queue().kinds().add("test_echo", {[](JobContext& ctx) -> Result<std::string> {
                                          return to_json_text(json{{"size", ctx.payload.at("size")}});
                                        },
                                        false});
    auto reply = a.call("submit_job", {{"jobType", "test_echo"}, {"payloadJson", "{\"size\":3}"}, {"priority", 0}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    const std::string id = reply["ok"]["id"];
    auto progress = a.sink().wait_for_job("job-progress", id);
    ASSERT_TRUE(progress);
    // The handler reports no progress itself, so this zero event is the one the queue sends on its
    // own.
    EXPECT_EQ(*progress, (json{{"job_id", id}, {"progress_pct", 0.0}, {"bytes_processed", 0}, {"bytes_total", 0},
                               {"current_file", nullptr}, {"speed_mbps", 0.0}}));
    auto done = a.sink().wait_for_job("job-completed", id);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["result_json"], "{\"size\":3}");
    auto stored = a.call("get_job", {{"jobId", id}})["ok"];
    EXPECT_EQ(stored["status"], "completed");
    EXPECT_EQ(stored["progress_pct"], 100.0);
    EXPECT_EQ(stored["result_json"], "{\"size\":3}");

    auto types = [&] {
      std::vector<std::string> out;
      auto rows = a.db()->query("SELECT event_type FROM portal_sync_outbox ORDER BY rowid");
      for (const auto& r : *rows) out.push_back(*r.text(0));
      return out;
    };
    if (org.empty()) {
      EXPECT_TRUE(types().empty());
      continue;
    }
    // Outbox rows may arrive after the job's own events, so the test waits for three. The exact
    // count afterwards catches a surplus row that is already there.
    ASSERT_TRUE(eventually([&] { return types().size() >= 3; }));
    // A worker can claim the job between its insert and the submitted event, so only
    // started-before-completed is an order the queue keeps.
    auto seen = types();
    EXPECT_EQ(seen.size(), 3u);
    // Gives the position of an event type, or seen.size() when it is absent. With three rows a
    // missing type gives 3, so a result below 3 means it was found. Started below completed, and
    // completed below 3, together prove that both are present and in order.
    auto at = [&](const std::string& t) { return std::find(seen.begin(), seen.end(), t) - seen.begin(); };
    EXPECT_LT(at("activity.job.submitted"), 3);
    EXPECT_LT(at("activity.job.started"), at("activity.job.completed"));
    EXPECT_LT(at("activity.job.completed"), 3);
    auto submitted = a.db()->query_one(
        "SELECT payload_json, org_id, site_id, status, idempotency_key FROM portal_sync_outbox WHERE event_type = "
        "'activity.job.submitted'");
    // The payload is parsed before it is compared, so the order of its keys does not matter.
    EXPECT_EQ(json::parse(*submitted->text(0)),
              (json{{"job_id", id}, {"job_type", "test_echo"}, {"priority", 0}, {"source", "runtime"}, {"status", "queued"}}));
    EXPECT_EQ(*submitted->text(1), "org-7");
    // The engine was configured without a site, and that must be stored as null and not as an
    // empty text.
    EXPECT_TRUE(submitted->is_null(2));
    EXPECT_EQ(*submitted->text(3), "pending");
    EXPECT_EQ(*submitted->text(4), portal_sync::portal_idempotency_key("activity.job.submitted", id, "org-7", std::nullopt));
  }
}

TEST(JobCommands, CancellingARunningJobThroughTheCommandStopsItThroughItsFlag) {
  InProcessApp a("");
  // The flag is shared by value with the handler, so it stays alive for as long as the registered
  // kind holds it, whatever happens to this test's locals.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  a.queue().kinds().add("test_block", {[entered](JobContext& ctx) -> Result<std::string> {
                                         *entered = true;
                                         while (!ctx.cancel_requested()) std::this_thread::sleep_for(2ms);
                                         // The text of this error is what the job-cancelled event
                                         // carries as its message.
                                         return fail(AppError::Cancelled("Stopped on request"));
                                       },
                                       true});
  const std::string id =
      a.call("submit_job", {{"jobType", "test_block"}, {"payloadJson", "{}"}, {"priority", 0}})["ok"]["id"];
  // The job must really be inside its handler before the next calls. While it is still queued,
  // pausing would not be refused with the running text, and cancelling would not go through the
  // flag.
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  EXPECT_EQ(a.call("pause_job", {{"jobId", id}})["err"],
            "Job queue error: A running job cannot be paused; cancel it instead (finished files are kept)");
  // The null answer says that the cancel was accepted. The job ends when the handler notices the
  // flag, so the test waits for the event before it reads the final status.
  EXPECT_EQ(a.call("cancel_job", {{"jobId", id}}), (json{{"ok", nullptr}}));
  auto ev = a.sink().wait_for_job("job-cancelled", id);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["message"], "Stopped on request");
  EXPECT_EQ(a.call("get_job", {{"jobId", id}})["ok"]["status"], "cancelled");
}

// A payload nested far past the reader's bound, from the page or as the harness's own
// request: refused at submission with a clear error, the station answering on, nothing
// queued for a worker to crash on, and a later start on the same data folder clean. (Other
// unreadable payloads are still queued as given and fail when run, as above.)
TEST(JobCommands, DeeplyNestedPayloadsAreRefusedAtSubmission) {
  TempDir dir;
  constexpr std::size_t kDepth = 100000;
  // The brackets are balanced, 100000 open and 100000 closed, so the text is valid JSON and depth
  // is the one reason to refuse it.
  const auto nested = [&] { return std::string(kDepth, '[') + std::string(kDepth, ']'); };
  const struct {
    const char* name;
    const char* job_type;
    std::string payload;
  } cases[] = {
      {"proxy config", "proxy", R"({"source_file":"/a.mov","dest_dir":"/out","config":)" + nested() + "}"},
      {"audio extract config", "audio_extract",
       R"({"source_file":"/a.mov","dest_dir":"/out","config":)" + nested() + "}"},
      {"qc clip info", "qc",
       R"({"card_id":"c","clip_id":"k","profile_id":"p","file_path":"/a.mov","clip_info":)" + nested() + "}"},
      {"a whole payload", "transcode", nested()},
  };
  {
    HarnessProcess h(dir.path());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto reply = h.call("submit_job", {{"jobType", c.job_type}, {"payloadJson", c.payload}, {"priority", 0}});
      EXPECT_EQ(test::err_of(reply).rfind("Job queue error: Invalid job payload: parse error: recursion limit exceeded", 0),
                0u)
          << reply.dump();
      // Checked after each case, so a row left by one payload is not blamed on a later one.
      EXPECT_EQ(h.call("get_all_jobs")["ok"], json::array());
    }
    // The request line itself nested as deep.
    const auto line = R"({"id":7,"cmd":"submit_job","args":{"jobType":"proxy","payloadJson":"{}","priority":0,"x":)" +
                      nested() + "}}";
    // The line is sent raw because the nesting sits in the request itself. Reading it fails before
    // any command is known, hence the bad request text in place of a job queue error.
    const auto reply = h.request_line(line);
    EXPECT_EQ(test::err_of(reply).rfind("bad request: parse error: recursion limit exceeded", 0), 0u) << reply.dump();
    EXPECT_EQ(h.call("get_all_jobs")["ok"], json::array());
    EXPECT_EQ(h.finish(), 0);
  }
  // The first harness has ended with its block, so this start reads only what was left in the
  // folder. A stored payload that broke the reader would show here.
  HarnessProcess again(dir.path());
  EXPECT_EQ(again.call("get_all_jobs")["ok"], json::array());
  EXPECT_EQ(again.finish(), 0) << again.stderr_text();
}

}  // namespace
}  // namespace holvex::job_queue
