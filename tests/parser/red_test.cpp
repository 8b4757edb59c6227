/*
 * Runs the RED reader on small trees of R3D files and their RMD sidecars. A walk collects the
 * segments, those of one name are joined into a clip, and the lowest segment supplies the path and
 * camera values while sizes and frame counts are added up. Some tests call the walk, the joining
 * or the sidecar reader alone, so that order and error kinds can be checked without the rest.
 * Empty R3D files are enough in many cases, as name, size and sidecar are what is looked at.
 */
#include <gtest/gtest.h>

#include "parser/fixture.hpp"
#include "parser/red.hpp"

namespace holvex::parser {
namespace {

using test::find_clip;
using test::TempDir;
using test::write_tree;

// Puts the given elements inside a well-formed rmd root; tests of broken sidecars write their text
// directly instead.
std::string rmd(const std::string& body) { return "<?xml version=\"1.0\"?>\n<rmd>" + body + "</rmd>"; }

TEST(RedReaderTest, SpansJoinInSpanOrder) {
  TempDir dir;
  // The spaces around the rate and around the x of the resolution are part of the test: both
  // values must still be read.
  const std::string first = rmd(
      "<fps> 23.976 </fps><total_frames>1000</total_frames><camera_model>V-RAPTOR</camera_model>"
      "<camera_serial>123</camera_serial><resolution>8192 x 4320</resolution><timecode>01:00:00:00</timecode>"
      "<color_space>REDWideGamutRGB</color_space><gamma_curve>Log3G10</gamma_curve><iso>800</iso>"
      "<lens_model>RF 50</lens_model>");
  // The walk meets _003 first; the clip is still the _001 file.
  write_tree(dir.path(), {{"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_003.R3D", "ccc"},
                          {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_003.RMD", rmd("<total_frames>500</total_frames>")},
                          {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_001.R3D", "a"},
                          {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_001.RMD", first},
                          {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_002.R3D", "bb"},
                          {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_002.rmd", rmd("<total_frames>1000</total_frames>")},
                          {"A001_0101XY.RDM/A001_C002_0101XY.RDC/._A001_C002_0101XY_001.R3D", "junk"}});
  auto r = parse_red_card(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->clips.size(), 1u);
  const auto& c = r->clips[0];
  EXPECT_EQ(c.name, "A001_C002_0101XY");
  EXPECT_EQ(c.file_path, (dir.path() / "A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_001.R3D").string());
  EXPECT_EQ(c.codec, "REDCODE RAW");
  // The spans hold 1, 2 and 3 bytes. The ._ file would add 4 more if it were counted.
  EXPECT_EQ(c.file_size_bytes, 6u);
  // 1000 + 1000 + 500 frames. The second span's sidecar ends in lower-case .rmd, so missing it
  // would leave 1500.
  EXPECT_EQ(c.duration_frames, 2500u);
  EXPECT_EQ(c.fps, 23.976);
  EXPECT_EQ(c.timecode_in, (model::Timecode{1, 0, 0, 0, 23.976}));
  EXPECT_EQ(c.resolution, (std::pair<std::uint32_t, std::uint32_t>{8192, 4320}));
  EXPECT_EQ(c.color_info, (model::ColorInfo{model::ColorSpace::RedWideGamutRGB, model::TransferFunction::Log3G10}));
  ASSERT_TRUE(c.extended_metadata);
  // The whole map is compared, so an added key fails here. The ratio is derived from the
  // resolution: 8192 and 4320 share 32, giving 256:135.
  EXPECT_EQ(*c.extended_metadata, (std::map<std::string, std::string>{{"aspect_ratio", "256:135"},
                                                                      {"color_space", "REDWideGamutRGB"},
                                                                      {"gamma_curve", "Log3G10"},
                                                                      {"iso", "800"},
                                                                      {"lens_model", "RF 50"}}));
  EXPECT_EQ(r->camera_model, "V-RAPTOR");
  EXPECT_EQ(r->camera_serial, "123");
  EXPECT_TRUE(r->warnings.empty());
}

// Hands the segments over in a fixed wrong order, since the order in which a directory is listed
// can't be relied on. The first and third sidecars state different rates, which shows whose values
// were used.
TEST(RedReaderTest, WalkOrderDoesNotDecideTheFirstSpan) {
  TempDir dir;
  write_tree(dir.path(), {{"C_001.R3D", "1"}, {"C_001.RMD", rmd("<total_frames>10</total_frames><fps>25</fps>")},
                          {"C_002.R3D", "22"}, {"C_002.RMD", rmd("<total_frames>20</total_frames>")},
                          {"C_003.R3D", "333"}, {"C_003.RMD", rmd("<total_frames>30</total_frames><fps>50</fps>")}});
  std::vector<R3dSegment> found;
  ASSERT_TRUE(find_r3d_segments(dir.path(), 0, found));
  ASSERT_EQ(found.size(), 3u);
  auto by_segment = [&](std::uint32_t n) {
    for (const auto& s : found)
      if (s.segment == n) return s;
    // ASSERT needs a function returning void, so the lambda records the failure and returns an
    // empty segment.
    ADD_FAILURE() << "segment " << n;
    return R3dSegment{};
  };
  auto r = red_clips_from_segments(dir.path(), {by_segment(3), by_segment(1), by_segment(2)});
  ASSERT_EQ(r.clips.size(), 1u);
  EXPECT_EQ(r.clips[0].file_path, (dir.path() / "C_001.R3D").string());
  // From _001, although _003 comes first in the list and says 50.
  EXPECT_EQ(r.clips[0].fps, 25.0);
  // 10 + 20 + 30 frames, and below 1 + 2 + 3 bytes.
  EXPECT_EQ(r.clips[0].duration_frames, 60u);
  EXPECT_EQ(r.clips[0].file_size_bytes, 6u);
}

TEST(RedReaderTest, SegmentNames) {
  struct Case {
    const char* file;
    const char* name;
    std::uint32_t segment;
  };
  // Just an underscore and three digits at the end count as a segment number. _01 is too short and
  // _1A2 holds a letter, so both stay in the name with segment 0, the value for a file without a
  // number. The extension matches in lower case too.
  const Case cases[] = {{"A001_C002_0101AB_001.R3D", "A001_C002_0101AB", 1},
                        {"A001_C002_0101AB.R3D", "A001_C002_0101AB", 0},
                        {"CLIP_01.R3D", "CLIP_01", 0},
                        {"CLIP_1A2.R3D", "CLIP_1A2", 0},
                        {"clip_003.r3d", "clip", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    write_tree(dir.path(), {{c.file, ""}});
    std::vector<R3dSegment> segs;
    ASSERT_TRUE(find_r3d_segments(dir.path(), 0, segs));
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].name, c.name);
    EXPECT_EQ(segs[0].segment, c.segment);
    EXPECT_FALSE(segs[0].rmd_path);
  }
}

TEST(RedReaderTest, WalkDepthAndNotFound) {
  TempDir dir;
  // Five folders down is out of the walk's reach. The file added later lies four down and is
  // found, while this one remains on the card and must still not show up.
  write_tree(dir.path(), {{"1/2/3/4/5/DEEP_001.R3D", ""}});
  auto r = parse_red_card(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not found: No .R3D files found on card");
  write_tree(dir.path(), {{"1/2/3/4/OK_001.R3D", ""}});
  r = parse_red_card(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(test::clip_names(r->clips), std::vector<std::string>{"OK"});
  // An R3D without a sidecar is still a clip, with no frames counted and no metadata.
  EXPECT_EQ(r->clips[0].duration_frames, 0u);
  EXPECT_FALSE(r->clips[0].extended_metadata);
}

TEST(RedReaderTest, SidecarValueRules) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<model::ColorInfo> color;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> res;
  };
  using CS = model::ColorSpace;
  using TF = model::TransferFunction;
  // An unknown colour space or gamma is left empty without losing the other; if both are unknown
  // there is no colour info at all. A resolution must be two numbers around one lower-case x, so
  // 8192X4320 and a third piece are refused whole, not read in part.
  const Case cases[] = {
      {"rec2020 rec709", "<color_space>Rec.2020</color_space><gamma_curve>Rec.709</gamma_curve>",
       model::ColorInfo{CS::Rec2020, TF::Rec709}, std::nullopt},
      {"dci redlogfilm", "<color_space>DCI-P3</color_space><gamma_curve>REDlogFilm</gamma_curve>",
       model::ColorInfo{CS::DciP3, TF::RedLogFilm}, std::nullopt},
      {"only gamma", "<color_space>Odd</color_space><gamma_curve>Log3G10</gamma_curve>",
       model::ColorInfo{std::nullopt, TF::Log3G10}, std::nullopt},
      {"neither", "<color_space>Odd</color_space><gamma_curve>Odd</gamma_curve>", std::nullopt, std::nullopt},
      {"upper X", "<resolution>8192X4320</resolution>", std::nullopt, std::nullopt},
      {"three pieces", "<resolution>8192x4320x2</resolution>", std::nullopt, std::nullopt},
      {"plain", "<resolution>8192x4320</resolution>", std::nullopt,
       std::pair<std::uint32_t, std::uint32_t>{8192, 4320}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_tree(dir.path(), {{"C_001.R3D", ""}, {"C_001.RMD", rmd(c.body)}});
    auto r = parse_red_card(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->clips[0].color_info, c.color);
    EXPECT_EQ(r->clips[0].resolution, c.res);
  }
}

TEST(RedReaderTest, ReadRmdFailures) {
  TempDir dir;
  // Four sidecars: bytes that are not UTF-8, XML that breaks off, a document type with an entity,
  // and valid XML with odd values. The third is refused although its entity is properly declared.
  write_tree(dir.path(), {{"bad.RMD", "\xff\xff<rmd/>"}, {"cut.RMD", "<rmd><fps>2"}, {"dtd.RMD",
      "<!DOCTYPE rmd [<!ENTITY x \"y\">]><rmd><iso>&x;</iso></rmd>"},
      {"empty_first.RMD", "<rmd><iso></iso><iso>800</iso><fps>n/a</fps><total_frames>abc</total_frames></rmd>"}});
  auto bad = read_rmd(dir.path() / "bad.RMD");
  ASSERT_FALSE(bad);
  // The message names the sidecar's full path; what follows the colon is left open.
  EXPECT_TRUE(bad.error().message().starts_with("IO error: Failed to read RMD " + (dir.path() / "bad.RMD").string() + ": "));
  auto cut = read_rmd(dir.path() / "cut.RMD");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), AppError::Kind::Xml);
  auto dtd = read_rmd(dir.path() / "dtd.RMD");
  ASSERT_FALSE(dtd);
  EXPECT_EQ(dtd.error().kind(), AppError::Kind::Xml);
  auto ef = read_rmd(dir.path() / "empty_first.RMD");
  ASSERT_TRUE(ef);
  // The first iso element decides even when empty, so the 800 after it is not used. A rate that is
  // no number stays empty, and a frame count that is no number becomes 0.
  EXPECT_FALSE(ef->iso);
  EXPECT_FALSE(ef->fps);
  EXPECT_EQ(ef->total_frames, 0u);
}

// A first sidecar that can't be parsed is not replaced by a later one: the 10 frames and the rate
// of 24 in _002 are not used. The clip stays, without those values and without a warning.
TEST(RedReaderTest, MalformedFirstSidecarIsSilent) {
  TempDir dir;
  write_tree(dir.path(), {{"C_001.R3D", ""}, {"C_001.RMD", "<rmd><fps>24"},
                          {"C_002.R3D", ""}, {"C_002.RMD", rmd("<total_frames>10</total_frames><fps>24</fps>")}});
  auto r = parse_red_card(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->clips[0].duration_frames, 0u);
  EXPECT_FALSE(r->clips[0].fps);
  EXPECT_TRUE(r->warnings.empty());
}

}  // namespace
}  // namespace holvex::parser
