#include <gtest/gtest.h>

#include "parser/fixture.hpp"
#include "platform/process.hpp"
#include "support/cut_fs.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace holvex::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RunProcessTest, ArgumentsReachTheProgramUnchanged) {
  // No shell in between: separators, quotes and globs are plain text.
  const std::vector<std::string> args = {"a; touch /tmp/holvex-should-not-exist", "$(id)", "*", "two words", "'q'"};
  auto out = run_process("/usr/bin/printf", {"%s\\n", args[0], args[1], args[2], args[3], args[4]});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_text, "a; touch /tmp/holvex-should-not-exist\n$(id)\n*\ntwo words\n'q'\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/holvex-should-not-exist"));
}

TEST(RunProcessTest, EnvironmentPairsAreAddedForTheChildOnly) {
  test::EnvGuard inherited("HOLVEX_TEST_INHERITED", "from-parent");
  test::EnvGuard replaced("HOLVEX_TEST_REPLACED", "old");
  ProcessOptions o;
  o.env = {{"HOLVEX_TEST_REPLACED", "first"}, {"HOLVEX_TEST_ADDED", "a b=c"}, {"HOLVEX_TEST_REPLACED", "new"}};
  auto out = run_process("/bin/sh",
                         {"-c", "printf '%s|%s|%s|' \"$HOLVEX_TEST_INHERITED\" \"$HOLVEX_TEST_REPLACED\" "
                                "\"$HOLVEX_TEST_ADDED\"; env | grep -c '^HOLVEX_TEST_REPLACED='"},
                         o);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_text, "from-parent|new|a b=c|1\n");
  // The program's own environment is untouched.
  EXPECT_STREQ(::getenv("HOLVEX_TEST_REPLACED"), "old");
  EXPECT_EQ(::getenv("HOLVEX_TEST_ADDED"), nullptr);
  // A bare name is still found on the program's PATH.
  auto bare = run_process("sh", {"-c", "printf %s \"$HOLVEX_TEST_ADDED\""}, o);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->stdout_text, "a b=c");
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{{"", "x"}, {"A=B", "x"}, {"A", std::string("x\0y", 3)}}) {
    ProcessOptions b;
    b.env = {bad};
    EXPECT_FALSE(run_process("/bin/true", {}, b));
  }
}

TEST(RunProcessTest, ExitStatusAndBothStreams) {
  struct Case {
    const char* script;
    int exit_code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {{"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
                        {"exit 0", 0, "", ""},
                        {"head -c 300000 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero | tr '\\0' y >&2", 0, nullptr,
                         nullptr},
                        {"kill -9 $$", -1, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run_process("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_FALSE(out->timed_out);
    if (c.out) {
      EXPECT_EQ(out->stdout_text, c.out);
      EXPECT_EQ(out->stderr_text, c.err);
    } else {
      // Large output on both pipes at once must not dead-lock; of each its first and last
      // 64 KiB are kept.
      const std::string mark = "\n[\u2026 168928 bytes left out \u2026]\n";
      EXPECT_TRUE(out->stdout_text == std::string(65536, 'x') + mark + std::string(65536, 'x'));
      EXPECT_TRUE(out->stderr_text == std::string(65536, 'y') + mark + std::string(65536, 'y'));
      EXPECT_EQ(out->stdout_left_out, 168928u);
      EXPECT_EQ(out->stderr_left_out, 168928u);
    }
  }
}

// Whatever a program prints, its output costs at most its first and last 64 KiB per stream:
// whole lines where it has lines, with the count of the bytes left out between them.
TEST(RunProcessTest, OutputKeepsItsFirstAndLast64KiBWithTheCountBetween) {
  // "1\n" .. "200000\n": 1 288 895 bytes.
  auto out = run_process("/usr/bin/seq", {"1", "200000"});
  ASSERT_TRUE(out) << out.error().message();
  std::string whole;
  for (int i = 1; i <= 200000; ++i) whole += std::to_string(i) + "\n";
  // The head as it came, the tail from its first whole line on.
  std::string tail = whole.substr(whole.size() - 65536);
  if (whole[whole.size() - 65537] != '\n') tail.erase(0, tail.find('\n') + 1);
  const std::uint64_t left_out = whole.size() - 65536 - tail.size();
  std::string head = whole.substr(0, 65536);
  if (head.back() != '\n') head += '\n';
  EXPECT_EQ(out->stdout_left_out, left_out);
  EXPECT_TRUE(out->stdout_text == head + fmt::format("[\u2026 {} bytes left out \u2026]\n", left_out) + tail)
      << out->stdout_text.substr(65500, 200);

  // A program that never stops printing, ended by its limit: still two 64 KiB pieces.
  ProcessOptions limited;
  limited.time_limit = 1500ms;
  auto endless = run_process("/usr/bin/yes", {"a line a program prints again and again"}, limited);
  ASSERT_TRUE(endless) << endless.error().message();
  EXPECT_TRUE(endless->timed_out);
  EXPECT_GT(endless->stdout_left_out, 10u << 20) << "it printed on meanwhile";
  EXPECT_LE(endless->stdout_text.size(), 2 * 65536u + 64);
}

// The lines its caller needs from between (a long log's errors) are kept after the mark.
TEST(RunProcessTest, WantedLinesFromBetweenAreKept) {
  ProcessOptions o;
  o.keep_stderr_line = [](std::string_view line) { return line.starts_with("[error]"); };
  auto out = run_process("/bin/sh", {"-c",
                                     "i=0; while [ $i -lt 40000 ]; do echo \"frame $i fine\" >&2; "
                                     "if [ $i = 20000 ]; then echo '[error] frame 20000 damaged' >&2; fi; "
                                     "i=$((i+1)); done; echo '[error] not between: in the tail' >&2"},
                         o);
  ASSERT_TRUE(out) << out.error().message();
  const std::string& log = out->stderr_text;
  EXPECT_GT(out->stderr_left_out, 0u);
  const auto mark = log.find("bytes left out \u2026]\n");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(log.find("[error] frame 20000 damaged\n"), mark + std::string("bytes left out \u2026]\n").size());
  EXPECT_NE(log.find("[error] not between: in the tail\n"), std::string::npos);
  EXPECT_EQ(log.find("frame 20000 fine"), std::string::npos) << "only the wanted lines of between";
}

TEST(RunProcessTest, MissingProgramFailsToStart) {
  test::TempDir dir;
  test::write_file(dir.path() / "holvex-not-runnable", "#!/bin/sh\n");
  test::EnvGuard path("PATH", dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  struct Case {
    std::string program;
    const char* detail;
  };
  const Case cases[] = {
      {"/nonexistent/holvex-no-such-tool", "No such file or directory"},
      {"holvex-no-such-tool", "No such file or directory"},
      {(dir.path() / "holvex-not-runnable").string(), "Permission denied"},
      {"holvex-not-runnable", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto out = run_process(c.program, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(out.error().detail(), c.detail) << "the system's text alone";
  }
}

// The program gets standard input from /dev/null and the two output pipes, nothing of the
// gate it starts through, and nothing this process left open without close-on-exec: a file
// being written (an executable among them) or a socket.
TEST(RunProcessTest, TheProgramGetsOnlyItsStandardDescriptors) {
  test::TempDir dir;
  const int leaked_file = ::open((dir.path() / "open.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(leaked_file, 0);
  int leaked_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leaked_pair), 0);
  // The shell's own descriptors, listed by another program (a listing of its own opens one).
  const std::string script = "ls /proc/$$/fd; readlink /proc/$$/fd/0";
  auto gated = run_process("/bin/sh", {"-c", script});
  ::close(leaked_file);
  ::close(leaked_pair[0]);
  ::close(leaked_pair[1]);
  ASSERT_TRUE(gated) << gated.error().message();
  EXPECT_EQ(gated->stdout_text, "0\n1\n2\n/dev/null\n");
}

// A program written by this process while another thread starts a long child runs once
// written: the child does not hold the file open for writing ("Text file busy" before).
TEST(RunProcessTest, AProgramWrittenWhileAChildStartsRuns) {
  test::TempDir dir;
  const fs::path program = dir.path() / "tool";
  const int writing = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  ASSERT_GE(writing, 0);
  const fs::path started = dir.path() / "started";
  std::thread long_child([&] { (void)run_process("/bin/sh", {"-c", "touch \"$0\"; sleep 3", started.string()}); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }, std::chrono::seconds(60)));
  const std::string text = "#!/bin/sh\necho ran\n";
  ASSERT_EQ(::write(writing, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writing);
  auto out = run_process(program, {});
  long_child.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_text, "ran\n");
}

TEST(RunProcessTest, BareNameIsFoundOnPath) {
  test::TempDir dir;
  test::write_script(dir.path() / "holvex-fake-tool", "echo found \"$1\"");
  test::EnvGuard path("PATH", dir.path().string());
  auto out = run_process("holvex-fake-tool", {"x y"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_text, "found x y\n");
}

TEST(RunProcessTest, OverrunIsKilledWithWhatItStarted) {
  // The shell's own child holds the pipes too; killing the whole group ends both.
  auto out = run_process("/bin/sh", {"-c", "echo started; sleep 60 & sleep 60"}, ProcessOptions{300ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->stdout_text, "started\n");
}

// A child killed while it waits in the kernel on a mount that stopped answering does not end
// until the mount answers, SIGKILL or not: the caller gets the time-out all the same, in
// bounded time, and the child is reaped once it ends.
TEST(RunProcessTest, AKilledChildStuckOnAStalledMountIsNotWaitedFor) {
  test::TempDir tmp;
  test::CutFs fs(tmp.path() / "stalled");
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  test::write_file(fs.mount() / "clip.mov", "bytes");
  fs.stall_opens(true);
  const auto t0 = std::chrono::steady_clock::now();
  auto out = run_process("cat", {(fs.mount() / "clip.mov").string()}, ProcessOptions{500ms});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_LT(took, 15s);
  EXPECT_GT(fs.stalled_opens(), 0u) << "the child still waits on the mount";
  fs.stall_opens(false);
  // Gone (reaped) before the file system is unmounted, which it would keep busy.
  const std::string file = (fs.mount() / "clip.mov").string();
  const auto child_left = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(file) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(test::eventually([&] { return !child_left(); }, 30s));
}

// A program that exits while something it left in the background holds its output open
// (a daemon, a "cmd &") has ended: its output and status come back at once, not when the
// background one lets go of the pipes, with or without a time limit or a stop flag.
TEST(RunProcessTest, ALeaderThatExitedIsNotWaitedForThroughItsPipes) {
  test::TempDir dir;
  const std::string left = (dir.path() / "left").string();
  // Each leaves its background one's id behind, to be ended here.
  const std::string scripts[] = {
      "sleep 30 & echo $! >" + left + "; echo archived; echo warm >&2; exit 0",
      "(while :; do echo chatter; sleep 0.01; done) & echo $! >" + left + "; echo archived; exit 0",
  };
  std::atomic<bool> stop{false};
  for (const auto& script : scripts)
    for (const ProcessOptions& o : {ProcessOptions{}, ProcessOptions{60s}, ProcessOptions{0ms, &stop}}) {
      SCOPED_TRACE(script);
      const auto t0 = std::chrono::steady_clock::now();
      auto out = run_process("/bin/sh", {"-c", script}, o);
      std::ifstream in(left);
      pid_t background = 0;
      if (in >> background && background > 0) ::kill(background, SIGKILL);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
      EXPECT_EQ(out->exit_code, 0);
      EXPECT_FALSE(out->timed_out);
      EXPECT_NE(out->stdout_text.find("archived\n"), std::string::npos) << out->stdout_text;
    }
  // What the leader wrote just before it exited is all read.
  auto out = run_process("/bin/sh", {"-c", "sleep 30 & echo $! >" + left + "; head -c 300000 /dev/zero | tr '\\0' x; exit 5"});
  std::ifstream in(left);
  pid_t background = 0;
  if (in >> background && background > 0) ::kill(background, SIGKILL);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 5);
  EXPECT_EQ(out->stdout_left_out, 300000u - 2 * kOutputKeptBytes);
}

TEST(RunProcessTest, LimitHoldsAfterOutputIsClosed) {
  auto out = run_process("/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 60"}, ProcessOptions{300ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
}

// A stop flag raised while the child runs: SIGTERM to the group, SIGKILL after the grace
// period for what ignores it, and the output says so.
TEST(RunProcessTest, StopFlagEndsTheGroup) {
  struct Case {
    const char* script;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  const Case cases[] = {
      // Ends on SIGTERM at once, the shell's own child too.
      {"echo started; sleep 60 & sleep 60", 0ms, 1500ms},
      // Ignores SIGTERM (its children inherit that): killed at the end of the grace period.
      {"trap '' TERM; echo started; sleep 60 & sleep 60", 400ms, 3000ms},
      // Has closed its output already: still stopped.
      {"exec >/dev/null 2>&1; sleep 60", 0ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::atomic<bool> stop{false};
    ProcessOptions o;
    o.stop = &stop;
    o.stop_grace = 400ms;
    std::thread raiser([&] {
      std::this_thread::sleep_for(200ms);
      stop.store(true);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto out = run_process("/bin/sh", {"-c", c.script}, o);
    const auto stopped_after = std::chrono::steady_clock::now() - t0 - 200ms;
    raiser.join();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->stopped);
    EXPECT_FALSE(out->timed_out);
    EXPECT_EQ(out->exit_code, -1);
    EXPECT_GE(stopped_after, c.at_least);
    EXPECT_LE(stopped_after, c.at_most);
  }
}

TEST(RunProcessTest, AFlagNeverRaisedChangesNothing) {
  std::atomic<bool> stop{false};
  ProcessOptions o;
  o.stop = &stop;
  auto out = run_process("/bin/sh", {"-c", "sleep 0.2; echo done; exit 4"}, o);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->stopped);
  EXPECT_EQ(out->exit_code, 4);
  EXPECT_EQ(out->stdout_text, "done\n");
}

}  // namespace
}  // namespace holvex::platform
