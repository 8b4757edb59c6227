/*
 * Tests the reader that turns an ARRI card folder into a list of clips, with values taken from the
 * ALE tables lying beside the media. Each test writes a small tree into a temporary folder, mostly
 * with tables built by ale(), runs parse_arri_card on its root and checks the clips, the camera
 * fields or the error. Media files decide which clips exist; table rows only add values to a clip
 * of the same name. The tests cover value rules, folder search, precedence between tables and,
 * last, the memory used on very large tables.
 */
#include <gtest/gtest.h>

#include "parser/arri.hpp"
#include "parser/fixture.hpp"
#include "support/peak_memory.hpp"

namespace holvex::parser {
namespace {

using test::find_clip;
using test::TempDir;
using test::write_tree;

// Builds a table with CRLF line ends; header and rows are passed with their columns already
// separated by tabs. The FPS 24 in the heading does not become a clip's rate: cases without a rate
// column expect no fps.
std::string ale(const std::string& header, const std::vector<std::string>& rows) {
  std::string s = "Heading\r\nFIELD_DELIM\tTABS\r\nFPS\t24\r\n\r\nColumn\r\n" + header + "\r\n\r\nData\r\n";
  for (const auto& r : rows) s += r + "\r\n";
  return s;
}

// The row's Name equals the media file's stem, which is what ties the two together. The table has
// no codec or colour column, so the ProRes, AlexaWideGamut and LogC values are the reader's own.
TEST(ArriReaderTest, AleRowFillsClip) {
  TempDir dir;
  const auto table = ale("Name\tSensor FPS\tStart\tEnd\tImage Width\tImage Height\tManufacturer\tCamera Model\t"
                         "Camera Serial #\tAudio Channels\tLens Model\tScene",
                         {"A001C001_200101_R1AB\t24\t01:00:00:00\t01:00:10:00\t3840\t2160\tARRI\tALEXA 35\t"
                          "K1.0001\t4\tSignature Prime 35\t12A"});
  write_tree(dir.path(), {{"A001R1AB/A001.ALE", table},
                          {"A001R1AB/A001C001_200101_R1AB/A001C001_200101_R1AB.mxf", "xxxx"}});
  auto r = parse_arri_card(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->clips.size(), 1u);
  const auto& c = r->clips[0];
  EXPECT_EQ(c.name, "A001C001_200101_R1AB");
  EXPECT_EQ(c.fps, 24.0);
  EXPECT_EQ(c.timecode_in, (model::Timecode{1, 0, 0, 0, 24.0}));
  // Ten seconds between Start and End at 24 frames give 240.
  EXPECT_EQ(c.duration_frames, 240u);
  EXPECT_EQ(c.codec, "Apple ProRes");
  EXPECT_EQ(c.resolution, (std::pair<std::uint32_t, std::uint32_t>{3840, 2160}));
  EXPECT_EQ(c.audio_channels, 4);
  EXPECT_EQ(c.file_size_bytes, 4u);
  EXPECT_EQ(c.color_info, (model::ColorInfo{model::ColorSpace::AlexaWideGamut, model::TransferFunction::LogC}));
  ASSERT_TRUE(c.extended_metadata);
  // 3840 and 2160 are both divided by 240, their greatest common divisor, giving 16:9.
  EXPECT_EQ(c.extended_metadata->at("aspect_ratio"), "16:9");
  // The lens is kept twice, under a normalised key and under the table's own column title.
  EXPECT_EQ(c.extended_metadata->at("lens_model"), "Signature Prime 35");
  EXPECT_EQ(c.extended_metadata->at("Lens Model"), "Signature Prime 35");
  EXPECT_EQ(c.extended_metadata->at("Scene"), "12A");
  EXPECT_EQ(r->camera_model, "ARRI ALEXA 35");
  EXPECT_EQ(r->camera_serial, "K1.0001");
  EXPECT_TRUE(r->warnings.empty());
}

TEST(ArriReaderTest, AriFramesFormOneSequence) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  // Frame numbers are padded to seven digits. The 120 files of two bytes each give the 240 bytes
  // expected below; counting the "._" file would add four more.
  for (int i = 1; i <= 120; ++i) files.push_back({fmt::format("A001R1AB/A001C002.{:07}.ari", i), "ab"});
  files.push_back({"A001R1AB/A001C002.alt.ari", "a"});
  files.push_back({"A001R1AB/._A001C002.0000001.ari", "junk"});  // macOS companion
  write_tree(dir.path(), files);
  auto r = parse_arri_card(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->clips.size(), 2u);
  const auto* seq = find_clip(r->clips, "A001C002");
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->duration_frames, 120u);
  EXPECT_EQ(seq->codec, "ARRIRAW");
  EXPECT_EQ(seq->file_size_bytes, 240u);
  // The sequence is represented by its first frame.
  EXPECT_EQ(seq->file_path, (dir.path() / "A001R1AB/A001C002.0000001.ari").string());
  EXPECT_FALSE(seq->extended_metadata);
  // "alt" is not a frame number, so this file is a clip of its own and adds nothing to the
  // sequence.
  EXPECT_TRUE(find_clip(r->clips, "A001C002.alt"));
}

// Each case is one row for the clip C, with the values expected from it. The expected timecode
// carries the rate it was read with, and its last argument marks drop frame.
TEST(ArriReaderTest, RowValueRules) {
  struct Case {
    const char* name;
    std::string header, row;
    std::optional<double> fps;
    std::uint32_t frames;
    std::optional<model::Timecode> tc;
    std::optional<std::uint8_t> channels;
  };
  // A missing or unreadable rate leaves fps empty, yet timecodes are still counted at 24: one
  // second gives 24 frames. An End before Start is taken as the next day only if the take stays
  // within half a day. 23:59:58 to 00:00:02 is 4 s, or 100 frames at 25, while 01:00:10 back to
  // 01:00:00 would be almost 24 hours and gives 0. Channel counts must fit in eight bits, so 256
  // is dropped.
  const Case cases[] = {
      {"23.976 rounds to 24 for duration", "Name\tSensor FPS\tStart\tEnd", "C\t23.976\t01:00:00:00\t01:00:01:00",
       23.976, 24, model::Timecode{1, 0, 0, 0, 23.976}, std::nullopt},
      {"unreadable first rate is not skipped", "Name\tSensor FPS\tProject FPS\tStart\tEnd",
       "C\tabc\t25\t00:00:01:00\t00:00:02:00", std::nullopt, 24, model::Timecode{0, 0, 1, 0, 24.0}, std::nullopt},
      {"end before start keeps 0", "Name\tFPS\tStart\tEnd", "C\t25\t01:00:10:00\t01:00:00:00", 25.0, 0,
       model::Timecode{1, 0, 10, 0, 25.0}, std::nullopt},
      // Time of day: a take rolling through midnight ends on the next day.
      {"across midnight", "Name\tFPS\tStart\tEnd", "C\t25\t23:59:58:00\t00:00:02:00", 25.0, 100,
       model::Timecode{23, 59, 58, 0, 25.0}, std::nullopt},
      {"across midnight in drop frame", "Name\tFPS\tStart\tEnd", "C\t29.97\t23:59:59;28\t00:00:00;02", 29.97, 4,
       model::Timecode{23, 59, 59, 28, 29.97, true}, std::nullopt},
      {"a take of more than half a day is none", "Name\tFPS\tStart\tEnd", "C\t25\t23:00:00:00\t12:00:00:00", 25.0,
       0, model::Timecode{23, 0, 0, 0, 25.0}, std::nullopt},
      {"a drop-frame mark at 25 counts plainly", "Name\tFPS\tStart\tEnd", "C\t25\t01:00:00;00\t01:00:10:00", 25.0,
       250, model::Timecode{1, 0, 0, 0, 25.0, true}, std::nullopt},
      // 00:00:59;29 is followed by 00:01:00;02: two frames, not four.
      {"drop frame at 29.97", "Name\tFPS\tStart\tEnd", "C\t29.97\t00:00:59;28\t00:01:00;02", 29.97, 2,
       model::Timecode{0, 0, 59, 28, 29.97, true}, std::nullopt},
      {"256 channels", "Name\tAudio Channels", "C\t256", std::nullopt, 0, std::nullopt, std::nullopt},
      {"+2 channels", "Name\tAudio Channels", "C\t+2", std::nullopt, 0, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no table or media file of an earlier case is found.
    TempDir dir;
    write_tree(dir.path(), {{"clips.ale", ale(c.header, {c.row})}, {"C.mxf", ""}});
    auto r = parse_arri_card(dir.path());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->clips.size(), 1u);
    EXPECT_EQ(r->clips[0].fps, c.fps);
    EXPECT_EQ(r->clips[0].duration_frames, c.frames);
    EXPECT_EQ(r->clips[0].timecode_in, c.tc);
    EXPECT_EQ(r->clips[0].audio_channels, c.channels);
  }
}

// Clips are found in ARRI/clips and directly in a reel folder. The expected order fits comparing
// names as text, where "A001C010" precedes "A001C2"; by number it would be the other way round.
TEST(ArriReaderTest, FolderSearchAndOrder) {
  TempDir dir;
  write_tree(dir.path(), {{"ARRI/clips/A001C010.mxf", ""},
                          {"A001R1AB/A001C2.mxf", ""},
                          {"A001R1AB/x/y/A001C999.mxf", ""},  // too deep
                          {"a001r1ab/A002C001.mxf", ""},      // not a reel folder
                          {"A01/A003C001.mxf", ""},           // name too short
                          {"A001R1AB/._A001C2.mxf", ""}});
  auto r = parse_arri_card(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(test::clip_names(r->clips), (std::vector<std::string>{"A001C010", "A001C2"}));
  // Without a table the codec still has a value, while the rate stays empty.
  EXPECT_EQ(r->clips[1].codec, "Apple ProRes");
  EXPECT_FALSE(r->clips[1].fps);
}

// A table row naming a clip does not count as media, so a folder with only a table and a text file
// is an error and not an empty card.
TEST(ArriReaderTest, NoMediaIsNotFound) {
  TempDir dir;
  write_tree(dir.path(), {{"A001R1AB/A001.ale", ale("Name", {"X"})}, {"A001R1AB/readme.txt", "x"}});
  auto r = parse_arri_card(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not found: No ARRI media files (.mxf, .ari) found");
}

// A001C003 has a row in both tables and the later row replaces the earlier one whole: the 4448 by
// 3096 of the first is not merged in. The camera still comes out as ARRI, a value that only the
// first table holds.
TEST(ArriReaderTest, RowsAcrossTables) {
  TempDir dir;
  write_tree(dir.path(),
             {{"a.ale", ale("Name\tCodec\tManufacturer\tImage Width\tImage Height",
                            {"A001C003\tfirst\tARRI\t4448\t3096", "A001C004\tProRes 4444 XQ\t\t0\t2160"})},
              {"A001R1AB/b.ALE", ale("Name\tCodec", {"A001C003\tlast", "\tA001C005"})},
              {"A001C003.mxf", ""}, {"A001C004.mxf", ""}, {"A001C005.mxf", ""}});
  auto r = parse_arri_card(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->camera_model, "ARRI");
  const auto* c3 = find_clip(r->clips, "A001C003");
  const auto* c4 = find_clip(r->clips, "A001C004");
  ASSERT_TRUE(c3 && c4);
  EXPECT_EQ(c3->codec, "last");  // the row read last wins, and it has no size
  EXPECT_FALSE(c3->resolution);
  EXPECT_EQ(c4->codec, "ProRes 4444 XQ");
  // A zero side is left unreduced: dividing by the common divisor would give "0:1".
  EXPECT_EQ(c4->extended_metadata->at("aspect_ratio"), "0:2160");
  // A line starting with a tab is trimmed first: its values shift one column left, so
  // "A001C005" lands under "Name".
  const auto* c5 = find_clip(r->clips, "A001C005");
  ASSERT_TRUE(c5);
  EXPECT_TRUE(c5->extended_metadata);
}

// Column titles and a row are there, but no "Data" line marks where rows begin, so neither the
// manufacturer nor any metadata is taken. The clip itself is still listed from its media file.
TEST(ArriReaderTest, AleWithoutDataLineContributesNothing) {
  TempDir dir;
  write_tree(dir.path(), {{"a.ale", "Column\nName\tManufacturer\nC\tARRI\n"}, {"C.mxf", ""}});
  auto r = parse_arri_card(dir.path());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->camera_model);
  EXPECT_FALSE(r->clips[0].extended_metadata);
}

// ALE tables near the sidecar bound, in the card root and a reel, of a thousand columns and
// thousands of rows: the reader keeps the columns and the last row of each clip on the card,
// not every cell (a table of this size took 950 MB, and every further one as much again).
TEST(ArriReaderTest, HugeTablesCostNoMoreThanTheClipsTheyDescribe) {
  TempDir dir;
  std::string header = "Name\tSensor FPS\tStart\tEnd";
  std::string filler;
  for (int c = 0; c < 1000; ++c) {
    header += "\tExtra " + std::to_string(c);
    filler += "\tv";
  }
  auto table = [&](const std::string& last_start) {
    std::vector<std::string> rows;
    std::size_t bytes = 0;
    // The filler alone is 2000 bytes per row, so reaching 15 MiB takes about 7,700 rows, none of
    // which names a clip on the card.
    for (int r = 0; bytes < (15u << 20); ++r) {
      rows.push_back("OTHER" + std::to_string(r) + "\t25\t01:00:00:00\t01:00:01:00" + filler);
      bytes += rows.back().size();
      // An early row for the real clip that must be replaced by the last one. If it won, the
      // duration would be 9 s, or 225 frames.
      if (r == 10) rows.push_back("A001C001\t25\t02:00:00:00\t02:00:09:00" + filler);
    }
    rows.push_back("A001C001\t25\t" + last_start + "\t10:00:04:00" + filler);
    return ale(header, rows);
  };
  write_tree(dir.path(), {{"A001.ALE", table("10:00:00:00")},
                          {"A001R1AB/A001.ALE", table("10:00:01:00")},
                          {"A001R1AB/A001C001.mxf", "xxxx"}});
  // Started after the tables are written, so building them is not measured, and read right after
  // the parse, before the checks can allocate.
  test::PeakMemoryWatch watch;
  auto r = parse_arri_card(dir.path());
  const auto growth = watch.growth_bytes();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->clips.size(), 1u);
  // The last row naming the clip, of the last table: the reel's.
  EXPECT_EQ(r->clips[0].timecode_in, (model::Timecode{10, 0, 1, 0, 25.0}));
  // From 10:00:01 to 10:00:04 is 3 s at 25 frames. The root table's last row would have given 100.
  EXPECT_EQ(r->clips[0].duration_frames, 75u);
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine: the release build measures the bound.
  EXPECT_LT(growth, 64u << 20) << growth;
#else
  (void)growth;
#endif
}

}  // namespace
}  // namespace holvex::parser
