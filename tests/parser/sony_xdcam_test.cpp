/*
 * Lays out small card trees in a temporary folder, runs parse_sony_xdcam_card over them and checks
 * the clips, warnings and camera identity that come back. The nrt helpers build the metadata
 * files, so a test spells out just the values it cares about. Files that form one recording are
 * joined by name, and their metadata is added up or taken from the first part. The last tests skip
 * the card and call read_nrt_metadata and split_sony_clip_name directly, to pin value, namespace
 * and naming rules.
 */
#include <gtest/gtest.h>

#include "parser/common.hpp"
#include "parser/fixture.hpp"
#include "parser/sony_xdcam.hpp"

namespace holvex::parser {
namespace {

using test::TempDir;
using test::write_tree;

// The default namespace on the root also covers the unprefixed elements in body; without it the
// reader ignores them. An empty body still gives a well-formed file, but one with no duration or
// timecode.
std::string nrt(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\">" + body +
         "</NonRealTimeMeta>";
}

std::string nrt_clip(unsigned frames, const std::string& ltc = "01:00:00:00") {
  return nrt("<Duration value=\"" + std::to_string(frames) + "\"/>"
             "<LtcChangeTable tcFps=\"25\"><LtcChange frameCount=\"0\" value=\"" + ltc + "\" status=\"increment\"/></LtcChangeTable>"
             "<CreationDate value=\"2024-05-01T10:00:00+01:00\"/>"
             "<VideoFormat><VideoFrame videoCodec=\"AVC_3840_2160_HP@L51\"/>"
             "<VideoLayout pixel=\"3840\" numOfVerticalLine=\"2160\"/></VideoFormat>"
             "<AudioFormat><AudioLayout numOfChannel=\"4\"/></AudioFormat>");
}

// Belongs at the card's root. The expected camera model joins manufacturer and modelName with a
// space, and the serial stays text, so its leading zeros survive.
const std::string kMediaPro =
    "<?xml version=\"1.0\"?><MediaProfile xmlns=\"http://xmlns.sony.net/pro/metadata/mediaprofile\">"
    "<Properties><System><Recorder manufacturer=\"Sony\" modelName=\"PXW-FX9\" serialNo=\"0012345\"/></System>"
    "</Properties></MediaProfile>";

// C000101 and C000102 both split to base C0001, as parts 1 and 2. Durations add up to 300 + 200 =
// 500 frames and sizes to 1 + 2 = 3 bytes. Part 2 is written first, so the order must come from
// the part number.
TEST(SonyXdcamReaderTest, TwoSpansFormOneClip) {
  TempDir dir;
  write_tree(dir.path(), {{"MEDIAPRO.XML", kMediaPro},
                          {"XDROOT/Clip/C000102.MXF", "22"},
                          {"XDROOT/Clip/C000102M01.XML", nrt_clip(200, "02:00:00:00")},
                          {"XDROOT/Clip/C000101.MXF", "1"},
                          {"XDROOT/Clip/C000101M01.XML", nrt_clip(300)},
                          {"XDROOT/Clip/._C000101.MXF", "junk"},
                          {"XDROOT/Clip/C0002.MXF", ""},  // no metadata file
                          {"XDROOT/Clip/C0003.mov", ""},
                          {"XDROOT/Clip/C0003M01.XML", nrt_clip(1)},
                          {"BPAV/CLPR/C0009/C0009.MXF", ""}});
  auto r = parse_sony_xdcam_card(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  // The "._" file, the MXF without metadata, the .mov and the BPAV tree are all passed over
  // silently; BPAV/CLPR is not read when XDROOT/Clip exists.
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->clips.size(), 1u);
  const auto& c = r->clips[0];
  EXPECT_EQ(c.name, "C0001");
  EXPECT_EQ(c.file_path, (dir.path() / "XDROOT/Clip/C000101.MXF").string());
  EXPECT_EQ(c.duration_frames, 500u);
  EXPECT_EQ(c.file_size_bytes, 3u);
  // Taken from part 1; part 2 starts at 02:00:00:00.
  EXPECT_EQ(c.timecode_in, (model::Timecode{1, 0, 0, 0, 25.0}));
  EXPECT_EQ(c.codec, "AVC_3840_2160_HP@L51");
  EXPECT_EQ(c.audio_channels, 4);
  EXPECT_EQ(c.created_at, "2024-05-01T10:00:00+01:00");
  EXPECT_FALSE(c.color_info);
  // 3840 by 2160 reduces to 16:9, and the reel is the first four characters of the name.
  EXPECT_EQ(*c.extended_metadata, (std::map<std::string, std::string>{{"aspect_ratio", "16:9"}, {"reel", "C000"}}));
  EXPECT_EQ(r->camera_model, "Sony PXW-FX9");
  EXPECT_EQ(r->camera_serial, "0012345");
}

// Both clips lose their first span. C0001 stays because its second span still brings 200 frames;
// the second span of C0002 parses but has no duration, so that clip is dropped with a warning of
// its own.
TEST(SonyXdcamReaderTest, UnreadableSpansGiveWarnings) {
  TempDir dir;
  write_tree(dir.path(), {{"XDROOT/Clip/C000101.MXF", ""},
                          {"XDROOT/Clip/C000101M01.XML", "<NonRealTimeMeta><Duration"},
                          {"XDROOT/Clip/C000102.MXF", ""},
                          {"XDROOT/Clip/C000102M01.XML", nrt_clip(200)},
                          {"XDROOT/Clip/C000201.MXF", ""},
                          {"XDROOT/Clip/C000201M01.XML", "<broken"},
                          {"XDROOT/Clip/C000202.MXF", ""},
                          {"XDROOT/Clip/C000202M01.XML", nrt("")}});
  auto r = parse_sony_xdcam_card(dir.path());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->warnings.size(), 3u);
  // The span number is the part number from the file name, not an index. Just the start is
  // compared, as the rest is the XML parser's own wording.
  EXPECT_TRUE(r->warnings[0].starts_with("Failed to parse metadata for clip C0001, span 1: XML error: ")) << r->warnings[0];
  EXPECT_TRUE(r->warnings[1].starts_with("Failed to parse metadata for clip C0002, span 1: XML error: ")) << r->warnings[1];
  EXPECT_EQ(r->warnings[2], "Skipping clip C0002 due to unreadable primary metadata");
  ASSERT_EQ(r->clips.size(), 1u);
  EXPECT_EQ(r->clips[0].duration_frames, 200u);
  // Span 2 does carry a timecode and a codec, but they do not stand in for those of the unreadable
  // first span.
  EXPECT_FALSE(r->clips[0].timecode_in);
  EXPECT_FALSE(r->clips[0].codec);
}

TEST(SonyXdcamReaderTest, UnreadableMetadataFileNamesItsPath) {
  TempDir dir;
  // The byte 0xFF never occurs in UTF-8, so the file fails as an IO error before any XML is
  // parsed. A name without a part number is reported as span 0.
  write_tree(dir.path(), {{"XDROOT/Clip/C0001.MXF", ""}, {"XDROOT/Clip/C0001M01.XML", "\xff\xff"}});
  auto r = parse_sony_xdcam_card(dir.path());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->warnings.size(), 2u);
  EXPECT_TRUE(r->warnings[0].starts_with("Failed to parse metadata for clip C0001, span 0: IO error: Failed to read metadata " +
                                         (dir.path() / "XDROOT/Clip/C0001M01.XML").string() + ": "))
      << r->warnings[0];
}

TEST(SonyXdcamReaderTest, DeeplyNestedMetadataIsRefusedAtOnce) {
  // Nesting all the way to the sidecar size bound: one level more than a reader keeps is
  // refused before any tree is built, so reading stays linear in the file's size.
  TempDir dir;
  const std::string empty = nrt("");
  const std::string open = "<Duration value=\"1\">";
  // Cutting off the closing tag leaves the root open, so each tag added below nests one level
  // deeper inside it. The loop stops short of kMaxSidecarBytes, so that the size limit is not what
  // refuses the file.
  std::string body = empty.substr(0, empty.find("</NonRealTimeMeta>"));
  body.reserve(kMaxSidecarBytes);
  while (body.size() + open.size() < kMaxSidecarBytes - 32) body += open;
  write_tree(dir.path(), {{"XDROOT/Clip/C0001.MXF", ""}, {"XDROOT/Clip/C0001M01.XML", body},
                          {"XDROOT/Clip/C0002.MXF", ""}, {"XDROOT/Clip/C0002M01.XML", nrt_clip(50)}});
  auto r = parse_sony_xdcam_card(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->warnings.size(), 2u);
  // The tags are never closed either, so this exact text shows that the depth limit is hit before
  // the missing end tags are noticed.
  EXPECT_EQ(r->warnings[0], "Failed to parse metadata for clip C0001, span 0: XML error: too deeply nested (more "
                            "than 256 levels)");
  ASSERT_EQ(r->clips.size(), 1u);
  EXPECT_EQ(r->clips[0].duration_frames, 50u);
}

// Base names are compared with case, so A001 and a001 are two clips, which needs a case-sensitive
// file system. The metadata suffix is accepted in each mix of M01 or m01 with .XML or .xml, while
// the media extension .Mxf is not, which leaves C0004 out.
TEST(SonyXdcamReaderTest, GroupingAndOrder) {
  TempDir dir;
  write_tree(dir.path(), {{"XDROOT/Clip/C000101.MXF", ""}, {"XDROOT/Clip/C000101M01.XML", nrt_clip(1)},
                          {"XDROOT/Clip/C0001.MXF", ""}, {"XDROOT/Clip/C0001m01.xml", nrt_clip(2)},
                          {"XDROOT/Clip/a001.mxf", ""}, {"XDROOT/Clip/a001M01.XML", nrt_clip(1)},
                          {"XDROOT/Clip/B001.MXF", ""}, {"XDROOT/Clip/B001M01.xml", nrt_clip(1)},
                          {"XDROOT/Clip/A001.MXF", ""}, {"XDROOT/Clip/A001m01.XML", nrt_clip(1)},
                          {"XDROOT/Clip/ABC.MXF", ""}, {"XDROOT/Clip/ABCM01.XML", nrt("")},
                          {"XDROOT/Clip/C0004.Mxf", ""}, {"XDROOT/Clip/C0004M01.XML", nrt_clip(1)}});
  auto r = parse_sony_xdcam_card(dir.path());
  ASSERT_TRUE(r);
  // Byte order puts upper case before lower case. ABC is listed although its metadata gives no
  // frames: a readable first span is enough.
  EXPECT_EQ(test::clip_names(r->clips), (std::vector<std::string>{"A001", "ABC", "B001", "C0001", "a001"}));
  const auto* c = test::find_clip(r->clips, "C0001");
  EXPECT_EQ(c->file_path, (dir.path() / "XDROOT/Clip/C0001.MXF").string());  // no part number counts as 0
  EXPECT_EQ(c->duration_frames, 3u);
  EXPECT_FALSE(test::find_clip(r->clips, "ABC")->extended_metadata);  // three bytes: no reel, no size
}

TEST(SonyXdcamReaderTest, NeitherLayoutIsNotFound) {
  TempDir dir;
  write_tree(dir.path(), {{"XDROOT/General/x", ""}});
  auto r = parse_sony_xdcam_card(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not found: No XDROOT/Clip or BPAV/CLPR directory found");
}

TEST(SonyXdcamReaderTest, BpavLayout) {
  TempDir dir;
  write_tree(dir.path(), {{"BPAV/CLPR/C0001/C0001.mxf", "abc"},
                          {"BPAV/CLPR/C0001/._C0001.MXF", ""},
                          {"BPAV/CLPR/C0001/C0001M01.XML", nrt_clip(10)},
                          {"BPAV/CLPR/C0002/C0002M01.XML", nrt_clip(10)}});  // no media
  auto r = parse_sony_xdcam_card(dir.path());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->clips.size(), 1u);
  EXPECT_EQ(r->clips[0].file_path, (dir.path() / "BPAV/CLPR/C0001/C0001.mxf").string());
  // The camera model comes from MEDIAPRO.XML, which this card lacks; that is no error.
  EXPECT_FALSE(r->camera_model);
}

// An unusable value never fails the read: a bad duration becomes 0, a bad rate or timecode is left
// empty. A timecode also needs a usable rate.
TEST(SonyXdcamReaderTest, NrtValueRules) {
  struct Case {
    const char* name;
    std::string body;
    std::uint32_t frames;
    std::optional<double> fps;
    std::optional<model::Timecode> tc;
  };
  const char* ns = "urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00";
  // Camera form 08491406 reads in pairs as frames 08, seconds 49, minutes 14, hours 06, giving
  // 06:14:49:08. In 48C994C6 the flag bits are masked off first: 48 becomes 08 with bit 6 set, C9
  // becomes 49, 94 becomes 14 and C6 becomes 06.
  const Case cases[] = {
      {"plain",
       "<Duration value=\"300\"/><LtcChangeTable tcFps=\"25\"><LtcChange value=\"01:00:00:00\"/></LtcChangeTable>", 300,
       25.0, model::Timecode{1, 0, 0, 0, 25.0}},
      {"negative", "<Duration value=\"-5\"/>", 0, std::nullopt, std::nullopt},
      {"overflow", "<Duration value=\"4294967296\"/>", 0, std::nullopt, std::nullopt},
      {"spaces", "<Duration value=\" 300\"/>", 0, std::nullopt, std::nullopt},
      {"first element counts", "<Duration/><Duration value=\"300\"/>", 0, std::nullopt, std::nullopt},
      {"no rate no timecode", "<LtcChangeTable><LtcChange value=\"01:00:00:00\"/></LtcChangeTable>", 0, std::nullopt,
       std::nullopt},
      {"fraction rate", "<LtcChangeTable tcFps=\"30000/1001\"><LtcChange value=\"01:00:00:00\"/></LtcChangeTable>", 0,
       std::nullopt, std::nullopt},
      {"exponent rate", "<LtcChangeTable tcFps=\"2.997e1\"/>", 0, 29.97, std::nullopt},
      {"nested LtcChange", "<LtcChangeTable tcFps=\"25\"><x><LtcChange value=\"01:00:00:00\"/></x></LtcChangeTable>", 0,
       25.0, std::nullopt},
      // Cameras write eight digits: BCD frames, seconds, minutes, hours.
      {"camera form", "<LtcChangeTable tcFps=\"25\"><LtcChange value=\"08491406\"/></LtcChangeTable>", 0, 25.0,
       model::Timecode{6, 14, 49, 8, 25.0}},
      // Bit 6 of the frames byte is drop frame; the others (colour frame, field marks) are not time.
      {"camera form with flag bits, drop frame",
       "<LtcChangeTable tcFps=\"29.97\"><LtcChange value=\"48C994C6\"/></LtcChangeTable>", 0, 29.97,
       model::Timecode{6, 14, 49, 8, 29.97, true}},
      {"camera form, non-drop at 29.97",
       "<LtcChangeTable tcFps=\"29.97\"><LtcChange value=\"88C994C6\"/></LtcChangeTable>", 0, 29.97,
       model::Timecode{6, 14, 49, 8, 29.97}},
      {"camera form, the flag at 25 is no drop frame",
       "<LtcChangeTable tcFps=\"25\"><LtcChange value=\"48491406\"/></LtcChangeTable>", 0, 25.0,
       model::Timecode{6, 14, 49, 8, 25.0}},
      {"camera form not BCD", "<LtcChangeTable tcFps=\"25\"><LtcChange value=\"0A000000\"/></LtcChangeTable>", 0, 25.0,
       std::nullopt},
      {"seven digits", "<LtcChangeTable tcFps=\"25\"><LtcChange value=\"0849140\"/></LtcChangeTable>", 0, 25.0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_tree(dir.path(), {{"m.XML", std::string("<r xmlns=\"") + ns + "\">" + c.body + "</r>"}});
    auto md = read_nrt_metadata(dir.path() / "m.XML");
    ASSERT_TRUE(md) << md.error().message();
    EXPECT_EQ(md->duration_frames, c.frames);
    // Exact comparison works because 2.997e1 and 29.97 parse to the same double.
    EXPECT_EQ(md->fps, c.fps);
    EXPECT_EQ(md->timecode_in, c.tc);
  }
}

// The namespace decides, not the prefix: an element outside it is ignored and the read still
// succeeds, while n:Duration counts. A DOCTYPE makes the whole read fail.
TEST(SonyXdcamReaderTest, NrtNamespaceAndDoctype) {
  TempDir dir;
  write_tree(dir.path(), {{"none.XML", "<r><Duration value=\"300\"/></r>"},
                          {"prefixed.XML", "<n:r xmlns:n=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\">"
                                           "<n:Duration value=\"7\"/></n:r>"},
                          {"dtd.XML", "<!DOCTYPE r SYSTEM \"http://example.invalid/x.dtd\"><r/>"}});
  auto none = read_nrt_metadata(dir.path() / "none.XML");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->duration_frames, 0u);
  auto prefixed = read_nrt_metadata(dir.path() / "prefixed.XML");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->duration_frames, 7u);
  auto dtd = read_nrt_metadata(dir.path() / "dtd.XML");
  ASSERT_FALSE(dtd);
  EXPECT_EQ(dtd.error().kind(), AppError::Kind::Xml);
}

TEST(SonyXdcamReaderTest, SplitClipName) {
  struct Case {
    const char* in;
    const char* base;
    std::optional<std::uint32_t> part;
  };
  // A split needs a capital C and exactly six digits, the last two being the part. Part 0 is a
  // real part, distinct from none.
  const Case cases[] = {{"C000101", "C0001", 1u}, {"C000100", "C0001", 0u}, {"C999999", "C9999", 99u},
                        {"C0001", "C0001", std::nullopt}, {"C00010A", "C00010A", std::nullopt},
                        {"c000101", "c000101", std::nullopt}, {"C0001012", "C0001012", std::nullopt},
                        {"", "", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = split_sony_clip_name(c.in);
    EXPECT_EQ(s.base, c.base);
    EXPECT_EQ(s.part, c.part);
  }
}

}  // namespace
}  // namespace holvex::parser
