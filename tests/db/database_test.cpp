/*
 * Checks the database layer on real SQLite files in temporary directories: the versions a file
 * goes through when opened, the calls that run SQL and read rows, and what the finished schema
 * refuses, cascades or clears. Migration tests bring a file to a chosen version with
 * open_unmigrated and run_migrations, close it by leaving a block, and open it again with
 * Database::open, which runs the remaining versions; MigrationLog shows which ones ran. The tests
 * of calls and of the schema start from open_ok, so their tables come from the migrations and
 * foreign keys are enforced.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "base/util.hpp"
#include "db/migrations.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::db {
namespace {

using test::TempDir;

// Catches the lines of the migration code's log target from its construction on, so where a test
// declares it decides which openings are counted.
struct MigrationLog : test::LogCapture {
  MigrationLog() : test::LogCapture("holvex_lib::db::migrations") {}
};

std::set<std::string> user_tables(Database& db) {
  auto rows = db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(rows) << rows.error().message();
  std::set<std::string> out;
  for (auto& r : *rows) out.insert(*r.text(0));
  return out;
}

// MAX over an empty table is NULL, which COALESCE turns into 0. The schema_version table itself
// must exist already.
int version_of(Database& db) {
  return static_cast<int>(*db.query_one("SELECT COALESCE(MAX(version), 0) FROM schema_version")->i64(0));
}

// Gives null when the file cannot be opened, after recording the failure, so a caller can assert
// on the pointer. It uses EXPECT because the fatal ASSERT macros do not compile in a function that
// returns a value.
std::shared_ptr<Database> open_ok(const std::filesystem::path& p) {
  auto db = Database::open(p);
  EXPECT_TRUE(db) << db.error().message();
  return db ? *db : nullptr;
}

TEST(DatabaseTest, FreshFileGetsEveryVersionAndTheFullSchema) {
  TempDir dir;
  MigrationLog log;
  auto db = open_ok(dir.path() / "holvex.db");
  ASSERT_TRUE(db);

  // One line per version is expected, in rising order and with nothing between; a new version
  // therefore needs a text in migration_message and no change here.
  std::vector<std::string> expected_lines;
  for (int v = 1; v <= kCurrentSchemaVersion; ++v) expected_lines.emplace_back(migration_message(v));
  EXPECT_EQ(log.lines(), expected_lines);

  EXPECT_EQ(version_of(*db), kCurrentSchemaVersion);
  EXPECT_EQ(*db->query_one("SELECT COUNT(*) FROM schema_version")->i64(0), 1);

  const std::set<std::string> expected = {
      "schema_version", "jobs", "output_profiles", "ingest_sessions", "ingest_clips", "clip_checksums",
      "qc_results", "reports", "report_templates", "watermark_logos", "render_farm_config",
      "render_farm_workers", "clip_groups", "clip_group_refs", "clip_metadata", "clip_tags",
      "metadata_schemas", "schema_fields", "clip_field_values", "proxy_relinks", "workflows",
      "workflow_steps", "workflow_executions", "step_executions", "notification_channels",
      "cloud_providers", "cloud_uploads", "cloud_upload_checkpoints", "offline_queue", "bucket_watches",
      "lan_instances", "ingest_locks", "portal_sync_config", "portal_sync_outbox", "portal_runtime_flags",
      "portal_deployment_state", "portal_workflow_deployments", "portal_deployment_meta", "subclips",
      "enterprise_runtime_state", "enterprise_delivery_attempts", "enterprise_adapter_health",
      "operation_journal", "encryption_meta"};
  EXPECT_EQ(expected.size(), 44u);
  EXPECT_EQ(user_tables(*db), expected);

  // cid is the place of the column in the table, counted from 0, so 16 and 17 are the last two of
  // 18. An INSERT without a column list depends on this order.
  auto cols = db->query("SELECT name FROM pragma_table_info('jobs') ORDER BY cid");
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 18u);
  EXPECT_EQ(*(*cols)[16].text(0), "remote_worker_id");
  EXPECT_EQ(*(*cols)[17].text(0), "assigned_to");
  auto lock_cols = db->query("SELECT name FROM pragma_table_info('ingest_locks') ORDER BY cid");
  ASSERT_EQ(lock_cols->size(), 6u);
  EXPECT_EQ(*lock_cols->back().text(0), "expires_at");

  // journal_mode is kept in the file, while the other three belong to the connection and have to
  // be set at each opening.
  EXPECT_EQ(*db->query_one("PRAGMA journal_mode")->text(0), "wal");
  EXPECT_EQ(*db->query_one("PRAGMA foreign_keys")->i64(0), 1);
  EXPECT_EQ(*db->query_one("PRAGMA busy_timeout")->i64(0), 5000);
  EXPECT_EQ(*db->query_one("PRAGMA synchronous")->i64(0), 2) << "FULL: every commit is on the storage";
}

TEST(DatabaseTest, ReopeningACurrentFileChangesNothingAndLogsNothing) {
  TempDir dir;
  { ASSERT_TRUE(open_ok(dir.path() / "holvex.db")); }
  // Made after the first opening, which logs a line per version; that connection is closed as
  // well, since its pointer was a temporary.
  MigrationLog log;
  auto db = open_ok(dir.path() / "holvex.db");
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(version_of(*db), kCurrentSchemaVersion);
}

TEST(DatabaseTest, FileAtVersionSevenGetsExactlyTheLaterVersions) {
  TempDir dir;
  const auto path = dir.path() / "holvex.db";
  {
    auto db = *Database::open_unmigrated(path);
    // The second argument is the version to stop at, so the file looks like one last opened when 7
    // was the newest.
    ASSERT_TRUE(db->with([](Connection& c) { return run_migrations(c, 7); }));
    EXPECT_EQ(version_of(*db), 7);
  }
  MigrationLog log;
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  std::vector<std::string> expected;
  for (int v = 8; v <= kCurrentSchemaVersion; ++v) expected.emplace_back(migration_message(v));
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(version_of(*db), kCurrentSchemaVersion);
}

// Rows stored when clips were named by their place on the card alone take the ids clip
// loading now gives, card by card, in every table that keeps clips.
TEST(DatabaseTest, StoredClipRowsAreRenamedByTheirCard) {
  TempDir dir;
  const auto path = dir.path() / "holvex.db";
  {
    auto db = *Database::open_unmigrated(path);
    // Stops at 12, before the rename, so that the rows below can be written with the old ids.
    // Their columns must fit the tables of that version, not the newest ones.
    ASSERT_TRUE(db->with([](Connection& c) { return run_migrations(c, 12); }));
    // Cards A and B both have a clip k1, so a rename by clip id alone would mix them up. The
    // ingest_clips row names no card and has to find card B through session i. The jobs cover both
    // spellings of the payload keys, a payload without a clip and one that is not JSON. The number
    // 1.50 would likely lose its last zero if the payload were parsed and written anew instead of
    // changed in place.
    ASSERT_TRUE(db->exec_batch(R"sql(
      INSERT INTO clip_metadata (card_id, clip_id, rating, updated_at) VALUES ('A', 'k1', 4, 't'), ('B', 'k1', 2, 't');
      INSERT INTO clip_tags VALUES ('A', 'k1', 'hero'), ('B', 'k1', 'wide');
      INSERT INTO clip_groups VALUES ('g', 'G', 't');
      INSERT INTO clip_group_refs VALUES ('g', 'A', 'k1');
      INSERT INTO subclips VALUES ('s1', 'k1', 'A', 'take', 0, 10, 't');
      INSERT INTO proxy_relinks (id, source_card_id, source_clip_id, source_path, source_filename, output_path,
                                 output_filename, created_at) VALUES ('r', 'B', 'k1', 'p', 'f', 'o', 'of', 't');
      INSERT INTO qc_results VALUES ('q', 'k1', 'A', 'p', 'passed', '[]', 't', 't');
      INSERT INTO ingest_sessions (id, card_id, card_name, card_format, started_at, source_path)
        VALUES ('i', 'B', 'B', 'Sony', 't', '/m');
      INSERT INTO ingest_clips (id, session_id, clip_id, clip_name, file_path) VALUES ('ic', 'i', 'k1', 'C1', '/m/c');
      INSERT INTO jobs (id, job_type, status, payload_json, created_at) VALUES
        ('j1', 'proxy', 'paused', '{"source_file":"/m/c","source_card_id":"B","source_clip_id":"k1","n":1.50}', 't'),
        ('j2', 'qc', 'queued', '{"card_id":"A","clip_id":"k1","profile_id":"p"}', 't'),
        ('j3', 'offload', 'queued', '{"card_id":"A"}', 't'),
        ('j4', 'proxy', 'queued', 'not json', 't');
    )sql"));
    // A tag whose clip has no marks row, written while the keys were not enforced.
    ASSERT_TRUE(db->exec_batch("PRAGMA foreign_keys=OFF; INSERT INTO clip_tags VALUES ('C', 'k9', 'lost'); "
                               "PRAGMA foreign_keys=ON;"));
  }
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  const std::string a = base::card_clip_id("A", "k1"), b = base::card_clip_id("B", "k1");
  ASSERT_NE(a, b);
  auto texts = [&](const std::string& sql) {
    std::vector<std::string> out;
    const auto rows = db->query(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (const auto& r : *rows) out.push_back(*r.text(0));
    return out;
  };
  EXPECT_EQ(texts("SELECT clip_id || rating FROM clip_metadata ORDER BY card_id"),
            (std::vector<std::string>{a + "4", b + "2"}));
  // k9 has no clip_metadata row and keeps its old id. The tags of A and B have to follow their
  // marks row, because clip_tags refers to it by card and clip together.
  EXPECT_EQ(texts("SELECT clip_id || tag FROM clip_tags ORDER BY card_id"),
            (std::vector<std::string>{a + "hero", b + "wide", "k9lost"}));
  EXPECT_EQ(texts("SELECT clip_id FROM clip_group_refs"), std::vector<std::string>{a});
  EXPECT_EQ(texts("SELECT source_clip_id FROM subclips"), std::vector<std::string>{a});
  EXPECT_EQ(texts("SELECT source_clip_id FROM proxy_relinks"), std::vector<std::string>{b});
  EXPECT_EQ(texts("SELECT clip_id FROM qc_results"), std::vector<std::string>{a});
  EXPECT_EQ(texts("SELECT clip_id FROM ingest_clips"), std::vector<std::string>{b});
  // Jobs stored before name their clip as it is loaded now; the rest of a payload is kept.
  EXPECT_EQ(texts("SELECT payload_json FROM jobs ORDER BY id"),
            (std::vector<std::string>{R"({"source_file":"/m/c","source_card_id":"B","source_clip_id":")" + b +
                                          R"(","n":1.50})",
                                      R"({"card_id":"A","clip_id":")" + a + R"(","profile_id":"p"})",
                                      R"({"card_id":"A"})", "not json"}));
  EXPECT_EQ(*db->query_one("SELECT COUNT(*) FROM pragma_foreign_key_check")->i64(0), 1) << "the lost tag only";
}

TEST(DatabaseTest, VersionAboveCurrentOpensUnchanged) {
  TempDir dir;
  const auto path = dir.path() / "holvex.db";
  {
    auto db = open_ok(path);
    // 15 stands for a file with a schema newer than this code knows. It has to stay above
    // kCurrentSchemaVersion: once the schema reaches that number, the file would count as current
    // and the test would no longer show what it is for.
    ASSERT_TRUE(db->execute("UPDATE schema_version SET version = 15"));
  }
  MigrationLog log;
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(version_of(*db), 15);
}

TEST(DatabaseTest, FailedVersionLeavesThePreviousVersionAndIsRetried) {
  TempDir dir;
  const auto path = dir.path() / "holvex.db";
  {
    auto db = *Database::open_unmigrated(path);
    ASSERT_TRUE(db->with([](Connection& c) { return run_migrations(c, 1); }));
    // An object version 2 creates with plain CREATE TABLE makes its script fail.
    ASSERT_TRUE(db->exec_batch("CREATE TABLE watermark_logos (x)"));
  }
  {
    MigrationLog log;
    auto db = Database::open(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), AppError::Kind::Database);
    EXPECT_EQ(db.error().message(), "Database error: table watermark_logos already exists");
    EXPECT_TRUE(log.lines().empty());
  }
  {
    auto db = *Database::open_unmigrated(path);
    EXPECT_EQ(version_of(*db), 1);
    // render_farm_config is not part of version 1. Its absence fits a version that is undone as a
    // whole; leftovers would make the retry fail in the same way as the planted table.
    EXPECT_EQ(user_tables(*db).count("render_farm_config"), 0u);
    ASSERT_TRUE(db->exec_batch("DROP TABLE watermark_logos"));
  }
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(version_of(*db), kCurrentSchemaVersion);
}

TEST(DatabaseTest, UnopenablePathsFailWithTheLibraryText) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "holvex.db");
  // The first path is a directory, the second lies in a directory that does not exist; opening
  // must not create it.
  const std::filesystem::path cases[] = {dir.path() / "holvex.db", dir.path() / "missing" / "holvex.db"};
  for (const auto& p : cases) {
    auto db = Database::open(p);
    ASSERT_FALSE(db) << p;
    EXPECT_EQ(db.error().kind(), AppError::Kind::Database);
    EXPECT_TRUE(db.error().message().starts_with("Database error: ")) << db.error().message();
  }
  // A file that is not a database.
  {
    // The file needs some content, because SQLite takes an empty file for a new database and would
    // open it.
    std::FILE* f = std::fopen((dir.path() / "junk.db").c_str(), "wb");
    std::fputs("this is not an SQLite file, it is plain text long enough to have a header....", f);
    std::fclose(f);
  }
  auto junk = Database::open(dir.path() / "junk.db");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "Database error: file is not a database");
}

TEST(DatabaseTest, ParametersRoundTripEveryValueKind) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  // The column has no declared type, so SQLite applies no conversion and gives back the kind of
  // value that was bound.
  ASSERT_TRUE(db->exec_batch("CREATE TABLE t (v)"));
  const std::optional<std::string> none;
  const std::optional<std::int64_t> some = 42;
  struct Case {
    Param p;
    Value want;
  };
  // -9007199254740993 is one beyond 2^53 in size, so on a way through a double it would come back
  // as -9007199254740992. The string of 8 bytes has a zero byte after "with", where a length taken
  // from the C string would stop at 4. The empty blob and the empty string must stay apart from
  // NULL; binding a null data pointer would store NULL.
  const Case cases[] = {
      {Param(nullptr), Value(nullptr)},
      {Param(std::int64_t{-9007199254740993}), Value(std::int64_t{-9007199254740993})},
      {Param(true), Value(std::int64_t{1})},
      {Param(2.5), Value(2.5)},
      {Param("text"), Value(std::string("text"))},
      {Param(std::string("with\0nul", 8)), Value(std::string("with\0nul", 8))},
      {Param(Blob{0, 1, 255}), Value(Blob{0, 1, 255})},
      {Param(Blob{}), Value(Blob{})},
      {Param(""), Value(std::string())},
      {Param(none), Value(nullptr)},
      {Param(some), Value(std::int64_t{42})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->execute("DELETE FROM t"));
    ASSERT_TRUE(db->execute("INSERT INTO t (v) VALUES (?1)", {c.p}));
    auto row = db->query_one("SELECT v FROM t");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at(0), c.want);
  }
}

TEST(DatabaseTest, LookupsAndCountsReportWhatHappened) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  // The same missing row is an error for query_one and a success with an empty optional for
  // query_opt, so the caller chooses by whether the row has to exist.
  auto none = db->query_one("SELECT id FROM jobs WHERE id = ?1", {"nope"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Database error: Query returned no rows");
  auto opt = db->query_opt("SELECT id FROM jobs WHERE id = ?1", {"nope"});
  ASSERT_TRUE(opt);
  EXPECT_FALSE(*opt);

  ASSERT_TRUE(db->execute("INSERT INTO jobs (id, job_type, payload_json, created_at) VALUES ('a','x','{}','t')"));
  ASSERT_TRUE(db->execute("INSERT INTO jobs (id, job_type, payload_json, created_at) VALUES ('b','x','{}','t')"));
  auto changed = db->execute("UPDATE jobs SET priority = 3");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
  auto id = db->insert("INSERT INTO operation_journal (op_type) VALUES ('x')");
  ASSERT_TRUE(id);
  EXPECT_GT(*id, 0);

  auto bad = db->query("SELECT nope FROM jobs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Database error: no such column: nope");

  auto row = db->query_one("SELECT id, result_json FROM jobs WHERE id = 'a'");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->text(1)) << "NULL is not text";
  // Two levels are in play with opt_text: the result succeeds for NULL and the optional inside it
  // is empty, whereas text treats NULL as an error.
  EXPECT_FALSE(*row->opt_text(1));
  EXPECT_FALSE(row->text(5)) << "a missing column is an error, not a crash";
}

TEST(DatabaseTest, StrictAccessorsWantTheStoredTypeAndNameTheColumn) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  // C3 opens a two-byte UTF-8 character, but 28 cannot follow it, so the payload is text by type
  // and invalid by content. CAST changes the type and leaves the bytes alone.
  ASSERT_TRUE(db->execute("INSERT INTO jobs (id, job_type, payload_json, created_at, priority, progress_pct) "
                          "VALUES ('a', 'x', CAST(X'C328' AS TEXT), 't', 3, 42)"));
  auto row = db->query_one("SELECT id, priority, progress_pct, payload_json, result_json, 7 AS seven FROM jobs");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->strict_text(0), "a");
  EXPECT_EQ(*row->strict_i32(1), 3);
  EXPECT_EQ(*row->strict_f64(2), 42.0) << "an integer reads as a real";
  EXPECT_EQ(*row->strict_opt_text(4), std::nullopt);
  EXPECT_EQ(*row->strict_opt_i32(5), 7);
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(message(row->strict_text(1)), "Database error: jobs: column 1 (priority) holds an integer, expected text");
  EXPECT_EQ(message(row->strict_i64(0)), "Database error: jobs: column 0 (id) holds text, expected an integer");
  EXPECT_EQ(message(row->strict_text(3)), "Database error: jobs: column 3 (payload_json) holds invalid UTF-8 text");
  EXPECT_EQ(message(row->strict_text(4)), "Database error: jobs: column 4 (result_json) holds NULL, expected text");
  EXPECT_EQ(message(row->strict_f64(0)), "Database error: jobs: column 0 (id) holds text, expected a number");
  // seven is an expression without a table behind it, so the message has a column name but no
  // table name. Column 9 does not exist and has neither.
  EXPECT_EQ(message(row->strict_text(5)), "Database error: column 5 (seven) holds an integer, expected text");
  EXPECT_EQ(message(row->strict_i64(9)), "Database error: column 9 holds nothing, expected an integer");
  // 4294967296 is 2^32, which cut to 32 bits would read as 0; the accessor has to refuse it
  // instead.
  auto big = db->query_one("SELECT 4294967296 AS n");
  EXPECT_EQ(message(big->strict_i32(0)), "Database error: column 0 (n) holds 4294967296, out of the 32-bit range");
  EXPECT_EQ(message(Row({std::string("x")}).strict_i64(0)), "Database error: column 0 holds text, expected an integer");
}

TEST(DatabaseTest, TransactionCommitsOrRollsBackAsAWhole) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  auto insert = [](Connection& c, const char* id) {
    return c.execute("INSERT INTO jobs (id, job_type, payload_json, created_at) VALUES (?1,'x','{}','t')", {id});
  };
  auto failed = db->transaction([&](Connection& c) -> Result<void> {
    HOLVEX_TRY_VOID(insert(c, "one"));
    HOLVEX_TRY_VOID(insert(c, "one"));  // primary key clash
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Database error: UNIQUE constraint failed: jobs.id");
  // The first insert had worked; the clash of the second takes it back too, so the table is empty.
  EXPECT_EQ(*db->query_one("SELECT COUNT(*) FROM jobs")->i64(0), 0);
  EXPECT_FALSE(db->with([](Connection& c) { return c.in_transaction(); }));

  // The id "one" can be inserted again because the failed attempt left nothing. After the commit
  // the value of the lambda becomes the value of the whole call.
  auto ok = db->transaction([&](Connection& c) -> Result<int> {
    HOLVEX_TRY_VOID(insert(c, "one"));
    HOLVEX_TRY_VOID(insert(c, "two"));
    return 7;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(*db->query_one("SELECT COUNT(*) FROM jobs")->i64(0), 2);
}

// A cached write is prepared once and reused; each use binds its own values, answers its
// own count, and a failed use leaves the statement ready for the next (also in a
// transaction that then rolls back).
TEST(DatabaseTest, CachedWritesArePreparedOnceAndLeftReady) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  constexpr const char* kInsert = "INSERT INTO jobs (id, job_type, payload_json, created_at) VALUES (?1, ?2, '{}', 't')";
  // Counts the statements open on the connection by walking SQLite's own list: passing null starts
  // it, and passing a statement gives the next.
  auto prepared = [](Connection& c) {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s)) ++n;
    return n;
  };
  db->with([&](Connection& c) {
    // The connection may already hold statements from its opening, so the test compares with this
    // number and not with zero.
    const int before = prepared(c);
    for (const char* id : {"a", "b", "c"}) {
      auto n = c.execute_cached(kInsert, {id, std::string("type-") + id});
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, 1);
    }
    EXPECT_EQ(prepared(c), before + 1) << "one statement for the three inserts";

    // The id a is taken, so this use fails while the statement runs. SQLite refuses new bindings
    // on a statement that has not been reset since, so the insert of d would fail if this one were
    // left as it stopped.
    auto clash = c.execute_cached(kInsert, {"a", "again"});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message(), "Database error: UNIQUE constraint failed: jobs.id");
    auto after = c.execute_cached(kInsert, {"d", "type-d"});
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after, 1);

    // The first e goes in and the second clashes, so the rollback has to remove the first as well.
    auto rolled = c.transaction([&](Connection& t) -> Result<void> {
      HOLVEX_TRY_VOID(t.execute_cached(kInsert, {"e", "type-e"}));
      HOLVEX_TRY_VOID(t.execute_cached(kInsert, {"e", "type-e"}));
      return {};
    });
    EXPECT_FALSE(rolled);
    EXPECT_FALSE(c.in_transaction());
    auto updated = c.execute_cached("UPDATE jobs SET priority = ?1 WHERE id <> ?2", {5, "a"});
    ASSERT_TRUE(updated);
    // These are b, c and d: a is left out by the condition, and a row e that had survived would
    // make it 4.
    EXPECT_EQ(*updated, 3);
  });
  auto rows = db->query("SELECT id, job_type, priority FROM jobs ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u) << "the rolled-back insert is gone";
  const char* ids[] = {"a", "b", "c", "d"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(*(*rows)[i].text(0), ids[i]);
    EXPECT_EQ(*(*rows)[i].text(1), std::string("type-") + ids[i]);
    EXPECT_EQ(*(*rows)[i].i64(2), i == 0 ? 0 : 5);
  }
}

TEST(DatabaseTest, DefaultsOfRowsInsertedWithRequiredColumnsOnly) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  ASSERT_TRUE(db->execute("INSERT INTO jobs (id, job_type, payload_json, created_at) VALUES ('j','x','{}','t')"));
  auto r = *db->query_one(
      "SELECT status, priority, progress_pct, bytes_processed, bytes_total, retry_count, result_json, "
      "worker_id, assigned_to FROM jobs");
  EXPECT_EQ(*r.text(0), "queued");
  EXPECT_EQ(*r.i64(1), 0);
  EXPECT_EQ(*r.f64(2), 0.0);
  EXPECT_EQ(*r.i64(3), 0);
  EXPECT_EQ(*r.i64(4), 0);
  EXPECT_EQ(*r.i64(5), 0);
  EXPECT_TRUE(r.is_null(6) && r.is_null(7) && r.is_null(8));

  ASSERT_TRUE(db->execute("INSERT INTO operation_journal (op_type) VALUES ('x')"));
  auto j = *db->query_one("SELECT state, created_at, source_path, completed_at FROM operation_journal");
  EXPECT_EQ(*j.text(0), "started");
  EXPECT_EQ(j.text(1)->size(), 19u) << "SQLite's own 'YYYY-MM-DD HH:MM:SS'";
  EXPECT_TRUE(j.is_null(2) && j.is_null(3));

  ASSERT_TRUE(db->execute("INSERT INTO portal_runtime_flags (id, flags_json, fetched_at) VALUES (1,'{}','t')"));
  // Refused although no row has id 2. Under id 1 the REPLACE in the next line is accepted and
  // renews the row that is there.
  EXPECT_FALSE(db->execute("INSERT INTO portal_runtime_flags (id, flags_json, fetched_at) VALUES (2,'{}','t')"));
  EXPECT_TRUE(db->execute("INSERT OR REPLACE INTO portal_runtime_flags (id, flags_json, fetched_at) VALUES (1,'[]','u')"));
}

// Statements that must fail (refused by a constraint) or succeed, in order, on one file.
TEST(DatabaseTest, ReferencesCascadeRefuseOrClearAsDeclared) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  // Parents come before the rows that name them, since foreign keys are enforced during the batch.
  // job1 is named by a relink and an upload, job2 by a step execution.
  ASSERT_TRUE(db->exec_batch(R"(
    INSERT INTO jobs (id, job_type, payload_json, created_at) VALUES ('job1','backup','{}','t');
    INSERT INTO jobs (id, job_type, payload_json, created_at) VALUES ('job2','proxy','{}','t');
    INSERT INTO ingest_sessions (id, card_id, card_name, card_format, started_at, source_path)
      VALUES ('s1','c','A001','Arri','t','/m');
    INSERT INTO ingest_clips (id, session_id, clip_id, clip_name, file_path) VALUES ('ic1','s1','x','x','/m/x');
    INSERT INTO clip_checksums (id, ingest_clip_id, algorithm, source_hash) VALUES ('ck1','ic1','xxh','00');
    INSERT INTO reports (id, session_id, format, generated_at, file_path) VALUES ('r1','s1','html','t','/r');
    INSERT INTO proxy_relinks (id, source_card_id, source_clip_id, source_path, source_filename, output_path,
      output_filename, job_id, created_at) VALUES ('pr1','c','x','/m/x','x','/o','o','job1','t');
    INSERT INTO workflows (id, name, created_at, updated_at) VALUES ('w1','w','t','t');
    INSERT INTO workflow_steps (id, workflow_id, step_type, name) VALUES ('st1','w1','proxy','p');
    INSERT INTO workflow_executions (id, workflow_id, started_at) VALUES ('e1','w1','t');
    INSERT INTO step_executions (id, execution_id, step_id, job_id) VALUES ('se1','e1','st1','job2');
    INSERT INTO cloud_providers (id, name, provider_type, credentials_json, bucket, created_at, updated_at)
      VALUES ('p1','p','s3','','b','t','t');
    INSERT INTO cloud_uploads (id, provider_id, local_path, s3_key, bucket, created_at, job_id, session_id)
      VALUES ('u1','p1','/l','k','b','t','job1','s1');
    INSERT INTO cloud_upload_checkpoints (upload_id, s3_multipart_id, updated_at) VALUES ('u1','m','t');
    INSERT INTO bucket_watches (id, provider_id, bucket, auto_workflow_id, created_at) VALUES ('bw1','p1','b','w1','t');
    INSERT INTO clip_metadata (card_id, clip_id, updated_at) VALUES ('c','x','t');
    INSERT INTO clip_tags (card_id, clip_id, tag) VALUES ('c','x','good');
  )"));

  struct Step {
    const char* sql;
    bool ok;
  };
  // The order matters: the refusals come first, while the rows that name st1 and p1 are still
  // there. Deleting w1 later succeeds although deleting its step was refused, since its executions
  // and their steps go with it.
  const Step steps[] = {
      {"INSERT INTO ingest_clips (id, session_id, clip_id, clip_name, file_path) VALUES ('z','none','x','x','x')", false},
      {"INSERT INTO reports (id, session_id, format, generated_at, file_path) VALUES ('z','none','h','t','p')", false},
      {"INSERT INTO clip_tags (card_id, clip_id, tag) VALUES ('c','nometa','t')", false},
      {"DELETE FROM workflow_steps WHERE id = 'st1'", false},  // a step execution still names it
      {"DELETE FROM cloud_providers WHERE id = 'p1'", false},  // uploads and watches name it
      {"DELETE FROM jobs", true},                              // references to jobs are cleared
      {"DELETE FROM ingest_sessions WHERE id = 's1'", true},
      {"DELETE FROM workflows WHERE id = 'w1'", true},
      {"DELETE FROM cloud_uploads WHERE id = 'u1'", true},
      {"DELETE FROM clip_metadata", true},
  };
  for (const auto& s : steps) EXPECT_EQ(db->exec_batch(s.sql).has_value(), s.ok) << s.sql;

  auto count = [&](const char* table) { return *db->query_one(fmt::format("SELECT COUNT(*) FROM {}", table))->i64(0); };
  // The relink outlives its job and the watch its workflow, each with the reference set to NULL;
  // the tables in the loop below lose their rows through their parents.
  EXPECT_EQ(count("proxy_relinks"), 1);
  EXPECT_TRUE(db->query_one("SELECT job_id FROM proxy_relinks")->is_null(0));
  EXPECT_TRUE(db->query_one("SELECT auto_workflow_id FROM bucket_watches")->is_null(0));
  for (const char* t : {"ingest_clips", "clip_checksums", "reports", "workflow_steps", "workflow_executions",
                        "step_executions", "cloud_upload_checkpoints", "clip_tags"})
    EXPECT_EQ(count(t), 0) << t;
}

TEST(DatabaseTest, UploadReferencesAreClearedBeforeTheUploadGoes) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  ASSERT_TRUE(db->exec_batch(R"(
    INSERT INTO jobs (id, job_type, payload_json, created_at) VALUES ('job1','upload','{}','t');
    INSERT INTO ingest_sessions (id, card_id, card_name, card_format, started_at, source_path)
      VALUES ('s1','c','A001','Arri','t','/m');
    INSERT INTO cloud_providers (id, name, provider_type, credentials_json, bucket, created_at, updated_at)
      VALUES ('p1','p','s3','','b','t','t');
    INSERT INTO cloud_uploads (id, provider_id, local_path, s3_key, bucket, created_at, job_id, session_id)
      VALUES ('u1','p1','/l','k','b','t','job1','s1');
  )"));
  // ReferencesCascadeRefuseOrClearAsDeclared deletes the upload itself, so its cleared columns
  // cannot be read there; here the upload stays and both are looked at.
  ASSERT_TRUE(db->exec_batch("DELETE FROM jobs; DELETE FROM ingest_sessions;"));
  auto r = *db->query_one("SELECT job_id, session_id FROM cloud_uploads");
  EXPECT_TRUE(r.is_null(0) && r.is_null(1));
}

TEST(DatabaseTest, UniqueAndPrimaryKeysRefuseDuplicates) {
  TempDir dir;
  auto db = open_ok(dir.path() / "t.db");
  ASSERT_TRUE(db->exec_batch(R"(
    INSERT INTO metadata_schemas (id, name, created_at, updated_at) VALUES ('m1','a','t','t'), ('m2','b','t','t');
    INSERT INTO schema_fields (id, schema_id, name, field_type) VALUES ('f1','m1','scene','text');
    INSERT INTO ingest_locks (card_fingerprint, instance_id, hostname, locked_at) VALUES ('fp','i','h','t');
    INSERT INTO portal_sync_outbox (id, event_type, event_id, occurred_at, org_id, payload_json, idempotency_key,
      next_attempt_at, created_at, updated_at) VALUES ('o1','e','e','t','org','{}','key1','t','t','t');
  )"));
  // f2 is a new id, so the refusal comes from the name: scene may occur once per schema. The same
  // name under m2 is accepted next.
  EXPECT_FALSE(db->exec_batch("INSERT INTO schema_fields (id, schema_id, name, field_type) VALUES ('f2','m1','scene','text')"));
  EXPECT_TRUE(db->exec_batch("INSERT INTO schema_fields (id, schema_id, name, field_type) VALUES ('f3','m2','scene','text')"));
  // Another instance, j, cannot take a fingerprint that i has locked; the key of the table does
  // the refusing, without a check beforehand.
  EXPECT_FALSE(db->exec_batch("INSERT INTO ingest_locks (card_fingerprint, instance_id, hostname, locked_at) VALUES ('fp','j','h','t')"));
  // o2 is new as well; key1 is the value that clashes, so an event queued twice under one
  // idempotency key is stored once.
  EXPECT_FALSE(db->exec_batch(R"(INSERT INTO portal_sync_outbox (id, event_type, event_id, occurred_at, org_id,
      payload_json, idempotency_key, next_attempt_at, created_at, updated_at)
      VALUES ('o2','e','e','t','org','{}','key1','t','t','t'))"));
  EXPECT_EQ(*db->query_one("SELECT card_name FROM ingest_locks")->text(0), "");
}

}  // namespace
}  // namespace holvex::db
