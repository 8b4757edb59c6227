/*
 * Tests how media files are probed through ffprobe and how its JSON report is reduced to clip
 * values. The first tests run the whole path: real clips made with ffmpeg when it is installed,
 * then shell scripts in place of ffprobe for failures and for the arguments passed. The later ones
 * skip the process and feed JSON or text straight to the reducing functions, so they need no
 * tools. Tables hold most of these cases, and SCOPED_TRACE names the row that failed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "parser/fixture.hpp"
#include "parser/probe.hpp"
#include "platform/process.hpp"

namespace holvex::parser {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The result is empty when the program could not be run, so that is tested before the exit code is
// read.
bool have_ffmpeg() {
  auto out = platform::run_process("ffmpeg", {"-version"});
  return out && out->exit_code == 0;
}

// Makes one second of test picture at 160x120. The extra options go before the output path because
// ffmpeg applies options to the file named after them. A failed ASSERT leaves just this helper and
// not the calling test.
void make_clip(const std::filesystem::path& out, const std::string& rate, const std::vector<std::string>& extra) {
  // With -v error, ffmpeg prints errors alone, which keeps the text shown by the exit code check
  // short.
  std::vector<std::string> args = {"-y", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=duration=1:size=160x120:rate=" + rate};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  auto r = platform::run_process("ffmpeg", args);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
}

TEST(ProbeMediaTest, GeneratedClips) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const auto mxf = dir.path() / "tc25.mxf";
  const auto mkv = dir.path() / "ntsc.mkv";
  make_clip(mxf, "25", {"-metadata", "timecode=01:00:00:00", "-c:v", "mpeg2video"});
  make_clip(mkv, "30000/1001", {"-c:v", "mpeg4"});

  auto a = probe_media(mxf, ProbeRunner{"ffprobe"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->fps, 25.0);
  EXPECT_EQ(a->timecode, (model::Timecode{1, 0, 0, 0, 25.0}));
  // One second at 25 frames per second.
  EXPECT_EQ(a->duration_frames, 25u);
  EXPECT_EQ(a->codec, "mpeg2video");
  EXPECT_EQ(a->resolution, (std::pair<std::uint32_t, std::uint32_t>{160, 120}));
  EXPECT_FALSE(a->audio_channels);

  auto b = probe_media(mkv, ProbeRunner{"ffprobe"});
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->fps);
  // 30000/1001 is about 29.97003, so it lies within the tolerance but does not equal 29.97.
  EXPECT_NEAR(*b->fps, 29.97, 0.001);
  EXPECT_FALSE(b->timecode);
  // One second at this rate is not a whole number of frames, so 29 to 31 are accepted.
  EXPECT_NEAR(b->duration_frames, 30u, 1u);

  // A MOV keeps its timecode on the video and tmcd streams, not in the container's tags.
  const auto mov = dir.path() / "tc.mov";
  make_clip(mov, "25", {"-timecode", "01:02:03:04", "-c:v", "mpeg4"});
  auto c = probe_media(mov, ProbeRunner{"ffprobe"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->timecode, (model::Timecode{1, 2, 3, 4, 25.0}));
}

// Three scripts print the same valid report and differ just in how they end, so a missing result
// can come only from the exit status or the time limit. The ok script shows that the report itself
// is good.
TEST(ProbeMediaTest, FailedRunsGiveNoResult) {
  TempDir dir;
  const std::string report = R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1"}]})";
  test::write_file(dir.path() / "report.json", report);
  test::write_script(dir.path() / "ok", "cat '" + (dir.path() / "report.json").string() + "'");
  test::write_script(dir.path() / "status1", "cat '" + (dir.path() / "report.json").string() + "'; exit 1");
  // The complete report is printed before the sleep: a run cut off by its 300 ms limit must give
  // nothing, even with usable output already there.
  test::write_script(dir.path() / "hangs", "cat '" + (dir.path() / "report.json").string() + "'; sleep 60");
  const auto media = dir.path() / "clip.mp4";
  test::write_file(media);

  auto ok = probe_media(media, ProbeRunner{dir.path() / "ok"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->fps, 25.0);
  EXPECT_FALSE(probe_media(media, ProbeRunner{dir.path() / "missing"}));
  EXPECT_FALSE(probe_media(media, ProbeRunner{dir.path() / "status1"}));
  EXPECT_FALSE(probe_media(media, ProbeRunner{dir.path() / "hangs", 300ms}));
}

TEST(ProbeMediaTest, FileArgumentIsAbsolute) {
  // A card file named like an option or a protocol must reach ffprobe as a plain path.
  TempDir dir;
  // The script sends its seventh argument back as the date tag, which comes out as created_at.
  // This ties the test to the argument order: adding or removing an ffprobe option ahead of the
  // file path means changing $7.
  test::write_script(dir.path() / "echo-args",
                     "printf '{\"streams\": [], \"format\": {\"tags\": {\"date\": \"%s\"}}}' \"$7\"");
  // The name is relative and looks like an option, so passed on unchanged it would come back as -i
  // and fail the check for a leading slash.
  auto p = probe_media("-i", ProbeRunner{dir.path() / "echo-args"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->created_at);
  EXPECT_TRUE(p->created_at->starts_with("/")) << *p->created_at;
}

TEST(ProbeMediaTest, ReportReduction) {
  // Fields a row leaves out keep their defaults and are compared too. A row ending in true
  // therefore claims that the report was accepted but none of these values were found in it.
  struct Case {
    const char* name;
    const char* report;
    // False for text that is not JSON, for streams that are not an array and for invalid UTF-8. A
    // report with nothing useful in it still gives a result.
    bool some;
    std::optional<double> fps = std::nullopt;
    // Seconds times rate, rounded: 10.5 at 24 gives 252, and 0.02 at 25 is 0.5, which becomes 1.
    // The container's duration is used when the stream has none, so 2 seconds at 25 give 50. A
    // stream duration of the wrong JSON type ends the search: the row with the number 3 expects 0,
    // not 50. Without a valid rate the count stays 0.
    std::uint32_t frames = 0;
    // The container's tag comes first, then the video stream's, then that of a data stream; an
    // audio stream's tag is ignored. A rate is required, so the 0/0 row expects none despite its
    // tag. A lower-case timecode key holding a number also blocks the upper-case one. A semicolon
    // before the frames marks drop frame.
    std::optional<model::Timecode> tc = std::nullopt;
    // Summed over the audio streams: eight mono streams give 8, and 2 + 2 with an uncounted stream
    // between them give 4. A count written as text is not taken.
    std::optional<std::uint8_t> channels = std::nullopt;
    // creation_time wins over date when both are present.
    std::optional<std::string> created = std::nullopt;
    // Needs both sides: a width alone gives no resolution, though the codec of that stream is
    // kept.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> res = std::nullopt;
    std::optional<std::string> codec = std::nullopt;
  };
  const Case cases[] = {
      {"not json", "{", false},
      {"no streams array", R"({"streams": {}})", false},
      {"not utf-8", "{\"streams\": [], \"x\": \"\xff\"}", false},
      {"0/0 rate", R"({"streams": [{"codec_type": "video", "r_frame_rate": "0/0", "duration": "10"}],
         "format": {"tags": {"timecode": "01:00:00:00"}}})",
       true},
      {"duration 10.5 at 24", R"({"streams": [{"codec_type": "video", "r_frame_rate": "24", "duration": "10.5"}]})",
       true, 24.0, 252},
      {"0.02 at 25 rounds up", R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1", "duration": "0.02"}]})",
       true, 25.0, 1},
      {"stream duration not text stops",
       R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1", "duration": 3}],
         "format": {"duration": "2"}})",
       true, 25.0, 0},
      {"container duration",
       R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1"}], "format": {"duration": "2"}})", true, 25.0,
       50},
      {"abc/1", R"({"streams": [{"codec_type": "video", "r_frame_rate": "abc/1"}]})", true},
      {"capital Video", R"({"streams": [{"codec_type": "Video", "codec_name": "h264", "width": 1, "height": 1}]})",
       true},
      {"no video stream", R"({"streams": [{"codec_type": "audio", "channels": 2}],
         "format": {"tags": {"creation_time": "2024-05-01T09:30:00.000000Z", "date": "x"}}})",
       true, std::nullopt, 0, std::nullopt, 2, "2024-05-01T09:30:00.000000Z"},
      {"channels as text", R"({"streams": [{"codec_type": "audio", "channels": "2"}]})", true},
      // Cameras write each channel as a stream of its own: the clip has all of them.
      {"eight mono streams (an XDCAM MXF)",
       R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1"}, {"codec_type": "audio", "channels": 1},
                       {"codec_type": "audio", "channels": 1}, {"codec_type": "audio", "channels": 1},
                       {"codec_type": "audio", "channels": 1}, {"codec_type": "audio", "channels": 1},
                       {"codec_type": "audio", "channels": 1}, {"codec_type": "audio", "channels": 1},
                       {"codec_type": "audio", "channels": 1}]})",
       true, 25.0, 0, std::nullopt, 8},
      {"two stereo streams and one without a count",
       R"({"streams": [{"codec_type": "audio", "channels": 2}, {"codec_type": "audio"},
                       {"codec_type": "audio", "channels": 2}]})",
       true, std::nullopt, 0, std::nullopt, 4},
      {"width without height", R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 1920}]})", true,
       std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "h264"},
      {"timecode at 25",
       R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1", "width": 4096, "height": 2160}],
         "format": {"tags": {"timecode": "01:00:00:00"}}})",
       true, 25.0, 0, model::Timecode{1, 0, 0, 0, 25.0}, std::nullopt, std::nullopt,
       std::pair<std::uint32_t, std::uint32_t>{4096, 2160}},
      {"drop frame on the picture stream (QuickTime)",
       R"({"streams": [{"codec_type": "video", "r_frame_rate": "30000/1001", "tags": {"timecode": "01:00:00;00"}}],
         "format": {"tags": {}}})",
       true, 30000.0 / 1001, 0, model::Timecode{1, 0, 0, 0, 30000.0 / 1001, true}},
      {"on the timecode track",
       R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1"}, {"codec_type": "data", "tags": {}},
                       {"codec_type": "data", "tags": {"timecode": "10:00:00:00"}}]})",
       true, 25.0, 0, model::Timecode{10, 0, 0, 0, 25.0, std::nullopt}},
      {"the file's tag first",
       R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1", "tags": {"timecode": "02:00:00:00"}}],
         "format": {"tags": {"timecode": "01:00:00:00"}}})",
       true, 25.0, 0, model::Timecode{1, 0, 0, 0, 25.0, std::nullopt}},
      {"timecode number blocks TIMECODE", R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1"}],
         "format": {"tags": {"timecode": 1, "TIMECODE": "01:00:00:00"}}})",
       true, 25.0},
      {"a stream whose type is no text is passed over", R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1"},
         {"codec_type": 1, "tags": {"timecode": "01:00:00:00"}}, {"codec_type": null},
         {"codec_type": "data", "tags": {"timecode": "03:00:00:00"}}]})",
       true, 25.0, 0, model::Timecode{3, 0, 0, 0, 25.0, std::nullopt}},
      {"an audio stream's tag is no timecode", R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1"},
         {"codec_type": "audio", "tags": {"timecode": "01:00:00:00"}}]})",
       true, 25.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = reduce_probe_report(c.report);
    ASSERT_EQ(p.has_value(), c.some);
    // A row that expects no result is done here; the checks below would read an empty optional.
    if (!p) continue;
    EXPECT_EQ(p->fps, c.fps);
    EXPECT_EQ(p->duration_frames, c.frames);
    EXPECT_EQ(p->timecode, c.tc);
    EXPECT_EQ(p->audio_channels, c.channels);
    EXPECT_EQ(p->created_at, c.created);
    EXPECT_EQ(p->resolution, c.res);
    EXPECT_EQ(p->codec, c.codec);
  }
}

TEST(ProbeMediaTest, ColourRules) {
  using CS = model::ColorSpace;
  using TF = model::TransferFunction;
  struct Case {
    const char* stream;
    std::optional<model::ColorInfo> want;
  };
  // For rawvideo and crm, in either letter case, the Canon pair is assumed when no transfer is
  // given, even against bt709 primaries. A stated transfer switches that off: smpte2084 gives PQ,
  // and the space stays empty because no primaries are named. For other codecs each half is filled
  // just from what the stream states.
  const Case cases[] = {
      {R"({"codec_name": "rawvideo"})", model::ColorInfo{CS::CanonCinemaGamut, TF::CanonLog3}},
      {R"({"codec_name": "CRM", "color_primaries": "bt709"})", model::ColorInfo{CS::CanonCinemaGamut, TF::CanonLog3}},
      {R"({"codec_name": "crm", "color_transfer": "smpte2084"})", model::ColorInfo{std::nullopt, TF::Pq}},
      {R"({"codec_name": "h264"})", std::nullopt},
      {R"({"color_transfer": "arib-std-b67", "color_primaries": "bt2020"})", model::ColorInfo{CS::Rec2020, TF::Hlg}},
      {R"({"color_primaries": "bt709"})", model::ColorInfo{CS::Rec709, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const json s = json::parse(c.stream);
    EXPECT_EQ(probe_color_info(&s), c.want);
  }
  // A null pointer stands for a report without a video stream.
  EXPECT_FALSE(probe_color_info(nullptr));
}

TEST(ProbeMediaTest, TagRules) {
  // Keys match by their last dotted part and without regard to case: com.canon.iso and ISO both
  // become iso_gain, while isolation does not match. x.fnumber adds no entry of its own beside
  // aperture. The number under gps_pos is not text, so the video stream's GPS is used.
  const json container = json::parse(R"({"tags": {"com.canon.iso": "800", "lens": "EF 24-70", "x.fnumber": "F4",
                                        "aperture": "F2.8", "isolation": "no", "gps_pos": 5, "Shutter": "1/50"}})");
  // Container tags win and the video stream just fills gaps: its lens is dropped, its white
  // balance and position are kept.
  const json video = json::parse(R"({"tags": {"lens": "other", "WhiteBalance": "5600", "GPS": "+48.1+11.5/"}})");
  auto tags = probe_extended_tags(&video, &container);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::map<std::string, std::string>{{"aperture", "F2.8"},
                                                       {"gps", "+48.1+11.5/"},
                                                       {"iso_gain", "800"},
                                                       {"lens_model", "EF 24-70"},
                                                       {"shutter", "1/50"},
                                                       {"white_balance", "5600"}}));
  const json iso = json::parse(R"({"tags": {"ISO": "400"}})");
  EXPECT_EQ(probe_extended_tags(nullptr, &iso)->at("iso_gain"), "400");
  const json nothing = json::parse(R"({"tags": {"isolation": "x"}})");
  // With no matching tag the result is an empty optional, not an empty map.
  EXPECT_FALSE(probe_extended_tags(&nothing, nullptr));
}

TEST(ProbeMediaTest, FrameRates) {
  // A bare number is a valid rate, but a slash must have a number on both sides. 0/0 gives no
  // value, so no NaN reaches the frame count.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"30000/1001", 30000.0 / 1001.0}, {"25/1", 25.0}, {"25", 25.0}, {"0/0", std::nullopt},
      {"abc/1", std::nullopt},          {"", std::nullopt}, {"24/", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_frame_rate(text), want) << text;
}

}  // namespace
}  // namespace holvex::parser
