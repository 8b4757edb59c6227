#include <gtest/gtest.h>

#include "parser/fixture.hpp"
#include "platform/process.hpp"

namespace holvex::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcessTest, ArgumentsReachTheProgramUnchanged) {
  // No shell in between: separators, quotes and globs are plain text.
  const std::vector<std::string> args = {"a; touch /tmp/holvex-should-not-exist", "$(id)", "*", "two words", "'q'"};
  auto out = run_process("/usr/bin/printf", {"%s\\n", args[0], args[1], args[2], args[3], args[4]});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_text, "a; touch /tmp/holvex-should-not-exist\n$(id)\n*\ntwo words\n'q'\n");
  EXPECT_FALSE(std::filesystem::exists("/tmp/holvex-should-not-exist"));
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
      // Large output on both pipes at once must not dead-lock.
      EXPECT_EQ(out->stdout_text, std::string(300000, 'x'));
      EXPECT_EQ(out->stderr_text, std::string(300000, 'y'));
    }
  }
}

TEST(RunProcessTest, MissingProgramFailsToStart) {
  for (const char* program : {"/nonexistent/holvex-no-such-tool", "holvex-no-such-tool"}) {
    auto out = run_process(program, {});
    ASSERT_FALSE(out) << program;
    EXPECT_EQ(out.error().kind(), AppError::Kind::Io);
  }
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

TEST(RunProcessTest, LimitHoldsAfterOutputIsClosed) {
  auto out = run_process("/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 60"}, ProcessOptions{300ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
}

}  // namespace
}  // namespace holvex::platform
