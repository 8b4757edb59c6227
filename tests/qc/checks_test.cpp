// Every check's outcomes as one table, run through the runner with a one-check profile.
// The measured checks run the fake ffmpeg and ffprobe first on PATH.
#include <gtest/gtest.h>

#include "qc/checks.hpp"
#include "qc/runner.hpp"
#include "qc/qc_support.hpp"

namespace holvex::qc::testing {
namespace {

struct Fake {
  std::string program;  // "" when nothing should run
  std::string out;
  std::string err;
  int code = 0;
};

struct Case {
  const char* name;
  std::string check_id;
  json clip;
  json params;
  Fake fake;
  QcSeverity severity;
  std::string message;
  std::optional<std::string> details = std::nullopt;
  std::string file = "clip.mov";  // under the test's folder
};

std::string lines(int n, const std::string& text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("[{} @ 0x5555] n:{}\n", text, i);
  return out;
}

std::string joined(int n, const std::string& text) {
  std::string out = lines(n, text);
  out.pop_back();
  return out;
}

std::string probe(const std::string& video, const std::string& audio) {
  return R"({"programs":[],"streams":[{"codec_type":"video","duration":")" + video +
         R"("},{"codec_type":"audio","duration":")" + audio + R"("}]})";
}

// ffmpeg's description of a 25 fps input of that length, and its last progress report.
std::string header(double secs) {
  return fmt::format("[info] Input #0, mov,mp4, from 'clip.mov':\n[info]   Duration: 00:00:{:05.2f}, start: 0.000000, "
                     "bitrate: 1539 kb/s\n[info]   Stream #0:0[0x1](und): Video: h264 (High), yuv420p, 320x240, "
                     "1000 kb/s, 25 fps, 25 tbr, 12800 tbn (default)\n[info] Stream mapping:\n",
                     secs);
}
std::string progress(long us) { return fmt::format("frame=1\nout_time_us={}\nprogress=end\n", us); }
std::string startup() {
  return "[h264 @ 0x1] [error] non-existing PPS 0 referenced\n[h264 @ 0x1] [error] decode_slice_header error\n"
         "[h264 @ 0x1] [error] no frame!\n";
}

const std::string kBlackAll = "[blackdetect @ 0x1] [info] black_start:0 black_end:9.96 black_duration:9.96\n";
const std::string kBlack2s = "[blackdetect @ 0x1] [info] black_start:3.2 black_end:5.2 black_duration:2\n";
const std::string kSilent3s = "[silencedetect @ 0x1] [info] silence_end: 7 | silence_duration: 3\n";
const std::string kSilentAll = "[silencedetect @ 0x1] [info] silence_end: 10 | silence_duration: 10\n";

const json kProres = {{"codec", "prores"}, {"resolution", {1920, 1080}}, {"fps", 23.976}};
const json kAudio = {{"audio_channels", 2}, {"duration_frames", 250}, {"fps", 25.0}};
const json kSony = {{"color_info", {{"color_space", "SGamut3Cine"}, {"transfer_function", "SLog3"}}}};
const std::string kDash = "\u2014";

std::vector<Case> cases() {
  return {
      // integrity
      {"a codec and a 1 MiB file", "integrity", {{"codec", "h264"}}, {}, {"ffmpeg", "", ""}, QcSeverity::Pass,
       "File integrity OK (1.0 MB)"},
      {"read to the end", "integrity", {{"codec", "h264"}}, {}, {"ffmpeg", progress(9960078), header(10.0)},
       QcSeverity::Pass, "File integrity OK (1.0 MB)", "Read 9.96 s of 10.00 s"},
      {"packets end early", "integrity", {{"codec", "h264"}}, {}, {"ffmpeg", progress(3516583), header(10.0)},
       QcSeverity::Fail, "File is truncated: Read 3.52 s of 10.00 s"},
      {"a partial file", "integrity", {{"codec", "h264"}}, {},
       {"ffmpeg", progress(9990000), header(10.0) + "[mov @ 0x1] [error] stream 1, offset 0x1d1e34: partial file\n"},
       QcSeverity::Fail, "File is truncated: Read 9.99 s of 10.00 s",
       "[mov @ 0x1] [error] stream 1, offset 0x1d1e34: partial file"},
      {"one damaged packet", "integrity", {{"codec", "h264"}}, {},
       {"ffmpeg", progress(10000000), header(10.0) + "[h264 @ 0x1] [error] Invalid NAL unit size (-15 > 10951).\n"},
       QcSeverity::Warn, "Corrupt data: 1 error(s) reported by the demuxer (Read 10.00 s of 10.00 s)",
       "[h264 @ 0x1] [error] Invalid NAL unit size (-15 > 10951)."},
      {"damage fails where the profile says so", "integrity", {{"codec", "h264"}}, {{"corrupt_data_fails", true}},
       {"ffmpeg", progress(10000000), header(10.0) + "[h264 @ 0x1] [error] Invalid NAL unit size (-15 > 10951).\n"},
       QcSeverity::Fail, "Corrupt data: 1 error(s) reported by the demuxer (Read 10.00 s of 10.00 s)",
       "[h264 @ 0x1] [error] Invalid NAL unit size (-15 > 10951)."},
      {"a stream joined mid-GOP", "integrity", {{"codec", "h264"}}, {},
       {"ffmpeg", progress(10000000), header(10.0) + startup() + startup()}, QcSeverity::Pass,
       "File integrity OK (1.0 MB)", "Read 10.00 s of 10.00 s"},
      {"start-up messages after damage count", "integrity", {{"codec", "h264"}}, {},
       {"ffmpeg", progress(10000000), header(10.0) + startup() + "[h264 @ 0x1] [error] concealing 300 DC\n" + startup()},
       QcSeverity::Warn, "Corrupt data: 4 error(s) reported by the demuxer (Read 10.00 s of 10.00 s)",
       "[h264 @ 0x1] [error] concealing 300 DC\n" + startup().substr(0, startup().size() - 1)},
      {"ffmpeg cannot read it", "integrity", {{"codec", "h264"}}, {},
       {"ffmpeg", "", "[error] @/clip.mov: Invalid data found when processing input\n", 1}, QcSeverity::Fail,
       "Media cannot be read (ffmpeg exited with code 1)", "[error] @/clip.mov: Invalid data found when processing input"},
      {"no codec", "integrity", {{"codec", nullptr}}, {}, {}, QcSeverity::Fail,
       "No video codec detected " + kDash + " file may be corrupt"},
      {"an empty codec", "integrity", {{"codec", ""}}, {}, {}, QcSeverity::Fail,
       "No video codec detected " + kDash + " file may be corrupt"},
      {"no file", "integrity", {{"codec", "h264"}}, {}, {}, QcSeverity::Fail, "File does not exist",
       "Path: @/gone.mov", "gone.mov"},
      {"an empty file", "integrity", {{"codec", "h264"}}, {}, {}, QcSeverity::Fail, "File is empty (0 bytes)",
       std::nullopt, "empty.mov"},
      {"a folder", "integrity", {{"codec", "h264"}}, {}, {}, QcSeverity::Fail,
       "Check failed with error: QC error: Cannot read file metadata: Is a directory", std::nullopt, "folder"},
      // resolution
      {"resolution at 23.976", "resolution", kProres, {}, {}, QcSeverity::Pass,
       "1920x1080 @ 23.98fps " + kDash + " prores"},
      {"resolution without a rate", "resolution", {{"codec", "prores"}, {"resolution", {1920, 1080}}, {"fps", nullptr}},
       {{"expected_fps", 25}}, {}, QcSeverity::Pass, "1920x1080 @ ?fps " + kDash + " prores"},
      {"a zero width", "resolution", {{"resolution", {0, 1080}}}, {{"expected_width", 0}}, {}, QcSeverity::Fail,
       "Unable to determine resolution"},
      {"one dimension", "resolution", {{"resolution", {1920}}}, {}, {}, QcSeverity::Fail,
       "Unable to determine resolution"},
      {"no resolution", "resolution", json(nullptr), {}, {}, QcSeverity::Fail, "Unable to determine resolution"},
      {"width and rate expected", "resolution", {{"codec", "prores"}, {"resolution", {1920, 1080}}, {"fps", 25.0}},
       {{"expected_width", 3840}, {"expected_fps", 25}}, {}, QcSeverity::Warn,
       "Resolution/FPS mismatch: Width: 1920 (expected: 3840)", "Codec: prores, Resolution: 1920x1080, FPS: 25"},
      {"1920.0 is not compared", "resolution", {{"codec", "prores"}, {"resolution", {1280, 720}}, {"fps", 25.0}},
       {{"expected_width", 1920.0}}, {}, QcSeverity::Pass, "1280x720 @ 25.00fps " + kDash + " prores"},
      {"24 against 23.976", "resolution", kProres, {{"expected_fps", 24}}, {}, QcSeverity::Warn,
       "Resolution/FPS mismatch: FPS: 23.976 (expected: 24)", "Codec: prores, Resolution: 1920x1080, FPS: 23.976"},
      {"23.98 against 23.976", "resolution", kProres, {{"expected_fps", 23.98}}, {}, QcSeverity::Pass,
       "1920x1080 @ 23.98fps " + kDash + " prores"},
      {"all three", "resolution", {{"resolution", {1920, 1080}}, {"fps", 25.0}},
       {{"expected_width", 3840}, {"expected_height", 2160}, {"expected_fps", 50.0}}, {}, QcSeverity::Warn,
       "Resolution/FPS mismatch: Width: 1920 (expected: 3840), Height: 1080 (expected: 2160), FPS: 25 (expected: 50)",
       "Codec: unknown, Resolution: 1920x1080, FPS: 25"},
      // color
      {"colour metadata", "color", kSony, {}, {}, QcSeverity::Pass, "Color: SGamut3Cine / SLog3"},
      {"another colour space", "color", kSony, {{"expected_color_space", "Rec709"}, {"expected_transfer", "Rec709"}},
       {}, QcSeverity::Warn, "Color space mismatch: SGamut3Cine (expected: Rec709)", "Transfer: SLog3"},
      {"unknown transfer", "color", {{"color_info", {{"color_space", nullptr}, {"transfer_function", nullptr}}}},
       {{"expected_transfer", "SLog3"}}, {}, QcSeverity::Warn, "Transfer function mismatch: unknown (expected: SLog3)",
       "Color space: unknown"},
      {"case matters", "color", {{"color_info", {{"color_space", "Rec709"}, {"transfer_function", "Rec709"}}}},
       {{"expected_color_space", "rec709"}}, {}, QcSeverity::Warn, "Color space mismatch: Rec709 (expected: rec709)",
       "Transfer: Rec709"},
      {"no colour metadata", "color", {{"color_info", nullptr}}, {}, {}, QcSeverity::Warn,
       "No color space metadata available"},
      // timecode
      {"a timecode", "timecode",
       {{"timecode_in", json{{"hours", 1}, {"minutes", 0}, {"seconds", 0}, {"frames", 0}, {"fps", 25.0}}}},
       {}, {}, QcSeverity::Pass, "Timecode present and valid", R"({"fps":25.0,"frames":0,"hours":1,"minutes":0,"seconds":0})"},
      {"any value", "timecode", {{"timecode_in", "01:00:00:00"}}, {}, {}, QcSeverity::Pass, "Timecode present and valid",
       R"("01:00:00:00")"},
      {"no timecode", "timecode", {{"timecode_in", nullptr}}, {}, {}, QcSeverity::Warn, "No embedded timecode found"},
      // black_frame
      {"four black segments", "black_frame", {}, {{"black_threshold_frames", 3}},
       {"ffmpeg", "", "frame=1\n" + lines(4, "blackdetect")}, QcSeverity::Warn,
       "4 black segments detected (threshold: 3)", joined(4, "blackdetect")},
      {"a last line without a line feed counts", "black_frame", {}, {{"black_threshold_frames", 3}},
       {"ffmpeg", "", lines(3, "blackdetect") + "[blackdetect @ 0x5555] n:3"}, QcSeverity::Warn,
       "4 black segments detected (threshold: 3)", joined(4, "blackdetect")},
      {"within threshold", "black_frame", {}, {}, {"ffmpeg", "", "x\r\n" + lines(3, "blackdetect")}, QcSeverity::Pass,
       "3 black segment(s) within threshold"},
      {"threshold -1", "black_frame", {}, {{"black_threshold_frames", -1}}, {"ffmpeg", "", "nothing black\n"},
       QcSeverity::Warn, "0 black segments detected (threshold: -1)", ""},
      {"5.0 reads as 3", "black_frame", {}, {{"black_threshold_frames", 5.0}},
       {"ffmpeg", "", lines(4, "blackdetect")}, QcSeverity::Warn, "4 black segments detected (threshold: 3)",
       joined(4, "blackdetect")},
      {"no black", "black_frame", {}, json(nullptr), {"ffmpeg", "", "frame=125\n"}, QcSeverity::Pass,
       "No black frames detected"},
      {"ffmpeg cannot read the file", "black_frame", {}, {},
       {"ffmpeg", "", "ffmpeg version 5.1\n@/clip.mov: Invalid data found when processing input\n", 1},
       QcSeverity::Fail, "Check failed with error: QC error: ffmpeg exited with code 1: @/clip.mov: Invalid data found "
                         "when processing input"},
      {"black for most of the clip", "black_frame", {}, {{"max_total_ratio", 0.5}, {"max_segment_secs", 2}},
       {"ffmpeg", progress(10000000), header(10.0) + kBlackAll}, QcSeverity::Fail,
       "Black for 10.0 s from 00:00:00.00 (longest 10.0 s, 100 % of the clip)", kBlackAll.substr(0, kBlackAll.size() - 1)},
      {"one black segment too long", "black_frame", {}, {{"max_total_ratio", 0.5}, {"max_segment_secs", 1}},
       {"ffmpeg", progress(10000000), header(10.0) + kBlack2s}, QcSeverity::Warn,
       "Black for 2.0 s from 00:00:03.20 (longest 2.0 s, 20 % of the clip)", kBlack2s.substr(0, kBlack2s.size() - 1)},
      {"without length limits the count decides", "black_frame", {}, {},
       {"ffmpeg", progress(10000000), header(10.0) + kBlackAll}, QcSeverity::Pass, "1 black segment(s) within threshold"},
      {"black on a decode that ended early", "black_frame", {}, {},
       {"ffmpeg", progress(3240000), header(10.0)}, QcSeverity::Fail,
       "Check failed with error: QC error: Not measured, the media ends early: Decoded 3.24 s of 10.00 s"},
      // silence
      {"a 3 s dropout", "silence", kAudio, {{"max_total_ratio", 0.5}, {"max_segment_secs", 2}},
       {"ffmpeg", progress(10000000), header(10.0) + kSilent3s}, QcSeverity::Warn,
       "Silent for 3.0 s from 00:00:04.00 (longest 3.0 s, 30 % of the clip)", kSilent3s.substr(0, kSilent3s.size() - 1)},
      {"silent throughout", "silence", kAudio, {{"max_total_ratio", 0.2}},
       {"ffmpeg", progress(10000000), header(10.0) + kSilentAll}, QcSeverity::Fail,
       "Silent for 10.0 s from 00:00:00.00 (longest 10.0 s, 100 % of the clip)",
       kSilentAll.substr(0, kSilentAll.size() - 1)},
      {"six silences", "silence", kAudio, {}, {"ffmpeg", "", lines(6, "silencedetect") + lines(6, "silence_end")},
       QcSeverity::Warn, "6 silence segments detected", joined(6, "silence_end")},
      {"five silences", "silence", kAudio, {}, {"ffmpeg", "", lines(5, "silence_end")}, QcSeverity::Pass,
       "5 brief silence segment(s) " + kDash + " within normal range"},
      {"no silence", "silence", kAudio, {}, {"ffmpeg", "", "size=N/A\n"}, QcSeverity::Pass, "No silence detected"},
      {"0 channels", "silence", {{"audio_channels", 0}}, {}, {}, QcSeverity::Pass,
       "No audio tracks " + kDash + " silence check skipped"},
      {"2.0 channels", "silence", {{"audio_channels", 2.0}}, {}, {}, QcSeverity::Pass,
       "No audio tracks " + kDash + " silence check skipped"},
      {"no channels", "silence", json::object(), {}, {}, QcSeverity::Pass,
       "No audio tracks " + kDash + " silence check skipped"},
      {"a cut-off file", "silence", kAudio, {}, {"ffmpeg", "", lines(2, "silence_end") + "Error while decoding\n", 69},
       QcSeverity::Fail, "Check failed with error: QC error: ffmpeg exited with code 69: Error while decoding"},
      // av_sync
      {"70 ms of drift", "av_sync", kAudio, {{"max_drift_ms", 40.0}}, {"ffprobe", probe("10.010000", "10.080000"), ""},
       QcSeverity::Fail, "A/V drift: 70.0ms exceeds 40ms threshold", "Video: 10.010s, Audio: 10.080s"},
      {"drift exactly M", "av_sync", kAudio, {{"max_drift_ms", 250}}, {"ffprobe", probe("1.5", "1.25"), ""},
       QcSeverity::Warn, "A/V drift: 250.0ms approaching threshold", "Video: 1.500s, Audio: 1.250s"},
      {"drift exactly M/2", "av_sync", kAudio, {{"max_drift_ms", 500}}, {"ffprobe", probe("1.5", "1.25"), ""},
       QcSeverity::Pass, "Audio/Video sync OK"},
      {"the text 40", "av_sync", kAudio, {{"max_drift_ms", "40"}}, {"ffprobe", probe("10.0", "10.03"), ""},
       QcSeverity::Warn, "A/V drift: 30.0ms approaching threshold", "Video: 10.000s, Audio: 10.030s"},
      {"the second audio stream", "av_sync", kAudio, {},
       {"ffprobe",
        R"({"streams":[{"codec_type":"audio","duration":"N/A"},{"codec_type":"video","duration":10.5},)"
        R"({"codec_type":"video","duration":"10.0"},{"codec_type":"audio","duration":"10.1"}]})",
        ""},
       QcSeverity::Fail, "A/V drift: 100.0ms exceeds 40ms threshold", "Video: 10.000s, Audio: 10.100s"},
      {"no audio duration", "av_sync", kAudio, {},
       {"ffprobe", R"({"streams":[{"codec_type":"video","duration":"10.0"}]})", ""}, QcSeverity::Warn,
       "Cannot determine duration for A/V sync analysis"},
      {"output that is no JSON", "av_sync", kAudio, {}, {"ffprobe", "not json", ""}, QcSeverity::Warn,
       "Cannot determine duration for A/V sync analysis"},
      {"ffprobe fails", "av_sync", kAudio, {},
       {"ffprobe", "{}", "[mov,mp4 @ 0x1] moov atom not found\n@/clip.mov: Invalid data found when processing input\n", 1},
       QcSeverity::Fail, "Check failed with error: QC error: ffprobe exited with code 1: @/clip.mov: Invalid data found "
                         "when processing input"},
      {"no frames", "av_sync", {{"audio_channels", 2}, {"duration_frames", 0}, {"fps", 25.0}}, {}, {},
       QcSeverity::Warn, "Cannot determine duration for A/V sync analysis"},
      {"no rate", "av_sync", {{"audio_channels", 2}, {"duration_frames", 25}, {"fps", 0}}, {}, {}, QcSeverity::Warn,
       "Cannot determine duration for A/V sync analysis"},
      {"no audio for sync", "av_sync", {{"audio_channels", 0}, {"duration_frames", 0}}, {}, {}, QcSeverity::Pass,
       "No audio tracks " + kDash + " A/V sync check skipped"},
  };
}

// "@/" stands for the test's folder.
std::string with_dir(std::string text, const fs::path& dir) {
  const std::string folder = dir.string() + "/";
  for (auto at = text.find("@/"); at != std::string::npos; at = text.find("@/", at + folder.size()))
    text.replace(at, 2, folder);
  return text;
}

TEST(QcChecksTest, OutcomesOfEveryCheck) {
  FakeTools tools;
  test::TempDir tmp;
  write_file(tmp.path() / "clip.mov", std::string(1048576, 'x'));
  write_file(tmp.path() / "empty.mov", "");
  fs::create_directories(tmp.path() / "folder");
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    tools.set("ffmpeg", "", "", 0);
    tools.set("ffprobe", "", "", 0);
    if (!c.fake.program.empty()) tools.set(c.fake.program, with_dir(c.fake.out, tmp.path()),
                                           with_dir(c.fake.err, tmp.path()), c.fake.code);
    const auto result = run_qc_profile(c.clip, (tmp.path() / c.file).string(), one_check(c.check_id, c.params), "card",
                                       "clip");
    ASSERT_EQ(result.results.size(), 1u);
    const auto& r = result.results[0];
    EXPECT_EQ(r.check_id, c.check_id);
    EXPECT_EQ(to_string(r.severity), to_string(c.severity));
    EXPECT_EQ(r.message, with_dir(c.message, tmp.path()));
    EXPECT_EQ(r.details, c.details ? std::optional(with_dir(*c.details, tmp.path())) : std::nullopt);
    EXPECT_EQ(result.overall_status, c.severity);
    // A check starts only the program it needs, and only when it measures.
    for (const char* program : {"ffmpeg", "ffprobe"})
      EXPECT_EQ(tools.args(program).has_value(), c.fake.program == program) << program;
  }
}

TEST(QcChecksTest, ProgramsGetExactlyTheirArguments) {
  FakeTools tools;
  test::TempDir tmp;
  const std::string file = (tmp.path() / "A001.mov").string();
  struct Run {
    std::string check_id;
    json params;
    std::string program;
    std::vector<std::string> args;
  };
  const json audio = {{"codec", "h264"}, {"audio_channels", 2}, {"duration_frames", 250}, {"fps", 25.0}};
  const std::vector<std::string> pass = {"-nostdin", "-nostats", "-loglevel", "level+info", "-progress", "pipe:1",
                                         "-i", file};
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> out = pass;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const std::vector<Run> runs = {
      {"black_frame", {}, "ffmpeg", with({"-vf", "blackdetect=d=0.04:pix_th=0.01", "-an", "-f", "null", "-"})},
      {"black_frame", {{"black_pix_threshold", 0.1}}, "ffmpeg",
       with({"-vf", "blackdetect=d=0.04:pix_th=0.1", "-an", "-f", "null", "-"})},
      {"black_frame", {{"black_pix_threshold", 1}}, "ffmpeg",
       with({"-vf", "blackdetect=d=0.04:pix_th=1", "-an", "-f", "null", "-"})},
      {"black_frame", {{"black_pix_threshold", 0.000001}}, "ffmpeg",
       with({"-vf", "blackdetect=d=0.04:pix_th=0.000001", "-an", "-f", "null", "-"})},
      {"silence", {}, "ffmpeg", with({"-af", "silencedetect=n=-60dB:d=1", "-vn", "-f", "null", "-"})},
      {"silence", {{"silence_noise_db", -50.0}, {"silence_duration", 0.5}}, "ffmpeg",
       with({"-af", "silencedetect=n=-50dB:d=0.5", "-vn", "-f", "null", "-"})},
      {"integrity", {}, "ffmpeg", with({"-c", "copy", "-f", "null", "-"})},
      {"av_sync", {}, "ffprobe",
       {"-v", "error", "-show_entries", "stream=duration,codec_type", "-of", "json", file}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.check_id + " " + run.params.dump());
    tools.set(run.program, "", "");
    write_file(file, "x");
    run_qc_profile(audio, file, one_check(run.check_id, run.params), "card", "clip");
    EXPECT_EQ(tools.args(run.program), run.args);
  }
  // A profile that analyses frames reads the media once: integrity, black and silence share
  // one decode with both filters.
  tools.set("ffmpeg", "", "");
  QcProfile all{"p", "P", "", {{"integrity", true, {}}, {"black_frame", true, {}}, {"silence", true, {}}}};
  run_qc_profile(json{{"codec", "h264"}, {"audio_channels", 2}}, file, all, "card", "clip");
  EXPECT_EQ(tools.runs("ffmpeg"), 1u);
  EXPECT_EQ(tools.args("ffmpeg"), with({"-vf", "blackdetect=d=0.04:pix_th=0.01", "-af", "silencedetect=n=-60dB:d=1",
                                        "-f", "null", "-"}));
  // A relative path reaches the programs as an absolute one: never an option or a protocol.
  tools.set("ffmpeg", "", "");
  run_qc_profile(audio, "concat:a.mov|b.mov", one_check("black_frame"), "card", "clip");
  const auto args = tools.args("ffmpeg");
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[7], (fs::current_path() / "concat:a.mov|b.mov").string());
}

TEST(QcChecksTest, ProgramsThatCannotStartFailTheirCheck) {
  test::TempDir empty;
  test::EnvGuard path("PATH", empty.path().string());
  const json audio = {{"audio_channels", 2}, {"duration_frames", 250}, {"fps", 25.0}};
  QcProfile profile{"p", "P", "", {{"black_frame", true, {}}, {"silence", true, {}}, {"av_sync", true, {}}}};
  const auto result = run_qc_profile(audio, "/nowhere/clip.mov", profile, "card", "clip");
  ASSERT_EQ(result.results.size(), 3u);
  EXPECT_EQ(result.overall_status, QcSeverity::Fail);
  EXPECT_EQ(result.results[0].check_id, "av_sync");
  EXPECT_TRUE(result.results[0].message.starts_with("Check failed with error: QC error: ffprobe failed: "))
      << result.results[0].message;
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(result.results[i].severity, QcSeverity::Fail);
    EXPECT_TRUE(result.results[i].message.starts_with("Check failed with error: QC error: FFmpeg execution failed: "))
        << result.results[i].message;
    EXPECT_FALSE(result.results[i].details);
  }
  EXPECT_EQ(result.results[1].check_name, "Black Frame Detection");
  EXPECT_EQ(result.results[2].check_name, "Silence Detection");
}

}  // namespace
}  // namespace holvex::qc::testing
