#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "db/database.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload_test_support.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

constexpr const char* kTraceDirVar = "HOLVEX_TRACE_COPY_DIR";

// Run by the test below under strace, in a process of its own: one verified copy with a
// journal into two destinations. Skipped when run on its own.
TEST(VerifiedCopyDurabilityTest, CopyUnderTrace) {
  const char* dir = std::getenv(kTraceDirVar);
  if (!dir) GTEST_SKIP() << "only run by RenamedCopiesAreSyncedBeforeTheJournalCallsThemComplete";
  const fs::path root(dir);
  auto db = db::Database::open(root / "data" / "holvex.db");
  ASSERT_TRUE(db) << db.error().message();
  auto files = model::list_card_files(root / "card");
  ASSERT_TRUE(files && files->size() == 1);
  const std::vector<fs::path> roots = {root / "d1", root / "d2"};
  CopyOptions options{{base::HashAlgorithm::Xxh128}, nullptr, *db, true};
  RecordingSink sink;
  auto copied = copy_file_verified(files->front(), roots, options, sink);
  ASSERT_TRUE(copied) << copied.error().message();
  for (const auto& d : copied->destinations) EXPECT_EQ(d.status, CopyStatus::Copied);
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
      if (!renamed && (l.find("rename") != std::string::npos || l.find("link") != std::string::npos) && l.find("\"" + final_name + "\"") != std::string::npos)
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

}  // namespace
}  // namespace holvex::offload
