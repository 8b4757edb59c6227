/*
 * Checks how job records are written, read, claimed, ended, counted and cleared through the
 * database, along with the texts they use for times, kinds and JSON. Each database test builds its
 * own environment, stores rows in the state it needs, calls the operation on a connection and
 * compares what comes back. Values that the typed record cannot hold are put in with raw SQL.
 * Claim order rests on timestamps that compare as plain text, which is why their format is tested
 * here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>

#include "base/time.hpp"
#include "job_queue/db.hpp"
#include "job_queue/fixture.hpp"

namespace holvex::job_queue {
namespace {

using namespace std::chrono;
using testing::QueueEnv;
using testing::insert;
using testing::load;
using testing::make_job;

TEST(JobTimeStamp, FractionWidthFollowsThePrecisionAndTheOffsetIsWrittenOut) {
  const sys_days day = year{2025} / March / 1;
  const auto base = day + hours(10) + minutes(20) + seconds(30);
  // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 5 ms needs three and
  // keeps its leading zeros, while 123456.7 microseconds need nine and get trailing zeros.
  struct Case {
    nanoseconds frac;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2025-03-01T10:20:30+00:00"},
      {milliseconds(123), "2025-03-01T10:20:30.123+00:00"},
      {microseconds(123456), "2025-03-01T10:20:30.123456+00:00"},
      {nanoseconds(123456700), "2025-03-01T10:20:30.123456700+00:00"},
      {milliseconds(5), "2025-03-01T10:20:30.005+00:00"},
  };
  for (const auto& c : cases) {
    const auto tp = time_point_cast<system_clock::duration>(base + c.frac);
    EXPECT_EQ(base::format_utc_rfc3339(tp), c.text);
  }
  // Whatever the width of the fraction, the texts sort as the times do.
  EXPECT_LT(base::format_utc_rfc3339(base),
            base::format_utc_rfc3339(time_point_cast<system_clock::duration>(base + milliseconds(5))));
  // The pair above holds because '+' sorts before '.' in ASCII, so a text without a fraction
  // precedes one with it. Here the third digit decides, 3 before 4, although the first text is
  // longer.
  EXPECT_LT(base::format_utc_rfc3339(time_point_cast<system_clock::duration>(base + nanoseconds(123456700))),
            base::format_utc_rfc3339(time_point_cast<system_clock::duration>(base + milliseconds(124))));
}

TEST(JobType, OnlyTheFourteenExactTextsParse) {
  for (const char* ok : {"backup", "proxy", "transcode", "rewrap", "audio_extract", "qc", "mhl_verify", "watermark",
                         "editorial_export", "mam_publish", "broadcast_dispatch", "lto_archive", "aspera_transfer",
                         "masv_transfer"}) {
    auto t = parse_job_type(ok);
    ASSERT_TRUE(t) << ok;
    EXPECT_EQ(job_type_text(*t), ok);
  }
  // Matching is exact: a capital letter, a trailing space and the empty text are refused, and the
  // message repeats the text as given.
  for (const char* bad : {"Backup", "", "backup ", "export"}) {
    auto t = parse_job_type(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(), std::string("Job queue error: Unknown job type: ") + bad);
  }
}

TEST(JobRecord, JsonHasTheNineteenKeysInColumnOrderWithNullsForAbsentValues) {
  Job j = make_job("j1");
  // JSON has no NaN, so the value must come out as null rather than as text that a strict parser
  // rejects.
  j.progress_pct = std::nan("");
  const auto text = to_json_text(serialize_job(j));
  EXPECT_EQ(text,
            "{\"id\":\"j1\",\"job_type\":\"proxy\",\"status\":\"queued\",\"priority\":0,\"progress_pct\":null,"
            "\"payload_json\":\"{}\",\"result_json\":null,\"error_message\":null,\"created_at\":\"" +
                j.created_at +
                "\",\"started_at\":null,\"completed_at\":null,\"bytes_processed\":0,\"bytes_total\":0,"
                "\"checkpoint_json\":null,\"retry_count\":0,\"worker_id\":null,\"remote_worker_id\":null,"
                "\"assigned_to\":null,\"farm_holder\":null}");
}

TEST(JobRows, InsertedJobReadsBackUnchanged) {
  QueueEnv env;
  Job j = make_job("j1", "transcode", "{\"a\":1}");
  j.priority = -7;
  j.result_json = "{}";
  j.worker_id = 3;
  // Beyond 32 bits, so a column or field read as a 32-bit integer would show up as a changed
  // value.
  j.bytes_total = 1LL << 40;
  j.retry_count = 2;
  j.assigned_to = "cloud:x";
  insert(*env.db, j);
  EXPECT_EQ(load(*env.db, "j1"), j);
  // A second insert of the same id fails and leaves the row.
  auto again = env.db->with([&](db::Connection& c) { return insert_job(c, make_job("j1", "qc")); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppError::Kind::Database);
  // The second insert carried the kind qc, so finding transcode shows that the first row was not
  // replaced.
  EXPECT_EQ(load(*env.db, "j1").job_type, "transcode");
}

TEST(JobRows, AColumnOfTheWrongTypeFailsTheWholeListNamingTheColumn) {
  // SQLite lets these columns hold values of other types, so the reader has to check. 4294967296
  // is 2^32 and would become 0 if cut to 32 bits; C3 28 is text that is not valid UTF-8, as C3
  // must be followed by a continuation byte.
  struct Case {
    const char* update;
    const char* column;
  } cases[] = {
      {"UPDATE jobs SET bytes_total = 1.5 WHERE id = 'b'", "bytes_total"},
      {"UPDATE jobs SET priority = 4294967296 WHERE id = 'b'", "priority"},
      {"UPDATE jobs SET worker_id = 'w' WHERE id = 'b'", "worker_id"},
      {"UPDATE jobs SET result_json = X'00' WHERE id = 'b'", "result_json"},
      {"UPDATE jobs SET progress_pct = 'x' WHERE id = 'b'", "progress_pct"},
      {"UPDATE jobs SET payload_json = CAST(X'C328' AS TEXT) WHERE id = 'b'", "payload_json"},
  };
  for (const auto& c : cases) {
    QueueEnv env;
    insert(*env.db, make_job("a"));
    insert(*env.db, make_job("b"));
    ASSERT_TRUE(env.db->execute(c.update)) << c.update;
    // Row a is well formed, yet the call gives an error and no partial list, so a caller cannot
    // mistake a short list for the full queue.
    auto all = env.db->with([](db::Connection& conn) { return list_jobs(conn); });
    ASSERT_FALSE(all) << c.update;
    EXPECT_EQ(all.error().kind(), AppError::Kind::Database);
    EXPECT_NE(all.error().detail().find(c.column), std::string::npos) << all.error().detail();
  }
}

TEST(JobRows, AnIntegerProgressReadsAsANumber) {
  QueueEnv env;
  insert(*env.db, make_job("a"));
  ASSERT_TRUE(env.db->execute("UPDATE jobs SET progress_pct = 42 WHERE id = 'a'"));
  EXPECT_EQ(load(*env.db, "a").progress_pct, 42.0);
}

// Claim order and routing: which queued rows a worker takes, in which order.
TEST(JobClaim, HighestPriorityThenOldestAndOnlyRowsThisStationMayRun) {
  QueueEnv env;
  // The rows with the highest priorities, 99 and 50, must not be taken: one belongs to another
  // station, the other is paused. CLOUD:bucket counts as this station's in spite of its capitals.
  struct Row {
    const char* id;
    int priority;
    const char* created_at;
    std::optional<std::string> assigned_to;
    const char* status;
  } rows[] = {
      {"low-old", 0, "2025-01-01T00:00:00+00:00", std::nullopt, "queued"},
      {"high-new", 5, "2025-01-03T00:00:00+00:00", std::nullopt, "queued"},
      {"low-new", 0, "2025-01-02T00:00:00+00:00", std::string("local"), "queued"},
      {"cloud", -1, "2025-01-01T00:00:00+00:00", std::string("CLOUD:bucket"), "queued"},
      {"other-station", 99, "2024-01-01T00:00:00+00:00", std::string("instance-b"), "queued"},
      {"paused", 50, "2024-01-01T00:00:00+00:00", std::nullopt, "paused"},
      {"finer-stamp", 0, "2025-01-01T00:00:00.5+00:00", std::nullopt, "queued"},
  };
  for (const auto& r : rows) {
    Job j = make_job(r.id);
    j.priority = r.priority;
    j.created_at = r.created_at;
    j.assigned_to = r.assigned_to;
    j.status = r.status;
    insert(*env.db, j);
  }
  std::vector<std::string> order;
  // Ten tries are more than the seven rows, so the loop ends on the empty claim, which is a
  // success without a job and not an error.
  for (int i = 0; i < 10; ++i) {
    auto claimed = env.db->with([&](db::Connection& c) { return claim_next_job(c, 7); });
    ASSERT_TRUE(claimed) << claimed.error().message();
    if (!*claimed) break;
    const Job& j = **claimed;
    EXPECT_EQ(j.status, "running");
    EXPECT_EQ(j.worker_id, 7);
    ASSERT_TRUE(j.started_at);
    EXPECT_EQ(load(*env.db, j.id), j);  // the answer is the row as written
    order.push_back(j.id);
  }
  // Priority 5 goes first, then the three zeros by creation time, then -1. finer-stamp is half a
  // second younger than low-old, and older than low-new.
  EXPECT_EQ(order, (std::vector<std::string>{"high-new", "low-old", "finer-stamp", "low-new", "cloud"}));
  EXPECT_EQ(load(*env.db, "other-station").status, "queued");
  EXPECT_EQ(load(*env.db, "paused").status, "paused");
  // An empty claim leaves no transaction open.
  EXPECT_FALSE(env.db->with([](db::Connection& c) { return c.in_transaction(); }));
  EXPECT_TRUE(env.db->execute("UPDATE jobs SET priority = 1 WHERE id = 'paused'"));
}

TEST(JobStatus, TerminalStatusesStampCompletedAtOthersKeepIt) {
  QueueEnv env;
  insert(*env.db, make_job("a"));
  auto set = [&](const char* status) {
    EXPECT_TRUE(env.db->with([&](db::Connection& c) { return set_job_status(c, "a", status); }));
    return load(*env.db, "a");
  };
  EXPECT_FALSE(set("paused").completed_at);
  const auto cancelled = set("cancelled").completed_at;
  ASSERT_TRUE(cancelled);
  // Once written, the time outlives a return to paused or queued, so completed_at alone does not
  // say that a job is finished.
  EXPECT_EQ(set("paused").completed_at, cancelled);
  EXPECT_EQ(set("queued").completed_at, cancelled);
  // The row is queued here and already completed when fail_job follows, so neither call insists on
  // a running job; callers have to check the state.
  ASSERT_TRUE(env.db->with([](db::Connection& c) { return complete_job(c, "a", "{\"ok\":true}"); }));
  const Job done = load(*env.db, "a");
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.progress_pct, 100.0);
  EXPECT_EQ(done.result_json, "{\"ok\":true}");
  ASSERT_TRUE(env.db->with([](db::Connection& c) { return fail_job(c, "a", "boom"); }));
  EXPECT_EQ(load(*env.db, "a").error_message, "boom");
  // An id that names no job is no error.
  EXPECT_TRUE(env.db->with([](db::Connection& c) { return set_job_status(c, "nobody", "cancelled"); }));
}

TEST(JobStats, CountsByStatusAndSumsOnlyRunningAndCompletedBytes) {
  QueueEnv env;
  auto stats = [&] {
    auto s = env.db->with([](db::Connection& c) { return get_queue_stats(c); });
    EXPECT_TRUE(s) << s.error().message();
    return to_json_text(serialize_job_queue_stats(*s));
  };
  // On an empty table the sums must be 0; SQL's SUM over no rows gives NULL, which has to be
  // turned into a number.
  EXPECT_EQ(stats(),
            "{\"queued\":0,\"running\":0,\"paused\":0,\"completed\":0,\"failed\":0,\"cancelled\":0,"
            "\"total_bytes_processed\":0,\"total_bytes_total\":0}");
  const char* statuses[] = {"queued", "running", "paused", "completed", "failed", "cancelled", "weird", "running"};
  int n = 0;
  for (const char* s : statuses) {
    Job j = make_job("j" + std::to_string(n));
    j.status = s;
    // A distinct power of two per row makes the sum reveal exactly which rows went in. The row
    // with the unknown status weird adds to no count.
    j.bytes_processed = 1 << n;
    j.bytes_total = 1000;
    insert(*env.db, j);
    ++n;
  }
  // running: 2 + 128, completed: 8.
  EXPECT_EQ(stats(),
            "{\"queued\":1,\"running\":2,\"paused\":1,\"completed\":1,\"failed\":1,\"cancelled\":1,"
            "\"total_bytes_processed\":138,\"total_bytes_total\":3000}");
}

TEST(JobClear, DeletesOnlyFinishedRowsEvenWhenOtherTablesStillNameThem) {
  QueueEnv env;
  for (const char* s : {"queued", "running", "paused", "completed", "failed", "cancelled", "other"}) {
    // The status doubles as the id, so the rows below can name the completed and the failed job
    // directly.
    Job j = make_job(s);
    j.status = s;
    insert(*env.db, j);
  }
  ASSERT_TRUE(env.db->execute(
      "INSERT INTO proxy_relinks (id, source_card_id, source_clip_id, source_path, source_filename, output_path, "
      "output_filename, job_id, created_at) VALUES ('r1', 'c', 'k', '/s', 'a.mov', '/o/a.mov', 'a.mov', 'completed', "
      "'2025-01-01T00:00:00Z')"));
  // Parents go in before children: the workflow, its step and its execution must exist before the
  // step execution that names them.
  ASSERT_TRUE(env.db->execute(
      "INSERT INTO workflows (id, name, created_at, updated_at) VALUES ('w', 'W', 'x', 'x')"));
  ASSERT_TRUE(env.db->execute(
      "INSERT INTO workflow_steps (id, workflow_id, step_type, name) VALUES ('s', 'w', 'proxy', 'P')"));
  ASSERT_TRUE(env.db->execute(
      "INSERT INTO workflow_executions (id, workflow_id, status, started_at) VALUES ('e', 'w', 'completed', 'x')"));
  ASSERT_TRUE(env.db->execute(
      "INSERT INTO step_executions (id, execution_id, step_id, status, job_id) VALUES ('se', 'e', 's', 'completed', "
      "'failed')"));

  auto cleared = env.db->with([](db::Connection& c) { return clear_finished_jobs(c); });
  ASSERT_TRUE(cleared) << cleared.error().message();
  auto left = env.db->with([](db::Connection& c) { return list_jobs(c); });
  ASSERT_TRUE(left);
  std::set<std::string> ids;
  for (const auto& j : *left) ids.insert(j.id);
  // A status outside the known ones is kept, as only completed, failed and cancelled count as
  // finished.
  EXPECT_EQ(ids, (std::set<std::string>{"queued", "running", "paused", "other"}));
  // The rows that named a cleared job stay.
  EXPECT_EQ(env.db->query("SELECT id FROM proxy_relinks")->size(), 1u);
  EXPECT_EQ(env.db->query("SELECT id FROM step_executions")->size(), 1u);
}

TEST(OutputProfiles, ListedByNameForAKindOrAll) {
  QueueEnv env;
  auto list = [&](std::optional<std::string> kind) {
    auto r = env.db->with([&](db::Connection& c) { return list_output_profiles(c, kind); });
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> names;
    for (const auto& p : *r) names.push_back(p.name);
    return names;
  };
  // No profiles is an empty list, not an error, with or without a kind.
  EXPECT_TRUE(list(std::nullopt).empty());
  EXPECT_TRUE(list("proxy").empty());
  ASSERT_TRUE(env.db->execute(
      "INSERT INTO output_profiles (id, name, job_type, is_builtin, config_json, created_at) VALUES "
      "('1', 'Zeta', 'proxy', 1, '{}', 'x'), ('2', 'Alpha', 'transcode', 0, '{}', 'x'), ('3', 'Mid', 'proxy', 0, '{}', 'x')"));
  EXPECT_EQ(list(std::nullopt), (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
  EXPECT_EQ(list("proxy"), (std::vector<std::string>{"Mid", "Zeta"}));
  auto r = env.db->with([](db::Connection& c) { return list_output_profiles(c, std::string("proxy")); });
  // The list is sorted by name, so the last proxy profile is Zeta; its stored 1 becomes the JSON
  // value true.
  EXPECT_EQ(to_json_text(serialize_output_profile(r->back())),
            "{\"id\":\"1\",\"name\":\"Zeta\",\"job_type\":\"proxy\",\"is_builtin\":true,\"config_json\":\"{}\","
            "\"created_at\":\"x\"}");
}

}  // namespace
}  // namespace holvex::job_queue
