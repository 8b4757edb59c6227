/*
 * Tests the reader for Blackmagic cards, from the single steps up to the whole card.
 * list_braw_files finds the clips of a folder, build_braw_clips joins each with the JSON sidecar
 * of the same stem, and parse_blackmagic_card chooses the card layout and also handles CinemaDNG
 * frame folders. Sidecar values are optional: one that is missing, malformed or of the wrong type
 * leaves its field empty or at a default, and the clip is still listed. Nesting depth and memory
 * use on hostile-sized sidecars are bounded as well.
 */
#include <gtest/gtest.h>

#include "parser/blackmagic.hpp"
#include "parser/fixture.hpp"
#include "support/peak_memory.hpp"

namespace holvex::parser {
namespace {

using test::TempDir;
using test::write_tree;
using CS = model::ColorSpace;
using TF = model::TransferFunction;

// The extension matches in any letter case but must come last, so C.braw.bak is out. The folder
// D.braw and the "._" companion are skipped too. The result is sorted, which later tests rely on
// when they index clips.
TEST(BlackmagicReaderTest, ListBrawFiles) {
  TempDir dir;
  write_tree(dir.path(), {{"B.BRAW", ""}, {"A.braw", ""}, {"C.braw.bak", ""}, {"._A.braw", ""}, {"D.braw/x", ""},
                          {"E.Braw", ""}});
  auto files = list_braw_files(dir.path());
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"A.braw", "B.BRAW", "E.Braw"}));
}

// Each sidecar text is used twice: parsed and normalised directly, then written beside a clip and
// read through build_braw_clips. Both ways must agree on the rate.
TEST(BlackmagicReaderTest, SidecarNormalisation) {
  struct Case {
    const char* name;
    const char* sidecar;
    std::optional<double> fps;
    std::optional<model::Timecode> tc;
    std::optional<model::ColorInfo> color;
    std::optional<std::map<std::string, std::string>> ext;
    std::uint32_t frames = 0;
  };
  // A timecode is dropped when no numeric rate comes with it. A known colour space without a gamma
  // gets BMDFilm. A "gamma" key hides "gammaMode" even when its value is a number and unusable.
  // Tint may be negative, but a negative iso is dropped and a negative duration becomes 0. The
  // fractional white balance is absent from the expected map.
  const Case cases[] = {
      {"rate and timecode", R"({"fps": 23.976, "timecode": "01:00:00:00"})", 23.976,
       model::Timecode{1, 0, 0, 0, 23.976}, std::nullopt, std::map<std::string, std::string>{{"fps", "23.976"}}},
      {"timecode without rate", R"({"timecode": "01:00:00:00"})", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"rate as text", R"({"fps": "24"})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"wide gamut film", R"({"colorSpace": "Blackmagic Wide Gamut Gen 5", "gamma": "Blackmagic Design Film"})",
       std::nullopt, std::nullopt, model::ColorInfo{CS::BMDWideGamut, TF::BMDFilm},
       std::map<std::string, std::string>{{"color_space", "Blackmagic Wide Gamut Gen 5"}}},
      {"rec709 without gamma", R"({"colorSpace": "Rec.709"})", std::nullopt, std::nullopt,
       model::ColorInfo{CS::Rec709, TF::BMDFilm}, std::map<std::string, std::string>{{"color_space", "Rec.709"}}},
      {"hlg only", R"({"gammaMode": "HLG"})", std::nullopt, std::nullopt, model::ColorInfo{std::nullopt, TF::Hlg},
       std::nullopt},
      {"gamma number blocks gammaMode", R"({"gamma": 2.4, "gammaMode": "Video"})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"numbers", R"({"iso": 800, "tint": -2.5, "white_balance": 5600.5, "aperture": 0.0000001, "shutter_angle": 180})",
       std::nullopt, std::nullopt, std::nullopt,
       std::map<std::string, std::string>{
           {"iso", "800"}, {"tint", "-2.5"}, {"aperture", "0.0000001"}, {"shutter_angle", "180"}}},
      {"negative iso", R"({"iso": -800, "duration_frames": -1})", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"camera and duration", R"({"cameraType": "URSA Mini Pro 12K", "duration_frames": 48})", std::nullopt,
       std::nullopt, std::nullopt, std::map<std::string, std::string>{{"camera_type", "URSA Mini Pro 12K"}}, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = normalize_braw_sidecar(json::parse(c.sidecar));
    TempDir dir;
    // The sidecar is found by the clip's stem, so both files must be called A001.
    write_tree(dir.path(), {{"A001.braw", "xy"}, {"A001.sidecar", c.sidecar}});
    auto clips = build_braw_clips(dir.path(), {dir.path() / "A001.braw"});
    ASSERT_TRUE(clips);
    ASSERT_EQ(clips->size(), 1u);
    const auto& clip = (*clips)[0];
    EXPECT_EQ(clip.fps, c.fps);
    EXPECT_EQ(clip.timecode_in, c.tc);
    EXPECT_EQ(clip.color_info, c.color);
    EXPECT_EQ(clip.extended_metadata, c.ext);
    EXPECT_EQ(clip.duration_frames, c.frames);
    EXPECT_EQ(clip.codec, "BRAW");
    EXPECT_EQ(info.fps, c.fps);
  }
}

// A has no sidecar, B has broken JSON and C gives its width as 1920.0, not an integer, which voids
// the whole resolution. All three must look the same: a plain BRAW clip with no other details.
TEST(BlackmagicReaderTest, ClipWithoutOrWithBadSidecar) {
  TempDir dir;
  write_tree(dir.path(), {{"A.braw", "abc"}, {"B.braw", ""}, {"B.sidecar", "{not json"},
                          {"C.braw", ""}, {"C.sidecar", R"({"resolution": {"width": 1920.0, "height": 1080}})"},
                          {"D.braw", ""}, {"D.sidecar", R"({"resolution": {"width": 4096, "height": 2160}, "codec": ""})"}});
  auto clips = build_braw_clips(dir.path(), list_braw_files(dir.path()));
  ASSERT_TRUE(clips);
  ASSERT_EQ(clips->size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& c = (*clips)[i];
    EXPECT_EQ(c.codec, "BRAW");
    EXPECT_FALSE(c.fps);
    EXPECT_FALSE(c.resolution);
    EXPECT_FALSE(c.color_info);
    EXPECT_FALSE(c.extended_metadata);
    EXPECT_EQ(c.duration_frames, 0u);
  }
  EXPECT_EQ((*clips)[0].file_size_bytes, 3u);
  // An empty codec in the sidecar is taken as given and replaces the default "BRAW".
  EXPECT_EQ((*clips)[3].codec, "");
  // 4096 and 2160 are both divided by 16, giving 256:135.
  EXPECT_EQ((*clips)[3].extended_metadata->at("aspect_ratio"), "256:135");
}

// Sidecars nested millions deep under the size bound: refused by the depth bound in bounded
// memory, each named in a warning, the clip listed without them (one took 630 MB before).
TEST(BlackmagicReaderTest, DeeplyNestedSidecarsAreRefusedInBoundedMemory) {
  TempDir dir;
  // One array level costs two bytes, so A.sidecar is 14 MiB. An opening object level costs five
  // characters, hence the division by 5 for B.sidecar, which has about 1.47 million levels.
  const std::size_t levels = 7u << 20;
  write_tree(dir.path(), {{"A.braw", "a"}, {"A.sidecar", std::string(levels, '[') + std::string(levels, ']')},
                          {"B.braw", "b"},
                          {"B.sidecar", [&] {
                             std::string s;
                             for (std::size_t i = 0; i < levels / 5; ++i) s += "{\"a\":";
                             return s + "1" + std::string(levels / 5, '}');
                           }()},
                          {"C.braw", "c"}, {"C.sidecar", R"({"duration_frames": 48})"}});
  std::vector<std::string> warnings;
  // Started once the files exist, so the long strings made for them are not counted as growth.
  test::PeakMemoryWatch watch;
  auto clips = build_braw_clips(dir.path(), list_braw_files(dir.path()), &warnings);
  const auto growth = watch.growth_bytes();
  ASSERT_TRUE(clips);
  ASSERT_EQ(clips->size(), 3u);
  EXPECT_EQ((*clips)[0].duration_frames, 0u);
  // C comes after both refused sidecars and is still read in full.
  EXPECT_EQ((*clips)[2].duration_frames, 48u);
  // Both texts are refused at their 128th opening bracket. In A that is column 128; in B the first
  // 127 levels take 127 * 5 = 635 columns, so it is 636.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Sidecar A.sidecar not read: it is not JSON (parse error: recursion limit exceeded at line 1 "
                          "column 128)",
                          "Sidecar B.sidecar not read: it is not JSON (parse error: recursion limit exceeded at line 1 "
                          "column 636)"}));
  EXPECT_LT(growth, 64u << 20) << growth;
}

TEST(BlackmagicReaderTest, LayoutsInOrder) {
  TempDir dir;
  write_tree(dir.path(), {{"DCIM/B/B001.braw", ""}, {"DCIM/A/A002.braw", ""}, {"DCIM/A/A001.braw", ""},
                          {"ROOT.braw", ""}, {"A001.sidecar", ""},
                          {"DCIM/A/A002.sidecar", R"({"cameraType": "Pocket 6K"})"}});
  auto r = parse_blackmagic_card(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test::clip_names(r->clips), (std::vector<std::string>{"A001", "A002", "B001"}));
  EXPECT_EQ(r->camera_model, "Pocket 6K");
  EXPECT_FALSE(r->camera_serial);
  EXPECT_TRUE(r->warnings.empty());

  TempDir raw;
  write_tree(raw.path(), {{"Blackmagic RAW/X.braw", ""}});
  r = parse_blackmagic_card(raw.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(test::clip_names(r->clips), std::vector<std::string>{"X"});

  // The folder name alone is not enough: without a .braw file inside, the card is not recognised.
  TempDir none;
  write_tree(none.path(), {{"Blackmagic RAW/readme.txt", ""}});
  r = parse_blackmagic_card(none.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Not found: No Blackmagic card structure found (no DCIM/*.braw, root .braw, or CinemaDNG)");
}

// Each folder holding DNG frames becomes one clip named after it, so SOUND, with only a WAV, gives
// none. Frames are written in descending order so that finding the first one cannot depend on the
// order of creation.
TEST(BlackmagicReaderTest, CinemaDngSequences) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 239; i >= 0; --i) files.push_back({fmt::format("CinemaDNG/A001_C002/A001_C002_{:06}.DNG", i), "1234"});
  files.push_back({"CinemaDNG/A001_C002/A001_C002.WAV", "audio"});
  files.push_back({"CinemaDNG/A001_C002/._A001_C002_000000.DNG", "junk"});
  files.push_back({"CinemaDNG/A000_C001/A000_C001_000000.dng", "1"});
  files.push_back({"CinemaDNG/SOUND/take.wav", ""});
  test::write_tree(dir.path(), files);
  auto r = parse_blackmagic_card(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(test::clip_names(r->clips), (std::vector<std::string>{"A000_C001", "A001_C002"}));
  const auto& c = r->clips[1];
  EXPECT_EQ(c.duration_frames, 240u);
  // 240 frames of four bytes each; neither the WAV nor the "._" file is added.
  EXPECT_EQ(c.file_size_bytes, 960u);
  EXPECT_EQ(c.codec, "CinemaDNG");
  EXPECT_EQ(c.file_path, (dir.path() / "CinemaDNG/A001_C002/A001_C002_000000.DNG").string());
  EXPECT_EQ(c.color_info, (model::ColorInfo{CS::BMDWideGamut, TF::BMDFilm}));
  EXPECT_FALSE(c.extended_metadata);

  // An empty CinemaDNG folder counts as a recognised card without clips, unlike an empty
  // "Blackmagic RAW" folder, which is an error.
  TempDir empty;
  std::filesystem::create_directories(empty.path() / "CinemaDNG");
  r = parse_blackmagic_card(empty.path());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->clips.empty());
}

// Numbers are written in plain decimals, never with an exponent, even for 1e21 or 0.0000001, and
// whole values carry no ".0". The sidecar metadata above expects this same form.
TEST(BlackmagicReaderTest, NumberText) {
  const std::pair<double, const char*> cases[] = {{24, "24"}, {23.976, "23.976"}, {-10, "-10"}, {0.0000001, "0.0000001"},
                                                  {1e21, "1000000000000000000000"}, {0, "0"}, {-0.5, "-0.5"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(number_text(v), text);
}

}  // namespace
}  // namespace holvex::parser
