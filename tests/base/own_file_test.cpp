#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <memory>

#include "base/detached.hpp"
#include "base/fs.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What others leave at a name we write: each is taken away (a link itself, never what it
// points to) or, for a folder, refused; nothing outside the folder is written, and no open
// waits on a FIFO or a device.
enum class Hostile { Fifo, Device, LinkToFile, LinkToFolder, Folder, StaleFile };

const char* hostile_name(Hostile h) {
  switch (h) {
    case Hostile::Fifo: return "FIFO";
    case Hostile::Device: return "device";
    case Hostile::LinkToFile: return "link to a file";
    case Hostile::LinkToFolder: return "link to a folder";
    case Hostile::Folder: return "folder";
    case Hostile::StaleFile: return "file a cut left";
  }
  return "";
}

// Plants it at `at`; false when the system refuses (a device node needs the right to make one).
bool plant(Hostile h, const fs::path& at, const fs::path& outside) {
  switch (h) {
    case Hostile::Fifo: return ::mkfifo(at.c_str(), 0644) == 0;
    case Hostile::Device: return ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;  // /dev/null's numbers
    case Hostile::LinkToFile: fs::create_symlink(outside / "victim.txt", at); return true;
    case Hostile::LinkToFolder: fs::create_symlink(outside, at); return true;
    case Hostile::Folder: fs::create_directory(at); return true;
    case Hostile::StaleFile: test::write_file(at, "half of an earlier write"); return true;
  }
  return false;
}

TEST(OwnFileTest, WhatStandsAtOurNamesIsTakenAwayOrRefusedAndNothingOutsideIsWritten) {
  for (const Hostile h : {Hostile::Fifo, Hostile::Device, Hostile::LinkToFile, Hostile::LinkToFolder, Hostile::Folder,
                          Hostile::StaleFile}) {
    for (const bool at_target : {false, true}) {
      SCOPED_TRACE(std::string(hostile_name(h)) + (at_target ? " at the target" : " at the temporary name"));
      test::TempDir tmp;
      const fs::path dir = tmp.path() / "dest", outside = tmp.path() / "outside";
      fs::create_directories(dir);
      test::write_file(outside / "victim.txt", "not yours");
      const fs::path target = dir / "chain.xml", temp = dir / "chain.tmp-holvex";
      if (!plant(h, at_target ? target : temp, outside)) {
        ASSERT_EQ(h, Hostile::Device);
        continue;
      }
      std::vector<ReplacedEntry> replaced;
      const auto t0 = std::chrono::steady_clock::now();
      auto written = write_file_atomically(target, temp, "ours", {nullptr, &replaced});
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      EXPECT_EQ(test::read_file(outside / "victim.txt"), "not yours");
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
      if (h == Hostile::Folder) {
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, std::errc::is_a_directory);
        EXPECT_EQ(written.error().path, at_target ? target : temp);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(at_target ? target : temp))) << "a folder is never removed";
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)) && at_target) << "no temporary file is left";
        continue;
      }
      ASSERT_TRUE(written) << written.error().code.message();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(test::read_file(target), "ours");
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
      if (h == Hostile::StaleFile) {
        EXPECT_TRUE(replaced.empty()) << "a file of ours a cut left is no news";
      } else {
        ASSERT_EQ(replaced.size(), 1u);
        EXPECT_EQ(replaced[0].path, at_target ? target : temp);
        const char* kind = h == Hostile::Fifo     ? "a FIFO"
                           : h == Hostile::Device ? "a character device"
                                                  : "a symbolic link";
        EXPECT_EQ(replaced[0].kind, kind);
      }
    }
  }
}

// A file of ours is always made new (an earlier one at its name is unlinked, never reopened),
// and a folder of ours is never a link.
TEST(OwnFileTest, ANewFileIsMadeNewAndOurFoldersAreNoLinks) {
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  auto made = create_own_file_at(folder.get(), dir, "a.tmp-holvex");
  ASSERT_TRUE(made);
  // A second make of the same name takes the first one's place (it is a stale file of ours).
  auto again = create_own_file_at(folder.get(), dir, "a.tmp-holvex");
  ASSERT_TRUE(again);
  struct stat first{}, second{};
  ASSERT_EQ(::fstat(made->get(), &first), 0);
  ASSERT_EQ(::fstat(again->get(), &second), 0);
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(first.st_nlink, 0u) << "the earlier file was unlinked, not reopened";
  // The folder of ours must be no link.
  fs::create_symlink(dir, tmp.path() / "linked");
  EXPECT_FALSE(open_own_folder(tmp.path() / "linked"));
  EXPECT_TRUE(open_own_folder(dir));
  EXPECT_EQ(own_folder_problem(tmp.path() / "linked"), "a symbolic link");
  EXPECT_EQ(own_folder_problem(dir), std::nullopt);
  EXPECT_EQ(own_folder_problem(dir / "missing"), std::nullopt);
}

// The wait for the work ends when the flag is raised; the work goes on alone and finishes.
TEST(OwnFileTest, ACancelEndsTheWaitAndTheWorkGoesOnAlone) {
  std::atomic<bool> cancel{false};
  auto gate = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> opened = gate->get_future().share();
  std::thread canceller([&] {
    if (test::eventually([&] { return started->load(); })) cancel = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = run_unless_cancelled(
      [opened, started, finished] {
        started->store(true);
        opened.wait();
        finished->store(true);
        return 7;
      },
      &cancel);
  canceller.join();
  EXPECT_FALSE(answer);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(finished->load());
  gate->set_value();
  EXPECT_TRUE(test::eventually([&] { return finished->load(); }));
  // Without a flag, or one never raised, the answer comes.
  EXPECT_EQ(run_unless_cancelled([] { return 3; }, nullptr), 3);
  std::atomic<bool> never{false};
  EXPECT_EQ(run_unless_cancelled([] { return 4; }, &never), 4);
}

// A write of ours into a file system whose writes stall: the cancel ends the caller's wait
// within a moment, and once the storage answers again the write left behind completes.
TEST(OwnFileTest, AWriteStuckInAStalledFileSystemEndsOnCancel) {
  test::TempDir tmp;
  test::CutFs fuse(tmp.path() / "fuse");
  if (!fuse.mounted()) GTEST_SKIP() << fuse.why();
  const fs::path target = fuse.mount() / ".holvex-offload.json";
  fuse.stall_writes(true);
  std::atomic<bool> cancel{false};
  auto pending = std::async(std::launch::async, [&] {
    return write_file_atomically(target, fuse.mount() / ".holvex-offload.json.tmp-holvex", "{}", {&cancel, nullptr});
  });
  ASSERT_TRUE(test::eventually([&] { return fuse.stalled_writes() > 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  cancel = true;
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the cancel did not end the wait";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto written = pending.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, write_cancelled_error());
  fuse.stall_writes(false);
  EXPECT_TRUE(test::eventually([&] { return test::read_file(target) == "{}"; }));
}

}  // namespace
}  // namespace holvex::base
