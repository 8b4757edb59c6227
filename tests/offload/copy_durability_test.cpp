#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "db/database.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload/marker.hpp"
#include "offload/run.hpp"
#include "offload_test_support.hpp"
#include "platform/process.hpp"
#include "support/loop_volume.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

constexpr const char* kTraceDirVar = "HOLVEX_TRACE_COPY_DIR";

// Run by the tests below under strace, in a process of its own: the verified copy of every
// file of the card, with a journal, into two destinations. Skipped when run on its own.
TEST(VerifiedCopyDurabilityTest, CopyUnderTrace) {
  const char* dir = std::getenv(kTraceDirVar);
  if (!dir) GTEST_SKIP() << "only run by the tests below";
  const fs::path root(dir);
  auto db = db::Database::open(root / "data" / "holvex.db");
  ASSERT_TRUE(db) << db.error().message();
  auto files = model::list_card_files(root / "card");
  ASSERT_TRUE(files && !files->empty());
  const std::vector<fs::path> roots = {root / "d1", root / "d2"};
  CopyOptions options{{base::HashAlgorithm::Xxh128}, nullptr, *db, true};
  RecordingSink sink;
  std::size_t results = 0;
  auto copied = copy_files_verified(*files, roots, options, sink,
                                    CopyCallbacks{{}, [&](std::size_t, FileCopyResult r) {
                                                    ++results;
                                                    for (const auto& d : r.destinations)
                                                      EXPECT_EQ(d.status, CopyStatus::Copied);
                                                  }});
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(results, files->size());
}

// The trace of CopyUnderTrace over the card in `dir` (made by the caller), one line each.
std::vector<std::string> trace_copy(const fs::path& dir) {
  fs::create_directories(dir / "data");
  {
    auto created = db::Database::open(dir / "data" / "holvex.db");
    EXPECT_TRUE(created) << created.error().message();
  }
  const fs::path trace = dir / "trace.txt";
  auto run = platform::run_process(
      "/usr/bin/env", {std::string(kTraceDirVar) + "=" + dir.string(), "/usr/bin/strace", "-f", "-y", "-qq", "-e",
                       "trace=openat,rename,renameat,renameat2,link,linkat,fsync,fdatasync,syncfs,write,pwrite64,writev,pwritev",
                       "-o", trace.string(), fs::read_symlink("/proc/self/exe").string(),
                       "--gtest_filter=VerifiedCopyDurabilityTest.CopyUnderTrace"});
  EXPECT_TRUE(run) << run.error().message();
  if (!run) return {};
  EXPECT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;
  std::vector<std::string> lines;
  std::ifstream in(trace);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool mentions(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }
// A rename (or link) giving a name that begins with `name` in `folder`, by path or through the
// folder's descriptor (strace -y shows it as <folder>).
bool renames_into(const std::string& line, const std::string& folder, const std::string& name) {
  return (mentions(line, "rename") || mentions(line, "link(")) &&
         (mentions(line, "\"" + folder + "/" + name) || mentions(line, "<" + folder + ">, \"" + name));
}
// A flush of that file (SQLite flushes its write-ahead log with fdatasync).
bool flushes(const std::string& line, const std::string& file) {
  return (mentions(line, "fsync(") || mentions(line, "fdatasync(")) && mentions(line, "<" + file + ">");
}

// A batch of small files in one folder shares its flushes: each destination folder is synced
// once, after the batch's last rename into it and before the journal completes the rows,
// and the journal commits twice for the whole batch (its rows opened, then completed)
// instead of twice per file.
TEST(VerifiedCopyDurabilityTest, ABatchSyncsEachFolderOnceAndCommitsTheJournalTwice) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i)
    write_file(dir.path() / "card" / "A001" / ("F" + std::to_string(1000 + i) + ".dpx"), random_content(20000 + i, i));
  const auto lines = trace_copy(dir.path());
  ASSERT_FALSE(lines.empty());
  const std::string wal = (dir.path() / "data" / "holvex.db-wal").string();
  // A commit writes the log, then flushes it (a checkpoint flushes it without writing).
  std::optional<std::size_t> first_part;
  std::size_t commits_before = 0, commits_after = 0;
  bool written = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (!first_part && mentions(l, "openat(") && mentions(l, ".holvex-part")) first_part = i;
    if (mentions(l, "write") && mentions(l, "<" + wal + ">")) written = true;
    if (flushes(l, wal) && written) {
      ++(first_part ? commits_after : commits_before);
      written = false;
    }
  }
  ASSERT_TRUE(first_part) << "no part file was created";
  // Opening the database may commit too; the batch's rows are among the commits before its
  // first part file.
  EXPECT_GE(commits_before, 1u) << "the batch's rows were not committed before its first part file";
  EXPECT_EQ(commits_after, 1u) << "the batch's rows are completed in one transaction";

  for (const char* d : {"d1", "d2"}) {
    SCOPED_TRACE(d);
    const std::string folder = (dir.path() / d / "A001").string();
    std::optional<std::size_t> last_rename, sync, journal_after;
    std::size_t syncs = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      if (renames_into(l, folder, "F")) last_rename = i;
      if (mentions(l, "fsync(") && mentions(l, "<" + folder + ">")) {
        ++syncs;
        sync = i;
      }
      if (sync && !journal_after && mentions(l, "write") && mentions(l, "<" + wal)) journal_after = i;
    }
    ASSERT_TRUE(last_rename && sync && journal_after);
    EXPECT_EQ(syncs, 1u) << "one folder sync for the whole batch";
    EXPECT_LT(*last_rename, *sync) << "the folder is synced after the last rename into it";
    EXPECT_LT(*sync, *journal_after) << "and before the journal completes the rows";
  }
}

// A batch's copies are flushed together: one syncfs of each destination's file system after
// the batch's last write there, and only then are they read back (a read-back that came first
// could read them from the page cache instead of the storage).
TEST(VerifiedCopyDurabilityTest, ABatchIsFlushedOncePerDestinationBeforeItIsReadBack) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  for (int i = 0; i < 40; ++i)
    write_file(dir.path() / "card" / "A001" / ("F" + std::to_string(1000 + i) + ".dpx"), random_content(30000 + i, i));
  const auto lines = trace_copy(dir.path());
  ASSERT_FALSE(lines.empty());
  for (const char* d : {"d1", "d2"}) {
    SCOPED_TRACE(d);
    const std::string root = (dir.path() / d).string();
    std::optional<std::size_t> last_write, first_read_back, flush;
    std::size_t flushes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      const bool part = mentions(l, root + "/A001/.F") && mentions(l, ".holvex-part");
      if (part && mentions(l, "write(")) last_write = i;
      if (part && mentions(l, "openat(") && mentions(l, "O_RDONLY") && !first_read_back) first_read_back = i;
      if (mentions(l, "syncfs(") && mentions(l, "<" + root + ">")) {
        ++flushes;
        flush = i;
      }
    }
    ASSERT_TRUE(last_write && first_read_back && flush);
    EXPECT_EQ(flushes, 1u) << "one flush for the whole batch";
    EXPECT_LT(*last_write, *flush) << "the flush follows the batch's last write";
    EXPECT_LT(*flush, *first_read_back) << "the copies are read back once flushed";
  }
}

// On the FAT family syncfs writes a batch's data but sends the device no cache flush: an
// fsync of one copy of the batch follows it, before the copies are renamed into place.
TEST(VerifiedCopyDurabilityTest, ABatchOnTheFatFamilyIsFlushedToTheDeviceToo) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  std::string skipped;
  for (const char* type : {"vfat", "exfat"}) {
    SCOPED_TRACE(type);
    test::LoopVolume volume("d1", "64M", type);
    if (!volume.mounted) {
      skipped += std::string(skipped.empty() ? "" : "; ") + type + ": " + volume.why;
      continue;
    }
    test::TempDir dir;
    for (int i = 0; i < 20; ++i)
      write_file(dir.path() / "card" / "A001" / ("F" + std::to_string(1000 + i) + ".dpx"), random_content(20000 + i, i));
    fs::create_symlink(volume.mount, dir.path() / "d1");
    const auto lines = trace_copy(dir.path());
    ASSERT_FALSE(lines.empty());
    const std::string root = volume.mount.string();
    std::optional<std::size_t> flush, device_flush, first_rename;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      if (!flush && mentions(l, "syncfs(") && mentions(l, "<" + root + ">")) flush = i;
      if (flush && !device_flush && mentions(l, "fsync(") && mentions(l, "<" + root + "/A001/.F") &&
          mentions(l, ".holvex-part"))
        device_flush = i;
      if (!first_rename && renames_into(l, root + "/A001", "F")) first_rename = i;
    }
    ASSERT_TRUE(flush && device_flush && first_rename);
    EXPECT_LT(*device_flush, *first_rename) << "the device cache is flushed before any copy takes its name";
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A rename lives in its folder until that folder is flushed: each destination folder that got
// a new name is synced after the rename and before the journal row is written complete, so a
// power cut cannot leave a completed row for a name that was lost.
TEST(VerifiedCopyDurabilityTest, RenamedCopiesAreSyncedBeforeTheJournalCallsThemComplete) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  const std::string rel = "A001/A001C001.mxf";
  write_file(dir.path() / "card" / rel, random_content(256 * 1024, 3));
  fs::create_directories(dir.path() / "data");
  {
    auto created = db::Database::open(dir.path() / "data" / "holvex.db");
    ASSERT_TRUE(created) << created.error().message();
  }
  const fs::path trace = dir.path() / "trace.txt";
  auto run = platform::run_process(
      "/usr/bin/env", {std::string(kTraceDirVar) + "=" + dir.path().string(), "/usr/bin/strace", "-f", "-y", "-qq",
                       "-e", "trace=rename,renameat,renameat2,link,linkat,fsync,fdatasync,write,pwrite64,writev,pwritev",
                       "-o", trace.string(), fs::read_symlink("/proc/self/exe").string(),
                       "--gtest_filter=VerifiedCopyDurabilityTest.CopyUnderTrace"});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;

  std::vector<std::string> lines;
  {
    std::ifstream in(trace);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  const std::string db_file = (dir.path() / "data" / "holvex.db").string();
  for (const char* d : {"d1", "d2"}) {
    SCOPED_TRACE(d);
    const std::string folder = (dir.path() / d / "A001").string();
    const std::string final_name = (dir.path() / d / rel).string();
    std::optional<std::size_t> renamed, synced, journal_after;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      if (!renamed && renames_into(l, folder, fs::path(rel).filename().string() + "\""))
        renamed = i;
      else if (renamed && !synced && l.find("fsync(") != std::string::npos &&
               l.find("<" + folder + ">") != std::string::npos)
        synced = i;
      else if (renamed && !journal_after && l.find("write") != std::string::npos &&
               l.find("<" + db_file) != std::string::npos)
        journal_after = i;
    }
    ASSERT_TRUE(renamed) << "no rename to " << final_name << " in the trace";
    ASSERT_TRUE(synced) << "the folder " << folder << " was never synced after the rename";
    ASSERT_TRUE(journal_after) << "the journal was never written after the rename";
    EXPECT_LT(*synced, *journal_after) << "the journal row was completed before the folder was synced:\n"
                                       << lines[*journal_after];
  }
}

constexpr const char* kTraceRunVar = "HOLVEX_TRACE_OFFLOAD_DIR";

// Run by the test below under strace: an offload of the card into a layout folder of two
// destinations. Skipped when run on its own.
TEST(VerifiedCopyDurabilityTest, OffloadUnderTrace) {
  const char* dir = std::getenv(kTraceRunVar);
  if (!dir) GTEST_SKIP() << "only run by the tests below";
  const fs::path root(dir);
  OffloadRequest req;
  req.source_root = (root / "card").string();
  req.dest_dirs = {(root / "d1").string(), (root / "d2").string()};
  req.layout = "{project}/{card}";
  req.layout_context = LayoutContext{"Feature", "", "A001", "", "", ""};
  req.card_fingerprint = "fp-1";
  auto r = run_offload(req, nullptr, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->all_ok);
}

// The marker names the folder's card on the storage before anything is copied into it: its
// temporary file is flushed and renamed over the marker, and the folder with the new name,
// and each folder above one that was made, is synced before the first part file is created.
TEST(VerifiedCopyDurabilityTest, TheMarkerIsOnTheStorageBeforeTheFirstPartFile) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  write_file(dir.path() / "card" / "CLIP" / "A001C001.mov", random_content(50000, 1));
  const fs::path trace = dir.path() / "trace.txt";
  auto run = platform::run_process(
      "/usr/bin/env", {std::string(kTraceRunVar) + "=" + dir.path().string(), "/usr/bin/strace", "-f", "-y", "-qq",
                       "-e", "trace=openat,mkdir,mkdirat,rename,renameat,renameat2,fsync,fdatasync,write", "-o",
                       trace.string(), fs::read_symlink("/proc/self/exe").string(),
                       "--gtest_filter=VerifiedCopyDurabilityTest.OffloadUnderTrace"});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;
  std::vector<std::string> lines;
  {
    std::ifstream in(trace);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  for (const char* d : {"d1", "d2"}) {
    SCOPED_TRACE(d);
    const fs::path dest = dir.path() / d;
    const fs::path folder = dest / "Feature" / "A001";
    const std::string temp = marker_temp_path(folder).string(), marker = (folder / kMarkerFileName).string();
    std::optional<std::size_t> temp_written, temp_flushed, renamed, first_part;
    std::map<std::string, std::size_t> folder_synced;  // the last sync of each folder before the first part file
    for (std::size_t i = 0; i < lines.size() && !first_part; ++i) {
      const auto& l = lines[i];
      if (mentions(l, "write(") && mentions(l, "<" + temp + ">")) temp_written = i;
      if (flushes(l, temp)) temp_flushed = i;
      // By path, or by name within the folder held open.
      const bool by_path = mentions(l, "\"" + temp + "\"") && mentions(l, "\"" + marker + "\"");
      const bool by_name = mentions(l, "<" + folder.string() + ">") &&
                           mentions(l, "\"" + std::string(kMarkerTempName) + "\"") &&
                           mentions(l, "\"" + std::string(kMarkerFileName) + "\"");
      if (mentions(l, "rename") && (by_path || by_name)) renamed = i;
      for (const fs::path& f : {dest, dest / "Feature", folder})
        if (mentions(l, "fsync(") && mentions(l, "<" + f.string() + ">")) folder_synced[f.string()] = i;
      if (mentions(l, "openat(") && mentions(l, folder.string() + "/") && mentions(l, ".holvex-part")) first_part = i;
    }
    ASSERT_TRUE(temp_written && temp_flushed && renamed && first_part);
    EXPECT_LT(*temp_written, *temp_flushed);
    EXPECT_LT(*temp_flushed, *renamed) << "the marker's bytes are on the storage before its name";
    EXPECT_TRUE(folder_synced.contains(folder.string()) && folder_synced[folder.string()] > *renamed)
        << "the folder holding the marker is synced after the rename";
    for (const fs::path& made : {dest, dest / "Feature"})
      EXPECT_TRUE(folder_synced.contains(made.string())) << made << " got a new folder and was not synced";
  }
}

}  // namespace
}  // namespace holvex::offload
