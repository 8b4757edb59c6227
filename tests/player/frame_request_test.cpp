#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "player/media.hpp"
#include "player/player_support.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

using nlohmann::json;

TEST(FrameRequestTest, TheHarnessAnswersWhatTheFrameSchemeAnswers) {
  TempDir data;
  HarnessProcess h(data.path());
  EXPECT_EQ(h.request({{"frame", "current"}})["ok"],
            json::parse(R"({"status":204,"headers":[["Access-Control-Allow-Origin","*"]],"body_bytes":0})"));

  ASSERT_TRUE(is_ok(h.call("open_clip", {{"path", clip_small().string()}})));
  ASSERT_TRUE(is_ok(h.call("player_seek", {{"frame", 12}})));
  ASSERT_TRUE(h.wait_event("player-position"));
  const auto saved = data.path() / "frame.rgba";
  const json r = h.request({{"frame", "current"}, {"save_to", saved.string()}});
  ASSERT_TRUE(is_ok(r)) << r;
  EXPECT_EQ(r["ok"]["status"], 200);
  EXPECT_EQ(r["ok"]["body_bytes"], 320 * 180 * 4);
  ASSERT_EQ(r["ok"]["headers"].size(), 9u);
  EXPECT_EQ(r["ok"]["headers"][0], json::parse(R"(["Content-Type","application/octet-stream"])"));
  EXPECT_EQ(r["ok"]["headers"][3], json::parse(R"(["X-Frame-Number","12"])"));
  EXPECT_EQ(read_file(saved).size(), 320u * 180 * 4);

  EXPECT_EQ(err_of(h.request({{"frame", "next"}})), R"(bad request: frame must be "current")");
  EXPECT_EQ(err_of(h.request({{"frame", "current"}, {"save_to", (data.path() / "no" / "such" / "f").string()}})),
            "could not write " + (data.path() / "no" / "such" / "f").string());
  EXPECT_EQ(h.finish(), 0);
}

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
