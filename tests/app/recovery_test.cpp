// Start-up recovery of journaled copies, crash detection and the process-wide start steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/crash_report.hpp"
#include "app/lib.hpp"
#include "app/startup.hpp"
#include "base/runtime.hpp"
#include "app/startup_recovery.hpp"
#include "db/database.hpp"
#include "db/journal.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_generation.hpp"
#include "mhl/ascmhl_history.hpp"
#include "platform/child_groups.hpp"
#include "render_farm/farm.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace holvex::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The parent folders are made first, since an ofstream does not create them. The stream is a
// temporary that closes at the end of the statement, so the full size is on disk before the caller
// goes on.
void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// All cases share one database and one media folder: each row and its files are set up first, then
// a single recovery run handles them together, then each outcome is checked. The cases therefore
// need file names of their own.
TEST(JournalRecoveryTest, EachInterruptedOperationIsResolvedByWhatIsOnDisk) {
  TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  const fs::path m = dir.path() / "media";
  struct Case {
    const char* name;
    const char* op;
    // No value here journals a NULL path, while a path with size -1 journals the path of a file
    // that does not exist. "source gone" is the second kind and "no source_path" the first, and
    // recovery answers them with different states.
    std::optional<fs::path> src;  // file created with src_size when src_size >= 0
    long src_size;
    std::optional<fs::path> dst;
    long dst_size;
    std::string state;
    // Looked at only when the test created the destination file. For a row such as "temp gone",
    // with dst_size -1, the value has no effect.
    bool dst_kept;
  };
  // The order matters, because the log checks below pick "temp without dest" as ids[4] and
  // "complete copy" as ids[5]. For copy_temp the recorded state is the same whether or not a file
  // was deleted: b.mov and d.holvex-part.mov survive because their names do not end in
  // .holvex-part, while a.mov.holvex-part goes. For hash_and_copy the sizes decide: 10 against 10
  // is completed, and 10 against 4 is a partial copy whose destination is removed. With the source
  // gone there is nothing to compare with, so the destination stays.
  const Case cases[] = {
      {"temp part file", "copy_temp", m / "a.mov", 10, m / "a.mov.holvex-part", 4,
       "failed:interrupted; temp file removed", false},
      {"temp already renamed", "copy_temp", m / "b.mov", 10, m / "b.mov", 10, "failed:interrupted; temp file removed",
       true},
      {"temp gone", "copy_temp", m / "c.mov", 10, m / "c.mov.holvex-part", -1, "failed:interrupted; temp file removed",
       false},
      {"not a part file", "copy_temp", m / "d", 1, m / "d.holvex-part.mov", 1, "failed:interrupted; temp file removed",
       true},
      {"temp without dest", "copy_temp", std::nullopt, -1, std::nullopt, -1, "failed:interrupted; temp file removed",
       false},
      {"complete copy", "hash_and_copy", m / "e.src", 10, m / "e.dst", 10, "completed", true},
      {"short copy", "hash_and_copy", m / "f.src", 10, m / "f.dst", 4, "failed:partial copy: source=10 dest=4", false},
      {"dest missing", "hash_and_copy", m / "g.src", 10, m / "g.dst", -1,
       "failed:dest file missing (interrupted before completion)", false},
      {"source gone", "hash_and_copy", m / "h.src", -1, m / "h.dst", 4, "failed:source file missing, cannot verify",
       true},
      {"no dest_path", "hash_and_copy", m / "i.src", 10, std::nullopt, -1, "failed:missing dest_path", false},
      {"no source_path", "hash_and_copy", std::nullopt, -1, m / "j.dst", 3, "failed:missing source_path", false},
      {"unknown kind", "move", m / "k.src", 10, m / "k.dst", 3, "failed:unknown op type on recovery", true},
      // A report's file cut before its rename, or after a rename that linked and never unlinked.
      {"report temporary left", "report_write", m / "_Holvex" / "r_report.html", 10,
       m / "_Holvex" / "r_report.tmp-holvex", 4, "failed:interrupted; temporary report file removed", false},
      {"report temporary gone", "report_write", m / "_Holvex" / "s_report.html", 10,
       m / "_Holvex" / "s_report.tmp-holvex", -1, "failed:interrupted; no temporary report file was left", false},
      {"not a temporary name", "report_write", m / "t.html", -1, m / "t.html", 3,
       "failed:interrupted; no temporary report file was left", true},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    if (c.src && c.src_size >= 0) write_file(*c.src, static_cast<std::size_t>(c.src_size));
    if (c.dst && c.dst_size >= 0) write_file(*c.dst, static_cast<std::size_t>(c.dst_size));
    // Plain SQL lets either path be NULL. No state is given, so the column's default applies, and
    // recovery has to take that as incomplete for the logged count to match.
    auto id = db->insert("INSERT INTO operation_journal (op_type, source_path, dest_path) VALUES (?1, ?2, ?3)",
                         {c.op, c.src ? std::optional<std::string>(c.src->string()) : std::nullopt,
                          c.dst ? std::optional<std::string>(c.dst->string()) : std::nullopt});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // This file carries the very suffix that gets a.mov.holvex-part deleted, so only the completed
  // state of its entry can keep it on disk.
  const auto closed = *db::journal_begin(*db, "copy_temp", "/x", (m / "closed.holvex-part").string());
  ASSERT_TRUE(db::journal_complete(*db, closed));
  write_file(m / "closed.holvex-part", 1);

  test::LogCapture log("holvex_lib");
  recover_operation_journal(*db);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto row = *db->query_one("SELECT state, completed_at FROM operation_journal WHERE id = ?1", {ids[i]});
    EXPECT_EQ(*row.text(0), c.state);
    // Failed entries get a completion time as well as completed ones; no resolved row keeps a NULL
    // there.
    EXPECT_FALSE(row.is_null(1));
    if (c.dst && c.dst_size >= 0) EXPECT_EQ(fs::exists(*c.dst), c.dst_kept);
  }
  EXPECT_TRUE(fs::exists(m / "closed.holvex-part")) << "a closed entry is not looked at";
  // The count is 15, one for each case, although the journal holds 16 rows: the closed entry is
  // not part of it.
  EXPECT_TRUE(log.has(fmt::format("Found {} incomplete operation(s) from a previous session", std::size(cases))));
  EXPECT_TRUE(log.has(fmt::format("Journal entry #{}: dest matches source size (10), marking completed", ids[5])));
  // The entry without paths shows how NULL is logged, as None without quotes. The start time is
  // read back from the row, because the test did not set it.
  EXPECT_TRUE(log.has(
      fmt::format("Incomplete op #{}: type=copy_temp, source=None, dest=None, started={}", ids[4],
                  *db->query_one("SELECT created_at FROM operation_journal WHERE id = ?1", {ids[4]})->text(0))));
  EXPECT_TRUE(db::journal_list_incomplete(*db)->empty());

  // A second run must find no entry still open, which makes recovery repeatable. The new capture
  // keeps the first run's lines out of the check.
  test::LogCapture quiet("holvex_lib");
  recover_operation_journal(*db);
  EXPECT_TRUE(quiet.lines().empty()) << "nothing left: nothing logged";
}

// A history write a cut left between the generation's rename and the chain's is finished
// by the start itself, before any offload looks at that folder; remains that do not fit are
// removed; a path that is not a history folder is left alone.
TEST(JournalRecoveryTest, AnInterruptedHistoryWriteIsFinishedAtStart) {
  TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  // The clip itself is never created on disk; the generations are written from this record alone.
  mhl::AscMhlFile file;
  file.path = "Clips/A001C001.mov";
  file.size = 3;
  file.hashes.push_back({base::HashAlgorithm::Md5, "900150983cd24fb0d6963f7d28e17f72"});
  mhl::AscMhlCreator creator;
  creator.tool_version = "0.2.1";
  creator.card_identity = "FP1";
  enum class Cut { BetweenRenames, ForeignChainTemp, NotAHistory };
  struct Case {
    const char* name;
    Cut cut;
    // The finished write lists 2, as the temporary chain takes effect. The foreign one lists 1, as
    // the older chain stays in force. In the last case the real history is not the journaled
    // folder, so its 2 generations remain.
    std::size_t listed;  // generations the chain lists after the start
    std::string state;
  } cases[] = {
      {"between the two renames", Cut::BetweenRenames, 2, "completed"},
      {"a temporary chain naming a generation that is not there", Cut::ForeignChainTemp, 1,
       "failed:interrupted; 1 unfinished history file(s) removed"},
      {"a folder that is no history", Cut::NotAHistory, 2, "failed:interrupted; no history folder to finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir.path() / c.name / "A001", history = dest / "ascmhl";
    const fs::path chain = history / "ascmhl_chain.xml", chain_temp = history / "ascmhl_chain.tmp-holvex";
    // Two complete generations are written first, and each cut is then made by undoing part of the
    // second. This way the files on disk come from the real writer.
    ASSERT_TRUE(mhl::write_ascmhl_generation(dest, {file}, "transfer", creator));
    auto second = mhl::write_ascmhl_generation(dest, {file}, "transfer", creator);
    ASSERT_TRUE(second) << second.error().message();
    // Read while the history is still whole, since the cases below rebuild older or false chains
    // from these entries.
    const auto both = mhl::read_ascmhl_chain(history);
    ASSERT_EQ(both.size(), 2u);
    fs::path journaled = history;
    switch (c.cut) {
      case Cut::BetweenRenames:
        // The chain listing both generations goes back to its temporary name, and a chain listing
        // only the first takes its place. That is the disk as it stands once generation 2 has its
        // final name and its chain does not.
        fs::rename(chain, chain_temp);
        std::ofstream(chain, std::ios::binary) << mhl::render_ascmhl_chain({both[0]});
        break;
      case Cut::ForeignChainTemp: {
        // The temporary chain names generations 1, 2 and 3, but the file of 2 is deleted and 3
        // never existed. Its c4 value is borrowed from the second entry, as there is no file to
        // take one from. Recovery cannot complete such a chain, so it removes that one file and
        // counts it in the state.
        auto extra = both;
        extra.push_back({3, "0003_gone.mhl", both[1].c4});
        fs::remove(*second);
        std::ofstream(chain, std::ios::binary) << mhl::render_ascmhl_chain({both[0]});
        std::ofstream(chain_temp, std::ios::binary) << mhl::render_ascmhl_chain(extra);
        break;
      }
      case Cut::NotAHistory:
        // The user's file has the same ending as an unfinished history file, so this shows that
        // the ending alone does not get a file deleted: the folder must be a history too.
        journaled = dest / "Clips";
        fs::create_directories(journaled);
        std::ofstream(journaled / "notes.tmp-holvex") << "the user's";
        break;
    }
    // Begun and never completed, which is how an interrupted write looks in the journal. The
    // destination path is the folder recovery works on, and the source path is the folder above
    // the history.
    const auto id = db::journal_begin(*db, "ascmhl_write", dest.string(), journaled.string());
    ASSERT_TRUE(id);
    recover_operation_journal(*db);
    EXPECT_EQ(mhl::read_ascmhl_chain(history).size(), c.listed);
    // Counting the entries is not enough: the chain left behind must also agree with the
    // generation files in the folder.
    EXPECT_TRUE(mhl::check_ascmhl_history(history, mhl::read_ascmhl_chain_checked(history)));
    EXPECT_FALSE(fs::exists(chain_temp));
    if (c.cut == Cut::NotAHistory) EXPECT_TRUE(fs::exists(journaled / "notes.tmp-holvex"));
    auto state = db->query_one("SELECT state FROM operation_journal WHERE id = ?1", {*id});
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->text(0), c.state);
  }
}

TEST(JournalRecoveryTest, PathsAreLoggedInDebugForm) {
  TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  ASSERT_TRUE(db->insert("INSERT INTO operation_journal (op_type, source_path, dest_path) VALUES ('move', ?1, ?2)",
                         {"C:\\card\\a \"b\".mov", "/d"}));
  test::LogCapture log("holvex_lib");
  recover_operation_journal(*db);
  // The path is logged in quotes with its own backslashes and quotes escaped, so a "b".mov appears
  // as a \"b\".mov. The entry's details are on the second line logged.
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"(source=Some("C:\\card\\a \"b\".mov"), dest=Some("/d"))"), std::string::npos) << lines[1];
}

TEST(JournalRecoveryTest, UnreadableJournalIsLoggedAndLeftAlone) {
  TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  ASSERT_TRUE(db->exec_batch("DROP TABLE operation_journal"));
  test::LogCapture log("holvex_lib");
  recover_operation_journal(*db);
  auto lines = log.lines();
  // Exactly one line means recovery stops at the failed read and does not go on to report entries.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to read operation journal on startup: Database error: no such table"));
}

// Each test gets a new database. The folder is declared before the database because members are
// initialized in that order and the path is needed to open it; on destruction the database handle
// goes first.
struct CrashTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  // Not a pure query: the call also sets the flag to "1" for the session now starting, so a second
  // call in the same test would report a crash.
  bool detect() {
    return db->with([](db::Connection& c) { return detect_previous_crash(c); });
  }
  std::string context() {
    return db->with([](db::Connection& c) { return build_crash_context(c); });
  }
};

TEST_F(CrashTest, OnlyAFlagOfExactlyOneIsACrash) {
  // No value means no row at all, which differs from a row holding an empty string. "11" and " 1"
  // would pass a prefix match or a trimmed comparison, so they hold the check to the exact text.
  const std::pair<std::optional<std::string>, bool> cases[] = {{std::nullopt, false}, {"0", false},  {"", false},
                                                               {"11", false},         {" 1", false}, {"1", true}};
  for (const auto& [flag, crashed] : cases) {
    SCOPED_TRACE(flag.value_or("<none>"));
    // Each round leaves the flag at "1", so without this the next case would start from the
    // previous one's result.
    ASSERT_TRUE(db->execute("DELETE FROM portal_sync_config"));
    if (flag) ASSERT_TRUE(db->execute("INSERT INTO portal_sync_config VALUES ('session_active', ?1)", {*flag}));
    test::LogCapture log("holvex_lib::crash_report");
    EXPECT_EQ(detect(), crashed);
    EXPECT_EQ(log.has("Previous session ended abnormally (crash detected)"), crashed);
    EXPECT_EQ(*db->query_one("SELECT value FROM portal_sync_config WHERE key = 'session_active'")->text(0), "1");
  }
}

TEST_F(CrashTest, FailedFlagWriteIsLoggedAndTheFindingStands) {
  ASSERT_TRUE(db->execute("INSERT INTO portal_sync_config VALUES ('session_active', '1')"));
  // The row already exists, so marking the session has to update it and the trigger aborts that.
  // The trigger's message, read only, becomes the text of the database error expected in the log.
  ASSERT_TRUE(db->exec_batch(
      "CREATE TRIGGER no_writes BEFORE UPDATE ON portal_sync_config BEGIN SELECT RAISE(ABORT, 'read only'); END"));
  test::LogCapture log("holvex_lib::crash_report");
  EXPECT_TRUE(detect());
  EXPECT_TRUE(log.has("Failed to mark session active: Database error: read only"));
}

TEST_F(CrashTest, ContextListsTheFiveLatestFailedJobs) {
  EXPECT_EQ(context(), "Recent failed jobs:\n");
  // The columns are id, type, error and completion time. Seven jobs failed and five are listed,
  // latest first: seconds 07, 06, 05, 04 and 03. That drops j1 at 01 and j4, whose NULL time sorts
  // last. j8 is the latest of all but completed, and j3 has no error text, so its line ends after
  // the colon.
  const char* rows[][4] = {
      {"j1", "backup", "e1", "2026-01-01T00:00:01Z"},    {"j2", "proxy", "e2", "2026-01-01T00:00:07Z"},
      {"j3", "backup", nullptr, "2026-01-01T00:00:05Z"}, {"j4", "backup", "e4", nullptr},
      {"j5", "backup", "e5", "2026-01-01T00:00:03Z"},    {"j6", "backup", "e6", "2026-01-01T00:00:06Z"},
      {"j7", "backup", "e7", "2026-01-01T00:00:04Z"},    {"j8", "backup", "ok", "2026-01-01T00:00:09Z"},
  };
  for (auto& r : rows)
    ASSERT_TRUE(
        db->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, error_message, "
                    "completed_at) VALUES (?1, ?2, ?3, '{}', 't', ?4, ?5)",
                    {r[0], r[1], std::string(r[0]) == "j8" ? "completed" : "failed", r[2], r[3]}));
  EXPECT_EQ(context(),
            "Recent failed jobs:\n"
            "  j2 (proxy): e2\n"
            "  j6 (backup): e6\n"
            "  j3 (backup): \n"
            "  j7 (backup): e7\n"
            "  j5 (backup): e5\n");
  ASSERT_TRUE(db->execute("INSERT INTO portal_sync_config VALUES ('last_error', 'HTTP 503')"));
  EXPECT_TRUE(context().ends_with("  j5 (backup): e5\nLast sync error: HTTP 503\n"));
}

TEST(LegacyFolderMoveTest, MovesKeepsOrReportsPerBaseFolder) {
  const std::string legacy = "com.holvex.desktop";
  const std::string current = "com.dorvanten.holvex";
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> arrange;
    std::string note;  // with {old} and {new}; empty: no note
    bool legacy_left;
  };
  const Case cases[] = {
      {"neither exists", [](const fs::path&) {}, "", false},
      {"only legacy", [&](const fs::path& b) { write_file(b / legacy / "holvex.db", 3); }, "moved {old} -> {new}",
       false},
      {"current holds only hidden entries",
       [&](const fs::path& b) {
         // A current folder with nothing but hidden entries counts as unused and gives way to the
         // legacy one. Its .lock is gone afterwards, which the end of the loop checks.
         write_file(b / legacy / "holvex.db", 3);
         write_file(b / current / ".lock", 1);
       },
       "moved {old} -> {new}", false},
      {"current holds data",
       [&](const fs::path& b) {
         write_file(b / legacy / "holvex.db", 3);
         write_file(b / current / "holvex.db", 1);
       },
       "kept {old} (both com.holvex.desktop and com.dorvanten.holvex exist)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    c.arrange(base.path());
    // The repeated base matters most when both folders hold data: both are still there after the
    // first pass, so handling the base again would report the same note twice.
    auto notes = migrate_legacy_data_dirs({base.path(), base.path()});
    std::vector<std::string> want;
    if (!c.note.empty()) {
      std::string n = c.note;
      // Replaces the first occurrence and leaves a text without the tag as it is; the "kept" note
      // has no {new}.
      auto fill = [&](const std::string& tag, const std::string& v) {
        if (auto p = n.find(tag); p != std::string::npos) n.replace(p, tag.size(), v);
      };
      fill("{old}", (base.path() / legacy).string());
      fill("{new}", (base.path() / current).string());
      want.push_back(n);
    }
    EXPECT_EQ(notes, want) << "a base folder listed twice is handled once";
    EXPECT_EQ(fs::exists(base.path() / legacy), c.legacy_left);
    if (c.note.starts_with("moved")) {
      EXPECT_TRUE(fs::exists(base.path() / current / "holvex.db"));
      EXPECT_FALSE(fs::exists(base.path() / current / ".lock"));
    }
  }
}

TEST(LegacyFolderMoveTest, AFailedRenameIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir base;
  write_file(base.path() / "com.holvex.desktop" / "a", 1);
  ::chmod(base.path().c_str(), 0500);
  // Mode 0500 on the base folder forbids changing its entries, so the rename fails while the
  // legacy folder can still be found. Write permission is given back before the first assertion,
  // which may leave the test early.
  auto notes = migrate_legacy_data_dirs({base.path()});
  ::chmod(base.path().c_str(), 0700);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("could not move " + (base.path() / "com.holvex.desktop").string() + ": "));
}

TEST(FfmpegPathTest, ProgramFolderGoesFirstOnlyWhenFfmpegIsThere) {
  TempDir with;
  // One byte in a file that is not executable is enough: the presence of the name decides, not
  // whether the program runs.
  write_file(with.path() / "ffmpeg", 1);
  TempDir without;
  struct Case {
    fs::path dir;
    std::optional<std::string> path_before;
    std::optional<std::string> path_after;
  };
  const std::string w = with.path().string();
  // A folder already at the front is added again, not recognized as a duplicate. With PATH unset
  // the result is the folder alone, without a colon, since an empty entry would stand for the
  // current directory. An empty folder path changes nothing.
  const Case cases[] = {
      {without.path(), "/usr/bin:/bin", "/usr/bin:/bin"},
      {with.path(), "/usr/bin:/bin", w + ":/usr/bin:/bin"},
      {with.path(), w + ":/usr/bin", w + ":" + w + ":/usr/bin"},
      {with.path(), std::nullopt, w},
      {fs::path(), "/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) {
    test::EnvGuard env("PATH", c.path_before);
    put_ffmpeg_dir_first_on_path(c.dir);
    const char* now = std::getenv("PATH");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.path_after) << c.dir;
  }
}

TEST(ExitTest, ReleasesOnlyThisStationsLocksAndClearsTheSessionFlag) {
  TempDir dir;
  auto app = build_application(base::capabilities_for(false), base::AppPaths::under(dir.path()));
  // This step opens the database and sets the session flag, so the exit below has something to
  // clear.
  ASSERT_TRUE(run_startup_hook(*app, {}));
  auto db = app->app->services().get<db::Database>();
  auto farm = app->app->services().get<render_farm::RenderFarm>();
  ASSERT_TRUE(db && farm);
  EXPECT_EQ(*db->query_one("SELECT value FROM portal_sync_config WHERE key = 'session_active'")->text(0), "1");
  // Two locks carry this station's instance id and one another's, so a release that ignored the
  // owner would also delete fp3.
  ASSERT_TRUE(
      db->execute("INSERT INTO ingest_locks VALUES ('fp1', ?1, 'h', 't', 'A', NULL), "
                  "('fp2', ?1, 'h', 't', 'B', NULL), ('fp3', 'other', 'h2', 't', 'C', NULL)",
                  {farm->instance_id}));
  handle_exit(*app);
  // The exit handling leaves process-wide state behind, which would otherwise carry over into
  // later tests in the same program.
  platform::reset_child_groups_after_exit();  // this test's process goes on
  base::reset_program_exit();
  auto rows = *db->query("SELECT card_fingerprint FROM ingest_locks");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].text(0), "fp3");
  EXPECT_EQ(*db->query_one("SELECT value FROM portal_sync_config WHERE key = 'session_active'")->text(0), "0");
  app->bridge->stop();
  app->runtime->shutdown();
}

// A restart gives up the station's locks and clears the crash marker only for as long as
// the restart is under way: when the new program does not start, both are back.
TEST(ExitTest, AFailedRestartKeepsTheStationLockedAndItsCrashMarkerSet) {
  TempDir dir;
  auto app = build_application(base::capabilities_for(false), base::AppPaths::under(dir.path()));
  ASSERT_TRUE(run_startup_hook(*app, {}));
  auto db = app->app->services().get<db::Database>();
  auto farm = app->app->services().get<render_farm::RenderFarm>();
  ASSERT_TRUE(db && farm);
  // The lock times differ, and one lock has an expiry while the other has none. Locks taken anew,
  // rather than put back as they were, would show in the comparison.
  ASSERT_TRUE(
      db->execute("INSERT INTO ingest_locks VALUES ('fp1', ?1, 'h', 't1', 'A', '2999-01-01T00:00:00Z'), "
                  "('fp2', ?1, 'h', 't2', 'B', NULL), ('fp3', 'other', 'h2', 't', 'C', NULL)",
                  {farm->instance_id}));
  // Every inserted column goes into the text, with a NULL expiry shown as "-", so fp1 and fp2 can
  // be compared in full. Sorting by fingerprint keeps the result independent of the order in which
  // rows are put back.
  auto locks = [&] {
    std::vector<std::string> out;
    const auto rows = db->query("SELECT card_fingerprint, instance_id, hostname, locked_at, card_name, "
                                "COALESCE(expires_at, '-') FROM ingest_locks ORDER BY card_fingerprint");
    for (const auto& r : rows.value())
      out.push_back(fmt::format("{} {} {} {} {} {}", *r.text(0), *r.text(1), *r.text(2), *r.text(3), *r.text(4),
                                *r.text(5)));
    return out;
  };
  auto marker = [&] { return *db->query_one("SELECT value FROM portal_sync_config WHERE key = 'session_active'")->text(0); };
  const auto before = locks();
  std::vector<std::string> during;
  // The callback takes the place of starting the new program and returns an errno value. ENOENT
  // becomes the "No such file or directory" in the returned message. Since it runs between giving
  // up the locks and restoring them, it is the one point where the state in between can be seen.
  const std::string why = restart_application(*app, [&] {
    during = locks();
    EXPECT_EQ(marker(), "0");  // the exit handling ran first
    return ENOENT;
  });
  EXPECT_EQ(why, "Restart failed: No such file or directory");
  // The one left is fp3, which belongs to the other station.
  EXPECT_EQ(during.size(), 1u) << "this station's locks were given up for the restart";
  EXPECT_EQ(locks(), before) << "and are back, unchanged, when it failed";
  EXPECT_EQ(marker(), "1");
  app->bridge->stop();
  app->runtime->shutdown();
}

TEST(ExitTest, WithoutADatabaseNothingHappens) {
  TempDir dir;
  auto app = build_application(base::capabilities_for(false), base::AppPaths::under(dir.path()));
  // The start-up hook is deliberately not run, so no database service was set up. The exit must
  // cope with that and must not create the file itself.
  handle_exit(*app);  // the start never reached the database
  platform::reset_child_groups_after_exit();
  base::reset_program_exit();
  EXPECT_FALSE(fs::exists(dir.path() / "holvex.db"));
  app->bridge->stop();
  app->runtime->shutdown();
}

}  // namespace
}  // namespace holvex::app
