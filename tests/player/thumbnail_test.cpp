#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "player/media.hpp"
#include "player/player_support.hpp"
#include "player/thumbnail.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;

class ThumbnailTest : public CommandFixture {
protected:
  // Card "card-1" holding clip "c7" named `name` on `media`.
  void add_card(const std::string& name, const fs::path& media) {
    model::Card c;
    c.id = "card-1";
    model::ClipInfo clip;
    clip.id = "c7";
    clip.name = name;
    clip.file_path = media.string();
    c.clips.push_back(clip);
    auto g = state->lock();
    (*g)->cards[c.id] = c;
  }
  std::optional<std::string> thumbnail_path() {
    auto g = state->lock();
    return (*g)->cards.at("card-1").clips.at(0).thumbnail_path;
  }
};

TEST_F(ThumbnailTest, TheFirstFrameBecomes320PixelsWideInTheCardsFolder) {
  add_card("A001C007_240101_R1AB", clip_1918());
  auto [ok, text] = call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}});
  ASSERT_TRUE(ok) << text;
  const fs::path want = app.paths().thumbnails_dir / "card-1" / "A001C007_240101_R1AB.jpg";
  EXPECT_EQ(json::parse(text), want.string());
  EXPECT_EQ(thumbnail_path(), want.string());
  const auto events = sink->named("thumbnail-ready");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, to_json_text(ojson{{"clipId", "c7"}, {"path", want.string()}}));
  auto probe = platform::run_process(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", want.string()});
  ASSERT_TRUE(probe && probe->exit_code == 0);
  // 1918 x 1080 scales to 320 x 180 (180.2 rounded).
  EXPECT_EQ(probe->stdout_text, "mjpeg,320,180\n");
}

TEST_F(ThumbnailTest, FailuresNameTheCardClipOrClipAndEmitNothing) {
  const fs::path garbage = tmp.path() / "broken.mov";
  write_file(garbage, "not a movie");
  add_card("B002", garbage);
  EXPECT_EQ(call("generate_thumbnail", {{"cardId", "x"}, {"clipId", "c7"}}),
            std::make_pair(false, std::string(R"("Not found: Card x not found")")));
  EXPECT_EQ(call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c8"}}),
            std::make_pair(false, std::string(R"("Not found: Clip c8 not found")")));
  EXPECT_EQ(call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}}),
            std::make_pair(false, std::string(R"("FFmpeg error: FFmpeg exited with status exit code: 1 for B002")")));
  EXPECT_TRUE(sink->named("thumbnail-ready").empty());
  EXPECT_EQ(thumbnail_path(), std::nullopt);
  state->poison_for_test();
  EXPECT_EQ(call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}}),
            std::make_pair(false, std::string(R"("Internal error: poisoned lock: another task failed inside")")));
}

TEST_F(ThumbnailTest, ANameThatClimbsOutStaysInsideTheCardsFolder) {
  add_card("../x", clip_small());
  auto [ok, text] = call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}});
  ASSERT_TRUE(ok) << text;
  const fs::path path = json::parse(text).get<std::string>();
  EXPECT_EQ(path.parent_path(), app.paths().thumbnails_dir / "card-1");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(fs::exists(app.paths().thumbnails_dir / "x.jpg"));
}

TEST_F(ThumbnailTest, AClipPathIsAFileNeverAnFfmpegProtocol) {
  // Read as a protocol, "concat:" would join the two files and make a picture of them.
  const std::string clip = clip_small().string();
  add_card("C003", "concat:" + clip + "|" + clip);
  auto [ok, text] = call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}});
  EXPECT_EQ(std::make_pair(ok, text),
            std::make_pair(false, std::string(R"("FFmpeg error: FFmpeg exited with status exit code: 1 for C003")")));
  EXPECT_FALSE(fs::exists(app.paths().thumbnails_dir / "card-1" / "C003.jpg"));
}

TEST(ThumbnailStemTest, NamesAreMadeSafeWithTheClipIdAndClipAsFallbacks) {
  struct Case {
    const char* name;
    const char* id;
    const char* stem;
  };
  for (const Case& c : {Case{"A001C007_240101_R1AB", "c7", "A001C007_240101_R1AB"}, Case{"../x", "c7", "_x"},
                        Case{"a/b\\c", "c7", "a_b_c"}, Case{"..", "c7", "c7"}, Case{" . ", "", "clip"},
                        Case{"", "../..", "_"}, Case{"..", "..", "clip"}})
    EXPECT_EQ(player::thumbnail_stem(c.name, c.id), c.stem) << c.name;
}

}  // namespace
}  // namespace holvex::test
