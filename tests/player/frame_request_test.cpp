/*
 * Checks what a request for the current frame answers, first through a separate harness process
 * and then by calling the handler inside the test. The harness tests open a clip, move the player
 * by seek, play or step, and read the result from the answer's status, headers and saved body. A
 * player command may answer before its frame is on screen, so the tests wait for an event or poll
 * before they compare.
 */
#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "player/media.hpp"
#include "player/player_support.hpp"
#include "support/eventually.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

using nlohmann::json;

TEST(FrameRequestTest, TheHarnessAnswersWhatTheFrameSchemeAnswers) {
  TempDir data;
  HarnessProcess h(data.path());
  // No clip is open yet, so there is no frame to serve: status 204, the one CORS header and no
  // body.
  EXPECT_EQ(h.request({{"frame", "current"}})["ok"],
            json::parse(R"({"status":204,"headers":[["Access-Control-Allow-Origin","*"]],"body_bytes":0})"));

  ASSERT_TRUE(is_ok(h.call("open_clip", {{"path", clip_small().string()}})));
  ASSERT_TRUE(is_ok(h.call("player_seek", {{"frame", 12}})));
  // The seek may answer before frame 12 is decoded, and a request made too soon could still get
  // the 204.
  ASSERT_TRUE(h.wait_event("player-position"));
  const auto saved = data.path() / "frame.rgba";
  const json r = h.request({{"frame", "current"}, {"save_to", saved.string()}});
  ASSERT_TRUE(is_ok(r)) << r;
  EXPECT_EQ(r["ok"]["status"], 200);
  // Four bytes a pixel and no row padding: 320 * 180 * 4 = 230400, the length the saved file must
  // have too.
  EXPECT_EQ(r["ok"]["body_bytes"], 320 * 180 * 4);
  ASSERT_EQ(r["ok"]["headers"].size(), 9u);
  EXPECT_EQ(r["ok"]["headers"][0], json::parse(R"(["Content-Type","application/octet-stream"])"));
  EXPECT_EQ(r["ok"]["headers"][3], json::parse(R"(["X-Frame-Number","12"])"));
  EXPECT_EQ(read_file(saved).size(), 320u * 180 * 4);

  EXPECT_EQ(err_of(h.request({{"frame", "next"}})), R"(bad request: frame must be "current")");
  // The parent folders do not exist and are not made for the caller, so the write fails and the
  // error names the full path.
  EXPECT_EQ(err_of(h.request({{"frame", "current"}, {"save_to", (data.path() / "no" / "such" / "f").string()}})),
            "could not write " + (data.path() / "no" / "such" / "f").string());
  EXPECT_EQ(h.finish(), 0);
}

// The number of the frame on screen, from the frame request's headers; -1 when none.
long frame_on_screen(HarnessProcess& h, const std::filesystem::path& save_to = {}) {
  json req = {{"frame", "current"}};
  if (!save_to.empty()) req["save_to"] = save_to.string();
  const json r = h.request(req);
  if (!r.contains("ok") || r["ok"]["status"] != 200) return -1;
  for (const auto& kv : r["ok"]["headers"])
    if (kv[0] == "X-Frame-Number") return std::stol(kv[1].get<std::string>());
  return -1;
}

TEST(FrameRequestTest, PauseKeepsTheFrameOnScreenAndStepsCountFromIt) {
  TempDir data;
  HarnessProcess h(data.path());
  ASSERT_TRUE(is_ok(h.call("open_clip", {{"path", clip_1918().string()}})));
  ASSERT_TRUE(is_ok(h.call("player_play")));
  // Playing: the decoder runs ahead of the screen and fills the frame queue.
  ASSERT_TRUE(eventually([&] { return frame_on_screen(h) >= 30; }, std::chrono::seconds(30)));
  ASSERT_TRUE(is_ok(h.call("player_pause")));
  const auto paused_file = data.path() / "paused.rgba";
  const long paused = frame_on_screen(h, paused_file);
  ASSERT_GE(paused, 30);
  // A step forward shows the next frame, not one the decoder had queued; the queued frames
  // never reach the screen.
  ASSERT_TRUE(is_ok(h.call("player_step_forward")));
  ASSERT_TRUE(eventually([&] { return frame_on_screen(h) != paused; }));
  EXPECT_EQ(frame_on_screen(h), paused + 1);
  ASSERT_TRUE(is_ok(h.call("player_step_backward")));
  ASSERT_TRUE(eventually([&] { return frame_on_screen(h) != paused + 1; }));
  const auto back_file = data.path() / "back.rgba";
  EXPECT_EQ(frame_on_screen(h, back_file), paused);
  // Compared as a bool, since a failed EXPECT_EQ would print both pictures, 1918 * 1080 * 4 =
  // 8285760 bytes each.
  EXPECT_TRUE(read_file(back_file) == read_file(paused_file)) << "the picture of the paused frame";
  ASSERT_TRUE(is_ok(h.call("player_step_backward")));
  ASSERT_TRUE(eventually([&] { return frame_on_screen(h) != paused; }));
  EXPECT_EQ(frame_on_screen(h), paused - 1);
  EXPECT_EQ(h.finish(), 0);
}

// Calls the handler in this process, first with no player slot registered in the app, then with a
// slot whose handle is still empty. Both must answer like an empty screen rather than fail.
TEST(FrameRequestTest, WithoutAPlayerTheAnswerIs204) {
  auto runtime = std::make_shared<base::Runtime>(1, 1);
  bridge::App app(base::AppPaths::under("/nonexistent"), runtime);
  const auto none = app::handle_frame_request(app);
  EXPECT_EQ(none.status, 204);
  app.services().manage(std::make_shared<player::PlayerSlot>());  // registered, not filled yet
  EXPECT_EQ(app::handle_frame_request(app).headers,
            (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"}}));
}

}  // namespace
}  // namespace holvex::test
