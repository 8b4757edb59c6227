// Start-up, crash detection and exit through the harness and a real database file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "base/time.hpp"
#include "base/util.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "platform/hostname.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex {
namespace {

using test::HarnessProcess;
using test::TempDir;

// Counts non-overlapping matches, because each search resumes after the whole previous match: "aa"
// in "aaaa" gives 2. The needle must not be empty, since the position would then never advance and
// the loop would not end.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// Runs the harness to completion with no input; answers its exit code and standard output.
std::pair<int, std::string> run_harness_once(const std::filesystem::path& data_dir) {
  // The quotes keep spaces in either path from splitting the command. Standard error is dropped,
  // so the captured text is standard output alone, and the null input gives the process end of
  // file at once.
  const std::string cmd =
      "HOLVEX_DATA_DIR='" + data_dir.string() + "' '" + test::harness_binary().string() + "' </dev/null 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose answers a wait status, not an exit code, so it has to be unpacked. A process ended by a
  // signal has no exit code and is reported as -1, which no expected code matches.
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs one complete, orderly session and answers its log. The answered call shows that start-up
// succeeded before the exit is requested, and the log is read after finish so that it covers the
// shutdown too.
std::string start_and_exit(const std::filesystem::path& data_dir) {
  HarnessProcess h(data_dir);
  EXPECT_TRUE(test::is_ok(h.call("get_busy_state")));
  EXPECT_EQ(h.finish(), 0);
  return h.stderr_text();
}

// Uses EXPECT because the fatal ASSERT macros only compile in functions returning void. Callers
// that keep the handle do so in an inner block, so their reference is gone before the next harness
// start.
std::shared_ptr<db::Database> open_db(const std::filesystem::path& data_dir) {
  auto db = db::Database::open(data_dir / "holvex.db");
  EXPECT_TRUE(db) << db.error().message();
  return *db;
}

// Answers nullopt when the row is missing, which equals neither "0" nor "1", so a comparison with
// either also fails if the flag was never written.
std::optional<std::string> session_flag(const std::filesystem::path& data_dir) {
  auto row = *open_db(data_dir)->query_opt("SELECT value FROM portal_sync_config WHERE key = 'session_active'");
  return row ? std::optional<std::string>(*row->text(0)) : std::nullopt;
}

TEST(StartupTest, FreshDataFolderIsMigratedOnceAndStartsCleanly) {
  TempDir dir;
  const std::string first = start_and_exit(dir.path());
  // One such line is expected for each schema step, hence 14 for an empty folder. A new migration
  // changes this number, the next check and the MAX(version) check below.
  EXPECT_EQ(count_of(first, "[holvex_lib::db::migrations] [info] Database migrated to version "), 14) << first;
  EXPECT_EQ(count_of(first, "Database migrated to version 14 (jobs handed by a render farm coordinator)"), 1);
  EXPECT_EQ(count_of(first, "crash detected"), 0);
  EXPECT_EQ(count_of(first, "[error]"), 0) << first;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "plugins"));

  {
    auto db = open_db(dir.path());
    EXPECT_EQ(*db->query_one("SELECT MAX(version) FROM schema_version")->i64(0), 14);
    // SQLite's own tables and the version table are left out of the count, so 43 changes only when
    // a migration adds or drops another table.
    EXPECT_EQ(*db->query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                             "AND name <> 'schema_version'")
                   ->i64(0),
              43);
  }
  EXPECT_EQ(session_flag(dir.path()), "0");

  // The same folder is used again, so the schema is already at version 14 and no step may run.
  const std::string second = start_and_exit(dir.path());
  EXPECT_EQ(count_of(second, "Database migrated"), 0) << second;
  EXPECT_EQ(count_of(second, "crash detected"), 0);
}

// The first clean session creates the schema, the second is killed, and rows are then planted
// before the third start has to report and tidy up.
TEST(StartupTest, KilledRunIsReportedAndItsLocksReleasedNextStart) {
  TempDir dir;
  start_and_exit(dir.path());
  {
    HarnessProcess h(dir.path());
    ASSERT_TRUE(test::is_ok(h.call("get_busy_state")));
    // The kill skips the orderly exit that would set the flag back, so "1" stays in the database
    // for the next start to find.
    h.kill_hard();
  }
  EXPECT_EQ(session_flag(dir.path()), "1");
  // An expiry one hour ahead keeps all three locks live during the next start, so a missing lock
  // cannot be explained by expiry.
  const std::string later = base::format_utc_z(std::chrono::system_clock::now() + std::chrono::hours(1));
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(
        db->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, error_message, "
                    "completed_at) VALUES ('job-a', 'backup', 'failed', '{}', 't', 'disk full', "
                    "'2026-01-02T00:00:00Z')"));
    ASSERT_TRUE(db->execute("INSERT INTO portal_sync_config (key, value) VALUES ('last_error', 'portal timeout')"));
    // Left by the killed run (its instance id is kept beside the crash marker), a live lock
    // of a station cloned from this one (same host name, its own instance id), and a live
    // lock of another station.
    auto killed_run = db->query_one("SELECT value FROM portal_sync_config WHERE key = 'session_instance_id'");
    ASSERT_TRUE(killed_run) << killed_run.error().message();
    // This lock and the clone's carry the same host name and differ in instance id. Releasing by
    // host name would remove both and leave one row instead of two.
    ASSERT_TRUE(db->execute("INSERT INTO ingest_locks VALUES ('fp-mine', ?1, ?2, 't', 'A001', ?3)",
                            {*killed_run->text(0), platform::host_name(), later}));
    ASSERT_TRUE(db->execute("INSERT INTO ingest_locks VALUES ('fp-clone', 'cloned-station', ?1, 't', 'C001', ?2)",
                            {platform::host_name(), later}));
    ASSERT_TRUE(
        db->execute("INSERT INTO ingest_locks VALUES ('fp-other', 'other', 'elsewhere', 't', 'B001', ?1)", {later}));
  }
  const std::string log = start_and_exit(dir.path());
  EXPECT_NE(log.find("[holvex_lib::crash_report] [warning] Previous session ended abnormally (crash detected)"),
            std::string::npos)
      << log;
  // The expected text is built from the planted rows: job id, type and error message, then the
  // last_error value. Changing those inserts means changing this string.
  EXPECT_NE(log.find("[holvex_lib] [warning] Crash context: Recent failed jobs:\n  job-a (backup): disk full\n"
                     "Last sync error: portal timeout\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(session_flag(dir.path()), "0");
  auto rows = *open_db(dir.path())->query("SELECT card_fingerprint FROM ingest_locks ORDER BY card_fingerprint");
  ASSERT_EQ(rows.size(), 2u) << "only the killed run's lock goes, never by host name";
  EXPECT_EQ(*rows[0].text(0), "fp-clone");
  EXPECT_EQ(*rows[1].text(0), "fp-other");

  // The start that reported the crash ended cleanly, so the same crash must not be reported a
  // second time.
  const std::string clean = start_and_exit(dir.path());
  EXPECT_EQ(count_of(clean, "crash detected"), 0) << clean;
}

TEST(StartupTest, UnopenableDatabaseIsFatal) {
  TempDir dir;
  // A directory under the database's name cannot be opened as a file, which forces the failure
  // without depending on permissions.
  std::filesystem::create_directories(dir.path() / "holvex.db");
  auto [code, out] = run_harness_once(dir.path());
  EXPECT_EQ(code, 1);
  const std::string prefix = "{\"fatal\":\"The Holvex database (" + (dir.path() / "holvex.db").string() +
                             ") could not be opened: Database error: ";
  // Only the beginning is compared, because the rest is the underlying database error text. It
  // also requires the fatal message to be the first thing on standard output.
  EXPECT_TRUE(out.starts_with(prefix)) << out;

  // A second run is needed for the log, since run_harness_once discards standard error.
  HarnessProcess h(dir.path());
  EXPECT_EQ(h.finish(), 1);
  EXPECT_NE(h.stderr_text().find("[holvex_lib] [error] Startup failed: The Holvex database ("), std::string::npos);
}

TEST(StartupTest, PlainSecretsAreEncryptedAndTheDatabaseIsTiedToItsKey) {
  TempDir dir;
  start_and_exit(dir.path());
  const auto key_file = dir.path() / "config" / "encryption.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    auto db = open_db(dir.path());
    const std::string existing = "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // Covers an empty value, one already in encrypted form, a keychain reference and plain text.
    // Only "d" may be rewritten, which is why the log must say 1 and the first three must read
    // back unchanged.
    for (auto [id, creds] :
         {std::pair<const char*, std::string>{"a", ""}, {"b", existing}, {"c", "keychain:p1"}, {"d", "1"}})
      ASSERT_TRUE(
          db->execute("INSERT INTO cloud_providers (id, name, provider_type, credentials_json, bucket, "
                      "created_at, updated_at) VALUES (?1, 'n', 's3', ?2, 'b', 't', 't')",
                      {id, creds}));
  }
  const std::string log = start_and_exit(dir.path());
  EXPECT_EQ(
      count_of(log, "[holvex_lib::crypto] [info] Encrypted 1 plaintext values in cloud_providers.credentials_json"), 1)
      << log;
  auto rows = *open_db(dir.path())->query("SELECT id, credentials_json FROM cloud_providers ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(*rows[0].text(1), "");
  EXPECT_EQ(*rows[1].text(1), "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(*rows[2].text(1), "keychain:p1");
  const std::string protected_value = *rows[3].text(1);
  ASSERT_TRUE(protected_value.starts_with("enc:v1:"));

  // The key file's key opens it; another installation's does not.
  std::ifstream in(key_file);
  std::string hex;
  in >> hex;
  auto bytes = *base::hex_decode(hex);
  crypto::FieldKey key;
  // The copy does no bounds check, so the decoded key must not be longer than FieldKey.
  std::copy(bytes.begin(), bytes.end(), key.begin());
  EXPECT_EQ(*crypto::decrypt_field(key, protected_value), "1");

  TempDir other;
  start_and_exit(other.path());
  // The first start gave this folder its own key, which stays. The database must go because
  // copy_file refuses an existing target, and its side files because they belong to the old
  // database. Removing an absent file is not an error.
  std::filesystem::remove(other.path() / "holvex.db");
  std::filesystem::remove(other.path() / "holvex.db-wal");
  std::filesystem::remove(other.path() / "holvex.db-shm");
  // Only the main file is copied, so the rows must already be in it; SQLite normally writes the
  // log back when the last connection closes.
  std::filesystem::copy_file(dir.path() / "holvex.db", other.path() / "holvex.db");
  auto [code, out] = run_harness_once(other.path());
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(
      out.starts_with("{\"fatal\":\"Secure storage could not be initialised: Internal error: The encryption key "
                      "does not match this database"))
      << out;

  // Without any key file the copy is refused as well, and no new key is made for it.
  std::filesystem::remove(other.path() / "config" / "encryption.key");
  auto [code2, out2] = run_harness_once(other.path());
  EXPECT_EQ(code2, 1);
  EXPECT_TRUE(
      out2.starts_with("{\"fatal\":\"Secure storage could not be initialised: Internal error: The encryption "
                       "key of this database was not found"))
      << out2;
  // A fresh key could not decrypt the values already stored, so the refused start must leave the
  // key's place empty.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "config" / "encryption.key"));
}

TEST(StartupTest, InterruptedCopiesAreResolvedAtStart) {
  TempDir dir;
  TempDir media;
  start_and_exit(dir.path());
  const auto part = media.path() / "A001C001.mov.holvex-part";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // harness starts.
  std::ofstream(part) << "partial";
  {
    auto db = open_db(dir.path());
    // State and completion time are left to the schema's defaults, and the next start must count
    // such an entry as incomplete.
    ASSERT_TRUE(
        db->execute("INSERT INTO operation_journal (op_type, source_path, dest_path) VALUES ('copy_temp', ?1, ?2)",
                    {"/card/A001C001.mov", part.string()}));
  }
  const std::string log = start_and_exit(dir.path());
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_NE(log.find("Found 1 incomplete operation(s) from a previous session"), std::string::npos) << log;
  EXPECT_NE(log.find("Removing interrupted copy temp file " + part.string()), std::string::npos);
  auto row = *open_db(dir.path())->query_one("SELECT state, completed_at FROM operation_journal");
  // The entry is kept and closed rather than deleted: its state records the outcome and
  // completed_at is filled in.
  EXPECT_EQ(*row.text(0), "failed:interrupted; temp file removed");
  EXPECT_FALSE(row.is_null(1));
}

}  // namespace
}  // namespace holvex
