/*
 * Tests the JSON sidecar that ties a proxy back to its camera source. relink_info_for is checked
 * first, as a pure reading of the job payload in which values of the wrong type turn into empty
 * ones. Then write_proxy_relink_sidecar is run against a temporary folder to show when it writes,
 * when it stays silent and when it only logs a warning. The second step returns nothing to check,
 * so files and log lines are the evidence.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "processing/fixture.hpp"
#include "processing/mod.hpp"
#include "support/log_capture.hpp"

namespace holvex::processing {
namespace {

namespace fs = std::filesystem;

// The sidecar is written only when the clip is named, so most payloads here start from these ids
// and add the key under test.
const json kIds = {{"source_card_id", "card-1"}, {"source_clip_id", "clip-7"}};

// Takes base by value, so the shared kIds stays untouched. A key found in both objects gets the
// value from more.
json with(json base, const json& more) {
  for (auto it = more.begin(); it != more.end(); ++it) base[it.key()] = it.value();
  return base;
}

TEST(ProxyRelinkSidecar, SourceKeysAndTheirFallbacks) {
  const auto bare = relink_info_for(with(kIds, {{"source_file", "/cards/A001/CLIPS/A001C003.MXF"}}),
                                    "/out/A001C003_proxy.mp4", "h264");
  EXPECT_EQ(bare.version, 1u);
  EXPECT_EQ(bare.source.path, "/cards/A001/CLIPS/A001C003.MXF");
  EXPECT_EQ(bare.source.filename, "A001C003.MXF");
  EXPECT_FALSE(bare.source.checksum_xxh128 || bare.source.timecode_start || bare.source.timecode_end ||
               bare.source.codec || bare.source.resolution || bare.source.frame_rate);
  EXPECT_EQ(bare.proxy.filename, "A001C003_proxy.mp4");
  EXPECT_EQ(bare.proxy.profile, "h264 proxy");
  EXPECT_TRUE(bare.proxy.created_at.ends_with("Z")) << bare.proxy.created_at;

  // A source that is not text gives an empty path, not an error.
  EXPECT_EQ(relink_info_for(with(kIds, {{"source_file", 5}}), "/o/x.mov", "prores_ks").source.path, "");
  struct Case {
    json resolution;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> read;
  };
  // A resolution counts only as exactly two integers that fit 32 unsigned bits. 4294967295 is the
  // largest accepted and 4294967296, one more, is refused; zero passes, while a negative or
  // floating point number does not.
  const Case resolutions[] = {
      {{1920, 1080}, std::pair<std::uint32_t, std::uint32_t>{1920, 1080}},
      {{4294967295LL, 0}, std::pair<std::uint32_t, std::uint32_t>{4294967295u, 0}},
      {{1920}, std::nullopt},
      {{1920, 1080, 1}, std::nullopt},
      {{-1, 1080}, std::nullopt},
      {{1920.0, 1080}, std::nullopt},
      {{4294967296LL, 1}, std::nullopt},
      {"1920x1080", std::nullopt},
  };
  for (const auto& c : resolutions)
    EXPECT_EQ(relink_info_for(with(kIds, {{"source_resolution", c.resolution}}), "/o/x", "h264").source.resolution,
              c.read)
        << c.resolution;
  // An integer rate is widened to 25.0, but the text "25" is not converted.
  EXPECT_EQ(relink_info_for(with(kIds, {{"source_frame_rate", 25}}), "/o/x", "h264").source.frame_rate, 25.0);
  EXPECT_EQ(relink_info_for(with(kIds, {{"source_frame_rate", 23.976}}), "/o/x", "h264").source.frame_rate, 23.976);
  EXPECT_FALSE(relink_info_for(with(kIds, {{"source_frame_rate", "25"}}), "/o/x", "h264").source.frame_rate);
}

TEST(ProxyRelinkSidecar, WrittenOnlyForANamedClipAndNeverFailing) {
  test::TempDir dir;
  const fs::path out = dir.path() / "A001C003_proxy.mp4";
  const fs::path sidecar = dir.path() / "A001C003_proxy.mp4.relink.json";
  test::LogCapture log("holvex_lib::processing");

  write_proxy_relink_sidecar({{"source_file", "/c/A.MXF"}, {"source_card_id", "card-1"}, {"source_clip_id", 7}},
                             out.string(), "h264");
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_TRUE(log.lines().empty()) << "a clip id that is no text writes nothing and says nothing";

  write_proxy_relink_sidecar(with(kIds, {{"source_file", "/c/A.MXF"}, {"source_frame_rate", 25}}), out.string(),
                             "h264");
  const std::string text = test::read_file(sidecar);
  // The rate came in as the integer 25 and is written with its decimal point.
  EXPECT_NE(text.find("\"frame_rate\": 25.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"profile\": \"h264 proxy\""), std::string::npos) << text;

  // A read-only sidecar is not replaced: one warning, no error.
  ::chmod(sidecar.c_str(), 0444);
  // Permission bits do not stop root, so under root the write would succeed and the warning would
  // not appear.
  if (::geteuid() != 0) {
    write_proxy_relink_sidecar(with(kIds, {{"source_file", "/c/B.MXF"}}), out.string(), "h264");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Failed to write relink sidecar: ")) << log.lines()[0];
  }
  write_proxy_relink_sidecar(with(kIds, {{"source_file", "/c/B.MXF"}}), (dir.path() / "none" / "x.mp4").string(),
                             "h264");
  // The missing folder is not created. Looking at the last line works whether or not the read-only
  // case above ran and left a warning.
  EXPECT_TRUE(log.lines().back().starts_with("Failed to write relink sidecar: IO error: ")) << log.lines().back();
}

}  // namespace
}  // namespace holvex::processing
