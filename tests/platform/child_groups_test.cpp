#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "support/child_groups.hpp"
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

// A child that cannot be recorded is not run: the start fails, saying why.
TEST(ChildGroupsTest, AChildThatCannotBeRecordedNeverRunsItsProgram) {
  test::TempDir dir;
  record_child_groups_in(dir.path() / "no-such-folder" / "child-groups.txt");
  const fs::path mark = dir.path() / "ran";
  auto out = run_process("/bin/sh", {"-c", "echo ran > \"$0\"", mark.string()});
  record_child_groups_in({});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("Cannot record the child process in"), std::string::npos)
      << out.error().message();
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_TRUE(live_child_groups().empty());
}

constexpr const char* kStopVar = "HOLVEX_TEST_SPAWN_STOP_DIR";
constexpr const char* kNoGateVar = "HOLVEX_TEST_SPAWN_WITHOUT_GATE";

// Runs this test program again, on one test, with `var` naming `dir`; its output is dropped.
pid_t spawn_this_test_program(const fs::path& program, const std::string& filter, const char* var, const fs::path& dir,
                              const fs::path& output = "/dev/null") {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(std::string(var) + "=" + dir.string());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {const_cast<char*>(program.c_str()), filter_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Not left running when a check fails.
struct ReapOnExit {
  pid_t pid;
  ~ReapOnExit() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
};

// Whether the process runs (a zombie does not).
bool process_runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text) || text.rfind(')') == std::string::npos) return false;
  const char state = text[text.rfind(')') + 2];
  return state != 'Z' && state != 'X';
}

// The run the test below kills: the file it keeps, the step it stops at ("started",
// "recorded", or none: its child's program runs) and where it says so, in its folder.
fs::path g_stop_report;

void stop_here(SpawnStep, pid_t pid) {
  test::write_file(g_stop_report.string() + ".tmp", std::to_string(pid));
  fs::rename(g_stop_report.string() + ".tmp", g_stop_report);
  for (;;) ::pause();
}

// Run by the test below in a process of its own, which it kills. Skipped when run on its own.
TEST(ChildGroupsKillTest, SpawnUntilKilled) {
  const char* dir = std::getenv(kStopVar);
  if (!dir) GTEST_SKIP() << "only run by the test below";
  const fs::path root(dir);
  const std::string at = test::read_file(root / "step");
  record_child_groups_in(root / "child-groups.txt");
  g_stop_report = root / "stopped";
  if (at == "started" || at == "recorded") {
    static std::string wanted;
    wanted = at;
    set_spawn_step_hook([](SpawnStep s, pid_t pid) {
      if ((s == SpawnStep::Started) == (wanted == "started")) stop_here(s, pid);
    });
  }
  // The program starts a child of its own in its group, leaves a mark, then waits to be ended.
  (void)run_process("/bin/sh", {"-c", "sleep 600 & echo ran > \"$0\"; wait", (root / "ran").string()});
}

// A run killed at any step of a spawn leaves no program running that the next start does not
// end: killed before its child's group is recorded (or after, before the release), that child
// never runs its program and nothing of its group is left. Once the program runs, the kill
// takes its leader at once (a death signal), and the next start ends the rest of its group.
TEST(ChildGroupsKillTest, ARunKilledMidSpawnLeavesNoUnrecordedProgramRunning) {
  struct Case {
    const char* step;
    bool recorded;  // the file lists the child
    bool ran;       // its program ran
  };
  const Case cases[] = {
      {"started", false, false},
      {"recorded", true, false},
      {"running", true, true},
  };
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    test::TempDir dir;
    test::write_file(dir.path() / "step", c.step);
    const pid_t run = spawn_this_test_program(self, "ChildGroupsKillTest.SpawnUntilKilled", kStopVar, dir.path());
    ASSERT_GT(run, 0);
    ReapOnExit reap_run{run};

    pid_t child = 0;
    if (c.ran) {
      // Running its program, with the program's executable in the file.
      ASSERT_TRUE(test::eventually([&] {
        if (!fs::exists(dir.path() / "ran")) return false;
        for (const auto& g : test::recorded_child_groups(dir.path()))
          if (fs::path(g.exe).filename().string().find("sh") != std::string::npos) child = g.pgid;
        return child > 0;
      }, 60s));
    } else {
      ASSERT_TRUE(test::eventually([&] { return fs::exists(dir.path() / "stopped"); }, 60s));
      child = std::stoi(test::read_file(dir.path() / "stopped"));
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(run, SIGKILL), 0);
    ASSERT_EQ(::waitpid(run, nullptr, 0), run);
    reap_run.pid = 0;

    EXPECT_EQ(listed(test::recorded_child_groups(dir.path()), child), c.recorded);
    // The leader ends with the run: it sees the gate closed, or gets the death signal.
    EXPECT_TRUE(test::eventually([&] { return !process_runs(child); }, 60s));
    if (!c.ran) {
      EXPECT_TRUE(test::eventually([&] { return !group_has_live_members(child); }, 60s));
      EXPECT_TRUE(end_groups_left_by(dir.path() / "child-groups.txt").empty());
    } else {
      // What the program started lives on in its group until the next start ends it.
      EXPECT_TRUE(group_has_live_members(child));
      EXPECT_EQ(end_groups_left_by(dir.path() / "child-groups.txt"), std::vector<pid_t>{child});
      EXPECT_FALSE(group_has_live_members(child));
    }
    EXPECT_EQ(fs::exists(dir.path() / "ran"), c.ran);
  }
}

// Run by the test below from a copy of this program without the gate beside it.
TEST(ChildGroupsGateTest, SpawnWithoutTheGate) {
  const char* dir = std::getenv(kNoGateVar);
  if (!dir) GTEST_SKIP() << "only run by the test below";
  const fs::path mark = fs::path(dir) / "ran";
  auto out = run_process("/bin/sh", {"-c", "echo ran > \"$0\"", mark.string()});
  test::write_file(fs::path(dir) / "result", out ? std::string("started") : out.error().message());
}

// Without the gate beside the program no child starts (never one left unrecorded), and the
// error says what is missing.
TEST(ChildGroupsGateTest, AMissingGateFailsTheSpawnClearly) {
  test::TempDir dir;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path copy = dir.path() / self.filename();
  std::error_code ec;
  fs::create_hard_link(self, copy, ec);
  if (ec) fs::copy_file(self, copy);
  ASSERT_FALSE(fs::exists(dir.path() / "holvex-spawn-gate"));
  const pid_t run = spawn_this_test_program(copy, "ChildGroupsGateTest.SpawnWithoutTheGate", kNoGateVar, dir.path());
  ASSERT_GT(run, 0);
  ReapOnExit reap_run{run};
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  reap_run.pid = 0;
  EXPECT_EQ(test::read_file(dir.path() / "result"),
            "IO error: Cannot start sh: the program that starts child programs is missing (" +
                (dir.path() / "holvex-spawn-gate").string() + ")");
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  // The real program has it beside it.
  EXPECT_EQ(spawn_gate_program(), self.parent_path() / "holvex-spawn-gate");
  EXPECT_TRUE(fs::exists(spawn_gate_program()));
}

}  // namespace
}  // namespace holvex::platform
