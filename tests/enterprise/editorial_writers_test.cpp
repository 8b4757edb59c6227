#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "enterprise/builtins/editorial/package.hpp"
#include "enterprise/builtins/editorial/timecode.hpp"
#include "enterprise/builtins/editorial/writers.hpp"
#include "enterprise/editorial_fixture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise::editorial {
namespace {

EditorialPackageRequest request_of(const json& payload) {
  auto r = read_editorial_payload(payload);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : EditorialPackageRequest{};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The CMX 3600 rules a conform relies on, checked on a list at one whole rate: the fixed
// line layout, events numbered from 001, each record as long as its source, and records
// laid end to end from 01:00:00:00 (none overlaps the one before). Answers the first
// broken rule.
std::string cmx3600_faults(const std::string& edl, std::int64_t rate) {
  const auto lines = lines_of(edl);
  if (edl.empty() || edl.back() != '\n') return "no final line feed";
  if (lines.size() < 2 || lines[0].rfind("TITLE: ", 0) != 0) return "no title line";
  if (lines[1] != "FCM: NON-DROP FRAME") return "no FCM line";
  if ((lines.size() - 2) % 3 != 0) return "events are not three lines each";
  static const std::regex event(
      R"(^(\d{3,})  (\S{1,8}) V     C        (-?\d+:\d\d:\d\d:\d\d) (-?\d+:\d\d:\d\d:\d\d) (\d+:\d\d:\d\d:\d\d) (\d+:\d\d:\d\d:\d\d)$)");
  std::int64_t expected_in = 3600 * rate;
  for (std::size_t i = 2, n = 1; i < lines.size(); i += 3, ++n) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, event)) return "bad event line: " + lines[i];
    if (std::stoul(m[1]) != n) return "event numbered " + m[1].str();
    if (lines[i + 1].rfind("* FROM CLIP NAME: ", 0) != 0) return "no clip name line after " + m[1].str();
    if (lines[i + 2].rfind("* SOURCE FILE: ", 0) != 0) return "no source file line after " + m[1].str();
    const auto src_in = timecode_to_frames(m[3].str(), rate), src_out = timecode_to_frames(m[4].str(), rate);
    const auto rec_in = timecode_to_frames(m[5].str(), rate), rec_out = timecode_to_frames(m[6].str(), rate);
    if (*rec_in != expected_in) return "record of event " + m[1].str() + " does not start where the last ended";
    if (*rec_out < *rec_in) return "record out before record in at " + m[1].str();
    if (*rec_out - *rec_in != *src_out - *src_in) return "record and source lengths differ at " + m[1].str();
    expected_in = *rec_out;
  }
  return "";
}

TEST(EditorialWritersTest, GoldenDocumentsAreReadable) {
  test::TempDir dir;
  const auto request = request_of(test::golden_package());
  const auto& assets = request.assets;
  EditorialProfileSettings settings;
  settings.include_subclips = false;
  test::expect_golden(render_edl(request, assets, settings), "golden.edl");
  settings.include_subclips = true;
  test::expect_golden(render_edl(request, assets, settings), "golden-subclips.edl");

  const std::vector<MetadataMappingRule> rules = {
      {"scene", "Scene", {}, false, std::nullopt},
      {"take", "Take", {}, false, std::nullopt},
      {"reel_name", "Reel", {"lower"}, false, std::nullopt},
      {"camera_label", "Camera", {"upper"}, false, "unknown"},
  };
  test::expect_golden(render_ale(request, assets, &rules), "golden.ale");

  const std::pair<std::string, std::string> xml[] = {
      {"golden.xml", render_premiere_xml(request, assets, settings)},
      {"golden.fcpxml", render_fcpxml(request, assets, std::nullopt)},
      {"golden-resolve.fcpxml",
       render_resolve_fcpxml(request, assets, std::nullopt, {false, std::nullopt, "Rec.709", std::nullopt})},
  };
  for (const auto& [name, text] : xml) {
    test::expect_golden(text, name);
    const auto file = dir.path() / name;
    test::write_file(file, text);
    EXPECT_EQ(test::xml_errors(file), "") << name;
    if (name.ends_with(".fcpxml")) {
      EXPECT_EQ(test::xml_errors(file, test::fcpxml_rng()), "") << name;
    }
  }
}

TEST(EditorialWritersTest, EdlEventsFromSubclipsLieEndToEnd) {
  auto request = request_of(json::parse(R"({
    "assets": [{"card_id": "K", "clip_id": "c", "clip_name": "A001C003", "source_path": "/m/A001C003.mov",
                "reel_name": "A001C003", "frame_rate": 25}],
    "subclips": [
      {"subclip_id": "s1", "source_clip_id": "c", "source_card_id": "K", "mark_in": 250, "mark_out": 375},
      {"subclip_id": "gone", "source_clip_id": "c", "source_card_id": "k", "mark_in": 0, "mark_out": 5},
      {"subclip_id": "reversed", "source_clip_id": "c", "source_card_id": "K", "mark_in": 100, "mark_out": 90},
      {"subclip_id": "s2", "source_clip_id": "c", "source_card_id": "K", "mark_in": 500, "mark_out": 550}]})"));
  const std::string edl = render_edl(request, request.assets, {});
  const auto lines = lines_of(edl);
  ASSERT_EQ(lines.size(), 8u) << edl;
  EXPECT_EQ(lines[2], "001  A001C003 V     C        00:00:10:00 00:00:15:00 01:00:00:00 01:00:05:00");
  EXPECT_EQ(lines[3], "* FROM CLIP NAME: s1");
  EXPECT_EQ(lines[4], "* SOURCE FILE: /m/A001C003.mov");
  EXPECT_EQ(lines[5], "002  A001C003 V     C        00:00:20:00 00:00:22:00 01:00:05:00 01:00:07:00");
  EXPECT_EQ(cmx3600_faults(edl, 25), "");

  // Without subclips, or with them left out, one event per asset.
  EditorialProfileSettings no_subclips;
  no_subclips.include_subclips = false;
  EXPECT_EQ(lines_of(render_edl(request, request.assets, no_subclips)).size(), 5u);

  // At 23.976 the frames are counted at 24.
  request.assets[0].frame_rate = 23.976;
  EXPECT_TRUE(contains(render_edl(request, request.assets, {}), " 00:00:10:10 00:00:15:15 01:00:00:00 01:00:05:05\n"));

  EXPECT_EQ(render_edl({}, {}, {}), "TITLE: Holvex Export\nFCM: NON-DROP FRAME\n");
}

TEST(EditorialWritersTest, EdlAssetEventsKeepRecordAndSourceLengthsEqual) {
  // Lengths from the frame count, from the two timecodes, or none; each case once.
  const auto request = request_of(json::parse(R"({"sequence_name": "Day 3", "assets": [
    {"clip_name": "both", "source_path": "/m/1.mov", "reel_name": "R1", "timecode_in": "10:00:00:00",
     "timecode_out": "10:00:04:00", "frame_rate": 25, "duration_frames": 100},
    {"clip_name": "span", "source_path": "/m/2.mov", "timecode_in": "11:00:00:00", "timecode_out": "11:00:02:12",
     "frame_rate": 25},
    {"clip_name": "count", "source_path": "/m/3.mov", "timecode_in": "12:00:00:00", "frame_rate": 25,
     "duration_frames": 50},
    {"clip_name": "bare", "source_path": "/m/4.mov"},
    {"clip_name": "count only", "source_path": "/m/5.mov", "output_path": "/p/5.mov", "duration_frames": 25}]})"));
  const std::string edl = render_edl(request, request.assets, {});
  EXPECT_EQ(cmx3600_faults(edl, 25), "") << edl;
  EXPECT_EQ(lines_of(edl), (std::vector<std::string>{
                               "TITLE: Day 3",
                               "FCM: NON-DROP FRAME",
                               "001  R1 V     C        10:00:00:00 10:00:04:00 01:00:00:00 01:00:04:00",
                               "* FROM CLIP NAME: both",
                               "* SOURCE FILE: /m/1.mov",
                               "002  AX V     C        11:00:00:00 11:00:02:12 01:00:04:00 01:00:06:12",
                               "* FROM CLIP NAME: span",
                               "* SOURCE FILE: /m/2.mov",
                               "003  AX V     C        12:00:00:00 12:00:02:00 01:00:06:12 01:00:08:12",
                               "* FROM CLIP NAME: count",
                               "* SOURCE FILE: /m/3.mov",
                               "004  AX V     C        01:00:00:00 01:00:00:00 01:00:08:12 01:00:08:12",
                               "* FROM CLIP NAME: bare",
                               "* SOURCE FILE: /m/4.mov",
                               "005  AX V     C        01:00:00:00 01:00:01:00 01:00:08:12 01:00:09:12",
                               "* FROM CLIP NAME: count only",
                               "* SOURCE FILE: /p/5.mov",
                           }));
}

TEST(EditorialWritersTest, EdlReelsTitlesAndNumbers) {
  const std::pair<std::optional<std::string>, std::string> reels[] = {
      {"A001C003_220101", "A001C003"}, {std::nullopt, "AX"}, {"", "AX"}, {"ÜñïçødéR_2", "ÜñïçødéR"}, {"B7", "B7"},
  };
  for (const auto& [reel, text] : reels) {
    ResolvedClipAsset a;
    a.reel_name = reel;
    EXPECT_EQ(lines_of(render_edl({}, {a}, {}))[2].substr(5, text.size() + 2), text + " V") << text;
  }

  EditorialPackageRequest named;
  named.sequence_name = "";
  EditorialProfileSettings main;
  main.sequence_name = "Main";
  EXPECT_EQ(lines_of(render_edl(named, {}, main))[0], "TITLE: ");
  EXPECT_EQ(lines_of(render_edl({}, {}, main))[0], "TITLE: Main");

  std::vector<ResolvedClipAsset> many(1000);
  const auto lines = lines_of(render_edl({}, many, {}));
  EXPECT_EQ(lines[2 + 998 * 3].substr(0, 5), "999  ");
  EXPECT_EQ(lines[2 + 999 * 3].substr(0, 6), "1000  ");
  EXPECT_EQ(cmx3600_faults(render_edl({}, many, {}), 25), "");
}

TEST(EditorialWritersTest, AleColumnsAndCells) {
  auto request = request_of(json::parse(R"({"card_id": "CARD7", "assets": [
    {"clip_name": "A001", "source_path": "D:/m/A001.mov", "frame_rate": 25, "duration_frames": 250,
     "output_path": " ", "reel_name": "ab1",
     "metadata": {"scene": "4", "camera": {"model": "X1"}, "flag": true, "n": 12, "f": 1.5, "o": {"a": [1, 2]}}},
    {"clip_name": "A002", "source_path": "/m/A002.mov", "duration_frames": 100,
     "metadata": {"camera": "X2", "clip_name": null, "n": 7}}]})"));
  const std::vector<MetadataMappingRule> rules = {
      {"scene", "Scene", {}, false, std::nullopt},
      {"camera.model", "Scene", {}, false, "none"},
      {"clip_name", "Name", {}, false, std::nullopt},
      {"clip_name", "Clip", {"upper"}, false, std::nullopt},
      {"reel_name", "Reel", {"upper"}, false, std::nullopt},
      {"n", "N", {"upper"}, false, std::nullopt},
      {"flag", "Flag", {}, false, std::nullopt},
      {"f", "F", {}, false, std::nullopt},
      {"o", "O", {}, false, std::nullopt},
  };
  const auto lines = lines_of(render_ale(request, request.assets, &rules));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[6], "Name\tTape\tStart\tEnd\tDuration\tPath\tScene\tClip\tReel\tN\tFlag\tF\tO");
  EXPECT_EQ(lines[7], "Data");
  EXPECT_EQ(lines[8],
            "A001\tab1\t01:00:00:00\t01:00:00:00\t00:00:10:00\tD:/m/A001.mov\tX1\tA001\tAB1\t12\ttrue\t1.5\t"
            "{\"a\":[1,2]}");
  EXPECT_EQ(lines[9], "A002\tCARD7\t01:00:00:00\t01:00:00:00\t00:00:04:00\t/m/A002.mov\tnone\t\t\t7\t\t\t");

  // Without a mapping: the six columns, the camera report's line.
  request.assets[0].reel_name.reset();
  const auto plain = render_ale(request, {request.assets[0]}, nullptr);
  EXPECT_EQ(lines_of(plain)[8], "A001\tCARD7\t01:00:00:00\t01:00:00:00\t00:00:10:00\tD:/m/A001.mov");
  EXPECT_EQ(render_ale(request, {}, nullptr),
            "Heading\nFIELD_DELIM\tTABS\nVIDEO_FORMAT\t1080\nAudio_FORMAT\t48khz\n\nColumn\n"
            "Name\tTape\tStart\tEnd\tDuration\tPath\nData\n");
}

TEST(EditorialWritersTest, XmlWritersEscapeNumberAndEncode) {
  auto request = request_of(json::parse(R"({"assets": [
    {"clip_name": "Take <1> & \"2\" 'b'", "source_path": "/m/Take 1.mov"},
    {"clip_name": "B", "source_path": "/m/B.mov", "output_path": "/p/Ünï #1?.mov"},
    {"clip_name": "C", "source_path": "C:\\media\\A001.mov"}]})"));
  const std::string xmeml = render_premiere_xml(request, request.assets, {});
  EXPECT_TRUE(contains(xmeml, "      <name>Take &lt;1&gt; &amp; &quot;2&quot; &apos;b&apos;</name>\n"));
  for (const char* id : {"file-1", "file-2", "file-3"}) EXPECT_TRUE(contains(xmeml, id)) << id;
  EXPECT_TRUE(contains(xmeml, "<pathurl>file:///m/Take%201.mov</pathurl>"));
  EXPECT_TRUE(contains(xmeml, "<pathurl>file:///p/%C3%9Cn%C3%AF%20%231%3F.mov</pathurl>"));
  EXPECT_TRUE(contains(xmeml, "<pathurl>file://C%3A%5Cmedia%5CA001.mov</pathurl>"));
  EXPECT_TRUE(contains(xmeml, "<sequence><name>Holvex Export</name>"));

  for (const auto& doc : {render_fcpxml(request, request.assets, std::nullopt),
                          render_resolve_fcpxml(request, request.assets, std::nullopt, {})}) {
    EXPECT_TRUE(contains(doc, "name=\"Take &lt;1&gt; &amp; &quot;2&quot; &apos;b&apos;\""));
    EXPECT_TRUE(contains(
        doc, "\">\n      <media-rep kind=\"original-media\" src=\"file:///m/Take%201.mov\"/>\n    </asset>\n"));
    EXPECT_FALSE(contains(doc, " src=\"file:///m/Take 1.mov\""));
  }
}

TEST(EditorialWritersTest, FcpxmlTimesAtExactAndWholeRates) {
  const auto request = request_of(json::parse(R"({"assets": [
    {"clip_name": "a", "timecode_in": "01:00:00:00", "frame_rate": 23.976, "duration_frames": 240},
    {"clip_name": "b", "timecode_in": "01:00:00:00", "frame_rate": 25, "duration_frames": 100},
    {"clip_name": "c", "timecode_in": "01:00:00;00", "frame_rate": 29.97, "duration_frames": 1},
    {"clip_name": "d", "timecode_in": "01:00:00", "duration_frames": 24},
    {"clip_name": "e", "frame_rate": 50, "duration_frames": 100}]})"));
  const std::string resolve = render_resolve_fcpxml(request, request.assets, std::nullopt, {});
  const std::string r[] = {
      R"(<format id="r1" frameDuration="1001/24000s" width="1920" height="1080"/>)",
      R"(<asset id="r2" name="a" start="86486400/24000s" duration="240240/24000s" hasVideo="1" format="r1">)",
      R"(<asset id="r3" name="b" start="90000/25s" duration="100/25s" hasVideo="1" format="r7">)",
      R"(<asset id="r4" name="c" start="108108000/30000s" duration="1001/30000s" hasVideo="1" format="r8">)",
      R"(<asset id="r5" name="d" start="0/1s" duration="24024/24000s" hasVideo="1" format="r1">)",
      R"(<asset id="r6" name="e" start="0/1s" duration="100/50s" hasVideo="1" format="r9">)",
      R"(<format id="r7" frameDuration="1/25s" width="1920" height="1080"/>)",
      R"(<format id="r8" frameDuration="1001/30000s" width="1920" height="1080"/>)",
      R"(<format id="r9" frameDuration="1/50s" width="1920" height="1080"/>)",
      R"(<sequence format="r1" duration="465465/24000s" tcStart="0/1s" tcFormat="NDF">)",
      R"(<asset-clip name="c" ref="r4" start="108108000/30000s" duration="1001/30000s"/>)",
  };
  for (const auto& line : r) EXPECT_TRUE(contains(resolve, line)) << line << "\n" << resolve;

  // The plain document counts at each clip's whole rate and keeps one 25 fps format.
  const std::string plain = render_fcpxml(request, request.assets, std::nullopt);
  const std::string p[] = {
      R"(<asset id="r2" name="a" start="86400/24s" duration="240/24s" hasVideo="1">)",
      R"(<asset id="r4" name="c" start="108000/30s" duration="1/30s" hasVideo="1">)",
      R"(<asset id="r5" name="d" start="0/1s" duration="24/25s" hasVideo="1">)",
      R"(<asset id="r6" name="e" start="180000/50s" duration="100/50s" hasVideo="1">)",
      R"(<sequence format="r1" duration="465/24s">)",
  };
  for (const auto& line : p) EXPECT_TRUE(contains(plain, line)) << line << "\n" << plain;

  ResolvedClipAsset bare, slow;
  slow.frame_rate = 0.3;
  const std::string tiny = render_fcpxml({}, {bare, slow}, std::nullopt);
  EXPECT_TRUE(contains(tiny, R"(<asset id="r2" name="" start="90000/25s" duration="0/25s" hasVideo="1">)"));
  EXPECT_TRUE(contains(tiny, R"(<asset id="r3" name="" start="3600/1s" duration="0/1s" hasVideo="1">)"));
  const std::string empty_plain = render_fcpxml({}, {}, std::nullopt);
  const std::string empty_resolve = render_resolve_fcpxml({}, {}, std::nullopt, {});
  EXPECT_TRUE(
      contains(empty_plain, "<sequence format=\"r1\" duration=\"0/25s\">\n          <spine>\n          </spine>"));
  EXPECT_TRUE(contains(empty_resolve, "frameDuration=\"1/25s\""));
  EXPECT_TRUE(contains(empty_resolve, "duration=\"0/25s\" tcStart"));

  test::TempDir dir;
  for (const auto& [name, doc] : {std::pair{"resolve", resolve},
                                  {"plain", plain},
                                  {"tiny", tiny},
                                  {"empty-plain", empty_plain},
                                  {"empty-resolve", empty_resolve}}) {
    const auto file = dir.path() / (std::string(name) + ".fcpxml");
    test::write_file(file, doc);
    EXPECT_EQ(test::xml_errors(file, test::fcpxml_rng()), "") << name << "\n" << doc;
  }
}

TEST(EditorialWritersTest, ResolveClipForms) {
  struct Case {
    const char* metadata;
    ResolveProfileSettings settings;
    std::vector<std::string> children;  // lines between the clip's first and last; none: short form
    bool long_form;
  };
  const std::string lut_param = R"(                <param name="Look Up Table" value=")";
  const Case cases[] = {
      {"null", {}, {}, false},
      {R"({"scene": 1})", {}, {}, false},
      {R"({"color_tag": 5})", {}, {}, true},
      {R"({"lut": "a.cube"})", {}, {}, true},
      {R"({"color_tag": "Red & Blue", "camera_label": "A"})",
       {},
       {R"(              <keyword start="0/1s" duration="25/25s" value="Red &amp; Blue"/>)",
        R"(              <keyword start="0/1s" duration="25/25s" value="Camera: A"/>)"},
       true},
      {"null",
       {false, std::nullopt, "Rec.709", std::nullopt},
       {R"(              <metadata><md key="com.apple.proapps.studio.rawToLogConversion" value="0"/><md key="com.apple.proapps.studio.colorSpace" value="Rec.709"/></metadata>)"},
       true},
      {R"({"lut": "show.cube"})",
       {true, std::nullopt, std::nullopt, std::nullopt},
       {R"(              <filter-video name="Custom LUT" type="lut">)",
        lut_param + "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT/show.cube\"/>",
        "              </filter-video>"},
       true},
      {R"({"lut": "A&B.cube"})",
       {true, "/luts/", std::nullopt, std::nullopt},
       {R"(              <filter-video name="Custom LUT" type="lut">)", lut_param + "/luts//A&amp;B.cube\"/>",
        "              </filter-video>"},
       true},
      {"null", {true, std::nullopt, std::nullopt, std::nullopt}, {}, true},
  };
  for (const auto& c : cases) {
    ResolvedClipAsset a;
    a.clip_name = "x";
    a.duration_frames = 25;
    a.frame_rate = 25;
    a.metadata = json::parse(c.metadata);
    const auto lines = lines_of(render_resolve_fcpxml({}, {a}, std::nullopt, c.settings));
    const auto first =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return contains(l, "<asset-clip "); });
    ASSERT_NE(first, lines.end());
    const std::string head = R"(            <asset-clip name="x" ref="r2" start="0/1s" duration="25/25s")";
    if (!c.long_form) {
      EXPECT_EQ(*first, head + "/>") << c.metadata;
      continue;
    }
    EXPECT_EQ(*first, head + ">") << c.metadata;
    const std::vector<std::string> children(first + 1, first + 1 + static_cast<long>(c.children.size()));
    EXPECT_EQ(children, c.children) << c.metadata;
    EXPECT_EQ(*(first + 1 + static_cast<long>(c.children.size())), "            </asset-clip>") << c.metadata;
  }

  // The project's name: the Resolve setting, the request's, the profile's, the default.
  EditorialPackageRequest named;
  named.sequence_name = "Req";
  EXPECT_TRUE(contains(render_resolve_fcpxml(named, {}, "Prof", {false, std::nullopt, std::nullopt, "P & Q"}),
                       "<project name=\"P &amp; Q\">"));
  EXPECT_TRUE(contains(render_resolve_fcpxml(named, {}, "Prof", {}), "<project name=\"Req\">"));
  EXPECT_TRUE(contains(render_resolve_fcpxml({}, {}, "Prof", {}), "<project name=\"Prof\">"));
  EXPECT_TRUE(contains(render_fcpxml({}, {}, std::nullopt), "<project name=\"Holvex Export\">"));
}

}  // namespace
}  // namespace holvex::enterprise::editorial
