/*
 * Cuts the power during real offloads and checks what survives, on a test file system that drops
 * whatever was not flushed. The first two tests check that file system itself, since the main test
 * relies on it. The main test runs the offload in a separate process, kills it at a chosen moment,
 * cuts, and compares the storage with what the journal had called complete. It then starts the
 * program again, repeats the same job and expects it to finish in the same folder. The tests are
 * skipped where the file system cannot be mounted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_history.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload/marker.hpp"
#include "offload_test_support.hpp"
#include "support/ascmhl_schema.hpp"
#include "support/cut_fs.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Replaces the file's content through plain system calls, so that the caller decides whether it is
// flushed. With sync false the bytes stay pending and a cut may take them.
void write_synced(const fs::path& p, const std::string& bytes, bool sync) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (sync) ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

// Flushes an existing file or directory. A directory needs O_DIRECTORY in flags; flushing one is
// how new and renamed entries are committed. False means that either the open or the flush failed.
bool fsync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The test file system ends even while another program still holds a file open on it (a
// program that exits after its test, flushing that file, would otherwise wait for a loop
// that no longer answers, and the unmount for it).
TEST(CutFsTest, ItsEndDoesNotWaitForAProgramHoldingAFileThere) {
  test::TempDir dir;
  // Held by pointer so that the file system can be ended from another thread while the test goes
  // on.
  auto cutfs = std::make_unique<test::CutFs>(dir.path() / "m");
  if (!cutfs->mounted()) GTEST_SKIP() << cutfs->why();
  write_synced(cutfs->mount() / "held", "x", true);
  int ready[2];
  // The pipe tells the parent when the child has the file open. Without it the file system could
  // end before anything was held there.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports, then sleeps until it is killed. Should pause return, _exit ends it without
  // running the test program's own exit handlers.
  if (child == 0) {
    const int fd = ::open((cutfs->mount() / "held").c_str(), O_RDONLY | O_CLOEXEC);
    (void)!::write(ready[1], fd >= 0 ? "1" : "0", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char opened = 0;
  // The parent has closed its write end, so a child that dies early makes this read return 0
  // instead of blocking for good.
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(opened, '1');
  // Ending the file system may block, which is the fault being looked for, so it runs on its own
  // thread and the wait has a limit.
  auto ended = std::async(std::launch::async, [&] { cutfs.reset(); });
  // The outcome is stored, not asserted at once. The child must be killed first: that releases the
  // file and lets a stuck end finish, and the future's destructor would otherwise block as well.
  const bool in_time = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(in_time) << "the file system's end waited for the program holding its file";
  ended.wait();
}

// The test file system itself: what a cut keeps is exactly what was flushed.
TEST(CutFsTest, ACutKeepsWhatWasFlushedAndNothingElse) {
  test::TempDir dir;
  test::CutFs cutfs(dir.path() / "m");
  if (!cutfs.mounted()) GTEST_SKIP() << cutfs.why();
  const fs::path m = cutfs.mount();
  fs::create_directories(m / "a");
  write_synced(m / "a" / "flushed", "kept", true);       // bytes and name on the storage
  write_synced(m / "a" / "named", "lost bytes", false);  // name only, with the next commit
  write_synced(m / "a" / "tmp", "new", true);
  // The bytes of tmp are already flushed but its new name is not; the rename counts only once the
  // directory is flushed below.
  ASSERT_EQ(::rename((m / "a" / "tmp").c_str(), (m / "a" / "renamed").c_str()), 0);
  ASSERT_TRUE(fsync_path(m / "a", O_RDONLY | O_DIRECTORY));  // commits every name
  // This comes after the directory flush on purpose: the truncation and the new bytes are both
  // pending, so the cut must bring back the earlier content.
  write_synced(m / "a" / "flushed", "changed, not flushed", false);
  fs::create_directories(m / "b");  // never committed
  write_synced(m / "b" / "f", "x", false);

  const auto lost = cutfs.cut();
  // A cut does not end the file system: it is mounted again at the same place with only the kept
  // state.
  ASSERT_TRUE(cutfs.mounted()) << cutfs.why();
  EXPECT_EQ(read_file(m / "a" / "flushed"), "kept");
  EXPECT_EQ(read_file(m / "a" / "named"), "") << "a name on the storage without its bytes comes back empty";
  EXPECT_EQ(read_file(m / "a" / "renamed"), "new");
  EXPECT_FALSE(fs::exists(m / "a" / "tmp"));
  EXPECT_FALSE(fs::exists(m / "b"));
  EXPECT_EQ(lost.names, 2u);     // b and b/f
  EXPECT_EQ(lost.contents, 3u);  // named, flushed's change, b/f
  // syncfs reaches no FUSE file system: it flushes nothing.
  write_synced(m / "a" / "renamed", "newer", false);
  {
    const int fd = ::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::syncfs(fd);
    ::close(fd);
  }
  cutfs.cut();
  EXPECT_EQ(read_file(m / "a" / "renamed"), "new");
}


// ---------------------------------------------------------------------------------------
// Power cuts during an offload: both destinations and the data folder on a file system that
// keeps only what was flushed.

struct CardFile {
  // Path relative to the card's root, and the full bytes, kept in memory so that copies can be
  // compared directly and not by hash.
  std::string rel, content;
};

// A card of mixed sizes: one batch of small clips, a few medium files, one large file.
std::vector<CardFile> make_card(const fs::path& card) {
  std::vector<CardFile> files;
  // Sizes grow by 7919 bytes from 51200: clip 1 has 59119 bytes and clip 39 has 360041. The
  // differing seeds give the clips different bytes, so a mixed-up copy is noticed.
  for (int i = 0; i < 40; ++i)
    files.push_back({fmt::format("A001/CLIPS/A001C{:03}.mov", i),
                     random_content(50 * 1024 + (i * 7919) % (350 * 1024), static_cast<unsigned>(i + 1))});
  // Sizes run from 2 MiB to 5 MiB plus 3 bytes; the odd bytes keep most of them off a round block
  // boundary.
  for (int i = 0; i < 4; ++i)
    files.push_back({fmt::format("A001/PROXY/A001P{:03}.mp4", i), random_content((2 + i) * 1024 * 1024 + i, 100 + i)});
  files.push_back({"A001/RAW/A001R000.ari", random_content(20 * 1024 * 1024 + 3, 200)});
  for (const auto& f : files) write_file(card / f.rel, f.content);
  return files;
}

// What the layout and context used below resolve to. The checks look for files under this path, so
// it has to change together with them.
constexpr const char* kFolder = "Film/20250301/A001";

// One cut, as the table shows it.
struct CutRow {
  // The name of the moment, whether its state was really met when the process was killed, and the
  // file system's own account of what the cut took.
  std::string moment, found, lost;
  std::size_t reported = 0, intact = 0;  // copies the journal called complete before the cut, and of them intact
  std::size_t resumed = 0;               // copies the re-run found in place (both destinations)
  std::size_t folders = 0;               // folders of the card on the destinations after the re-run
  std::size_t empty_reports = 0;         // reports in _Holvex left empty by the cut
  bool history = false, schemas = false, integrity = false, rerun_ok = false, session = false;
};

// The copies the journal had called complete: read from a copy of the database files, so
// that reading changes nothing on the file system about to be cut.
std::set<std::string> completed_copies(const fs::path& data, const fs::path& scratch) {
  // Leftovers of an earlier round must go first, or an old log could be paired with a new
  // database.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // The write-ahead log is needed too: recent commits may exist only there. SQLite rebuilds its
  // shared-memory file on opening.
  for (const char* name : {"holvex.db", "holvex.db-wal"})
    if (fs::exists(data / name)) fs::copy_file(data / name, scratch / name);
  std::set<std::string> out;
  auto db = db::Database::open(scratch / "holvex.db");
  // A cut before the database was usable simply means that no copy had been reported.
  if (!db) return out;
  // These rows hold the path of the temporary part file, not the final name, so the caller has to
  // map them back.
  auto rows = (*db)->query("SELECT dest_path FROM operation_journal WHERE op_type = 'copy_temp' AND state = 'completed'");
  if (rows)
    for (const auto& r : *rows)
      if (auto t = r.text(0)) out.insert(*t);
  return out;
}

// One round per moment: run and kill, read the journal, cut, check the reported copies, start once
// for recovery alone, run the job again, then check files, history and database. The journal must
// be read before the cut, because the promise under test is what the program had already claimed
// by then.
TEST(PowerCutTest, CutsDuringAnOffloadLoseNoVerifiedCopyAndTheRerunResumesInTheSameFolder) {
  test::TempDir dir;
  test::CutFs cutfs(dir.path() / "cut");
  if (!cutfs.mounted()) GTEST_SKIP() << cutfs.why();
  // The card lies outside the test file system, so no cut can damage the source that the re-run
  // reads.
  const fs::path card = dir.path() / "card";
  const auto files = make_card(card);
  const nlohmann::json context = {{"project", "Film"}, {"date", "20250301"}, {"card", "A001"},
                                  {"reel", ""},        {"camera", ""},         {"format", ""}};
  std::size_t small = 0;
  // Counts the clips that are small enough for the batch; the comparison adds 1 or 0. If all 40
  // qualify, the mid-batch state below lies between 0 and 80 copies in place.
  for (const auto& f : files) small += f.content.size() <= kSmallFileMax && f.rel.find("/CLIPS/") != std::string::npos;

  struct Moment {
    std::string name;
    // When this is empty, the delay is used instead; the delay of -1 only marks it as unset.
    std::function<bool(const fs::path& run)> stop_in;  // a state on the file system
    std::chrono::milliseconds delay{-1};               // or this long after the job was queued
  };
  // What the two destinations hold now.
  struct OnDisk {
    // Totals over both destinations: the card has 45 files, so a finished copy shows 90 finals.
    std::size_t markers = 0, parts = 0, finals = 0, small_finals = 0, generations = 0;
  };
  // Called repeatedly while the offload is changing these folders. Entries may vanish during the
  // walk, so errors go into ec and end the walk instead of throwing; the counts are a rough
  // snapshot.
  auto on_disk = [&](const fs::path& run) {
    OnDisk d;
    for (const char* dest : {"d1", "d2"}) {
      const fs::path root = run / dest / kFolder;
      std::error_code ec;
      d.markers += fs::exists(root / kMarkerFileName, ec);
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(model::kPartSuffix)) ++d.parts;
        if (name.ends_with(".mhl")) ++d.generations;
      }
      // Final files are looked up by their exact names, so part files and reports do not count.
      for (const auto& f : files)
        if (fs::exists(root / f.rel, ec)) {
          ++d.finals;
          d.small_finals += f.rel.find("/CLIPS/") != std::string::npos;
        }
    }
    return d;
  };
  // The states follow the order of a run. For the large file, 88 of the 90 copies must be in place
  // while a part file exists; for the history write, exactly one of the two destinations has its
  // generation.
  std::vector<Moment> moments = {
      {"before the first copy", [&](const fs::path& r) { auto d = on_disk(r); return d.markers == 2 && d.finals == 0; }},
      {"first batch being written",
       [&](const fs::path& r) { auto d = on_disk(r); return d.parts > 0 && d.small_finals == 0; }},
      {"mid-batch, some copies renamed",
       [&](const fs::path& r) { auto d = on_disk(r); return d.small_finals > 0 && d.small_finals < 2 * small; }},
      {"large file being copied",
       [&](const fs::path& r) { auto d = on_disk(r); return d.finals >= 2 * (files.size() - 1) && d.parts > 0; }},
      {"every copy in place, history not yet written",
       [&](const fs::path& r) { auto d = on_disk(r); return d.finals == 2 * files.size() && d.generations == 0; }},
      {"during the history write",
       [&](const fs::path& r) { auto d = on_disk(r); return d.generations == 1; }},
  };
  // The variable sets the number of extra cuts at random times. Text that is not a number reads as
  // 0, which leaves just the six named moments.
  const int randoms = [] {
    const char* n = std::getenv("HOLVEX_POWER_CUTS");
    return n ? std::atoi(n) : 10;
  }();
  // The fixed seed repeats the same delays on every run with the same standard library, so a
  // failing moment can be tried again.
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int> delay_ms(0, 2500);
  for (int i = 0; i < randoms; ++i) {
    const int ms = delay_ms(rng);
    moments.push_back({fmt::format("{} ms in", ms), nullptr, std::chrono::milliseconds(ms)});
  }

  std::vector<CutRow> table;
  for (std::size_t m = 0; m < moments.size(); ++m) {
    const auto& moment = moments[m];
    SCOPED_TRACE(moment.name);
    CutRow row;
    row.moment = moment.name;
    // All rounds share one mounted file system, so each has its own folder for data and
    // destinations.
    const fs::path run = cutfs.mount() / ("run" + std::to_string(m));
    const fs::path data = run / "data";
    const std::vector<fs::path> dests = {run / "d1", run / "d2"};
    fs::create_directories(data);
    for (const auto& d : dests) fs::create_directories(d);
    ASSERT_TRUE(fsync_path(run, O_RDONLY | O_DIRECTORY));  // the folders are there before the run
    // Both submissions send this same payload. The unchanged fingerprint and layout are what
    // should lead the re-run back to the first folder instead of to A001_2.
    const nlohmann::json payload = {{"source_root", card.string()},
                                    {"dest_dirs", {dests[0].string(), dests[1].string()}},
                                    {"layout", "{project}/{date}/{card}"},
                                    {"layout_context", context},
                                    {"card_fingerprint", "fp-power-cut"},
                                    {"hash_algorithms", {"xxh128", "md5"}},
                                    {"verify", true}};
    auto submit = [&](test::HarnessProcess& h) {
      auto r = h.call("submit_job", {{"jobType", "backup"}, {"payloadJson", payload.dump()}, {"priority", 0}});
      EXPECT_TRUE(test::is_ok(r)) << r.dump();
      return r["ok"].value("id", "");
    };
    {
      test::HarnessProcess h(data);
      submit(h);
      if (moment.stop_in) {
        // Stopped in the state, or at the run's end when the state came and went unseen.
        const bool in_state = h.stop_when(
            [&] {
              if (moment.stop_in(run)) return true;
              const auto d = on_disk(run);
              // No marker left and a generation on both destinations means the run is over.
              // Without this exit, a state too short to be seen would cost the full 120 seconds.
              return d.markers == 0 && d.generations >= 2;
            },
            std::chrono::seconds(120));
        // The state is looked at once more after the stop, since the run may have moved on between
        // the last poll and the stop.
        row.found = in_state && moment.stop_in(run) ? "in the state" : "passed unseen: cut after the run";
      } else {
        std::this_thread::sleep_for(moment.delay);
        row.found = "at the moment";
      }
      // The process must be gone before the journal is copied and the cut made, so that nothing
      // writes in between.
      h.kill_hard();
    }
    const std::set<std::string> reported = completed_copies(data, dir.path() / "scratch");
    row.lost = cutfs.cut().describe();

    // The copies the station had called complete, and whether they survived.
    std::map<std::string, const CardFile*> by_part;
    // Maps each part path the journal may name to its card file: 45 files on two destinations, 90
    // entries.
    for (const auto& d : dests)
      for (const auto& f : files) by_part[part_path_for(d / kFolder / f.rel).string()] = &f;
    std::map<fs::path, std::size_t> reported_on;  // per destination
    for (const auto& part : reported) {
      auto f = by_part.find(part);
      if (f == by_part.end()) continue;
      ++row.reported;
      // The final file sits beside its part under the card's own name: for A001/CLIPS/A001C003.mov
      // that is A001C003.mov.
      const fs::path final_path = fs::path(part).parent_path() / f->second->rel.substr(f->second->rel.rfind('/') + 1);
      const bool intact = fs::exists(final_path) && read_file(final_path) == f->second->content;
      row.intact += intact;
      EXPECT_TRUE(intact) << "a copy reported verified was lost in the cut: " << final_path;
      // The slash after the destination makes the match end at a whole folder name. The counts
      // become the least number of files the re-run must resume.
      for (const auto& d : dests)
        if (part.starts_with(d.string() + "/")) ++reported_on[d];
    }

    // A report the run left on a destination is whole or absent.
    for (const auto& d : dests) {
      // After an early cut the reports folder may not exist; the error code then makes the loop
      // empty.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d / kFolder / "_Holvex", ec))
        if (e.path().extension() == ".html" && fs::file_size(e.path()) == 0) ++row.empty_reports;
    }
    EXPECT_EQ(row.empty_reports, 0u) << "a report left empty by the cut";

    // Start-up recovery, then the offload again.
    {
      // This start gets no job, so whatever is cleaned up by its end is the work of start-up
      // recovery and not of the re-run.
      test::HarnessProcess h(data);
      EXPECT_EQ(h.finish(), 0) << h.stderr_text();
    }
    // The start finished or removed what a cut history write left: no temporary file waits
    // for the re-run.
    for (const auto& d : dests) {
      std::error_code ec;
      for (fs::directory_iterator it(d / kFolder / "ascmhl", ec), end; !ec && it != end; it.increment(ec))
        EXPECT_FALSE(it->path().filename().string().ends_with(".tmp-holvex")) << it->path() << " left after the start";
    }
    {
      test::HarnessProcess h(data);
      const std::string again = submit(h);
      auto done = h.wait_event("job-completed", std::chrono::seconds(180));
      ASSERT_TRUE(done) << h.call("get_job", {{"jobId", again}}).dump();
      const auto result = nlohmann::json::parse((*done)["result_json"].get<std::string>());
      // Finishing is not enough: the result must name the original folder and must have no
      // warnings field at all.
      row.rerun_ok = result["all_ok"] == true && result["folder"] == kFolder && !result.contains("warnings");
      EXPECT_TRUE(row.rerun_ok) << result.dump();
      for (std::size_t k = 0; k < 2 && k < result["destinations"].size(); ++k) {
        const std::size_t resumed = result["destinations"][k]["files_resumed"].get<std::size_t>();
        row.resumed += resumed;
        // At least, not exactly: the re-run may also find copies that were in place before the
        // journal had called them complete. A destination without reported copies gets 0 from the
        // map.
        EXPECT_GE(resumed, reported_on[dests[k]]) << "a copy verified before the cut was copied again";
      }
      h.finish();
    }
    for (const auto& d : dests) {
      std::error_code ec;
      // Counts whatever lies beside the card's folder too, so a second folder such as A001_2 would
      // raise the total above 2.
      for (const auto& e : fs::directory_iterator(d / "Film" / "20250301", ec)) {
        (void)e;
        ++row.folders;
      }
      for (const auto& f : files) {
        std::error_code ec;
        EXPECT_TRUE(fs::exists(d / kFolder / f.rel, ec) && read_file(d / kFolder / f.rel) == f.content)
            << "not whole in the card's folder after the re-run: " << f.rel;
      }
    }
    EXPECT_EQ(row.folders, 2u) << "one folder of the card on each destination";

    // Both flags start true and are lowered by any failure, so yes in the table stands for both
    // destinations together.
    row.history = row.schemas = true;
    for (const auto& d : dests) {
      const fs::path history = d / kFolder / "ascmhl";
      const auto chain = mhl::read_ascmhl_chain_checked(history);
      // An empty chain counts as a failure, since after a completed re-run there must be at least
      // one generation to check.
      const bool whole = !chain.entries.empty() && mhl::check_ascmhl_history(history, chain).has_value();
      row.history = row.history && whole;
      EXPECT_TRUE(whole) << history;
      // Every generation in the chain is validated, including one that the interrupted run may
      // have left. The chain file has its own schema.
      for (const auto& e : chain.entries) {
        const auto errors = test::schema_errors(history / e.path, "ASCMHL.xsd");
        row.schemas = row.schemas && errors.empty();
        EXPECT_EQ(errors, "") << e.path;
      }
      const auto errors = test::schema_errors(history / mhl::kAscMhlChainFile, "ASCMHLDirectory.xsd");
      row.schemas = row.schemas && errors.empty();
      EXPECT_EQ(errors, "");
    }
    {
      auto db = db::Database::open(data / "holvex.db");
      ASSERT_TRUE(db) << db.error().message();
      auto check = (*db)->query_one("PRAGMA integrity_check");
      // SQLite answers with the single word ok when it finds no damage; a failed query or a
      // missing value counts as damage here.
      row.integrity = check && check->text(0).value_or("") == "ok";
      EXPECT_TRUE(row.integrity);
      // The re-run's session says the card is safe to pull.
      auto latest = (*db)->query_one("SELECT status, warning_count, error_count FROM ingest_sessions ORDER BY "
                                     "started_at DESC, rowid DESC LIMIT 1");
      // Absent counts become -1, so a missing value cannot pass for zero warnings or errors.
      row.session = latest && latest->text(0).value_or("") == "completed" && latest->i64(1).value_or(-1) == 0 &&
                    latest->i64(2).value_or(-1) == 0;
      EXPECT_TRUE(row.session);
    }
    // A round with failed EXPECT checks still gets its row, but a failed ASSERT leaves the test at
    // once and the table is not printed.
    table.push_back(row);
  }

  std::cout << "| moment | state | lost in the cut | reported verified | intact | resumed by the re-run | card folders | "
               "empty reports | re-run clean | history whole | schemas | integrity | session |\n"
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& r : table)
    std::cout << fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", r.moment, r.found,
                             r.lost, r.reported, r.intact, r.resumed, r.folders, r.empty_reports,
                             r.rerun_ok ? "yes" : "NO", r.history ? "yes" : "NO", r.schemas ? "yes" : "NO",
                             r.integrity ? "ok" : "NO", r.session ? "clean" : "NO");
}

}  // namespace
}  // namespace holvex::offload
