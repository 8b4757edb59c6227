// Every check's outcomes as one table, run through the runner with a one-check profile.
// The measured checks run the fake ffmpeg and ffprobe first on PATH.
#include <gtest/gtest.h>

#include "qc/checks.hpp"
#include "qc/runner.hpp"
#include "qc/qc_support.hpp"

namespace holvex::qc::testing {
namespace {

// One scripted run of a program: what it prints on its two streams and the code it exits with. The
// default is a silent success, which OutcomesOfEveryCheck falls back on for a program that a row
// expects not to run.
struct Fake {
  std::string out;
  std::string err;
  int code = 0;
};

// One row of the table. The optional fakes have a double use: they script a program, and their
// presence is itself an expectation, as the test compares it with whether the program was started.
// A row with ffprobe set and ffmpeg none therefore demands that the check stops after probing, as
// it must for an unreadable file.
struct Case {
  // Goes into SCOPED_TRACE, so that a failing expectation names its row.
  const char* name;
  std::string check_id;
  // The catalogue's record of the clip, which may say less than the file does. Rows that leave the
  // channels out here but have an audio stream in the probe still expect the sound to be measured.
  json clip;
  json params;
  std::optional<Fake> ffprobe;  // none: nothing should run
  std::optional<Fake> ffmpeg;   // none: ffmpeg should not run
  QcSeverity severity;
  std::string message;
  // None means that the result must have no details at all. An empty string is a different
  // expectation: the row with threshold -1 wants details that are present but empty.
  std::optional<std::string> details = std::nullopt;
  // The test creates clip.mov, empty.mov and a directory called folder. It does not create
  // gone.mov, which gives the "File does not exist" outcome.
  std::string file = "clip.mov";  // under the test's folder
};

// Gives n lines that each end in a line feed; lines(2, "silence_end") is "[silence_end @ 0x5555]
// n:0" and the same with n:1. The check counts lines by the word in them, so the text decides
// whether a line is counted.
std::string lines(int n, const std::string& text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("[{} @ 0x5555] n:{}\n", text, i);
  return out;
}

// The form in which matching lines appear in a result's details: joined by line feeds, with none
// at the end. n must be at least 1, because pop_back on an empty string is undefined.
std::string joined(int n, const std::string& text) {
  std::string out = lines(n, text);
  out.pop_back();
  return out;
}

// ffprobe's report of `video` video streams (the first stating `frames` when given, at 25
// fps) and `audio` audio streams of that codec.
Fake probe(int audio = 1, std::optional<int> frames = std::nullopt, const std::string& codec = "pcm_s16le",
           int video = 1) {
  // Built as JSON and dumped, so that a test can parse the output again and alter a stream, as the
  // one for a picture without a decoder does.
  json streams = json::array();
  for (int i = 0; i < video; ++i) {
    // attached_pic 0 marks the stream as a real picture and not cover art. The time base matches
    // the one that decoded() writes in its frame list.
    json v = {{"index", i}, {"codec_type", "video"}, {"codec_name", "h264"}, {"avg_frame_rate", "25/1"}, {"time_base", "1/12800"},
              {"disposition", {{"attached_pic", 0}}}};
    // Without a stated count the integrity check has only the length to compare; with one it can
    // also miss single frames. For 250 frames the stream says "250", as a string, and a duration
    // of 250 / 25 = "10.000000".
    if (frames && i == 0) {
      v["nb_frames"] = std::to_string(*frames);
      v["duration"] = fmt::format("{:.6f}", *frames / 25.0);
    }
    streams.push_back(v);
  }
  for (int i = 0; i < audio; ++i) streams.push_back({{"codec_type", "audio"}, {"codec_name", codec}});
  return Fake{json{{"programs", json::array()}, {"streams", streams}}.dump(), ""};
}
// An empty JSON object together with an exit code of 1. The checks quote the end of the error
// line, after the file's name, as their reason.
const Fake kUnreadable = {"{\n\n}\n",
                          "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x1] moov atom not found\n@/clip.mov: Invalid data found when "
                          "processing input\n",
                          1};

// ffmpeg's framecrc lines: video frames `from` … `to` − 1 at 25 fps (time base 1/12800)
// and `audio_frames` frames of `samples` each at 48 kHz; `skip` leaves one video frame out.
std::string decoded(int to, int audio_frames = 0, int samples = 480, int skip = -1, int from = 0) {
  // The header lines give the time bases needed to turn ticks into seconds: 1/12800 for stream 0
  // and 1/48000 for stream 1.
  std::string out = "#software: Lavf59.27.100\n#tb 0: 1/12800\n#media_type 0: video\n#codec_id 0: wrapped_avframe\n"
                    "#tb 1: 1/48000\n#media_type 1: audio\n#codec_id 1: pcm_s16le\n";
  // A frame lasts 12800 / 25 = 512 ticks and the end of the last one is the decoded length: 88
  // frames end at 3.52 s. A skipped frame leaves a gap but not a shorter list: decoded(250, 0,
  // 480, 125) has 249 frames and still ends at 10.00 s.
  for (int i = from; i < to; ++i)
    if (i != skip) out += fmt::format("0, {:10}, {:10}, {:8}, {:8}, 0x1d2b3c4d\n", i * 512, i * 512, 512, 472);
  // Sound ends at frames × samples / 48000: 1007 frames of 480 give 10.070 s, which is 70 ms past
  // a picture of 250 frames. For AAC, 473 frames of 1024 end at 10.091 s; less one frame of 0.021
  // s, which may be padding, a drift of 69.3 ms remains. The size is two bytes a sample.
  for (int i = 0; i < audio_frames; ++i)
    out += fmt::format("1, {:10}, {:10}, {:8}, {:8}, 0x0a0b0c0d\n", i * samples, i * samples, samples, samples * 2);
  return out;
}

// ffmpeg's description of a 25 fps input of that length, from a demuxer of that name.
std::string header(double secs, const std::string& demuxer = "mov,mp4,m4a,3gp,3g2,mj2") {
  // Hours and minutes are fixed at zero, so secs must stay below 60. The demuxer's name matters as
  // well: rows with "[mxf @" messages pass "mxf", and those messages are then reported as the
  // demuxer's, while "[h264 @" ones are the decoder's.
  return fmt::format("[info] Input #0, {}, from 'clip.mov':\n[info]   Duration: 00:00:{:05.2f}, start: 0.000000, "
                     "bitrate: 1539 kb/s\n[info]   Stream #0:0[0x1](und): Video: h264 (High), yuv420p, 320x240, "
                     "1000 kb/s, 25 fps, 25 tbr, 12800 tbn (default)\n[info] Stream mapping:\n",
                     demuxer, secs);
}
// An empty out gives a run without a frame list. The integrity check then has no decoded length to
// judge by, and its first row passes without details.
Fake ffmpeg(const std::string& out, const std::string& err = "", int code = 0) { return Fake{out, err, code}; }
std::string startup() {
  // The three errors a decoder reports until the first key frame when a stream starts in the
  // middle of a group. They are ignored at the start, even twice over, but count once real damage
  // has been seen: startup, one concealing error and startup again give 1 + 3 = 4 errors.
  return "[h264 @ 0x1] [error] non-existing PPS 0 referenced\n[h264 @ 0x1] [error] decode_slice_header error\n"
         "[h264 @ 0x1] [error] no frame!\n";
}

// 9.96 s is shown as 10.0 s, and 9.96 / 10 as 100 %. With a max_total_ratio of 0.5 this fails;
// without length limits the same line is just one segment, within the threshold of 3.
const std::string kBlackAll = "[blackdetect @ 0x1] [info] black_start:0 black_end:9.96 black_duration:9.96\n";
// Two seconds in ten are 20 %, below the ratio of 0.5 but longer than a max_segment_secs of 1.
// Exceeding the segment limit alone gives a warning and not a failure.
const std::string kBlack2s = "[blackdetect @ 0x1] [info] black_start:3.2 black_end:5.2 black_duration:2\n";
// The line has an end and a duration but no start, so the start is worked out: 7 - 3 = 4, reported
// as 00:00:04.00.
const std::string kSilent3s = "[silencedetect @ 0x1] [info] silence_end: 7 | silence_duration: 3\n";
// End and duration are equal, so the silence starts at zero and fills the clip: a ratio of 1
// against a limit of 0.2 fails.
const std::string kSilentAll = "[silencedetect @ 0x1] [info] silence_end: 10 | silence_duration: 10\n";
// Kept without a line feed so that the same constant can be the expected details. Rows add the
// line feed where the line is part of ffmpeg's output.
const std::string kNal = "[h264 @ 0x1] [error] Invalid NAL unit size (-15 > 10951).";
const std::string kSyncLost = "[mxf @ 0x1] [warning] edit unit sync lost on stream 0, jumping from 125 to 126";
// A jump from 125 to 128 loses three frames, which is why its rows decode 247 of 250. Those frames
// are numbered without a gap and end at 9.88 s, so the check has to add the jump to reach 10.00 s.
// Without that, A/V sync would see 120 ms of drift that is not there.
const std::string kSyncLost3 = "[mxf @ 0x1] [warning] edit unit sync lost on stream 0, jumping from 125 to 128";

// A rate of 23.976 is shown with two decimals in the pass message and as given in the warning. It
// also probes the tolerance: an expected 23.98 is 0.004 away and passes, while 24 is 0.024 away
// and warns.
const json kProres = {{"codec", "prores"}, {"resolution", {1920, 1080}}, {"fps", 23.976}};
// Used by the silence and A/V sync rows. Its two channels do not decide whether there is sound:
// with probe(0) the same clip is skipped as having no audio tracks.
const json kAudio = {{"audio_channels", 2}, {"duration_frames", 250}, {"fps", 25.0}};
const json kSony = {{"color_info", {{"color_space", "SGamut3Cine"}, {"transfer_function", "SLog3"}}}};
const json kH264 = {{"codec", "h264"}};
const std::string kDash = "\u2014";
// Opens the message of a check that could not measure. Such a check ends in Fail with its reason,
// so that a file nobody could read is not taken for one without black or silence.
const std::string kNotMeasured = "Check failed with error: QC error: Not measured, ";

// Rows follow the order of the fields in Case, and the last two may be left out. In the place of a
// fake, {} means none, just like std::nullopt, so the resolution, color and timecode rows demand
// that neither program runs. To cover a new outcome, add a row; the test needs no change.
std::vector<Case> cases() {
  // Limits are tested on both sides. Four black segments exceed a threshold of 3 and three do not;
  // six silences warn and five pass. For A/V sync the drift fails above the limit M and warns
  // above M/2: a picture of 1.600 s and sound of 1.350 s differ by 250 ms, which warns at M = 250
  // and passes at M = 500. For integrity, 249 frames (9.96 s of 10.00 s) are close enough, but 175
  // (7.00 s) count as truncated.
  return {
      // integrity
      {"a codec and a 1 MiB file", "integrity", kH264, {}, probe(), ffmpeg(""), QcSeverity::Pass,
       "File integrity OK (1.0 MB)"},
      {"decoded to the end", "integrity", kH264, {}, probe(), ffmpeg(decoded(249), header(10.0)), QcSeverity::Pass,
       "File integrity OK (1.0 MB)", "Decoded 9.96 s of 10.00 s"},
      {"frames end early", "integrity", kH264, {}, probe(), ffmpeg(decoded(88), header(10.0)), QcSeverity::Fail,
       "File is truncated: Decoded 3.52 s of 10.00 s"},
      {"a partial file", "integrity", kH264, {}, probe(),
       ffmpeg(decoded(250), header(10.0) + "[mov @ 0x1] [error] stream 1, offset 0x1d1e34: partial file\n"),
       QcSeverity::Fail, "File is truncated: Decoded 10.00 s of 10.00 s",
       "[mov @ 0x1] [error] stream 1, offset 0x1d1e34: partial file"},
      {"one damaged packet", "integrity", kH264, {}, probe(), ffmpeg(decoded(250), header(10.0) + kNal + "\n"),
       QcSeverity::Warn, "Corrupt data: 1 error(s) reported by the decoder (Decoded 10.00 s of 10.00 s)", kNal},
      {"damage fails where the profile says so", "integrity", kH264, {{"corrupt_data_fails", true}}, probe(),
       ffmpeg(decoded(250), header(10.0) + kNal + "\n"), QcSeverity::Fail,
       "Corrupt data: 1 error(s) reported by the decoder (Decoded 10.00 s of 10.00 s)", kNal},
      {"a demuxer that lost its place and a frame fewer than stated", "integrity", kH264, {}, probe(1, 250),
       ffmpeg(decoded(250, 0, 480, 125), header(10.0, "mxf") + kSyncLost + "\n"), QcSeverity::Warn,
       "Corrupt data: 1 error(s) reported by the demuxer, 249 of 250 frames decoded (Decoded 10.00 s of 10.00 s)",
       kSyncLost},
      {"a frame fewer than stated and nothing said", "integrity", kH264, {}, probe(1, 250),
       ffmpeg(decoded(250, 0, 480, 125), header(10.0)), QcSeverity::Warn,
       "Corrupt data: 249 of 250 frames decoded (Decoded 10.00 s of 10.00 s)"},
      {"frames the demuxer jumped over, numbered as if they were not there", "integrity", kH264, {}, probe(1, 250),
       ffmpeg(decoded(247, 1000), header(10.0, "mxf") + kSyncLost3 + "\n"), QcSeverity::Warn,
       "Corrupt data: 1 error(s) reported by the demuxer, 247 of 250 frames decoded (Decoded 10.00 s of 10.00 s)",
       kSyncLost3},
      {"an MXF cut short", "integrity", kH264, {}, probe(1, 250), ffmpeg(decoded(175, 700), header(10.0, "mxf")),
       QcSeverity::Fail, "File is truncated: Decoded 7.00 s of 10.00 s"},
      {"every frame the container states", "integrity", kH264, {}, probe(1, 250),
       ffmpeg(decoded(250), header(10.0)), QcSeverity::Pass, "File integrity OK (1.0 MB)",
       "Decoded 10.00 s of 10.00 s"},
      {"complaints of the output side are not the media's", "integrity", kH264, {}, probe(),
       ffmpeg(decoded(250), header(10.0) +
                                "[framecrc @ 0x1] [error] Application provided invalid, non monotonically increasing "
                                "dts to muxer in stream 0: 2 >= 2\n"),
       QcSeverity::Pass, "File integrity OK (1.0 MB)", "Decoded 10.00 s of 10.00 s"},
      {"a stream joined mid-GOP", "integrity", kH264, {}, probe(),
       ffmpeg(decoded(250), header(10.0) + startup() + startup()), QcSeverity::Pass, "File integrity OK (1.0 MB)",
       "Decoded 10.00 s of 10.00 s"},
      {"start-up messages after damage count", "integrity", kH264, {}, probe(),
       ffmpeg(decoded(250), header(10.0) + startup() + "[h264 @ 0x1] [error] concealing 300 DC\n" + startup()),
       QcSeverity::Warn, "Corrupt data: 4 error(s) reported by the decoder (Decoded 10.00 s of 10.00 s)",
       "[h264 @ 0x1] [error] concealing 300 DC\n" + startup().substr(0, startup().size() - 1)},
      {"ffmpeg cannot read it", "integrity", kH264, {}, probe(),
       ffmpeg("", "[error] @/clip.mov: Invalid data found when processing input\n", 1), QcSeverity::Fail,
       "Media cannot be read (ffmpeg exited with code 1)", "[error] @/clip.mov: Invalid data found when processing input"},
      {"ffprobe cannot read it", "integrity", kH264, {}, kUnreadable, std::nullopt, QcSeverity::Fail,
       "Media cannot be read: Invalid data found when processing input"},
      {"no picture and no sound", "integrity", kH264, {},
       Fake{R"({"streams":[{"codec_type":"data","codec_tag_string":"tmcd"}]})", ""}, std::nullopt, QcSeverity::Fail,
       "No video or audio stream in the file"},
      {"no codec", "integrity", {{"codec", nullptr}}, {}, std::nullopt, std::nullopt, QcSeverity::Fail,
       "No video codec detected " + kDash + " file may be corrupt"},
      {"an empty codec", "integrity", {{"codec", ""}}, {}, std::nullopt, std::nullopt, QcSeverity::Fail,
       "No video codec detected " + kDash + " file may be corrupt"},
      {"no file", "integrity", kH264, {}, std::nullopt, std::nullopt, QcSeverity::Fail, "File does not exist",
       "Path: @/gone.mov", "gone.mov"},
      {"an empty file", "integrity", kH264, {}, std::nullopt, std::nullopt, QcSeverity::Fail, "File is empty (0 bytes)",
       std::nullopt, "empty.mov"},
      {"a folder", "integrity", kH264, {}, std::nullopt, std::nullopt, QcSeverity::Fail,
       "Check failed with error: QC error: Cannot read file metadata: Is a directory", std::nullopt, "folder"},
      // resolution
      {"resolution at 23.976", "resolution", kProres, {}, {}, {}, QcSeverity::Pass,
       "1920x1080 @ 23.98fps " + kDash + " prores"},
      {"resolution without a rate", "resolution", {{"codec", "prores"}, {"resolution", {1920, 1080}}, {"fps", nullptr}},
       {{"expected_fps", 25}}, {}, {}, QcSeverity::Pass, "1920x1080 @ ?fps " + kDash + " prores"},
      {"a zero width", "resolution", {{"resolution", {0, 1080}}}, {{"expected_width", 0}}, {}, {}, QcSeverity::Fail,
       "Unable to determine resolution"},
      {"one dimension", "resolution", {{"resolution", {1920}}}, {}, {}, {}, QcSeverity::Fail,
       "Unable to determine resolution"},
      {"no resolution", "resolution", json(nullptr), {}, {}, {}, QcSeverity::Fail, "Unable to determine resolution"},
      {"width and rate expected", "resolution", {{"codec", "prores"}, {"resolution", {1920, 1080}}, {"fps", 25.0}},
       {{"expected_width", 3840}, {"expected_fps", 25}}, {}, {}, QcSeverity::Warn,
       "Resolution/FPS mismatch: Width: 1920 (expected: 3840)", "Codec: prores, Resolution: 1920x1080, FPS: 25"},
      {"1920.0 is not compared", "resolution", {{"codec", "prores"}, {"resolution", {1280, 720}}, {"fps", 25.0}},
       {{"expected_width", 1920.0}}, {}, {}, QcSeverity::Pass, "1280x720 @ 25.00fps " + kDash + " prores"},
      {"24 against 23.976", "resolution", kProres, {{"expected_fps", 24}}, {}, {}, QcSeverity::Warn,
       "Resolution/FPS mismatch: FPS: 23.976 (expected: 24)", "Codec: prores, Resolution: 1920x1080, FPS: 23.976"},
      {"23.98 against 23.976", "resolution", kProres, {{"expected_fps", 23.98}}, {}, {}, QcSeverity::Pass,
       "1920x1080 @ 23.98fps " + kDash + " prores"},
      {"all three", "resolution", {{"resolution", {1920, 1080}}, {"fps", 25.0}},
       {{"expected_width", 3840}, {"expected_height", 2160}, {"expected_fps", 50.0}}, {}, {}, QcSeverity::Warn,
       "Resolution/FPS mismatch: Width: 1920 (expected: 3840), Height: 1080 (expected: 2160), FPS: 25 (expected: 50)",
       "Codec: unknown, Resolution: 1920x1080, FPS: 25"},
      // color
      {"colour metadata", "color", kSony, {}, {}, {}, QcSeverity::Pass, "Color: SGamut3Cine / SLog3"},
      {"another colour space", "color", kSony, {{"expected_color_space", "Rec709"}, {"expected_transfer", "Rec709"}}, {}, {}, QcSeverity::Warn, "Color space mismatch: SGamut3Cine (expected: Rec709)", "Transfer: SLog3"},
      {"unknown transfer", "color", {{"color_info", {{"color_space", nullptr}, {"transfer_function", nullptr}}}},
       {{"expected_transfer", "SLog3"}}, {}, {}, QcSeverity::Warn, "Transfer function mismatch: unknown (expected: SLog3)",
       "Color space: unknown"},
      {"case matters", "color", {{"color_info", {{"color_space", "Rec709"}, {"transfer_function", "Rec709"}}}},
       {{"expected_color_space", "rec709"}}, {}, {}, QcSeverity::Warn, "Color space mismatch: Rec709 (expected: rec709)",
       "Transfer: Rec709"},
      {"no colour metadata", "color", {{"color_info", nullptr}}, {}, {}, {}, QcSeverity::Warn,
       "No color space metadata available"},
      // timecode
      {"a timecode", "timecode",
       {{"timecode_in", json{{"hours", 1}, {"minutes", 0}, {"seconds", 0}, {"frames", 0}, {"fps", 25.0}}}},
       {}, {}, {}, QcSeverity::Pass, "Timecode present and valid", R"({"fps":25.0,"frames":0,"hours":1,"minutes":0,"seconds":0})"},
      {"any value", "timecode", {{"timecode_in", "01:00:00:00"}}, {}, {}, {}, QcSeverity::Pass, "Timecode present and valid",
       R"("01:00:00:00")"},
      {"no timecode", "timecode", {{"timecode_in", nullptr}}, {}, {}, {}, QcSeverity::Warn, "No embedded timecode found"},
      // black_frame
      {"four black segments", "black_frame", {}, {{"black_threshold_frames", 3}}, probe(),
       ffmpeg("", "frame=1\n" + lines(4, "blackdetect")), QcSeverity::Warn, "4 black segments detected (threshold: 3)",
       joined(4, "blackdetect")},
      {"a last line without a line feed counts", "black_frame", {}, {{"black_threshold_frames", 3}}, probe(),
       ffmpeg("", lines(3, "blackdetect") + "[blackdetect @ 0x5555] n:3"), QcSeverity::Warn,
       "4 black segments detected (threshold: 3)", joined(4, "blackdetect")},
      {"within threshold", "black_frame", {}, {}, probe(), ffmpeg("", "x\r\n" + lines(3, "blackdetect")),
       QcSeverity::Pass, "3 black segment(s) within threshold"},
      {"threshold -1", "black_frame", {}, {{"black_threshold_frames", -1}}, probe(), ffmpeg("", "nothing black\n"),
       QcSeverity::Warn, "0 black segments detected (threshold: -1)", ""},
      {"5.0 reads as 3", "black_frame", {}, {{"black_threshold_frames", 5.0}}, probe(),
       ffmpeg("", lines(4, "blackdetect")), QcSeverity::Warn, "4 black segments detected (threshold: 3)",
       joined(4, "blackdetect")},
      {"no black", "black_frame", {}, json(nullptr), probe(), ffmpeg("", "frame=125\n"), QcSeverity::Pass,
       "No black frames detected"},
      {"ffmpeg cannot read the file", "black_frame", {}, {}, probe(),
       ffmpeg("", "ffmpeg version 5.1\n@/clip.mov: Invalid data found when processing input\n", 1), QcSeverity::Fail,
       kNotMeasured + "ffmpeg exited with code 1: @/clip.mov: Invalid data found when processing input"},
      {"ffprobe cannot read the file", "black_frame", {}, {}, kUnreadable, std::nullopt, QcSeverity::Fail,
       kNotMeasured + "the file cannot be read: Invalid data found when processing input"},
      {"black for most of the clip", "black_frame", {}, {{"max_total_ratio", 0.5}, {"max_segment_secs", 2}}, probe(),
       ffmpeg(decoded(250), header(10.0) + kBlackAll), QcSeverity::Fail,
       "Black for 10.0 s from 00:00:00.00 (longest 10.0 s, 100 % of the clip)", kBlackAll.substr(0, kBlackAll.size() - 1)},
      {"one black segment too long", "black_frame", {}, {{"max_total_ratio", 0.5}, {"max_segment_secs", 1}}, probe(),
       ffmpeg(decoded(250), header(10.0) + kBlack2s), QcSeverity::Warn,
       "Black for 2.0 s from 00:00:03.20 (longest 2.0 s, 20 % of the clip)", kBlack2s.substr(0, kBlack2s.size() - 1)},
      {"without length limits the count decides", "black_frame", {}, {}, probe(),
       ffmpeg(decoded(250), header(10.0) + kBlackAll), QcSeverity::Pass, "1 black segment(s) within threshold"},
      {"black on a decode that ended early", "black_frame", {}, {}, probe(), ffmpeg(decoded(81), header(10.0)),
       QcSeverity::Fail, kNotMeasured + "the media ends early: Decoded 3.24 s of 10.00 s"},
      // silence
      {"a 3 s dropout", "silence", kAudio, {{"max_total_ratio", 0.5}, {"max_segment_secs", 2}}, probe(),
       ffmpeg(decoded(250), header(10.0) + kSilent3s), QcSeverity::Warn,
       "Silent for 3.0 s from 00:00:04.00 (longest 3.0 s, 30 % of the clip)", kSilent3s.substr(0, kSilent3s.size() - 1)},
      {"silent throughout", "silence", kAudio, {{"max_total_ratio", 0.2}}, probe(),
       ffmpeg(decoded(250), header(10.0) + kSilentAll), QcSeverity::Fail,
       "Silent for 10.0 s from 00:00:00.00 (longest 10.0 s, 100 % of the clip)",
       kSilentAll.substr(0, kSilentAll.size() - 1)},
      {"six silences", "silence", kAudio, {}, probe(), ffmpeg("", lines(6, "silencedetect") + lines(6, "silence_end")),
       QcSeverity::Warn, "6 silence segments detected", joined(6, "silence_end")},
      {"five silences", "silence", kAudio, {}, probe(), ffmpeg("", lines(5, "silence_end")), QcSeverity::Pass,
       "5 brief silence segment(s) " + kDash + " within normal range"},
      {"no silence", "silence", kAudio, {}, probe(), ffmpeg("", "size=N/A\n"), QcSeverity::Pass, "No silence detected"},
      // The file's streams decide: a sidecar that leaves the channels out says nothing of them.
      {"the catalogue knows no channels, the file has sound", "silence", json::object(), {{"max_total_ratio", 0.2}},
       probe(), ffmpeg(decoded(250), header(10.0) + kSilentAll), QcSeverity::Fail,
       "Silent for 10.0 s from 00:00:00.00 (longest 10.0 s, 100 % of the clip)",
       kSilentAll.substr(0, kSilentAll.size() - 1)},
      {"no audio stream in the file", "silence", kAudio, {}, probe(0), std::nullopt, QcSeverity::Pass,
       "No audio tracks " + kDash + " silence check skipped"},
      {"a cut-off file", "silence", kAudio, {}, probe(), ffmpeg("", lines(2, "silence_end") + "Error while decoding\n", 69),
       QcSeverity::Fail, kNotMeasured + "ffmpeg exited with code 69: Error while decoding"},
      {"an unreadable file is not measured", "silence", kAudio, {}, kUnreadable, std::nullopt, QcSeverity::Fail,
       kNotMeasured + "the file cannot be read: Invalid data found when processing input"},
      // av_sync: where the decoded picture and sound end
      {"70 ms of drift", "av_sync", kAudio, {{"max_drift_ms", 40.0}}, probe(), ffmpeg(decoded(250, 1007)),
       QcSeverity::Fail, "A/V drift: 70.0ms exceeds 40ms threshold", "Video: 10.000s, Audio: 10.070s"},
      {"drift exactly M", "av_sync", kAudio, {{"max_drift_ms", 250}}, probe(), ffmpeg(decoded(40, 135)),
       QcSeverity::Warn, "A/V drift: 250.0ms approaching threshold", "Video: 1.600s, Audio: 1.350s"},
      {"drift exactly M/2", "av_sync", kAudio, {{"max_drift_ms", 500}}, probe(), ffmpeg(decoded(40, 135)),
       QcSeverity::Pass, "Audio/Video sync OK"},
      {"the text 40", "av_sync", kAudio, {{"max_drift_ms", "40"}}, probe(), ffmpeg(decoded(250, 1003)),
       QcSeverity::Warn, "A/V drift: 30.0ms approaching threshold", "Video: 10.000s, Audio: 10.030s"},
      {"coded sound's last frame may be padding", "av_sync", kAudio, {{"max_drift_ms", 20.0}}, probe(1, {}, "aac"),
       ffmpeg(decoded(250, 470, 1024)), QcSeverity::Pass, "Audio/Video sync OK"},
      {"coded sound longer than its last frame", "av_sync", kAudio, {}, probe(1, {}, "aac"),
       ffmpeg(decoded(250, 473, 1024)), QcSeverity::Fail, "A/V drift: 69.3ms exceeds 40ms threshold",
       "Video: 10.000s, Audio: 10.091s (less the sound's last frame, 0.021s, which may be padding)"},
      {"coded sound that ends first", "av_sync", kAudio, {}, probe(1, {}, "aac"), ffmpeg(decoded(250, 458, 1024)),
       QcSeverity::Fail, "A/V drift: 229.3ms exceeds 40ms threshold", "Video: 10.000s, Audio: 9.771s"},
      {"the catalogue knows no channels, the file has sound", "av_sync", json::object(), {}, probe(),
       ffmpeg(decoded(250, 1010)), QcSeverity::Fail, "A/V drift: 100.0ms exceeds 40ms threshold",
       "Video: 10.000s, Audio: 10.100s"},
      {"sync after frames the demuxer jumped over", "av_sync", kAudio, {}, probe(1, 250),
       ffmpeg(decoded(247, 1000), header(10.0, "mxf") + kSyncLost3 + "\n"), QcSeverity::Pass, "Audio/Video sync OK"},
      {"no sound decoded", "av_sync", kAudio, {}, probe(), ffmpeg(decoded(250)), QcSeverity::Warn,
       "Cannot determine duration for A/V sync analysis"},
      {"no audio stream", "av_sync", kAudio, {}, probe(0), ffmpeg(decoded(250)), QcSeverity::Pass,
       "No audio tracks " + kDash + " A/V sync check skipped"},
      {"no video stream", "av_sync", kAudio, {}, probe(1, {}, "pcm_s16le", 0), ffmpeg(decoded(0, 1000)),
       QcSeverity::Pass, "No video track " + kDash + " A/V sync check skipped"},
      {"ffprobe fails", "av_sync", kAudio, {}, kUnreadable, std::nullopt, QcSeverity::Fail,
       kNotMeasured + "the file cannot be read: Invalid data found when processing input"},
      {"a decode that ended early", "av_sync", kAudio, {}, probe(), ffmpeg(decoded(81, 324), header(10.0)),
       QcSeverity::Fail, kNotMeasured + "the media ends early: Decoded 3.24 s of 10.00 s"},
  };
}

// "@/" stands for the test's folder.
std::string with_dir(std::string text, const fs::path& dir) {
  // The search goes on behind the inserted folder, not at its start. Otherwise a folder whose own
  // path contained "@/" would be replaced again and again without end.
  const std::string folder = dir.string() + "/";
  for (auto at = text.find("@/"); at != std::string::npos; at = text.find("@/", at + folder.size()))
    text.replace(at, 2, folder);
  return text;
}

TEST(QcChecksTest, OutcomesOfEveryCheck) {
  FakeTools tools;
  test::TempDir tmp;
  // Exactly 1 MiB, which the integrity messages show as 1.0 MB.
  write_file(tmp.path() / "clip.mov", std::string(1048576, 'x'));
  write_file(tmp.path() / "empty.mov", "");
  fs::create_directories(tmp.path() / "folder");
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Both programs are set for each row, even one that should not run, so that no output of the
    // row before is left over. The checks on args() at the end of the loop also rely on set()
    // dropping the call recorded earlier.
    for (const auto& [program, fake] : {std::pair{"ffprobe", c.ffprobe}, std::pair{"ffmpeg", c.ffmpeg}}) {
      const Fake f = fake.value_or(Fake{});
      tools.set(program, with_dir(f.out, tmp.path()), with_dir(f.err, tmp.path()), f.code);
    }
    // A profile with one check gives one result, so the row's severity has to be the overall
    // status too.
    const auto result = run_qc_profile(c.clip, (tmp.path() / c.file).string(), one_check(c.check_id, c.params), "card",
                                       "clip");
    // Fatal, as the next line takes the first element.
    ASSERT_EQ(result.results.size(), 1u);
    const auto& r = result.results[0];
    EXPECT_EQ(r.check_id, c.check_id);
    // Compared as text, so that a failure prints the names of the severities.
    EXPECT_EQ(to_string(r.severity), to_string(c.severity));
    // The folder differs from run to run, so paths in the expected text are filled in just as they
    // were in the fakes' output.
    EXPECT_EQ(r.message, with_dir(c.message, tmp.path()));
    EXPECT_EQ(r.details, c.details ? std::optional(with_dir(*c.details, tmp.path())) : std::nullopt);
    EXPECT_EQ(result.overall_status, c.severity);
    // A check starts the programs only when it measures, and ffmpeg only on a file ffprobe can read.
    EXPECT_EQ(tools.args("ffprobe").has_value(), c.ffprobe.has_value());
    EXPECT_EQ(tools.args("ffmpeg").has_value(), c.ffmpeg.has_value());
  }
}

TEST(QcChecksTest, ProgramsGetExactlyTheirArguments) {
  FakeTools tools;
  test::TempDir tmp;
  const std::string file = (tmp.path() / "A001.mov").string();
  struct Run {
    std::string check_id;
    json params;
    std::vector<std::string> args;  // ffmpeg's after "-i FILE"
  };
  const json audio = {{"codec", "h264"}, {"audio_channels", 2}, {"duration_frames", 250}, {"fps", 25.0}};
  // The capital V selects a real picture and leaves out cover art. An encoder time base of -1 and
  // passthrough keep the input's timing without repeating or dropping frames, so the list shows
  // what was in the file. wrapped_avframe hands the decoded frames on without encoding them.
  const std::vector<std::string> picture = {"-map",         "0:V:0",       "-enc_time_base:v", "-1", "-fps_mode:v",
                                            "passthrough", "-c:v",        "wrapped_avframe"};
  // Puts together the full command: fixed options, input, maps, filters and then the output.
  // level+info is what puts the [info] and [error] tags in front of ffmpeg's lines, and the checks
  // need these tags to tell the two apart.
  auto with = [&](std::vector<std::string> maps, std::vector<std::string> rest) {
    std::vector<std::string> out = {"-nostdin", "-nostats", "-loglevel", "level+info", "-i", file};
    out.insert(out.end(), maps.begin(), maps.end());
    out.insert(out.end(), rest.begin(), rest.end());
    out.insert(out.end(), {"-f", "framecrc", "LIST"});
    return out;
  };
  // ffmpeg's arguments, the frame list it writes shown as LIST: a file in a scratch folder of
  // the run's own under TMPDIR, gone when the run is.
  auto ffmpeg_args = [&]() -> std::optional<std::vector<std::string>> {
    // A program that was not started has no arguments, and that is passed on as it is, so the
    // comparison fails without reading back() from nothing.
    auto args = tools.args("ffmpeg");
    if (!args || args->empty()) return args;
    const fs::path list = args->back();
    EXPECT_EQ(list.filename(), "frames.crc");
    // The list is at TMPDIR/holvex-qc-…/frames.crc, so the parent has to be taken twice to get
    // back to the tools' folder.
    EXPECT_EQ(list.parent_path().parent_path(), tools.folder());
    EXPECT_TRUE(list.parent_path().filename().string().starts_with("holvex-qc-")) << list;
    EXPECT_FALSE(fs::exists(list.parent_path())) << list;
    // The scratch folder's name is not known beforehand. Once its parts have been checked above, a
    // fixed word allows the whole list to be compared.
    args->back() = "LIST";
    return args;
  };
  // The picture is mapped before the sound, which makes them streams 0 and 1 in the frame list,
  // the numbers that decoded() uses too.
  const std::vector<std::string> both = {"-map", "0:V:0", "-map", "0:a:0", "-enc_time_base:v", "-1", "-fps_mode:v",
                                         "passthrough", "-c:v", "wrapped_avframe"};
  // Each setting is tried with its default and with a value from the profile. Numbers must come
  // out plain: -50.0 as -50, 1 as 1 and 0.000001 without an exponent. Integrity and A/V sync need
  // no filter, as they work from the frame list alone.
  const std::vector<Run> runs = {
      {"black_frame", {}, with(picture, {"-vf", "blackdetect=d=0.04:pix_th=0.01"})},
      {"black_frame", {{"black_pix_threshold", 0.1}}, with(picture, {"-vf", "blackdetect=d=0.04:pix_th=0.1"})},
      {"black_frame", {{"black_pix_threshold", 1}}, with(picture, {"-vf", "blackdetect=d=0.04:pix_th=1"})},
      {"black_frame", {{"black_pix_threshold", 0.000001}}, with(picture, {"-vf", "blackdetect=d=0.04:pix_th=0.000001"})},
      {"silence", {}, with({"-map", "0:a:0"}, {"-af", "silencedetect=n=-60dB:d=1"})},
      {"silence", {{"silence_noise_db", -50.0}, {"silence_duration", 0.5}},
       with({"-map", "0:a:0"}, {"-af", "silencedetect=n=-50dB:d=0.5"})},
      {"integrity", {}, with(both, {})},
      {"av_sync", {}, with(both, {})},
  };
  // The file comes last and the fields are compared exactly, so a check that needs another field
  // from ffprobe needs a change here as well.
  const std::vector<std::string> probe_args = {
      "-v", "error", "-show_entries",
      "stream=index,codec_type,codec_name,codec_tag_string,nb_frames,duration,duration_ts,time_base,avg_frame_rate:"
      "stream_disposition=attached_pic",
      "-of", "json", file};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.check_id + " " + run.params.dump());
    // ffprobe reports one picture and one sound stream, so what is mapped depends on the check
    // alone.
    tools.set("ffprobe", probe().out, "");
    tools.set("ffmpeg", "", "");
    // One byte is enough to get past the integrity check's test for an empty file, and the fakes
    // do not look at the content.
    write_file(file, "x");
    run_qc_profile(audio, file, one_check(run.check_id, run.params), "card", "clip");
    EXPECT_EQ(tools.args("ffprobe"), probe_args);
    EXPECT_EQ(ffmpeg_args(), run.args);
  }
  // A profile that analyses frames reads the media once: integrity, A/V sync, black and
  // silence share one decode with both filters.
  tools.set("ffprobe", probe().out, "");
  tools.set("ffmpeg", "", "");
  QcProfile all{"p", "P", "",
                {{"integrity", true, {}}, {"av_sync", true, {}}, {"black_frame", true, {}}, {"silence", true, {}}}};
  run_qc_profile(json{{"codec", "h264"}, {"audio_channels", 2}}, file, all, "card", "clip");
  // One probe and one decode for four checks. A check that started a program of its own would
  // raise these counts and read the whole media again.
  EXPECT_EQ(tools.runs("ffprobe"), 1u);
  EXPECT_EQ(tools.runs("ffmpeg"), 1u);
  EXPECT_EQ(ffmpeg_args(),
            with(both, {"-vf", "blackdetect=d=0.04:pix_th=0.01", "-af", "silencedetect=n=-60dB:d=1"}));
  // Only the streams the file has are mapped: no sound, no "-map 0:a:0" and no audio filter.
  tools.set("ffprobe", probe(0).out, "");
  tools.set("ffmpeg", "", "");
  run_qc_profile(audio, file, all, "card", "clip");
  EXPECT_EQ(ffmpeg_args(), with(picture, {"-vf", "blackdetect=d=0.04:pix_th=0.01"}));
  // A relative path reaches the programs as an absolute one: never an option or a protocol.
  tools.set("ffprobe", probe().out, "");
  tools.set("ffmpeg", "", "");
  // Taken as it is, ffmpeg would read this name as its concat protocol with two inputs. No such
  // file exists, but the fakes answer all the same, and black detection does not look for the file
  // first.
  run_qc_profile(audio, "concat:a.mov|b.mov", one_check("black_frame"), "card", "clip");
  const auto args = tools.args("ffmpeg");
  ASSERT_TRUE(args);
  // Index 5 is the input: four fixed options and "-i" come before it.
  EXPECT_EQ((*args)[5], (fs::current_path() / "concat:a.mov|b.mov").string());
  EXPECT_EQ(tools.args("ffprobe")->back(), (fs::current_path() / "concat:a.mov|b.mov").string());
}

// A picture this ffmpeg cannot decode (a camera's raw format): its packets are read instead,
// the sound still decoded; integrity says so, black detection is not measured.
TEST(QcChecksTest, APictureWithoutADecoderIsReadNotDecoded) {
  FakeTools tools;
  test::TempDir tmp;
  const std::string file = (tmp.path() / "A001C001.mxf").string();
  write_file(file, std::string(1048576, 'x'));
  // Starts from a normal report of 250 frames and removes the first stream's codec name, leaving
  // only its tag. ffprobe knows the stream but not a codec for it, and the tag is what the
  // messages then show.
  json streams = json::parse(probe(1, 250).out);
  streams["streams"][0].erase("codec_name");
  streams["streams"][0]["codec_tag_string"] = "ARRI";
  tools.set("ffprobe", streams.dump(), "");
  // The first run fails because there is no decoder. The script for copying then answers a second
  // run that asks for the packets as they are, with a full list of 250 pictures and 1000 sound
  // frames.
  tools.set("ffmpeg", "", header(10.0, "mxf") + "[error] Decoder (codec none) not found for input stream #0:0\n", 1);
  tools.set_when_copying("ffmpeg", decoded(250, 1000), header(10.0, "mxf"));
  QcProfile profile{"p", "P", "", {{"integrity", true, {}}, {"av_sync", true, {}}, {"black_frame", true, {}}}};
  // The catalogue has to name a codec, as integrity fails a clip without one before it looks at
  // the media.
  const auto r = run_qc_profile(json{{"codec", "ARRIRAW"}}, file, profile, "card", "clip");
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[0].message, "File integrity OK (1.0 MB) \u2014 picture read, not decoded (no decoder for ARRI)");
  // "Read" takes the place of "Decoded", since packets of the right length do not prove that the
  // picture in them can be decoded.
  EXPECT_EQ(r.results[0].details, "Read 10.00 s of 10.00 s");
  // Packets have times as well, so sync can still be measured: 250 × 512 / 12800 and 1000 × 480 /
  // 48000 are both 10 s.
  EXPECT_EQ(r.results[1].message, "Audio/Video sync OK");
  // Black can only be found in decoded pictures. The check must fail as not measured, as a pass
  // would claim something that was not looked at.
  EXPECT_EQ(r.results[2].severity, QcSeverity::Fail);
  EXPECT_EQ(r.results[2].message,
            "Check failed with error: QC error: Not measured, this ffmpeg has no decoder for the picture (ARRI)");
  // These are the arguments of the second run, the one that copies.
  const auto args = tools.args("ffmpeg");
  ASSERT_TRUE(args);
  EXPECT_NE(std::find(args->begin(), args->end(), "copy"), args->end());
  EXPECT_EQ(std::find(args->begin(), args->end(), "-vf"), args->end()) << "no filter on packets";
  // One attempt to decode and one to copy, shared by the three checks.
  EXPECT_EQ(tools.runs("ffmpeg"), 2u);
}

TEST(QcChecksTest, ProgramsThatCannotStartFailTheirCheck) {
  test::TempDir empty;
  // PATH leads to an empty folder, so neither program can be found and the start itself fails,
  // which is a different case from a program that runs and reports an error.
  test::EnvGuard path("PATH", empty.path().string());
  const json audio = {{"audio_channels", 2}, {"duration_frames", 250}, {"fps", 25.0}};
  QcProfile profile{"p", "P", "", {{"black_frame", true, {}}, {"silence", true, {}}, {"av_sync", true, {}}}};
  // The file does not exist either, but without integrity in the profile nothing reports that, and
  // the failed start of ffprobe is what the results must show.
  const auto result = run_qc_profile(audio, "/nowhere/clip.mov", profile, "card", "clip");
  ASSERT_EQ(result.results.size(), 3u);
  EXPECT_EQ(result.overall_status, QcSeverity::Fail);
  // The profile lists A/V sync last, yet its result comes first: results follow the runner's own
  // order of checks and not the profile's.
  EXPECT_EQ(result.results[0].check_id, "av_sync");
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_EQ(result.results[i].severity, QcSeverity::Fail);
    // Only the beginning is compared, because the rest is the system's own text for the failed
    // start.
    EXPECT_TRUE(result.results[i].message.starts_with("Check failed with error: QC error: ffprobe failed: "))
        << result.results[i].message;
    EXPECT_FALSE(result.results[i].details);
  }
  // The name as well as the id must be filled in when a check fails before it has measured
  // anything.
  EXPECT_EQ(result.results[1].check_name, "Black Frame Detection");
  EXPECT_EQ(result.results[2].check_name, "Silence Detection");
}

}  // namespace
}  // namespace holvex::qc::testing
