#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "db/database.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload_test_support.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Tells the parent once the first block is on every destination, then copies slowly so
// the kill lands in the middle of the file.
struct SlowSink : CopyProgressSink {
  int notify_fd;
  bool told = false;
  explicit SlowSink(int fd) : notify_fd(fd) {}
  void add_copied(std::uint64_t) override {
    if (!told) {
      (void)!::write(notify_fd, "1", 1);
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  void add_verified(std::uint64_t) override {}
};

TEST(VerifiedCopyCrashTest, KilledMidCopyLeavesNothingHalfWrittenAfterStartupRecovery) {
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path card = dir.path() / "card";
  const std::vector<fs::path> roots = {dir.path() / "d1", dir.path() / "d2"};
  const std::string rel = "A001/A001C001.mxf";
  const std::string content = random_content(40 * 1024 * 1024, 5);
  write_file(card / rel, content);
  fs::create_directories(data);
  {
    auto created = db::Database::open(data / "holvex.db");
    ASSERT_TRUE(created) << created.error().message();
  }

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    auto db = db::Database::open(data / "holvex.db");
    auto files = model::list_card_files(card);
    if (!db || !files || files->size() != 1) ::_exit(3);
    SlowSink sink(pipefd[1]);
    CopyOptions options{{base::HashAlgorithm::Xxh128}, std::make_shared<std::atomic<bool>>(false), *db, true};
    (void)copy_file_verified(files->front(), roots, options, sink);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1) << "the copy never started";
  ::close(pipefd[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Interrupted state: part files with data, no final names, rows still "started".
  for (const auto& r : roots) {
    EXPECT_FALSE(fs::exists(r / rel)) << "a final name appeared before verification";
    ASSERT_TRUE(fs::exists(part_path_for(r / rel)));
    EXPECT_GT(fs::file_size(part_path_for(r / rel)), 0u);
    EXPECT_LT(fs::file_size(part_path_for(r / rel)), content.size());
  }
  {
    auto db = *db::Database::open(data / "holvex.db");
    auto rows = *db->query("SELECT state FROM operation_journal WHERE op_type = 'copy_temp' ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(*row.text(0), "started");
  }

  // Start the application: its start-up recovery resolves the journal.
  test::HarnessProcess h(data);
  EXPECT_EQ(h.finish(), 0) << h.stderr_text();

  for (const auto& r : roots) {
    EXPECT_FALSE(fs::exists(part_path_for(r / rel))) << "no part file survives";
    EXPECT_FALSE(fs::exists(r / rel)) << "no final file is half-written";
  }
  auto db = *db::Database::open(data / "holvex.db");
  auto rows = *db->query("SELECT state FROM operation_journal WHERE op_type = 'copy_temp' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(*row.text(0), "failed:interrupted; temp file removed");
  EXPECT_EQ(read_file(card / rel), content) << "the card is untouched";
}

}  // namespace
}  // namespace holvex::offload
