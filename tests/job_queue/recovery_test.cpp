/*
 * Checks what a start does with jobs that a previous session left running: each is failed, put
 * back in the queue or left to another station, depending on its kind, retry count and owner. The
 * tests store rows in the interrupted state, run the recovery once on a connection, then compare
 * the rows, the returned list or the captured log lines. The rest covers the one-time hand-over of
 * the list and a database raised from an older schema.
 */
#include <gtest/gtest.h>

#include "db/migrations.hpp"
#include "job_queue/db.hpp"
#include "job_queue/fixture.hpp"
#include "job_queue/recovery.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::job_queue {
namespace {

using testing::QueueEnv;
using testing::insert;
using testing::load;
using testing::make_job;

using test::LogCapture;

TEST(JobRecovery, InterruptedJobsAreFailedOrPutBackByKindAndCount) {
  QueueEnv env;
  // A backup is failed whatever its count. Other kinds go back to the queue while the raised count
  // stays below three: qc-1 goes from 1 to 2 and waits again, proxy-2 goes from 2 to 3 and is
  // failed. The cloud job counts as this station's own; the job of instance-b is not touched.
  struct Case {
    const char* id;
    const char* type;
    const char* status;
    int retries;
    std::optional<std::string> assigned_to;
    // expected
    const char* new_status;
    int new_retries;
    std::optional<std::string> error;
    // Not the same as changed: the failed backups are in the returned list, the job that ran out
    // of retries is not.
    bool listed;
  } cases[] = {
      {"backup-5", "backup", "running", 5, std::nullopt, "failed", 6, std::string(kOffloadInterruptedMessage), true},
      {"backup-0", "backup", "running", 0, std::nullopt, "failed", 1, std::string(kOffloadInterruptedMessage), true},
      {"proxy-0", "proxy", "running", 0, std::nullopt, "queued", 1, std::nullopt, true},
      {"qc-1", "qc", "running", 1, std::string("cloud:x"), "queued", 2, std::nullopt, true},
      {"proxy-2", "proxy", "running", 2, std::nullopt, "failed", 3,
       "Permanently failed after 3 attempts (interrupted during execution)", false},
      {"elsewhere", "proxy", "running", 0, std::string("instance-b"), "running", 0, std::nullopt, false},
      {"queued", "proxy", "queued", 0, std::nullopt, "queued", 0, std::nullopt, false},
      {"paused", "backup", "paused", 0, std::nullopt, "paused", 0, std::nullopt, false},
      {"done", "proxy", "completed", 0, std::nullopt, "completed", 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Job j = make_job(c.id, c.type);
    j.status = c.status;
    j.retry_count = c.retries;
    j.assigned_to = c.assigned_to;
    // Each row gets the traces of a run, so the checks can tell what recovery clears from what it
    // keeps.
    j.worker_id = 2;
    j.started_at = "2025-01-01T00:00:00+00:00";
    j.progress_pct = 40.0;
    j.checkpoint_json = "{\"progress_pct\":40}";
    insert(*env.db, j);
  }
  LogCapture log("holvex_lib::job_queue::recovery");
  auto recovered = env.db->with([](db::Connection& conn) { return recover_interrupted_jobs(conn); });
  ASSERT_TRUE(recovered) << recovered.error().message();
  std::vector<std::string> listed;
  for (const auto& j : *recovered) listed.push_back(j.id);
  std::vector<std::string> expected_listed;
  for (const auto& c : cases) {
    const Job row = load(*env.db, c.id);
    EXPECT_EQ(row.status, c.new_status) << c.id;
    EXPECT_EQ(row.retry_count, c.new_retries) << c.id;
    EXPECT_EQ(row.error_message, c.error) << c.id;
    EXPECT_EQ(row.completed_at.has_value(), std::string(c.new_status) == "failed") << c.id;
    // A job put back loses its worker but keeps its checkpoint, start time and progress, so a
    // later run can resume from there.
    if (std::string(c.new_status) == "queued" && std::string(c.status) == "running") {
      EXPECT_FALSE(row.worker_id) << c.id;
      EXPECT_EQ(row.checkpoint_json, "{\"progress_pct\":40}");
      EXPECT_EQ(row.started_at, "2025-01-01T00:00:00+00:00");
      EXPECT_EQ(row.progress_pct, 40.0);
    }
    if (c.listed) {
      expected_listed.push_back(c.id);
      // The list holds the rows as read back after their update.
      for (const auto& j : *recovered) {
        if (j.id == c.id) {
          EXPECT_EQ(j, row);
        }
      }
    }
  }
  EXPECT_EQ(listed, expected_listed);
  const auto lines = log.lines();
  auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  // The six include the other station's job; without it and proxy-2, four remain for the last
  // line.
  EXPECT_TRUE(has("Found 6 interrupted jobs from previous session"));
  EXPECT_TRUE(has("Skipping recovery of remote job elsewhere"));
  EXPECT_TRUE(has("Job proxy-2 permanently failed after 3 retries"));
  EXPECT_TRUE(has("Job proxy-0 has checkpoint data, will resume from checkpoint: {\"progress_pct\":40}"));
  EXPECT_TRUE(has("Recovered 4 interrupted jobs"));
}

TEST(JobRecovery, NothingRunningChangesAndLogsNothing) {
  QueueEnv env;
  insert(*env.db, make_job("q"));
  LogCapture log("holvex_lib::job_queue::recovery");
  auto recovered = env.db->with([](db::Connection& conn) { return recover_interrupted_jobs(conn); });
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->empty());
  // Not even a line saying that nothing was found.
  EXPECT_TRUE(log.lines().empty());
}

TEST(JobRecovery, ALongCheckpointIsLoggedUpToTheLastWholeCharacter) {
  QueueEnv env;
  Job j = make_job("cp");
  j.status = "running";
  // The text is 199 + 2 + 99 = 300 bytes. A plain cut at 200 would leave the first half of the
  // two-byte character in the log, so the cut moves back to 199.
  std::string checkpoint(199, 'a');
  checkpoint += "\xC3\xA9";  // bytes 200 and 201: one character across the cut
  checkpoint += std::string(99, 'b');
  j.checkpoint_json = checkpoint;
  insert(*env.db, j);
  LogCapture log("holvex_lib::job_queue::recovery");
  ASSERT_TRUE(env.db->with([](db::Connection& conn) { return recover_interrupted_jobs(conn); }));
  const auto lines = log.lines();
  const std::string expected = "Job cp has checkpoint data, will resume from checkpoint: " + std::string(199, 'a');
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
  EXPECT_EQ(load(*env.db, "cp").status, "queued");
}

TEST(JobRecovery, TheHandOffGivesItsListOnce) {
  RecoveredJobs hand_off({make_job("a"), make_job("b")});
  EXPECT_EQ(hand_off.take().size(), 2u);
  // A second caller gets nothing, so one recovered job cannot be handed on twice.
  EXPECT_TRUE(hand_off.take().empty());
}

// A database written before handed jobs were marked keeps its jobs as this station's own:
// after the change they recover and run here as they did.
TEST(JobRecovery, JobsStoredBeforeTheHandOffMarkStayTheStationsOwn) {
  test::TempDir dir;
  const auto path = dir.path() / "holvex.db";
  {
    // The inner block ends the old handle before the same file is opened again, this time with the
    // later migrations applied.
    auto old = *db::Database::open_unmigrated(path);
    ASSERT_TRUE(old->with([](db::Connection& c) { return db::run_migrations(c, 13); }));
    for (const char* status : {"running", "queued"})
      ASSERT_TRUE(
          old->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to) "
                       "VALUES (?1, 'proxy', ?1, '{}', ?1, 'local')",
                       {std::string(status)}));
  }
  auto db = *db::Database::open(path);
  EXPECT_EQ(*db->query_one("SELECT COUNT(*) FROM jobs WHERE farm_holder IS NULL")->i64(0), 2);
  auto recovered = db->with([](db::Connection& c) { return recover_interrupted_jobs(c); });
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].status, "queued");
  std::vector<std::string> claimed;
  for (int i = 0; i < 3; ++i) {
    auto j = db->with([](db::Connection& c) { return claim_next_job(c, 0); });
    ASSERT_TRUE(j) << j.error().message();
    if (*j) claimed.push_back((*j)->id);
  }
  // The status also served as created_at, so the claim order is alphabetical: queued before
  // running. The third try finds nothing.
  EXPECT_EQ(claimed, (std::vector<std::string>{"queued", "running"}));
}

}  // namespace
}  // namespace holvex::job_queue
