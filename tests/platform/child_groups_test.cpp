#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace holvex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

bool listed(const std::vector<ChildGroup>& groups, pid_t pgid) {
  for (const auto& g : groups)
    if (g.pgid == pgid) return true;
  return false;
}

// A child of run_process on a thread of its own, running until it is ended.
class RunningChild {
public:
  explicit RunningChild(const std::string& script) {
    const auto before = live_child_groups();
    thread_ = std::thread([this, script] { out_ = run_process("/bin/sh", {"-c", script}); });
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& g : live_child_groups())
        if (!listed(before, g.pgid)) {
          group_ = g;
          return true;
        }
      return false;
    }));
  }
  ~RunningChild() {
    if (group_.pgid > 0) ::kill(-group_.pgid, SIGKILL);
    if (thread_.joinable()) thread_.join();
  }
  const ChildGroup& group() const { return group_; }
  Result<ProcessOutput> wait() {
    thread_.join();
    group_.pgid = 0;
    return out_;
  }

private:
  std::thread thread_;
  ChildGroup group_;
  Result<ProcessOutput> out_ = fail(AppError::Internal("not run"));
};

TEST(ChildGroupsTest, ALiveChildIsKeptInTheFileUntilItIsReaped) {
  test::TempDir dir;
  const fs::path file = dir.path() / "groups.txt";
  record_child_groups_in(file);
  pid_t pgid = 0;
  {
    RunningChild child("sleep 30");
    pgid = child.group().pgid;
    ASSERT_GT(pgid, 0);
    EXPECT_EQ(child.group().start_ticks, process_start_ticks(pgid));
    EXPECT_TRUE(child.group().exe.find("sh") != std::string::npos) << child.group().exe;
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find(fmt::format("group {} {} {}\n", pgid, child.group().start_ticks, child.group().exe)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("boot " + boot_id() + "\n"), std::string::npos) << text;
  }
  EXPECT_FALSE(listed(live_child_groups(), pgid));
  EXPECT_EQ(test::read_file(file).find(fmt::format("group {} ", pgid)), std::string::npos);
  record_child_groups_in({});
}

// A process group of its own that this process did not start through run_process: what a
// run that was killed left behind, as the next start finds it.
class LeftOverGroup {
public:
  LeftOverGroup() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"/bin/sh", "-c", "sleep 60 & sleep 60", nullptr};
    EXPECT_EQ(::posix_spawn(&group_.pgid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    group_.start_ticks = process_start_ticks(group_.pgid).value_or(0);
    // The shell has started its background child once the group has more than the shell.
    EXPECT_TRUE(test::eventually([&] {
      int n = 0;
      for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string text;
        if (!std::getline(in, text) || text.rfind(')') == std::string::npos) continue;
        std::istringstream f(text.substr(text.rfind(')') + 2));
        std::string state, ppid, pgrp;
        f >> state >> ppid >> pgrp;
        if (pgrp == std::to_string(group_.pgid) && state != "Z") ++n;
      }
      return n >= 2;
    }));
    std::error_code ec;
    group_.exe = fs::read_symlink("/proc/" + std::to_string(group_.pgid) + "/exe", ec).string();
  }
  ~LeftOverGroup() {
    ::kill(-group_.pgid, SIGKILL);
    ::waitpid(group_.pgid, nullptr, 0);
  }
  const ChildGroup& group() const { return group_; }

private:
  ChildGroup group_;
};

// What the next start ends: only a group that is still the killed run's, and nothing while
// that run lives.
TEST(ChildGroupsTest, TheNextStartEndsOnlyGroupsStillOfTheRunThatLeftThem) {
  test::TempDir dir;
  LeftOverGroup left;
  const ChildGroup g = left.group();
  ASSERT_GT(g.pgid, 0);
  const std::string boot = boot_id();
  auto file_of = [&](std::string owner, std::string boot_line, std::string group_line) {
    return "holvex-child-groups 1\nowner " + owner + "\nboot " + boot_line + "\n" + group_line + "\n";
  };
  const std::string ours = fmt::format("group {} {} {}", g.pgid, g.start_ticks, g.exe);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case kept[] = {
      {"another boot", file_of("0 0", "not-this-boot", ours)},
      {"id taken by a later process", file_of("0 0", boot, fmt::format("group {} {} {}", g.pgid, g.start_ticks + 1, g.exe))},
      {"another program", file_of("0 0", boot, fmt::format("group {} {} /usr/bin/other", g.pgid, g.start_ticks))},
      {"the run that wrote it still runs", file_of(fmt::format("{} {}", g.pgid, g.start_ticks), boot, ours)},
      {"not such a file", "group " + std::to_string(g.pgid) + "\n"},
      {"a damaged line", file_of("0 0", boot, fmt::format("group x{} 1 2", g.pgid))},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.what);
    test::write_file(dir.path() / "left.txt", c.text);
    EXPECT_TRUE(end_groups_left_by(dir.path() / "left.txt").empty());
    EXPECT_TRUE(group_has_live_members(g.pgid));
  }
  EXPECT_TRUE(end_groups_left_by(dir.path() / "missing.txt").empty());

  // A child this process runs now is never taken for a left-over one.
  {
    RunningChild mine("sleep 60");
    const ChildGroup& m = mine.group();
    test::write_file(dir.path() / "left.txt", file_of("0 0", boot, fmt::format("group {} {} {}", m.pgid, m.start_ticks, m.exe)));
    EXPECT_TRUE(end_groups_left_by(dir.path() / "left.txt").empty());
    EXPECT_TRUE(group_has_live_members(m.pgid));
  }

  test::write_file(dir.path() / "left.txt", file_of("0 0", boot, ours));
  EXPECT_EQ(end_groups_left_by(dir.path() / "left.txt"), std::vector<pid_t>{g.pgid});
  // The shell and the child it started in the background are both gone when it answers.
  EXPECT_FALSE(group_has_live_members(g.pgid));
}

// A stop ends the whole group, also a child that ignores SIGTERM when its parent does not.
TEST(ChildGroupsTest, AStoppedChildLeavesNothingInItsGroup) {
  std::atomic<bool> stop{false};
  ProcessOptions o;
  o.stop = &stop;
  o.stop_grace = std::chrono::milliseconds(300);
  const auto before = live_child_groups();
  pid_t pgid = 0;
  std::thread raiser([&] {
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& g : live_child_groups())
        if (!listed(before, g.pgid)) pgid = g.pgid;
      return pgid > 0;
    }));
    stop.store(true);
  });
  auto out = run_process("/bin/sh", {"-c", "sh -c \"trap '' TERM; sleep 60\" & sleep 60"}, o);
  raiser.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->stopped);
  ASSERT_GT(pgid, 0);
  EXPECT_FALSE(group_has_live_members(pgid));
}

}  // namespace
}  // namespace holvex::platform
