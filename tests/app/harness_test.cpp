#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {
namespace {

using nlohmann::json;

TEST(HarnessTest, BridgeRepliesThroughTheHarness) {
  TempDir dir;
  HarnessProcess h(dir.path());
  struct Case {
    std::string cmd;
    json args;
    std::string err;
  };
  const Case cases[] = {
      {"no_such_command", json::object(), "Command no_such_command not found"},
      {"get_cards ", json::object(), "Command get_cards  not found"},
      {"get_runtime_capabilitiesXXXXXXX", json::object(), "Command get_runtime_capabilitiesXXXXXXX not found"},
      {"plugin:shell|open", json::object(), "Command plugin:shell|open not allowed by ACL"},
      {"pause_job", json::object(),
       "invalid args `jobId` for command `pause_job`: command pause_job missing required key jobId"},
      {"set_clip_rating",
       {{"cardId", "c"}, {"clipId", "k"}, {"rating", 300}},
       "invalid args `rating` for command `set_clip_rating`: invalid value: integer `300`, expected u8"},
      {"set_clip_rating",
       {{"cardId", "c"}, {"clipId", "k"}, {"rating", 2.5}},
       "invalid args `rating` for command `set_clip_rating`: invalid type: floating point `2.5`, expected u8"},
      {"get_clips",
       {{"cardId", nullptr}},
       "invalid args `cardId` for command `get_clips`: invalid type: null, expected a string"},
      {"e2e_get_runtime_config", json::object(), "Internal error: E2E commands are only available in debug builds"},
      {"e2e_seed_card",
       {{"input", {{"mountPoint", "/m"}}}},
       "Internal error: E2E commands are only available in debug builds"},
      {"e2e_seed_card", json::object(),
       "invalid args `input` for command `e2e_seed_card`: command e2e_seed_card missing required key input"},
      {"e2e_seed_workflow",
       {{"input", {{"sourceFiles", json::array()}, {"backupDestDir", "/d"}}}},
       "Internal error: E2E commands are only available in debug builds"},
  };
  for (const auto& c : cases) {
    json r = h.call(c.cmd, c.args);
    EXPECT_EQ(err_of(r), c.err) << c.cmd << " " << r.dump();
  }
  EXPECT_EQ(h.call_text("get_busy_state"), R"({"active_offloads":0})");
  EXPECT_EQ(h.call("get_available_templates")["ok"], json::parse(R"(["News","Sports","Drama"])"));

  // Harness requests of its own: a pause, and a wait that times out with an error.
  EXPECT_TRUE(is_ok(h.request({{"sleep_ms", 10}})));
  json w = h.request({{"wait_event", "never-sent"}, {"timeout_ms", 50}});
  EXPECT_FALSE(is_ok(w));

  // Requests sent without waiting: each reply still names its own request, whichever is
  // read first.
  const long busy = h.send("get_busy_state");
  const long bad = h.send("pause_job");
  const long templates = h.send("get_available_templates");
  EXPECT_EQ(h.reply_to(templates)["ok"], json::parse(R"(["News","Sports","Drama"])"));
  EXPECT_EQ(err_of(h.reply_to(bad)),
            "invalid args `jobId` for command `pause_job`: command pause_job missing required key jobId");
  EXPECT_EQ(h.reply_to(busy)["ok"], json::parse(R"({"active_offloads":0})"));
  EXPECT_EQ(h.finish(), 0);
}

// A request to a harness that has ended fails saying how it ended: the write to its closed
// input killed the test process with SIGPIPE before, leaving no word of what happened.
TEST(HarnessTest, ARequestToAHarnessThatEndedSaysHowItEnded) {
  TempDir dir;
  // A stand-in that ends at once with 3 (a harness that failed at its start).
  HarnessProcess h(dir.path(), {}, {"/bin/sh", "-c", "exit 3"});
  // Ended (a zombie until the kit reaps it), so its input is closed.
  ASSERT_TRUE(eventually([&] {
    const std::string stat = read_file("/proc/" + std::to_string(h.pid()) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }));
  try {
    (void)h.call("get_busy_state");
    ADD_FAILURE() << "an ended harness answered";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("harness stdin closed (Broken pipe; it ended with 3)"), std::string::npos)
        << e.what();
  }
}

TEST(HarnessTest, RuntimeCapabilitiesFollowTheLaunchRights) {
  const bool root = geteuid() == 0;
  {
    TempDir dir;
    HarnessProcess h(dir.path());
    const std::string expected =
        root ? R"({"removable_media_enabled":true,"admin_required_at_launch":true,"launch_mode":"windows_elevated"})"
             : R"({"removable_media_enabled":true,"admin_required_at_launch":false,"launch_mode":"normal"})";
    EXPECT_EQ(h.call_text("get_runtime_capabilities"), expected);
    EXPECT_EQ(h.finish(), 0);
  }
  if (!root) GTEST_SKIP() << "the unprivileged start is covered above";
  // As root, start the same harness as an ordinary user (nobody) through the same probe.
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  HarnessProcess h(dir.path(), {}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(h.call_text("get_runtime_capabilities"),
            R"({"removable_media_enabled":true,"admin_required_at_launch":false,"launch_mode":"normal"})");
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::test
