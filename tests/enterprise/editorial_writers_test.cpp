/*
 * Checks the documents that the EDL, ALE, Premiere XML and FCPXML writers make from one package.
 * JSON goes through the payload reader into a request, a writer turns the request and a list of
 * assets into a RenderedExport, and the text, event count and diagnostics of that are compared.
 * Whole documents are held against golden files, while smaller packages pin single rules with
 * lines worked out by hand. EDL text also passes a CMX 3600 check, and XML text is written to a
 * temporary directory to be checked and, in places, queried with XPath. A writer either refuses
 * the package with an error or makes the documents and tells in its diagnostics what it left out
 * or changed.
 */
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

namespace fs = std::filesystem;

// Reads through read_editorial_payload, so the tests start from the same form a payload has. A
// failure is recorded without stopping the test, and an empty request is returned so that the
// dereference is never made on an error. The streamed error text is evaluated only when the check
// fails.
EditorialPackageRequest request_of(const json& payload) {
  auto r = read_editorial_payload(payload);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : EditorialPackageRequest{};
}

// A line feed ends a line rather than starting a new one, so "a\n" is one line and an empty text
// is none. The line counts in the tests rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // Without a further line feed nl is npos, and npos - start is still at least the rest of the
    // text; substr cuts it to what is there.
    out.push_back(text.substr(start, nl - start));
    // Needed before the next step: npos + 1 wraps to 0, and the loop would start over without end.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The one document of a writer that makes one.
std::string text_of(const RenderedExport& r) {
  EXPECT_EQ(r.documents.size(), 1u);
  return r.documents.empty() ? "" : r.documents[0].text;
}
// A writer's result that must be made.
RenderedExport done(const Result<RenderedExport>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : RenderedExport{};
}
// Unwraps the result, then leaves the check for exactly one document to the overload above. A
// refused export gives an empty text after the failure is recorded.
std::string text_of(const Result<RenderedExport>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? text_of(*r) : "";
}
// For tests that need only the text; diagnostics and counts are dropped. The assets are passed
// apart from the request, so a test can render a part of a package. With the default settings the
// subclips are listed.
std::string edl_of(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                   const EditorialProfileSettings& settings = {}) {
  const std::string text = text_of(render_edl(request, assets, settings));
  return text;
}

// Returns the faults found as text, so an empty string means none. The defaults fit clips without
// a rate, which count at 25 without drop frame; other tests must pass the whole rate and the drop
// flag of their list.
std::string cmx_faults(const std::string& edl, std::int64_t rate = 25, bool drop = false) {
  return test::cmx3600_faults(edl, rate, drop);
}

// Renders the same package at each golden rate in every format and compares each document with its
// stored file. The list's event count and diagnostics then serve as the measure for the timelines,
// so the formats cannot drift apart in what they hold.
TEST(EditorialWritersTest, GoldenDocumentsAtEveryRate) {
  test::TempDir dir;
  const ResolveProfileSettings resolve{true, std::nullopt, "Rec.709", std::nullopt};
  // Each rule names a metadata key, the column it fills, the transforms to apply and, last, a
  // value for when the key has none.
  const std::vector<MetadataMappingRule> rules = {
      {"scene", "Scene", {}, false, std::nullopt},
      {"reel_name", "Reel", {"lower"}, false, std::nullopt},
      {"camera_label", "Camera", {"upper"}, false, "unknown"},
  };
  for (const auto& rate : test::kGoldenRates) {
    // Adds the rate's tag to a failure inside the loop, which would otherwise not tell which rate
    // it came from.
    SCOPED_TRACE(rate.tag);
    const auto request = request_of(test::rate_package(rate));
    const std::string stem = std::string("golden-") + rate.tag;
    // One settings object is used twice: first for whole clips, then switched to subclips. The
    // Premiere writer further down takes it in the second state, so the switch must stay before
    // that call.
    EditorialProfileSettings settings;
    settings.include_subclips = false;
    const auto edl = render_edl(request, request.assets, settings);
    ASSERT_TRUE(edl) << edl.error().message();
    EXPECT_EQ(edl->asset_count, 3u);
    test::expect_golden(text_of(*edl), stem + ".edl");
    EXPECT_EQ(cmx_faults(text_of(*edl), rate.whole, rate.drop), "");
    settings.include_subclips = true;
    const auto cut = render_edl(request, request.assets, settings);
    ASSERT_TRUE(cut) << cut.error().message();
    test::expect_golden(text_of(*cut), stem + "-subclips.edl");
    EXPECT_EQ(cmx_faults(text_of(*cut), rate.whole, rate.drop), "");
    // The package holds a subclip without a matching clip on purpose. It is dropped with a message
    // while the list is still made.
    EXPECT_EQ(cut->diagnostics, (std::vector<std::string>{
                                    "Subclip \"unmatched\" left out: no clip of known length in the package is its source"}));

    // Without the fourth argument the log lists the clips themselves.
    const auto ale = render_ale(request, request.assets, &rules);
    test::expect_golden(text_of(ale), stem + ".ale");
    // The log holds the list's events: each subclip a row of its own between its marks.
    const auto ale_cut = render_ale(request, request.assets, &rules, true);
    ASSERT_TRUE(ale_cut) << ale_cut.error().message();
    test::expect_golden(text_of(*ale_cut), stem + "-subclips.ale");
    EXPECT_EQ(ale_cut->diagnostics, cut->diagnostics);
    EXPECT_EQ(ale_cut->left_out, cut->left_out);

    const std::pair<std::string, RenderedExport> xml[] = {
        {stem + ".xml", done(render_premiere_xml(request, request.assets, settings))},
        {stem + ".fcpxml", done(render_fcpxml(request, request.assets, {}))},
        {stem + "-resolve.fcpxml", done(render_resolve_fcpxml(request, request.assets, {}, resolve))},
    };
    for (const auto& [name, doc] : xml) {
      // The timelines hold the same events as the list.
      EXPECT_EQ(doc.asset_count, 3u) << name;
      EXPECT_EQ(doc.diagnostics, cut->diagnostics) << name;
      test::expect_golden(text_of(doc), name);
      // The checker gets a file to write to and a flag that is true for FCPXML names, and it
      // returns an empty text when it finds nothing.
      EXPECT_EQ(test::xml_text_errors(text_of(doc), dir.path() / name, name.ends_with(".fcpxml")), "") << name;
    }
  }
}

// Channels, sound alone and reels in every format: one mono, four and eight channels, a WAV,
// a Sony pair whose timecodes overlap, a non-ASCII name and a named subclip.
TEST(EditorialWritersTest, GoldenDocumentsOfChannelsSoundAndReels) {
  test::TempDir dir;
  const auto request = request_of(test::channels_package());
  const auto edl = render_edl(request, request.assets, {});
  ASSERT_TRUE(edl) << edl.error().message();
  // Events are counted, not clips: seven clips and one named subclip make eight, while the log
  // further down lists the seven clips.
  EXPECT_EQ(edl->asset_count, 8u);
  EXPECT_EQ(edl->diagnostics,
            (std::vector<std::string>{"Clip \"A003C003\": audio channels 5 to 8 left out: an EDL carries 4"}));
  test::expect_golden(text_of(*edl), "golden-channels.edl");
  EXPECT_EQ(cmx_faults(text_of(*edl), 30, true), "") << text_of(*edl);
  // The Sony pair are two reels; the non-ASCII name is in the comment only.
  const auto lines = lines_of(text_of(*edl));
  std::vector<std::string> reels;
  // An event line starts with three digits and two blanks, which passes over the comment and sound
  // lines. The reel field then starts at offset 5 and is eight characters wide, padded with
  // blanks.
  for (const auto& l : lines)
    if (std::regex_search(l, std::regex(R"(^\d{3}  )"))) reels.push_back(l.substr(5, 8));
  EXPECT_EQ(reels, (std::vector<std::string>{"A003    ", "A003    ", "A003    ", "A003    ", "S12_T03 ", "C0001   ",
                                             "C0002   ", "________"}));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "* FROM CLIP NAME: Интервью ÅÄÖ_Ü_ß_Ø1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "* FROM CLIP NAME: Answer 3 – best take"), lines.end());

  const auto ale = render_ale(request, request.assets, nullptr);
  ASSERT_TRUE(ale) << ale.error().message();
  EXPECT_EQ(ale->asset_count, 7u) << "a log lists the clips";
  test::expect_golden(text_of(*ale), "golden-channels.ale");

  const std::pair<std::string, RenderedExport> xml[] = {
      {"golden-channels.xml", done(render_premiere_xml(request, request.assets, {}))},
      {"golden-channels.fcpxml", done(render_fcpxml(request, request.assets, {}))},
  };
  for (const auto& [name, doc] : xml) {
    EXPECT_EQ(doc.asset_count, 8u) << name;
    // The limit of four channels belongs to the EDL, so the XML forms report nothing for the
    // eight-channel clip.
    EXPECT_EQ(doc.diagnostics, std::vector<std::string>{}) << name;
    test::expect_golden(text_of(doc), name);
    EXPECT_EQ(test::xml_text_errors(text_of(doc), dir.path() / name, name.ends_with(".fcpxml")), "") << name;
  }
}

// The camera report's package: two rates, and a subclip that runs past its clip.
TEST(EditorialWritersTest, ListsRefuseMixedRatesAndSubclipsPastTheirClip) {
  // With subclips listed, the overrun is what is reported: marks 250 to 375 in a clip of 250
  // frames. Listing whole clips takes that subclip out of the way, and the refusal for mixed rates
  // shows instead, naming each clip with its rate.
  const auto request = request_of(test::golden_package());
  const auto cut = render_edl(request, request.assets, {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "Workflow error: Subclip \"A001C003_sc1\" runs past the end of its clip \"A001C003\" (frames 250 to 375 "
            "of 250)");
  EditorialProfileSettings whole;
  whole.include_subclips = false;
  const auto edl = render_edl(request, request.assets, whole);
  ASSERT_FALSE(edl);
  EXPECT_EQ(edl.error().message(),
            "Workflow error: The EDL needs one frame rate; the clips have several: A001C003 (25), Take <1> & \"2\" "
            "(25), A002C001 (23.976)");
  const auto ale = render_ale(request, request.assets, nullptr);
  ASSERT_FALSE(ale);
  EXPECT_TRUE(ale.error().message().starts_with("Workflow error: The ALE needs one frame rate;")) << ale.error().message();

  // 23.976 and 24 are two rates; 29.97 drop and non-drop are two countings.
  auto two = request_of(json::parse(R"({"assets": [
    {"clip_name": "a", "frame_rate": 23.976, "duration_frames": 24},
    {"clip_name": "b", "frame_rate": 24, "duration_frames": 24},
    {"clip_name": "c", "frame_rate": 29.97, "timecode_in": "01:00:00;00", "duration_frames": 30},
    {"clip_name": "d", "frame_rate": 29.97, "timecode_in": "01:00:00:00", "duration_frames": 30}]})"));
  const auto mixed = render_edl(two, two.assets, {});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(),
            "Workflow error: The EDL needs one frame rate; the clips have several: a (23.976), b (24), c (29.97 DF), "
            "d (29.97)");
  // The XML forms take several rates: every sequence as long as its events.
  const std::string fcpxml = text_of(render_fcpxml(two, two.assets, {}));
  // Each clip is about one second long and becomes 24 frames at the first clip's rate, so the
  // sequence is 96 frames, 96 * 1001 = 96096.
  EXPECT_TRUE(contains(fcpxml, R"(<sequence format="r1" duration="96096/24000s")")) << fcpxml;
  // The last clip starts after 72 frames: (86400 + 72) * 1001 = 86558472. Its own start stays in
  // its own rate and counting, 108000 * 1001, because it is non-drop. Only the place and length on
  // the timeline are converted to the sequence's rate.
  EXPECT_TRUE(contains(fcpxml, R"(offset="86558472/24000s" start="108108000/30000s" duration="24024/24000s" tcFormat="NDF")"))
      << fcpxml;
}

// Follows one clip with four subclips through the list, then changes the request step by step: a
// clip picked whole, subclips switched off, another rate, and a mark past the end. The later steps
// build on the request as the earlier ones left it, so their order matters.
TEST(EditorialWritersTest, EdlEventsFromSubclipsLieEndToEnd) {
  auto request = request_of(json::parse(R"({
    "assets": [{"card_id": "K", "clip_id": "c", "clip_name": "A001C003", "source_path": "/m/A001C003.mov",
                "reel_name": "A001C003", "frame_rate": 25, "timecode_in": "10:00:00:00", "duration_frames": 600,
                "audio_channels": 2}],
    "subclips": [
      {"subclip_id": "41eed038-5b0e-4c1a-9d2f-0c3b5a6e7f80", "name": "Pick-up", "source_clip_id": "c",
       "source_card_id": "K", "mark_in": 250, "mark_out": 375},
      {"subclip_id": "gone", "source_clip_id": "c", "source_card_id": "k", "mark_in": 0, "mark_out": 5},
      {"subclip_id": "reversed", "source_clip_id": "c", "source_card_id": "K", "mark_in": 100, "mark_out": 90},
      {"subclip_id": "s2", "name": "", "source_clip_id": "c", "source_card_id": "K", "mark_in": 500, "mark_out": 600}]})"));
  const auto cut = render_edl(request, request.assets, {});
  ASSERT_TRUE(cut) << cut.error().message();
  const std::string edl = text_of(*cut);
  const auto lines = lines_of(edl);
  // Two heading lines and three lines for each of two events: the event, its name and its source
  // file.
  ASSERT_EQ(lines.size(), 8u) << edl;
  // The source side is the clip's own timecode; a subclip is named by its name, else its clip's.
  EXPECT_EQ(lines[2], "001  A001C003 AA/V  C        10:00:10:00 10:00:15:00 01:00:00:00 01:00:05:00");
  EXPECT_EQ(lines[3], "* FROM CLIP NAME: Pick-up");
  EXPECT_EQ(lines[4], "* SOURCE FILE: /m/A001C003.mov");
  // The record side goes on where the first event ended. Marks 500 to 600 are 4 s, so it runs from
  // 01:00:05:00 to 01:00:09:00.
  EXPECT_EQ(lines[5], "002  A001C003 AA/V  C        10:00:20:00 10:00:24:00 01:00:05:00 01:00:09:00");
  EXPECT_EQ(lines[6], "* FROM CLIP NAME: A001C003");
  EXPECT_EQ(cmx_faults(edl), "");
  EXPECT_EQ(cut->asset_count, 2u);
  // "gone" names the card "k" while the clip is on "K": the match is exact, including case.
  // "reversed" ends at 90 after starting at 100. Neither takes an event number or record time from
  // those that follow.
  EXPECT_EQ(cut->diagnostics,
            (std::vector<std::string>{
                "Subclip \"gone\" left out: no clip of known length in the package is its source",
                "Subclip \"reversed\" left out: its out point is not after its in point"}));

  // A clip picked whole beside its subclips is an event of its own, before them; a clip that
  // is only their source is none.
  auto both = request;
  // The copy gets its own id, so no subclip refers to it, and being marked false it adds no event.
  // The original is marked true and adds one: three events and 2 + 9 = 11 lines.
  both.assets.push_back(both.assets[0]);
  both.assets[1].clip_id = "d";
  both.assets[1].clip_name = "A001C004";
  both.assets[0].whole_clip = true;
  both.assets[1].whole_clip = false;
  const auto picked = render_edl(both, both.assets, {});
  ASSERT_TRUE(picked) << picked.error().message();
  const auto picked_lines = lines_of(text_of(*picked));
  ASSERT_EQ(picked_lines.size(), 11u) << text_of(*picked);
  // The whole clip is 600 frames, 24 s at 25, and the subclips follow it on the record side.
  EXPECT_EQ(picked_lines[2], "001  A001C003 AA/V  C        10:00:00:00 10:00:24:00 01:00:00:00 01:00:24:00");
  EXPECT_EQ(picked_lines[3], "* FROM CLIP NAME: A001C003");
  EXPECT_EQ(picked_lines[6], "* FROM CLIP NAME: Pick-up");
  EXPECT_EQ(picked_lines[9], "* FROM CLIP NAME: A001C003");
  EXPECT_EQ(picked->asset_count, 3u);
  EXPECT_EQ(cmx_faults(text_of(*picked)), "");

  // Without subclips, or with them left out, one event per asset.
  EditorialProfileSettings no_subclips;
  no_subclips.include_subclips = false;
  EXPECT_EQ(lines_of(edl_of(request, request.assets, no_subclips)).size(), 5u);

  // At 23.976 the frames are counted at 24.
  request.assets[0].frame_rate = 23.976;
  request.subclips.resize(1);
  const std::string slow = edl_of(request, request.assets);
  EXPECT_TRUE(contains(slow, " 10:00:10:10 10:00:15:15 01:00:00:00 01:00:05:05\n")) << slow;
  EXPECT_EQ(cmx_faults(slow, 24), "");

  // A subclip past its clip's end is refused, not cut short.
  request.subclips[0].mark_out = 601;
  const auto past = render_edl(request, request.assets, {});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "Workflow error: Subclip \"Pick-up\" runs past the end of its clip \"A001C003\" (frames 250 to 601 of 600)");

  // A list without events is still a list: the default title and the non-drop heading.
  EXPECT_EQ(edl_of({}, {}), "TITLE: Holvex Export\nFCM: NON-DROP FRAME\n");
}

// The record side has to advance by exactly what each event takes from its source. "span" has no
// frame count, so its length comes from its timecodes, 2 s and 12 frames or 62 frames, and "count"
// then starts at 01:00:06:12.
TEST(EditorialWritersTest, EdlAssetEventsKeepRecordAndSourceLengthsEqual) {
  // Lengths from the frame count, from the two timecodes, or none; each case once.
  const auto request = request_of(json::parse(R"({"sequence_name": "Day 3", "assets": [
    {"clip_name": "both", "source_path": "/m/1.mov", "reel_name": "R1", "timecode_in": "10:00:00:00",
     "timecode_out": "10:00:04:00", "frame_rate": 25, "duration_frames": 100, "audio_channels": 1},
    {"clip_name": "span", "source_path": "/m/2.mov", "timecode_in": "11:00:00:00", "timecode_out": "11:00:02:12",
     "frame_rate": 25},
    {"clip_name": "count", "source_path": "/m/3.mov", "timecode_in": "12:00:00:00", "frame_rate": 25,
     "duration_frames": 50, "audio_channels": 2},
    {"clip_name": "bare", "source_path": "/m/4.mov"},
    {"clip_name": "", "source_path": "/m/5.mov", "output_path": "/p/5.mov", "duration_frames": 25}]})"));
  const auto r = render_edl(request, request.assets, {});
  ASSERT_TRUE(r);
  const std::string edl = text_of(*r);
  EXPECT_EQ(cmx_faults(edl), "") << edl;
  // "bare" takes no number, so the clip after it is event 004. That one has no name, reel, rate or
  // timecode and gets AX, 25 and a start of 01:00:00:00, while its output path is shown instead of
  // its source path. The reel "R1" is not used for "both", whose name is not in a camera's form.
  EXPECT_EQ(lines_of(edl), (std::vector<std::string>{
                               "TITLE: Day 3",
                               "FCM: NON-DROP FRAME",
                               "001  both     B     C        10:00:00:00 10:00:04:00 01:00:00:00 01:00:04:00",
                               "* FROM CLIP NAME: both",
                               "* SOURCE FILE: /m/1.mov",
                               "002  span     V     C        11:00:00:00 11:00:02:12 01:00:04:00 01:00:06:12",
                               "* FROM CLIP NAME: span",
                               "* SOURCE FILE: /m/2.mov",
                               "003  count    AA/V  C        12:00:00:00 12:00:02:00 01:00:06:12 01:00:08:12",
                               "* FROM CLIP NAME: count",
                               "* SOURCE FILE: /m/3.mov",
                               "004  AX       V     C        01:00:00:00 01:00:01:00 01:00:08:12 01:00:09:12",
                               "* FROM CLIP NAME: ",
                               "* SOURCE FILE: /p/5.mov",
                           }));
  EXPECT_EQ(r->asset_count, 4u);
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{
                                "Clip \"bare\" left out: its length is unknown (no frame count, no out timecode)"}));
}

// The standard's channel codes: picture, sound 1 and 2 in the field, 3 and 4 on the line
// under the event, and the clips whose further channels a list cannot carry named.
TEST(EditorialWritersTest, EdlChannelCodesAndSoundLines) {
  // The code is written with its padding, five characters wide, so the comparison also covers the
  // columns.
  struct Case {
    const char* path;
    std::optional<bool> has_video;
    std::optional<std::uint32_t> channels;
    const char* code;
    const char* sound_line;  // "" for none
  };
  // A channel count of 0 and one not given look the same on a clip with picture, but a sound file
  // without a count gets one channel. The codes stop changing at two channels, because the third
  // and fourth are told on the line below.
  const Case cases[] = {
      {"/m/a.mov", std::nullopt, std::nullopt, "V    ", ""},
      {"/m/a.mov", std::nullopt, 0u, "V    ", ""},
      {"/m/a.mov", std::nullopt, 1u, "B    ", ""},
      {"/m/a.mov", true, 2u, "AA/V ", ""},
      {"/m/a.mov", std::nullopt, 3u, "AA/V ", "AUD 3"},
      {"/m/a.mov", std::nullopt, 4u, "AA/V ", "AUD 3 4"},
      {"/m/a.mov", std::nullopt, 8u, "AA/V ", "AUD 3 4"},
      {"/m/a.wav", std::nullopt, 1u, "A    ", ""},
      {"/m/a.WAV", std::nullopt, std::nullopt, "A    ", ""},
      {"/m/a.wav", std::nullopt, 2u, "AA   ", ""},
      {"/m/a.mxf", false, 4u, "AA   ", "AUD 3 4"},
      {"/m/a.wav", true, 1u, "B    ", ""},
  };
  for (const auto& c : cases) {
    // 99 stands in the trace for a channel count that was not given.
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.channels.value_or(99)));
    ResolvedClipAsset a;
    a.clip_name = "A001C003";
    a.source_path = c.path;
    a.has_video = c.has_video;
    a.audio_channels = c.channels;
    a.duration_frames = 25;
    const std::string edl = edl_of({}, {a});
    const auto lines = lines_of(edl);
    // The channel field starts at offset 14: three digits, two blanks, eight for the reel and one
    // blank. Seven characters take in the five of the code and the cut mark after it.
    EXPECT_EQ(lines[2].substr(14, 7), std::string(c.code) + " C") << edl;
    // The sound line must stand directly under the event, before the name comment. Dereferencing
    // the text looks at its first character, which is the terminator when no sound line is
    // expected.
    EXPECT_EQ(lines[3], *c.sound_line ? c.sound_line : "* FROM CLIP NAME: A001C003") << edl;
    EXPECT_EQ(cmx_faults(edl), "") << edl;
  }

  // Beyond four channels the list is still made, and says what it left out, once a clip.
  const auto request = request_of(json::parse(R"({"assets": [
    {"clip_id": "c", "clip_name": "Eight", "duration_frames": 50, "audio_channels": 8},
    {"clip_id": "d", "clip_name": "Five", "duration_frames": 50, "audio_channels": 5},
    {"clip_id": "e", "clip_name": "Four", "duration_frames": 50, "audio_channels": 4}],
    "subclips": [{"source_clip_id": "c", "mark_in": 0, "mark_out": 10}, {"source_clip_id": "c", "mark_in": 10, "mark_out": 20},
                 {"source_clip_id": "d", "mark_in": 0, "mark_out": 10}, {"source_clip_id": "e", "mark_in": 0, "mark_out": 10}]})"));
  const auto r = render_edl(request, request.assets, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Clip \"Eight\": audio channels 5 to 8 left out: an EDL carries 4",
                                                      "Clip \"Five\": audio channel 5 left out: an EDL carries 4"}));
  EXPECT_EQ(cmx_faults(text_of(*r)), "") << text_of(*r);
}

// Odd packages: a file that says it has neither picture nor sound, a subclip of a sound file
// named across lines, a clip marked only a source when there are no subclips to list.
TEST(EditorialWritersTest, EdlOddPackages) {
  // The first clip is left out because neither a picture nor a sound channel remains to be listed.
  // The second is a .wav, so its subclip has a sound-only code, with six channels of which four
  // are carried. The line feed in the subclip's name would start a line that looks like an event.
  const auto request = request_of(json::parse(R"({"assets": [
    {"card_id": "K", "clip_id": "n", "clip_name": "Nothing", "source_path": "/m/n.mxf", "has_video": false,
     "audio_channels": 0, "duration_frames": 25},
    {"card_id": "K", "clip_id": "w", "clip_name": "S01_T3", "source_path": "/rec/S01_T3.wav", "duration_frames": 250,
     "audio_channels": 6}],
    "subclips": [{"subclip_id": "x", "name": "Line 1\n002  AX V     C        00:00:00:00", "source_clip_id": "w",
                  "source_card_id": "K", "mark_in": 25, "mark_out": 50}]})"));
  const auto r = render_edl(request, request.assets, {});
  ASSERT_TRUE(r) << r.error().message();
  // The marks 25 and 50 lie one and two seconds into the clip, which has no timecode and so starts
  // at 01:00:00:00. The name stays on one line, with a blank where the line feed was.
  EXPECT_EQ(lines_of(text_of(*r)), (std::vector<std::string>{
                                       "TITLE: Holvex Export", "FCM: NON-DROP FRAME",
                                       "001  S01_T3   AA    C        01:00:01:00 01:00:02:00 01:00:00:00 01:00:01:00",
                                       "AUD 3 4", "* FROM CLIP NAME: Line 1 002  AX V     C        00:00:00:00",
                                       "* SOURCE FILE: /rec/S01_T3.wav"}));
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{
                                "Clip \"Nothing\" left out: it has neither picture nor sound",
                                "Clip \"S01_T3\": audio channels 5 to 6 left out: an EDL carries 4"}));
  EXPECT_EQ(cmx_faults(text_of(*r)), "");
  // Without subclips to list, a clip marked only their source is still an event.
  auto alone = request;
  // Removing the subclips must come with a rule for clips marked false, or the sound file would
  // vanish from the export. The other clip still has nothing to list, so one event remains.
  alone.subclips.clear();
  alone.assets[1].whole_clip = false;
  const auto whole = render_edl(alone, alone.assets, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->asset_count, 1u);
}

TEST(EditorialWritersTest, EdlDropFrameCounts) {
  // 29.97 drop frame: ";" timecodes, DF on the record side too, and lengths in real frames
  // across the minutes whose first two numbers are skipped.
  const auto request = request_of(json::parse(R"({"assets": [
    {"clip_name": "a", "timecode_in": "00:59:59;00", "frame_rate": 29.97, "duration_frames": 60},
    {"clip_name": "b", "timecode_in": "10:00:59;28", "timecode_out": "10:01:00;04", "frame_rate": 29.97},
    {"clip_name": "c", "timecode_in": "01:00:00;00", "frame_rate": 59.94, "duration_frames": 1}]})"));
  // The third clip counts at 59.94, so the three cannot share a list. The first two are rendered
  // together and the third by itself.
  const auto mixed = render_edl(request, request.assets, {});
  ASSERT_FALSE(mixed);
  const std::vector<ResolvedClipAsset> df(request.assets.begin(), request.assets.begin() + 2);
  const std::string edl = edl_of(request, df);
  EXPECT_EQ(cmx_faults(edl, 30, true), "") << edl;
  EXPECT_EQ(lines_of(edl)[1], "FCM: DROP FRAME");
  // Offset 29 is where the four timecodes begin. From 00:59:59;00, 30 frames reach 01:00:00;00, as
  // the full hour skips no numbers, and 30 more reach 01:00:01;00.
  EXPECT_EQ(lines_of(edl)[2].substr(29), "00:59:59;00 01:00:01;00 01:00:00;00 01:00:02;00");
  // The length is counted in real frames: ;28 and ;29, then ;02 and ;03 of the new minute, which
  // is 4 and not 6. The record side therefore advances from ;00 to ;04.
  EXPECT_EQ(lines_of(edl)[5].substr(29), "10:00:59;28 10:01:00;04 01:00:02;00 01:00:02;04");
  const std::string fast = edl_of(request, {request.assets[2]});
  EXPECT_EQ(cmx_faults(fast, 60, true), "") << fast;
  EXPECT_EQ(lines_of(fast)[2].substr(29), "01:00:00;00 01:00:00;01 01:00:00;00 01:00:00;01");
}

TEST(EditorialWritersTest, EdlReelsTitlesAndNumbers) {
  struct Case {
    const char* name;
    std::optional<std::string> reel;
    const char* field;
  };
  // The reel is used when the clip's name is in a camera's form, such as A001C003, or when there
  // is no name; AX stands for neither. "C0001" is no such name, so the shared reel "C000" does not
  // hide which clip it is. The field is cut to eight characters. The literal with the byte ff is
  // split because a B directly after it would be read as one more hex digit.
  const Case reels[] = {
      // A camera's clip name: its camera's reel; else the name, which tells the clips apart.
      {"A001C003", "A001C003_220101", "A001C003"},
      {"A001_C003_0101XY", "A001", "A001    "},
      {"a012b001", "a012", "a012    "},
      {"A001C003", std::nullopt, "A001C003"},
      {"A001C003", "", "A001C003"},
      {"C0001", "C000", "C0001   "},
      {"C0002", "C000", "C0002   "},
      {"A0012", "A001", "A0012   "},
      {"Interview 3", "SOUND1", "Intervie"},
      {"", "B7", "B7      "},
      {"", std::nullopt, "AX      "},
      {"", "", "AX      "},
      // Only ASCII letters, digits and "_" in the field: each other character is one "_".
      {"ÅÄÖ_Ü_ß_Ø1", std::nullopt, "________"},
      {"Łódź 1", std::nullopt, "__d__1  "},
      {"A001C003", "ÜñïçødéR_2", "_____d_R"},
      {"", "B 7\tx", "B_7_x   "},
      {"", "\n001", "_001    "},
      {"", "A\xff" "B", "A_B     "},
  };
  for (const auto& [name, reel, field] : reels) {
    ResolvedClipAsset a;
    a.clip_name = name;
    a.reel_name = reel;
    a.duration_frames = 1;
    const std::string edl = edl_of({}, {a});
    // Ten characters from offset 5 are the eight of the reel, a blank and the V, so a field of the
    // wrong width fails too.
    EXPECT_EQ(lines_of(edl)[2].substr(5, 10), std::string(field) + " V") << name;
    // The exact name is in the comment.
    EXPECT_EQ(lines_of(edl)[3], std::string("* FROM CLIP NAME: ") + name) << name;
    EXPECT_EQ(cmx_faults(edl), "") << edl;
  }

  EditorialPackageRequest named;
  // A title that is given but empty still wins over the profile's name. Only an unset one lets
  // "Main" through.
  named.sequence_name = "";
  EditorialProfileSettings main;
  main.sequence_name = "Main";
  EXPECT_EQ(lines_of(edl_of(named, {}, main))[0], "TITLE: ");
  EXPECT_EQ(lines_of(edl_of({}, {}, main))[0], "TITLE: Main");

  // A line feed in a title, name or path cannot add lines (one forged a whole event).
  EditorialPackageRequest forged;
  forged.sequence_name = "Day\n001  AX V     C        00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00";
  ResolvedClipAsset a;
  a.clip_name = "A\r\n002  AX";
  // Three characters that are not printable, U+0001, U+007F and U+0085, each become one blank. The
  // last takes two bytes in UTF-8 and must still count as one character, hence exactly three
  // blanks below.
  a.source_path = "/m/\x01\x7f\u0085b.mov";
  a.duration_frames = 5;
  const std::string clean = edl_of(forged, {a});
  // Title, heading, event, name and source file: one line for each, as without the line feeds.
  EXPECT_EQ(lines_of(clean).size(), 5u) << clean;
  EXPECT_EQ(lines_of(clean)[3], "* FROM CLIP NAME: A  002  AX");
  EXPECT_EQ(lines_of(clean)[4], "* SOURCE FILE: /m/   b.mov");
  EXPECT_EQ(cmx_faults(clean), "");

  // CMX 3600 numbers to 999: a longer package becomes lists of at most 999, each a whole list.
  std::vector<ResolvedClipAsset> many(1000);
  for (auto& m : many) m.duration_frames = 2;
  const auto split = render_edl({}, many, {});
  ASSERT_TRUE(split);
  ASSERT_EQ(split->documents.size(), 2u);
  EXPECT_EQ(split->documents[0].suffix, "_part1");
  EXPECT_EQ(split->documents[1].suffix, "_part2");
  const auto first = lines_of(split->documents[0].text), second = lines_of(split->documents[1].text);
  EXPECT_EQ(first[0], "TITLE: Holvex Export (1 of 2)");
  EXPECT_EQ(first.size(), 2u + 999 * 3);
  EXPECT_EQ(first[2 + 998 * 3].substr(0, 5), "999  ");
  EXPECT_EQ(second.size(), 2u + 3);
  EXPECT_EQ(second[2].substr(0, 5), "001  ");
  for (const auto& doc : split->documents) EXPECT_EQ(cmx_faults(doc.text), "");
  EXPECT_EQ(split->asset_count, 1000u);
  EXPECT_EQ(split->diagnostics, (std::vector<std::string>{"1000 events split into 2 lists of at most 999"}));
}

TEST(EditorialWritersTest, AleColumnsAndCells) {
  // The first clip has an output path of one blank, so its source path is shown. In the second,
  // "camera" is a text rather than an object, and the metadata holds a null "clip_name". The third
  // has no length and is left out.
  auto request = request_of(json::parse(R"({"card_id": "CARD7", "assets": [
    {"clip_name": "A001C001", "source_path": "D:/m/A001.mov", "frame_rate": 25, "duration_frames": 250,
     "output_path": " ", "reel_name": "ab1", "audio_channels": 2,
     "metadata": {"scene": "4", "camera": {"model": "X1"}, "flag": true, "n": 12, "f": 1.5, "o": {"a": [1, 2]}}},
    {"clip_name": "A002", "source_path": "/m/A002.mov", "duration_frames": 100, "timecode_in": "10:00:00:00",
     "metadata": {"camera": "X2", "clip_name": null, "n": 7}},
    {"clip_name": "no length", "source_path": "/m/A003.mov", "timecode_in": "10:00:00:00"}]})"));
  // Two rules fill the column "Scene", and one names the fixed column "Name". A dotted key such as
  // "camera.model" reaches into nested objects.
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
  const auto ale = render_ale(request, request.assets, &rules);
  ASSERT_TRUE(ale);
  const auto lines = lines_of(text_of(*ale));
  // The nine lines up to "Data", then a row for each of the two clips with a known length.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[4], "FPS\t25");
  // "Scene" appears once although two rules name it, and "Name" keeps its fixed place. The other
  // rule columns follow the fixed ones in the order of the rules.
  EXPECT_EQ(lines[7], "Name\tTape\tStart\tEnd\tDuration\tTracks\tSource File\tPath\tScene\tClip\tReel\tN\tFlag\tF\tO");
  EXPECT_EQ(lines[8], "Data");
  // "X1" stands under "Scene" although the first rule found "4": the later rule wins. Upper case
  // turns "ab1" into "AB1" under "Reel" while the tape keeps its spelling. Numbers and flags are
  // written as JSON writes them, and an object as compact JSON.
  EXPECT_EQ(lines[9],
            "A001C001\tab1\t01:00:00:00\t01:00:10:00\t00:00:10:00\tVA1A2\tA001.mov\tD:/m/A001.mov\tX1\tA001C001\tAB1\t12\t"
            "true\t1.5\t{\"a\":[1,2]}");
  // "camera.model" finds nothing in a text, so the rule's own "none" is written. The null in the
  // metadata hides the clip's name from the "Clip" column, which stays empty, but "Name" still
  // says "A002". Empty cells keep their tabs so that the columns line up.
  EXPECT_EQ(lines[10],
            "A002\tA002\t10:00:00:00\t10:00:04:00\t00:00:04:00\tV\tA002.mov\t/m/A002.mov\tnone\t\t\t7\t\t\t");
  EXPECT_EQ(ale->asset_count, 2u);
  EXPECT_EQ(ale->diagnostics,
            (std::vector<std::string>{
                "Clip \"no length\" left out: its length is unknown (no frame count, no out timecode)"}));

  // Without a mapping: the fixed columns; a tab or line feed in a cell cannot shift the table.
  request.assets[0].reel_name = "a\tb\nc";
  const auto plain = text_of(render_ale(request, {request.assets[0]}, nullptr));
  EXPECT_EQ(lines_of(plain)[9], "A001C001\ta b c\t01:00:00:00\t01:00:10:00\t00:00:10:00\tVA1A2\tA001.mov\tD:/m/A001.mov");
  // The tape: a camera's reel, else the clip's own name (Sony's C0001, C0002 share a reel),
  // else the card; a sound file has no picture track.
  ResolvedClipAsset sony, nameless, sound;
  sony.clip_name = "C0002";
  sony.reel_name = "C000";
  nameless.reel_name.reset();
  sound.clip_name = "S01_T3";
  sound.source_path = "/rec/S01_T3.wav";
  sound.audio_channels = 2;
  // A clip of unknown length would be left out, and the row numbers below would shift.
  for (auto* a : {&sony, &nameless, &sound}) a->duration_frames = 25;
  const auto tapes = lines_of(text_of(render_ale(request, {sony, nameless, sound}, nullptr)));
  EXPECT_EQ(tapes[9].substr(0, 12), "C0002\tC0002\t");
  // The row begins with a tab because the name is empty; the tape is the card id from the request.
  EXPECT_EQ(tapes[10].substr(0, 7), "\tCARD7\t");
  EXPECT_EQ(tapes[11], "S01_T3\tS01_T3\t01:00:00:00\t01:00:01:00\t00:00:01:00\tA1A2\tS01_T3.wav\t/rec/S01_T3.wav");
  // Without clips the table still has its heading, with 25 for the rate, and its column names.
  EXPECT_EQ(text_of(render_ale(request, {}, nullptr)),
            "Heading\nFIELD_DELIM\tTABS\nVIDEO_FORMAT\t1080\nAudio_FORMAT\t48khz\nFPS\t25\n\nColumn\n"
            "Name\tTape\tStart\tEnd\tDuration\tTracks\tSource File\tPath\nData\n");
  // The heading names each rate as editors do; drop frame shows in the timecodes.
  const std::pair<double, const char*> fps[] = {{23.976, "23.976"}, {29.97, "29.97"}, {50, "50"}, {59.94, "59.94"}};
  for (const auto& [rate, name] : fps) {
    ResolvedClipAsset a;
    a.frame_rate = rate;
    a.duration_frames = 1;
    EXPECT_EQ(lines_of(text_of(render_ale({}, {a}, nullptr)))[4], std::string("FPS\t") + name);
  }
  ResolvedClipAsset df;
  df.frame_rate = 29.97;
  // The last number of a minute: the next frame is 00:01:00;02, so two frames later the end reads
  // ;03. The duration counts the two frames and reads ;02.
  df.timecode_in = "00:00:59;29";
  df.duration_frames = 2;
  EXPECT_TRUE(contains(text_of(render_ale({}, {df}, nullptr)), "\t00:00:59;29\t00:01:00;03\t00:00:00;02\t"));
}

TEST(EditorialWritersTest, XmlWritersEscapeNumberAndEncode) {
  // The same awkward names and paths go through the XML writers. Names must be escaped for XML and
  // paths encoded for a URL, two different rules that must not be mixed up.
  auto request = request_of(json::parse(R"({"assets": [
    {"clip_name": "Take <1> & \"2\" 'b'", "source_path": "/m/Take 1.mov", "duration_frames": 10},
    {"clip_name": "B", "source_path": "/m/B.mov", "output_path": "/p/Ünï #1?.mov", "duration_frames": 10},
    {"clip_name": "C", "source_path": "C:\\media\\A001.mov", "duration_frames": 10}]})"));
  const std::string xmeml = text_of(render_premiere_xml(request, request.assets, {}));
  EXPECT_TRUE(contains(xmeml, "            <name>Take &lt;1&gt; &amp; &quot;2&quot; &apos;b&apos;</name>\n"));
  for (const char* id : {"file-1", "file-2", "file-3"}) EXPECT_TRUE(contains(xmeml, id)) << id;
  EXPECT_TRUE(contains(xmeml, "<pathurl>file:///m/Take%201.mov</pathurl>"));
  // The output path is preferred over the source path. Its letters outside ASCII are encoded byte
  // by byte from UTF-8, so one letter gives two codes. "#" and "?" are encoded as well, or a
  // reader would take the rest of the path for a fragment or a query.
  EXPECT_TRUE(contains(xmeml, "<pathurl>file:///p/%C3%9Cn%C3%AF%20%231%3F.mov</pathurl>"));
  EXPECT_TRUE(contains(xmeml, "<pathurl>file://C%3A%5Cmedia%5CA001.mov</pathurl>"));
  EXPECT_TRUE(contains(xmeml, "<name>Holvex Export</name>"));

  for (const auto& doc : {text_of(render_fcpxml(request, request.assets, {})),
                          text_of(render_resolve_fcpxml(request, request.assets, {}, {}))}) {
    EXPECT_TRUE(contains(doc, "name=\"Take &lt;1&gt; &amp; &quot;2&quot; &apos;b&apos;\""));
    EXPECT_TRUE(contains(
        doc, "\">\n      <media-rep kind=\"original-media\" src=\"file:///m/Take%201.mov\"/>\n    </asset>\n"));
    EXPECT_FALSE(contains(doc, " src=\"file:///m/Take 1.mov\""));
  }
}

// The XML timelines hold the list's events: a clip picked whole, its subclip by name, a
// sound file on the sound tracks only; the sequence's sound laid out as its channels are.
TEST(EditorialWritersTest, XmlTimelinesHoldTheEventsAndSoundAlone) {
  test::TempDir dir;
  // The clip runs for 100 frames, its subclip for 30 and the sound file for 50. On a timeline they
  // lie end to end at 0, 100 and 130, and the queries below check those places.
  const auto request = request_of(json::parse(R"({"assets": [
    {"card_id": "K", "clip_id": "c", "clip_name": "A001C001", "source_path": "/m/A001C001.mov", "frame_rate": 25,
     "timecode_in": "10:00:00:00", "duration_frames": 100, "audio_channels": 2, "whole_clip": true},
    {"card_id": "K", "clip_id": "w", "clip_name": "S01_T3", "source_path": "/rec/S01_T3.wav",
     "timecode_in": "10:00:02:00", "duration_frames": 50, "whole_clip": true}],
    "subclips": [{"subclip_id": "id-1", "name": "Pick-up", "source_clip_id": "c", "source_card_id": "K",
                  "mark_in": 10, "mark_out": 40}]})"));
  const auto xmeml = done(render_premiere_xml(request, request.assets, {}));
  const auto fcpxml = done(render_fcpxml(request, request.assets, {}));
  for (const auto* doc : {&xmeml, &fcpxml}) {
    EXPECT_EQ(doc->asset_count, 3u);
    EXPECT_EQ(doc->diagnostics, std::vector<std::string>{});
  }
  const std::string x = text_of(xmeml), f = text_of(fcpxml);
  // Written to their files by the checks, then read with XPath.
  const fs::path xml_file = dir.path() / "t.xml", fcp_file = dir.path() / "t.fcpxml";
  EXPECT_EQ(test::xml_text_errors(x, xml_file, false), "");
  EXPECT_EQ(test::xml_text_errors(f, fcp_file, true), "");
  // Puts the file first and the expression last, so that the checks read alike; the answer always
  // comes back as text.
  auto xpath = [](const fs::path& file, const std::string& e) { return test::xml_xpath(file, e); };
  // The picture track: the whole clip, then the subclip's frames 10 to 40 of it.
  EXPECT_EQ(xpath(xml_file, "count(//video/track/clipitem)"), "2");
  EXPECT_EQ(xpath(xml_file, "string(//video/track/clipitem[2]/name)"), "Pick-up");
  // In and out count within the clip, start and end on the sequence: 10 to 40 are 30 frames,
  // placed at 100 to 130.
  EXPECT_EQ(xpath(xml_file, "concat(//video/track/clipitem[2]/in, ' ', //video/track/clipitem[2]/out, ' ', "
                            "//video/track/clipitem[2]/start, ' ', //video/track/clipitem[2]/end)"),
            "10 40 100 130");
  // The sound file: on the first sound track only, described there, without picture.
  EXPECT_EQ(xpath(xml_file, "count(//audio/track[1]/clipitem)"), "3");
  EXPECT_EQ(xpath(xml_file, "count(//audio/track[2]/clipitem)"), "2");
  EXPECT_EQ(xpath(xml_file, "string(//audio/track[1]/clipitem[3]/file/name)"), "S01_T3.wav");
  EXPECT_EQ(xpath(xml_file, "count(//file[name='S01_T3.wav']/media/video)"), "0");
  EXPECT_EQ(xpath(xml_file, "string(//file[name='S01_T3.wav']/media/audio/channelcount)"), "1");
  EXPECT_EQ(xpath(xml_file, "concat(//audio/track[1]/clipitem[3]/start, ' ', //audio/track[1]/clipitem[3]/end)"),
            "130 180");
  // FCPXML: the sound asset has no picture and names no format; three clips on the spine.
  EXPECT_TRUE(contains(f, R"(<asset id="r3" name="S01_T3" start="900050/25s" duration="50/25s" hasAudio="1" audioSources="1" audioChannels="1" audioRate="48000">)"))
      << f;
  EXPECT_EQ(xpath(fcp_file, "count(//spine/asset-clip)"), "3");
  EXPECT_EQ(xpath(fcp_file, "string(//spine/asset-clip[2]/@name)"), "Pick-up");
  // The offset is 01:00:00:00 plus the 100 frames before it, 90100. The start is the clip's
  // 10:00:00:00 plus the in mark, 900010.
  EXPECT_EQ(xpath(fcp_file, "concat(//spine/asset-clip[2]/@offset, ' ', //spine/asset-clip[2]/@start, ' ', "
                            "//spine/asset-clip[2]/@duration)"),
            "90100/25s 900010/25s 30/25s");
  EXPECT_EQ(xpath(fcp_file, "string(//spine/asset-clip[3]/@ref)"), "r3");

  // The sequence's sound layout, as its clips' channels are.
  const std::pair<std::optional<std::uint32_t>, const char*> layouts[] = {
      {std::nullopt, nullptr}, {1u, "mono"}, {2u, "stereo"}, {4u, "surround"}, {8u, "surround"}};
  for (const auto& [channels, layout] : layouts) {
    ResolvedClipAsset a;
    a.duration_frames = 10;
    a.audio_channels = channels;
    const std::string doc = text_of(render_fcpxml({}, {a}, {}));
    if (!layout) EXPECT_FALSE(contains(doc, "audioLayout")) << doc;
    else EXPECT_TRUE(contains(doc, std::string(" audioLayout=\"") + layout + "\" ")) << doc;
    EXPECT_EQ(test::xml_text_errors(doc, dir.path() / "l.fcpxml", true), "") << doc;
  }

  // A subclip past its clip is refused by every timeline, as by the list.
  auto past = request;
  // The clip has 100 frames, so 101 is the first out mark that must be refused.
  past.subclips[0].mark_out = 101;
  for (const auto& r : {render_premiere_xml(past, past.assets, {}), render_fcpxml(past, past.assets, {}),
                        render_resolve_fcpxml(past, past.assets, {}, {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Workflow error: Subclip \"Pick-up\" runs past the end of its clip \"A001C001\" (frames 10 to 101 of 100)");
  }
}

// A TAB, CR or LF in a name reads back as it was, in an element and in an attribute.
TEST(EditorialWritersTest, XmlWritersKeepTabsAndLineBreaksOfNames) {
  test::TempDir dir;
  // An XML parser turns a plain tab or line feed in an attribute into a blank, and a plain CR LF
  // in an element into a single LF. The name can come back unchanged only if the writers put these
  // characters down as character references. The name also ends in a line feed, so a trimmed end
  // would show.
  const std::string name = "Take\t1\r\nB\rC\n";
  ResolvedClipAsset a;
  a.clip_name = name;
  a.duration_frames = 10;
  const std::tuple<std::string, std::string, std::string> docs[] = {
      {"a.xml", text_of(render_premiere_xml({}, {a}, {})), "string(//clipitem/name)"},
      {"a.fcpxml", text_of(render_fcpxml({}, {a}, {})), "string(//asset-clip/@name)"},
      {"b.fcpxml", text_of(render_fcpxml({}, {a}, {})), "string(//asset/@name)"},
  };
  // The check has to come first, because it writes the file that the query then reads.
  for (const auto& [file, text, expression] : docs) {
    EXPECT_EQ(test::xml_text_errors(text, dir.path() / file, file.ends_with(".fcpxml")), "") << file;
    EXPECT_EQ(test::xml_xpath(dir.path() / file, expression), name) << file << " " << expression;
  }
}

// Text XML 1.0 cannot hold (control characters, a bad UTF-8 byte) is replaced in every XML
// writer and told in the result; the documents stay well-formed.
TEST(EditorialWritersTest, XmlWritersReplaceWhatXmlCannotHold) {
  test::TempDir dir;
  // The JSON escapes become real control characters once parsed. They are spread over the sequence
  // name, the clip's name, path and reel, and its metadata.
  auto request = request_of(json::parse(R"({"sequence_name": "Seq\u0007", "assets": [
    {"clip_name": "Bad\u0001Name", "source_path": "/m/\u0001.mov", "duration_frames": 10, "reel_name": "R\u001b",
     "metadata": {"color_tag": "G\u0002", "lut": "x\u0003.cube"}},
    {"clip_name": "Fine", "source_path": "/m/f.mov", "duration_frames": 10}]})"));
  // The bad byte is put in after parsing, because a JSON parser does not accept a text that is not
  // valid UTF-8. It sits in the metadata only; the clip's name and path are fine.
  request.assets[1].metadata = json{{"camera_label", std::string("bad \xff byte")}};
  // One message for the sequence and one per clip, however many of its fields were changed. The
  // message shows the name with a blank in place of the control character, while the document
  // itself holds U+FFFD.
  const std::vector<std::string> warnings = {
      "Sequence name: characters XML cannot hold were replaced with U+FFFD",
      "Clip \"Bad Name\": characters XML cannot hold were replaced with U+FFFD",
      "Clip \"Fine\": characters XML cannot hold were replaced with U+FFFD"};
  const std::pair<std::string, RenderedExport> docs[] = {
      {"a.xml", done(render_premiere_xml(request, request.assets, {}))},
      {"a.fcpxml", done(render_fcpxml(request, request.assets, {}))},
      {"b.fcpxml",
       done(render_resolve_fcpxml(request, request.assets, {}, {true, std::nullopt, "Rec\x01", std::nullopt}))},
  };
  // The colour space with a bad character is part of the settings and belongs to no clip, so the
  // third document reports the same three messages.
  for (const auto& [name, doc] : docs) {
    EXPECT_EQ(doc.diagnostics, warnings) << name;
    EXPECT_TRUE(contains(text_of(doc), "Bad\uFFFDName")) << name;
    EXPECT_EQ(test::xml_text_errors(text_of(doc), dir.path() / name, name.ends_with(".fcpxml")), "") << name;
  }
}

// Counts at the ends of 64 bits and absurd channel counts give bounded documents, no wrap.
TEST(EditorialWritersTest, ExtremeValuesStayBounded) {
  // The length is the largest signed 64-bit number and the marks are the two largest unsigned
  // ones. The subclip is one frame long, so only its place past the end can refuse it.
  const auto request = request_of(json::parse(R"({"assets": [
    {"clip_name": "huge", "frame_rate": 29.97, "timecode_in": "01:00:00;00", "duration_frames": 9223372036854775807,
     "audio_channels": 4000000000, "card_id": "K", "clip_id": "c"}],
    "subclips": [{"subclip_id": "s", "source_clip_id": "c", "source_card_id": "K", "mark_in": 18446744073709551614,
                  "mark_out": 18446744073709551615}]})"));
  auto fast = request;
  // A rate that no whole number can hold. The timecode is removed, so the start comes from the
  // default.
  fast.assets[0].frame_rate = 1e30;
  fast.assets[0].timecode_in.reset();
  EditorialProfileSettings whole;
  whole.include_subclips = false;
  for (const auto& r : {request, fast}) {
    // Whole clips are listed, since the subclip would refuse the list. The size limits catch a
    // loop or a field that grows with the length or the channel count.
    const auto edl = render_edl(r, r.assets, whole);
    ASSERT_TRUE(edl) << edl.error().message();
    EXPECT_LT(text_of(*edl).size(), 1000u);
    EXPECT_FALSE(render_edl(r, r.assets, {})) << "the subclip runs past its clip";
    const auto ale = render_ale(r, r.assets, nullptr);
    ASSERT_TRUE(ale);
    EXPECT_TRUE(contains(text_of(*ale), "\tVA1A2A3")) << text_of(*ale);
    EXPECT_LT(text_of(*ale).size(), 2000u);
    for (const auto& doc : {done(render_premiere_xml(r, r.assets, whole)), done(render_fcpxml(r, r.assets, whole)),
                            done(render_resolve_fcpxml(r, r.assets, whole, {}))}) {
      EXPECT_LT(text_of(doc).size(), 200000u);
      // The XML forms write something for each channel, so the count is cut to 64 and the cut is
      // reported.
      EXPECT_EQ(doc.diagnostics,
                (std::vector<std::string>{"Clip \"huge\": 4000000000 audio channels given, the first 64 written"}));
    }
  }
}

TEST(EditorialWritersTest, FcpxmlTimesAtExactRates) {
  // Five clips with different rates or ways of giving a length. "d" has a timecode of three
  // fields, which is not usable, so it starts at the default 01:00:00:00.
  const auto request = request_of(json::parse(R"({"assets": [
    {"clip_name": "a", "timecode_in": "01:00:00:00", "frame_rate": 23.976, "duration_frames": 240},
    {"clip_name": "b", "timecode_in": "01:00:00:00", "frame_rate": 25, "duration_frames": 100},
    {"clip_name": "c", "timecode_in": "01:00:00;00", "frame_rate": 29.97, "duration_frames": 60},
    {"clip_name": "d", "timecode_in": "01:00:00", "duration_frames": 24},
    {"clip_name": "e", "frame_rate": 50, "timecode_in": "00:00:10:00", "timecode_out": "00:00:12:00"}]})"));
  // The first clip's format is r1 and serves the sequence as well. The assets follow as r2 to r6,
  // then the remaining formats in order of first use as r7 to r9. "b" and "d" share r7, because a
  // clip without a rate counts at 25.
  const std::string r[] = {
      R"(<format id="r1" frameDuration="1001/24000s" width="1920" height="1080"/>)",
      R"(<asset id="r2" name="a" start="86486400/24000s" duration="240240/24000s" hasVideo="1" format="r1">)",
      R"(<asset id="r3" name="b" start="90000/25s" duration="100/25s" hasVideo="1" format="r7">)",
      // Drop frame: 01:00:00;00 is frame 107892, not 108000.
      R"(<asset id="r4" name="c" start="107999892/30000s" duration="60060/30000s" hasVideo="1" format="r8">)",
      R"(<asset id="r5" name="d" start="90000/25s" duration="24/25s" hasVideo="1" format="r7">)",
      // A length known from the timecodes only is no zero.
      R"(<asset id="r6" name="e" start="500/50s" duration="100/50s" hasVideo="1" format="r9">)",
      R"(<format id="r7" frameDuration="1/25s" width="1920" height="1080"/>)",
      R"(<format id="r8" frameDuration="1001/30000s" width="1920" height="1080"/>)",
      R"(<format id="r9" frameDuration="1/50s" width="1920" height="1080"/>)",
      // The sequence is as long as its events: 240 + 96 + 48 + 23 + 48 frames at 23.976, from
      // 01:00:00:00 as the other formats.
      R"(<sequence format="r1" duration="455455/24000s" tcStart="86486400/24000s" tcFormat="NDF">)",
      R"(<asset-clip name="a" ref="r2" offset="86486400/24000s" start="86486400/24000s" duration="240240/24000s" tcFormat="NDF"/>)",
      R"(<asset-clip name="c" ref="r4" offset="86822736/24000s" start="107999892/30000s" duration="48048/24000s" tcFormat="DF"/>)",
  };
  test::TempDir dir;
  // Both FCPXML writers must agree on these lines when no Resolve setting is given. Only their
  // presence is checked here; the checker looks at the document as a whole.
  for (const auto& doc : {text_of(render_resolve_fcpxml(request, request.assets, {}, {})),
                          text_of(render_fcpxml(request, request.assets, {}))}) {
    for (const auto& line : r) EXPECT_TRUE(contains(doc, line)) << line << "\n" << doc;
    EXPECT_EQ(test::xml_text_errors(doc, dir.path() / "t.fcpxml", true), "") << doc;
  }

  // One rate: every time in its frames; drop frame on the sequence; audio on assets and clips.
  const auto one = request_of(json::parse(R"({"assets": [
    {"clip_name": "a", "timecode_in": "01:00:00;00", "frame_rate": 29.97, "duration_frames": 300, "audio_channels": 2},
    {"clip_name": "b", "timecode_in": "02:00:00;00", "frame_rate": 29.97, "duration_frames": 30}]})"));
  const std::string df = text_of(render_fcpxml(one, one.assets, {}));
  // With one rate nothing is rounded: 300 + 30 frames give 330 * 1001 = 330330. The second clip
  // lies at frame 107892 + 300 = 108192, which times 1001 is 108300192, and its own start at two
  // hours is 215784 * 1001.
  const std::string d[] = {
      R"(<format id="r1" frameDuration="1001/30000s" width="1920" height="1080"/>)",
      R"(<asset id="r2" name="a" start="107999892/30000s" duration="300300/30000s" hasVideo="1" format="r1" hasAudio="1" audioSources="1" audioChannels="2" audioRate="48000">)",
      R"(<sequence format="r1" duration="330330/30000s" tcStart="107999892/30000s" tcFormat="DF" audioLayout="stereo" audioRate="48k">)",
      R"(<asset-clip name="a" ref="r2" offset="107999892/30000s" start="107999892/30000s" duration="300300/30000s" tcFormat="DF" audioRole="dialogue"/>)",
      R"(<asset-clip name="b" ref="r3" offset="108300192/30000s" start="215999784/30000s" duration="30030/30000s" tcFormat="DF"/>)",
  };
  for (const auto& line : d) EXPECT_TRUE(contains(df, line)) << line << "\n" << df;
  EXPECT_EQ(test::xml_text_errors(df, dir.path() / "df.fcpxml", true), "") << df;

  const std::string empty_plain = text_of(render_fcpxml({}, {}, {}));
  const std::string empty_resolve = text_of(render_resolve_fcpxml({}, {}, {}, {}));
  // An empty sequence has length 0 but keeps its start, 3600 s * 25 = 90000, and an empty spine.
  EXPECT_TRUE(contains(empty_plain, "duration=\"0/25s\" tcStart=\"90000/25s\" tcFormat=\"NDF\">\n          <spine>\n          </spine>"));
  EXPECT_TRUE(contains(empty_resolve, "frameDuration=\"1/25s\""));
  for (const auto& doc : {empty_plain, empty_resolve})
    EXPECT_EQ(test::xml_text_errors(doc, dir.path() / "e.fcpxml", true), "") << doc;
}

// An asset-clip is either one self-closing element or a pair of tags with children between. The
// cases fix which metadata and settings lead to the long form, and which children it then holds.
TEST(EditorialWritersTest, ResolveClipForms) {
  struct Case {
    const char* metadata;
    ResolveProfileSettings settings;
    std::vector<std::string> children;  // lines between the clip's first and last; none: short form
    bool long_form;
  };
  const std::string lut_param = R"(                <param name="Look Up Table" value=")";
  const std::string lut_filter = R"(              <filter-video ref="r3" name="Custom LUT">)";
  const std::string metadata =
      R"(              <metadata><md key="com.apple.proapps.studio.rawToLogConversion" value="0"/><md key="com.apple.proapps.studio.colorSpace" value="Rec.709"/></metadata>)";
  // The long form does not depend on having children. A "color_tag" that is not a text and a "lut"
  // while references are switched off each give the long form with nothing inside, and so does
  // switching references on for a clip without one. The folder and the file name are joined with
  // "/", so "/luts/" gives two slashes.
  const Case cases[] = {
      {"null", {}, {}, false},
      {R"({"scene": 1})", {}, {}, false},
      {R"({"color_tag": 5})", {}, {}, true},
      {R"({"lut": "a.cube"})", {}, {}, true},
      {R"({"color_tag": "Red & Blue", "camera_label": "A"})",
       {},
       {R"(              <keyword start="0/25s" duration="25/25s" value="Red &amp; Blue"/>)",
        R"(              <keyword start="0/25s" duration="25/25s" value="Camera: A"/>)"},
       true},
      {"null", {false, std::nullopt, "Rec.709", std::nullopt}, {metadata}, true},
      {R"({"lut": "show.cube"})",
       {true, std::nullopt, std::nullopt, std::nullopt},
       {lut_filter, lut_param + "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT/show.cube\"/>",
        "              </filter-video>"},
       true},
      // Keywords, then the filter, then the metadata: the document type's order.
      {R"({"lut": "A&B.cube", "color_tag": "G"})",
       {true, "/luts/", "Rec.709", std::nullopt},
       {R"(              <keyword start="0/25s" duration="25/25s" value="G"/>)", lut_filter,
        lut_param + "/luts//A&amp;B.cube\"/>", "              </filter-video>", metadata},
       true},
      {"null", {true, std::nullopt, std::nullopt, std::nullopt}, {}, true},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    ResolvedClipAsset a;
    a.clip_name = "x";
    a.duration_frames = 25;
    a.frame_rate = 25;
    // Starting at zero keeps the clip's own start, 0/25s, apart from its offset of 90000/25s on
    // the timeline, so that a mix-up of the two would show.
    a.timecode_in = "00:00:00:00";
    a.metadata = json::parse(c.metadata);
    const std::string doc = text_of(render_resolve_fcpxml({}, {a}, {}, c.settings));
    EXPECT_EQ(test::xml_text_errors(doc, dir.path() / "r.fcpxml", true), "") << doc;
    // The LUT filter names its effect among the resources.
    EXPECT_EQ(contains(doc, R"(<effect id="r3" name="Custom LUT" uid="FFCustomLUT"/>)"), contains(doc, lut_filter));
    const auto lines = lines_of(doc);
    const auto first =
        std::find_if(lines.begin(), lines.end(), [](const auto& l) { return contains(l, "<asset-clip "); });
    // A fatal check, because the lines below dereference the iterator.
    ASSERT_NE(first, lines.end());
    const std::string head =
        R"(            <asset-clip name="x" ref="r2" offset="90000/25s" start="0/25s" duration="25/25s" tcFormat="NDF")";
    if (!c.long_form) {
      EXPECT_EQ(*first, head + "/>") << c.metadata;
      // The short form has no children and no closing tag, so the checks below do not apply to it.
      continue;
    }
    EXPECT_EQ(*first, head + ">") << c.metadata;
    // Takes as many lines after the opening tag as the case expects children. The line after them
    // must then be the closing tag, so one child too many fails as surely as one too few.
    const std::vector<std::string> children(first + 1, first + 1 + static_cast<long>(c.children.size()));
    EXPECT_EQ(children, c.children) << c.metadata;
    EXPECT_EQ(*(first + 1 + static_cast<long>(c.children.size())), "            </asset-clip>") << c.metadata;
  }

  // The project's name: the Resolve setting, the request's, the profile's, the default.
  EditorialPackageRequest named;
  named.sequence_name = "Req";
  EditorialProfileSettings prof;
  prof.sequence_name = "Prof";
  EXPECT_TRUE(contains(text_of(render_resolve_fcpxml(named, {}, prof, {false, {}, std::nullopt, "P & Q"})),
                       "<project name=\"P &amp; Q\">"));
  EXPECT_TRUE(contains(text_of(render_resolve_fcpxml(named, {}, prof, {})), "<project name=\"Req\">"));
  EXPECT_TRUE(contains(text_of(render_resolve_fcpxml({}, {}, prof, {})), "<project name=\"Prof\">"));
  EXPECT_TRUE(contains(text_of(render_fcpxml({}, {}, {})), "<project name=\"Holvex Export\">"));
}

}  // namespace
}  // namespace holvex::enterprise::editorial
