/*
 * Runs the P2 reader on small cards whose clip XML comes from one builder, so a test varies just
 * the values it is about. The cases cover merging parts by their global id, parts that can't be
 * read, frame rate and colour texts, and a card without its video folder. A clip needs both its
 * XML and an MXF of the same base name, which is why the trees write them in pairs.
 */
#include <gtest/gtest.h>

#include "parser/fixture.hpp"
#include "parser/p2.hpp"

namespace holvex::parser {
namespace {

using test::TempDir;
using test::write_tree;

// Date, device and audio are the same in every document built here; video lands inside the Video
// element and extra inside ClipMetadata. The plus sign in +4 is deliberate input: the merge test
// expects it to be read as 4 channels.
std::string p2_xml(const std::string& global_id, const std::string& name, unsigned duration,
                   const std::string& video = "", const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<P2Main xmlns=\"urn:schemas-Professional-Plug-in:P2:ClipMetadata:v3.1\"><ClipContent>"
         "<GlobalClipID>" + global_id + "</GlobalClipID><ClipName>" + name + "</ClipName>"
         "<Duration>" + std::to_string(duration) + "</Duration>"
         "<EssenceList><Video>" + video + "</Video><Audio><NumberOfChannels>+4</NumberOfChannels></Audio></EssenceList>"
         "<ClipMetadata><Access><CreationDate>2024-05-01T10:00:00+09:00</CreationDate></Access>"
         "<Device><Manufacturer>Panasonic</Manufacturer><ModelName>AU-EVA1</ModelName><SerialNo>X1</SerialNo></Device>"
         + extra + "</ClipMetadata></ClipContent></P2Main>";
}

const std::string kVideo =
    "<Codec>AVC-Intra100</Codec><HorizontalPixels>1920</HorizontalPixels><VerticalPixels>1080</VerticalPixels>"
    "<FrameRate>59.94p</FrameRate><StartTimecode>10:00:00:00</StartTimecode>";

// The parts are written in reverse, and just 0001AB has picture and colour data. Those values can
// therefore be right only if 0001AB leads the merged clip, whatever order the files were created
// in.
TEST(P2ReaderTest, PartsWithOneGlobalClipIdMerge) {
  TempDir dir;
  const auto card = dir.path() / "CARD01";
  write_tree(card, {{"CONTENTS/CLIP/0002CD.XML", p2_xml("GID-1", "0002CD", 200)},
                    {"CONTENTS/VIDEO/0002CD.MXF", "22"},
                    {"CONTENTS/CLIP/0001AB.XML",
                     p2_xml("GID-1", "0001AB", 300, kVideo, "<Gamma>V-Log</Gamma><Gamut>V-Gamut</Gamut>")},
                    {"CONTENTS/VIDEO/0001AB.MXF", "1"},
                    {"CONTENTS/CLIP/._0001AB.XML", "\x00\x05\x16\x07"},
                    {"CONTENTS/CLIP/0009ZZ.Xml", p2_xml("GID-9", "0009ZZ", 1)},
                    {"CONTENTS/VIDEO/0009ZZ.MXF", ""},
                    {"CONTENTS/CLIP/0003EF.XML", p2_xml("GID-3", "0003EF", 1)}});  // no MXF
  auto r = parse_p2_card(card);
  ASSERT_TRUE(r) << r.error().message();
  // The files that give no clip are passed over silently: the one starting with ._, the one with
  // the mixed-case .Xml ending, and the XML without an MXF.
  EXPECT_TRUE(r->warnings.empty());
  ASSERT_EQ(r->clips.size(), 1u);
  const auto& c = r->clips[0];
  EXPECT_EQ(c.name, "0001AB");
  EXPECT_EQ(c.file_path, (card / "CONTENTS/VIDEO/0001AB.MXF").string());
  // Durations add up over the parts, 300 + 200 frames, and so do the MXF sizes, 1 + 2 bytes.
  EXPECT_EQ(c.duration_frames, 500u);
  EXPECT_EQ(c.file_size_bytes, 3u);
  // The scan letter after the number in 59.94p is dropped for the rate, while the metadata below
  // keeps the text as written.
  EXPECT_EQ(c.fps, 59.94);
  EXPECT_EQ(c.timecode_in, (model::Timecode{10, 0, 0, 0, 59.94}));
  EXPECT_EQ(c.codec, "AVC-Intra100");
  EXPECT_EQ(c.audio_channels, 4);
  EXPECT_EQ(c.created_at, "2024-05-01T10:00:00+09:00");
  EXPECT_EQ(c.color_info, (model::ColorInfo{model::ColorSpace::VGamut, model::TransferFunction::VLog}));
  ASSERT_TRUE(c.extended_metadata);
  EXPECT_EQ(c.extended_metadata->at("FrameRate"), "59.94p");
  EXPECT_EQ(c.extended_metadata->at("aspect_ratio"), "16:9");
  // The reel is the name of the card's root folder, so this test puts the card in CARD01 and not
  // straight into the temporary folder.
  EXPECT_EQ(c.extended_metadata->at("reel"), "CARD01");
  EXPECT_EQ(c.extended_metadata->at("GlobalClipID"), "GID-1");
  EXPECT_EQ(r->camera_model, "Panasonic AU-EVA1");
  EXPECT_EQ(r->camera_serial, "X1");
}

// A part that can't be read costs its own clip and one warning; the readable 0001AB is still
// returned, even though the broken 0002CD names the same id before it breaks off.
TEST(P2ReaderTest, BrokenPartSkipsItsWholeGroup) {
  TempDir dir;
  write_tree(dir.path(), {{"CONTENTS/CLIP/0001AB.XML", p2_xml("G", "0001AB", 1)},
                          {"CONTENTS/CLIP/0002CD.XML", "<P2Main><GlobalClipID>G</GlobalClipID><oops>"},
                          {"CONTENTS/CLIP/0004GH.XML", "not xml at all"},
                          {"CONTENTS/CLIP/0005IJ.XML", "\xFF\xFF<P2Main/>"},  // no text in any encoding
                          {"CONTENTS/VIDEO/0001AB.MXF", ""},
                          {"CONTENTS/VIDEO/0002CD.MXF", ""},
                          {"CONTENTS/VIDEO/0004GH.mxf", ""},
                          {"CONTENTS/VIDEO/0005IJ.MXF", ""}});
  auto r = parse_p2_card(dir.path());
  ASSERT_TRUE(r);
  // The broken part has no readable id, so it is tried alone; 0001AB still stands.
  ASSERT_EQ(r->warnings.size(), 3u);
  // The file that fails on its encoding is reported ahead of the two that fail as XML, although
  // 0005IJ sorts last by name.
  EXPECT_EQ(r->warnings[0], "Skipping clip 0005IJ: cannot read 0005IJ.XML: IO error: stream did not contain valid UTF-8");
  // Just the error kind is checked here, so the exact wording of the XML errors is left open.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_NE(r->warnings[i].find("XML error: "), std::string::npos) << r->warnings[i];
  EXPECT_EQ(test::clip_names(r->clips), std::vector<std::string>{"0001AB"});
}

TEST(P2ReaderTest, FrameRateAndColourRules) {
  struct Case {
    const char* name;
    std::string video, extra;
    std::optional<double> fps;
    bool has_tc;
    std::optional<model::ColorInfo> color;
  };
  // A timecode needs a rate: the row without one has a valid start timecode and still expects
  // none. Letters after the number (i, PsF, DF) don't spoil the rate. VLOG counts as V-Log without
  // its hyphen and without a gamut, while HLG gives no colour at all.
  const Case cases[] = {
      {"50i", "<FrameRate>50i</FrameRate><StartTimecode>10:00:00:00</StartTimecode>", "", 50.0, true, std::nullopt},
      {"25PsF", "<FrameRate>25PsF</FrameRate>", "", 25.0, false, std::nullopt},
      {"no rate", "<StartTimecode>10:00:00:00</StartTimecode>", "", std::nullopt, false, std::nullopt},
      {"semicolon tc", "<FrameRate>29.97DF</FrameRate><StartTimecode>10:00:00;00</StartTimecode>", "", 29.97, true,
       std::nullopt},
      {"vlog alone", "", "<Gamma>VLOG</Gamma>", std::nullopt, false,
       model::ColorInfo{std::nullopt, model::TransferFunction::VLog}},
      {"hlg", "", "<Gamma>HLG</Gamma>", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The global id is empty and the duration 0, and one clip is still expected.
    write_tree(dir.path(), {{"CONTENTS/CLIP/A.XML", p2_xml("", "A", 0, c.video, c.extra)}, {"CONTENTS/VIDEO/A.MXF", ""}});
    auto r = parse_p2_card(dir.path());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->clips.size(), 1u);
    EXPECT_EQ(r->clips[0].fps, c.fps);
    EXPECT_EQ(r->clips[0].timecode_in.has_value(), c.has_tc);
    EXPECT_EQ(r->clips[0].color_info, c.color);
  }
}

// One absent folder is enough for the error: CLIP exists here and VIDEO does not, yet the message
// names both.
TEST(P2ReaderTest, MissingFoldersAreNotFound) {
  TempDir dir;
  write_tree(dir.path(), {{"CONTENTS/CLIP/A.XML", p2_xml("G", "A", 1)}});
  auto r = parse_p2_card(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not found: No CONTENTS/CLIP or CONTENTS/VIDEO directory found");
}

}  // namespace
}  // namespace holvex::parser
