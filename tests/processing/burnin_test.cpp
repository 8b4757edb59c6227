/*
 * Makes short clips with ffmpeg, runs real processing jobs on them and inspects what comes out, to
 * check logos and timecode burned into the picture. The logo test runs each job without and then
 * with a logo and compares the pixel format and profile that ffprobe reports. The timecode test
 * compares decoded frames byte for byte with a reference drawn by ffmpeg's drawtext, which is why
 * its clips and outputs use a lossless codec. A smaller table test covers the timecode and rate
 * texts without running a job.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "platform/process.hpp"
#include "processing/fixture.hpp"
#include "processing/mod.hpp"
#include "processing/watermark.hpp"

namespace holvex::processing {
namespace {

namespace fs = std::filesystem;

// ffprobe's "pix_fmt profile" of the first video stream.
std::string video_format(const fs::path& file) {
  // Two separate probes fix the order of the parts: pixel format, a space, then profile, as in
  // "yuv420p High". The expected texts in the cases below are written in that order.
  return test::probe_entry(file, {"-select_streams", "v:0", "-show_entries", "stream=pix_fmt"}) + " " +
         test::probe_entry(file, {"-select_streams", "v:0", "-show_entries", "stream=profile"});
}

// A clip made in `dir` from lavfi sources: one second, 48 kHz PCM beside the picture.
fs::path make_clip(const fs::path& dir, const std::string& name, const std::vector<std::string>& video) {
  // testsrc2 has no end of its own here, so the "-t 1" after both inputs, an output option, is
  // what stops the clip after one second, 25 frames at the source's rate.
  std::vector<std::string> args = {"-v",    "error", "-y",    "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                                   "-f",    "lavfi", "-i",    "sine=frequency=440:sample_rate=48000:duration=1",
                                   "-t",    "1"};
  // The caller's options come after the inputs and so apply to the output. A "-r 30000/1001" among
  // them therefore sets the rate of the written clip and leaves the 25 fps source as it is.
  args.insert(args.end(), video.begin(), video.end());
  args.insert(args.end(), {"-c:a", "pcm_s16le", (dir / name).string()});
  // When the process could not be started there is no exit code, so r is tested before it is read.
  // EXPECT is used because an ASSERT needs a void function; the path is returned even after a
  // failure, and the caller's job then fails on it.
  auto r = platform::run_process("ffmpeg", args);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().message());
  return dir / name;
}

// The logo is half-transparent red in rgba, so overlaying it brings both RGB and alpha into the
// filter graph, the two things that could push an encoder to 4:4:4 or to an alpha profile. One
// frame is asked for because the colour source is endless.
fs::path make_logo(const fs::path& dir) {
  const fs::path logo = dir / "logo.png";
  auto r = platform::run_process("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                            "color=c=red@0.5:size=64x32,format=rgba", "-frames:v", "1", logo.string()});
  EXPECT_TRUE(r && r->exit_code == 0);
  return logo;
}

// A logo leaves the output's pixel format and profile as they are without it: H.264 stays
// 4:2:0 High (not 4:4:4), ProRes stays 422 HQ (not 4444 with alpha), and a 10-bit 4:2:2
// source keeps its chroma and depth. The watermark job without a container writes MOV,
// which takes the camera's PCM audio as it is.
TEST(Burnins, ALogoKeepsTheOutputsPixelFormatAndProfile) {
  test::TempDir dir;
  const fs::path card = dir.path() / "card";
  fs::create_directories(card);
  const fs::path mpeg2 = make_clip(card, "A001C001.mov", {"-c:v", "mpeg2video"});
  const fs::path prores = make_clip(card, "A001C002.mov", {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt",
                                                            "yuv422p10le"});
  const fs::path logo = make_logo(dir.path());
  const json logo_config = {{"file_path", logo.string()}, {"position", "TopRight"}, {"scale_width", 32}, {"opacity", 1}};
  // The transcode the Processing screen submits by default.
  const json screen_transcode = {{"codec", "prores_ks"},
                                 {"container", "mov"},
                                 {"extra_args", {"-c:a", "copy"}},
                                 {"gpu_encode", "Auto"}};
  // `expected` holds for the output without the logo; the output with it is compared with the
  // plain one.
  struct Case {
    const char* what;
    std::string type;
    fs::path source;
    std::string expected;
  };
  const Case cases[] = {
      {"watermark job, H.264", "watermark", mpeg2, "yuv420p High"},
      {"watermark job, H.264 from 10-bit 4:2:2", "watermark", prores, "yuv422p10le High 4:2:2"},
      {"screen's transcode, ProRes", "transcode", mpeg2, "yuv422p10le HQ"},
      {"screen's transcode from 10-bit 4:2:2", "transcode", prores, "yuv422p10le HQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string formats[2];
    // The plain run comes first and gives the baseline in formats[0]. Separate "plain" and "logo"
    // folders keep the second run from meeting the first one's file, which would have it named
    // apart with a number and break the check of the default name at the end.
    for (int with_logo = 0; with_logo < 2; ++with_logo) {
      const fs::path out = dir.path() / (with_logo ? "logo" : "plain") / c.type;
      json payload = {{"source_file", c.source.string()}, {"dest_dir", out.string()}};
      if (c.type == "watermark") {
        // The watermark job takes the logo directly in its config, while the transcode takes it
        // one level down, under "watermark".
        payload["config"] = with_logo ? json{{"logo", logo_config}} : json::object();
      } else {
        payload["config"] = screen_transcode;
        if (with_logo) payload["config"]["watermark"] = {{"logo", logo_config}};
      }
      auto r = run_processing_job(c.type, payload, nullptr);
      // Stops the whole test, since the lines below read the result's output path.
      ASSERT_TRUE(r) << r.error().message();
      const fs::path file = (*r)["output_path"].get<std::string>();
      EXPECT_EQ(file.extension(), ".mov");
      EXPECT_GT(fs::file_size(file), 0u);
      EXPECT_EQ(test::probe_entry(file, {"-select_streams", "a:0", "-show_entries", "stream=codec_name"}), "pcm_s16le");
      formats[with_logo] = video_format(file);
    }
    // Two comparisons tell two failures apart: a wrong format already without the logo, and a
    // format that the logo changed.
    EXPECT_EQ(formats[0], c.expected);
    EXPECT_EQ(formats[1], formats[0]) << "with the logo";
  }
  // The default name follows the container.
  EXPECT_TRUE(fs::exists(dir.path() / "logo" / "watermark" / "A001C001_watermark.mov"));
}

TEST(Burnins, TimecodeTextAndRate) {
  // A rounded rate and its longer form give the same exact fraction: 24000/1001 is
  // 23.976023976..., and 23.976 is taken for it too. Whole rates are written without decimals, and
  // 12.5, which matches no such fraction, stays decimal.
  const std::pair<double, const char*> rates[] = {{23.976, "24000/1001"}, {23.976023976, "24000/1001"},
                                                  {29.97, "30000/1001"},  {59.94, "60000/1001"},
                                                  {25, "25"},             {24, "24"},
                                                  {50, "50"},             {12.5, "12.5"}};
  for (const auto& [fps, text] : rates) EXPECT_EQ(timecode_rate_text(fps), text) << fps;
  // The rate decides the last separator: at 25 a ";" becomes ":", and at 60000/1001 a "." becomes
  // ";". Text of another shape, such as a one-digit hour, a letter among the digits or a fifth
  // group, gives an empty string.
  const std::tuple<const char*, const char*, const char*> tcs[] = {
      {"01:02:03:04", "25", "01:02:03:04"},       {"01:02:03;04", "30000/1001", "01:02:03;04"},
      {"01:02:03;04", "25", "01:02:03:04"},       {"01:02:03.04", "60000/1001", "01:02:03;04"},
      {"1:02:03:04", "25", ""},                   {"01:02:03:0x", "25", ""},
      {"", "25", ""},                             {"01:02:03:04:05", "25", ""}};
  for (const auto& [tc, rate, out] : tcs) EXPECT_EQ(burnin_timecode_text(tc, rate), out) << tc << " " << rate;
}

// Raw RGB of the first two frames of `file`, or of the source through `filter`.
std::string frames(const fs::path& file, const std::string& filter, const fs::path& out) {
  // Two frames are taken, not one, so that a timecode which starts right but does not advance, or
  // advances wrongly, is caught as well.
  std::vector<std::string> args = {"-v", "error", "-y", "-i", file.string()};
  if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
  args.insert(args.end(), {"-frames:v", "2", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
  auto r = platform::run_process("ffmpeg", args);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().message());
  return test::read_file(out);
}

// "SourceTimecode" draws the clip's timecode as ffmpeg's own timecode drawing does, from the
// catalogue's timecode in the payload, else the file's own, else from zero; in the watermark
// job and in the proxy and transcode graphs alike.
TEST(Burnins, SourceTimecodeIsTheClipsOwn) {
  test::TempDir dir;
  // ffv1 is lossless, so the job and the reference command decode the same pixels from a source,
  // and a difference between their frames comes from the drawing.
  const fs::path plain = make_clip(dir.path(), "plain.mov", {"-c:v", "ffv1"});
  const fs::path tagged = make_clip(dir.path(), "tagged.mov", {"-c:v", "ffv1", "-timecode", "10:00:00:00"});
  const fs::path drop = make_clip(dir.path(), "drop.mov", {"-c:v", "ffv1", "-r", "30000/1001", "-timecode", "00:59:59;29"});
  // These values have their counterparts in the reference filter below: font size 28, white text,
  // no box. Change one side and the other must follow.
  const json burnin = {{"source", "SourceTimecode"}, {"position", "TopLeft"},     {"font_size", 28},
                       {"font_color", "ffffff"},     {"background_box", false}, {"background_opacity", 0}};
  const json lossless = {{"codec", "ffv1"}, {"container", "mkv"}, {"gpu_encode", "SoftwareOnly"}, {"extra_args", json::array()},
                         {"watermark", {{"timecode", burnin}}}};
  struct Case {
    const char* what;
    std::string type;
    fs::path source;
    // Merged into the top level of the payload. An empty object leaves the job with just the
    // file's own timecode, if it has one.
    json clip;  // what the catalogue put in the payload
    std::string reference_tc;
    std::string rate = "25";
  };
  // The reference timecodes go into a drawtext option, where a colon separates options, so each
  // colon carries a backslash. The transcode case uses a file tagged 10:00:00:00 and a payload
  // saying 23:59:59:24, so the payload has to win, and its second frame passes the 24-hour mark.
  const Case cases[] = {
      {"watermark job, catalogue timecode", "watermark", plain,
       {{"source_timecode_start", "01:02:03:04"}, {"source_frame_rate", 25}}, "01\\:02\\:03\\:04"},
      {"watermark job, the file's own", "watermark", tagged, json::object(), "10\\:00\\:00\\:00"},
      {"watermark job, none: from zero", "watermark", plain, json::object(), "00\\:00\\:00\\:00"},
      {"proxy", "proxy", plain, {{"source_timecode_start", "01:02:03:04"}, {"source_frame_rate", 25}},
       "01\\:02\\:03\\:04"},
      {"transcode", "transcode", tagged, {{"source_timecode_start", "23:59:59:24"}, {"source_frame_rate", 25}},
       "23\\:59\\:59\\:24"},
      // Drop frame at 29.97, told by the file's own tag: 00:59:59;29 is followed by 01:00:00;02.
      {"watermark job, drop frame", "watermark", drop, {{"source_timecode_start", "00:59:59:29"},
       {"source_frame_rate", 29.97}}, "00\\:59\\:59;29", "30000/1001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The index of the case names its folder. Several cases share a source, and in a common folder
    // their outputs could take each other's names.
    const fs::path out = dir.path() / "out" / std::to_string(&c - cases);
    json payload = {{"source_file", c.source.string()}, {"dest_dir", out.string()}};
    payload.update(c.clip);
    if (c.type == "watermark") {
      payload["config"] = {{"timecode", burnin}};
      // The watermark job reads codec and container beside its config, whereas the proxy and
      // transcode get them inside it, from `lossless`.
      payload["output_codec"] = "ffv1";
      payload["container"] = "mkv";
    } else {
      payload["config"] = lossless;
    }
    auto r = run_processing_job(c.type, payload, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    const std::string ours = frames((*r)["output_path"].get<std::string>(), "", dir.path() / "ours.rgb");
    // The reference is converted to yuv420p before the text is drawn, because drawing in another
    // format would change the pixels at the edges of the letters. The font option comes from the
    // processing code's own helper, so the glyphs do not depend on a font named here.
    const std::string reference =
        frames(c.source,
               "format=yuv420p,drawtext=timecode='" + c.reference_tc + "':rate=" + c.rate +
                   ":x=20:y=20:fontsize=28:fontcolor=0xffffff" +
                   drawtext_fontfile_option() + ",format=yuv420p",
               dir.path() / "ref.rgb");
    // Two frames of 320x180 at 3 bytes a pixel are 345600 bytes. Checking the size first keeps two
    // empty or cut-off dumps from passing as equal.
    ASSERT_EQ(reference.size(), 2u * 320u * 180u * 3u);
    ASSERT_EQ(ours.size(), reference.size());
    EXPECT_EQ(ours, reference);
    // Guards against both sides drawing nothing, in which case they would match each other and the
    // bare source too.
    const std::string untouched = frames(c.source, "", dir.path() / "src.rgb");
    EXPECT_NE(ours, untouched) << "something was drawn";
  }
}

}  // namespace
}  // namespace holvex::processing
