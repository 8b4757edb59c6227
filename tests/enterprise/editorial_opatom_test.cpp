/*
 * Exercises the Op-Atom MXF export from both ends: the functions that build command lines, read
 * probe output and settle timing are checked on literal values, and whole exports are run with
 * real ffmpeg and ffprobe processes on small generated clips. An end-to-end test copies a clip
 * into a temporary directory under the name it wants, wraps it in a JSON payload, runs the export,
 * and then inspects the resulting files with ffprobe and sha256sum instead of relying on the
 * export's own report. Small shell scripts stand in for ffmpeg where a particular command has to
 * fail. The tests that convert media therefore need these tools on the search path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <regex>

#include <gtest/gtest.h>

#include "enterprise/builtins/common.hpp"
#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/builtins/editorial/opatom_args.hpp"
#include "enterprise/editorial_fixture.hpp"
#include "parser/fixture.hpp"
#include "player/media.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise::editorial {
namespace {

namespace fs = std::filesystem;

// A second of 25 fps MPEG-2 with two mono 48 kHz PCM streams.
fs::path two_mono_clip() {
  // The explicit maps matter: left to itself ffmpeg picks a single audio stream for the output,
  // and the clip would lose its second sine.
  return test::test_media("opatom-two-mono.mov", {"-f",   "lavfi",      "-i",   "testsrc2=size=320x180:rate=25",
                                                  "-f",   "lavfi",      "-i",   "sine=frequency=440:sample_rate=48000",
                                                  "-f",   "lavfi",      "-i",   "sine=frequency=880:sample_rate=48000",
                                                  "-t",   "1",          "-map", "0",
                                                  "-map", "1",          "-map", "2",
                                                  "-c:v", "mpeg2video", "-c:a", "pcm_s16le"});
}

// The same picture with one stereo 44.1 kHz stream.
fs::path stereo_clip() {
  // Left and right differ in both level and pitch, so that files split from them can be told apart
  // by checksum. The 44.1 kHz rate makes the export resample, since its sound files are expected
  // at 48 kHz.
  return test::test_media("opatom-stereo-44k.mov",
                          {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                           "aevalsrc=0.1*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=44100", "-t", "1", "-map", "0", "-map",
                           "1", "-c:v", "mpeg2video", "-c:a", "pcm_s16le"});
}

// The target's name matters more than its place: payload_for takes the clip name from the stem, so
// copying to "B001.mov" leads to outputs such as "B001.V1.mxf". Missing parent directories are
// made, and an existing target is replaced.
fs::path copy_as(const fs::path& clip, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(clip, to, fs::copy_options::overwrite_existing);
  return to;
}

// ffprobe's view of an MXF file: its format, its streams and its operational pattern.
struct MxfFacts {
  std::string format_name;
  std::size_t streams = 0;
  std::string pattern;
  // The entry of the first stream only; it stays null when the probe fails or lists no streams.
  json stream;
};
MxfFacts probe_mxf(const fs::path& file) {
  auto r = platform::run_process(
      "ffprobe", {"-v", "error", "-show_entries",
                  "format=format_name:format_tags=operational_pattern_ul:stream=codec_type,channels,sample_rate", "-of",
                  "json", file.string()});
  // A failed probe gives empty facts, so the caller's check of the format name reports the file
  // instead of a parse error hiding it.
  if (!r || r->exit_code != 0) return {};
  const json j = json::parse(r->stdout_text);
  MxfFacts f;
  f.format_name = j["format"].value("format_name", "");
  f.streams = j["streams"].size();
  // ffprobe may leave out the tags object, hence the empty object as a fallback before the pattern
  // is looked up.
  f.pattern = j["format"].value("tags", json::object()).value("operational_pattern_ul", "");
  if (f.streams) f.stream = j["streams"][0];
  return f;
}

std::string sha256sum(const fs::path& file) {
  // The tool prints the 64 hex digits first and the file name after them, so the first 64
  // characters are the digest. Failure gives an empty string, which matches no real digest.
  auto r = platform::run_process("sha256sum", {file.string()});
  return r && r->exit_code == 0 ? r->stdout_text.substr(0, 64) : "";
}

// Builds the smallest request: where to write, and a name and a source for each clip. Rates,
// timecodes and lengths are left out, so a test that needs them must write its own assets.
json payload_for(const fs::path& out, const std::vector<fs::path>& media) {
  json assets = json::array();
  for (const auto& m : media) assets.push_back(json{{"clip_name", m.stem().string()}, {"source_path", m.string()}});
  return json{{"output_dir", out.string()}, {"assets", assets}};
}

// One Op-Atom file holds one track, so exactly one stream is expected, and a sound file must also
// be mono at 48 kHz. Any error is reported with the file's path, as one test calls this for
// several files.
void expect_op_atom(const fs::path& file, const char* kind) {
  const MxfFacts f = probe_mxf(file);
  EXPECT_EQ(f.format_name, "mxf") << file;
  EXPECT_EQ(f.streams, 1u) << file;
  // rfind with position 0 is a prefix test: it returns 0 only when the label starts with this
  // text. The rest of the label is left free.
  EXPECT_EQ(f.pattern.rfind("060e2b34.04010102.0d010201.10", 0), 0u) << file << " " << f.pattern;
  EXPECT_EQ(f.stream.value("codec_type", ""), kind) << file;
  if (std::string(kind) == "audio") {
    EXPECT_EQ(f.stream.value("channels", 0), 1) << file;
    // ffprobe's JSON gives the sample rate as a string but the channel count as a number, so the
    // two defaults differ in type.
    EXPECT_EQ(f.stream.value("sample_rate", ""), "48000") << file;
  }
}

TEST(EditorialOpAtomTest, EveryChannelBecomesAMonoFileInTheMediaTree) {
  test::TempDir out;
  const fs::path b001 = copy_as(two_mono_clip(), out.path() / "card" / "B001.mov");
  // With neither connector nor profile the defaults apply, and these choose the "Avid
  // MediaFiles/MXF/1" tree below the output directory.
  auto r = execute_opatom_export("editorial.opatom_mxf", payload_for(out.path() / "export", {b001}), nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path folder = out.path() / "export" / "Avid MediaFiles" / "MXF" / "1";
  EXPECT_EQ(*r->output_path, folder.string());
  // One picture and two mono streams make three files. Comparing the whole list also proves that
  // no warning was added.
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Op-Atom MXF: 3 files generated"}));
  EXPECT_EQ(r->details, (json{{"file_count", 3}, {"format", "opatom_mxf"}}));
  const fs::path v1 = folder / "B001.V1.mxf", a1 = folder / "B001.A1.mxf", a2 = folder / "B001.A2.mxf";
  expect_op_atom(v1, "video");
  expect_op_atom(a1, "audio");
  expect_op_atom(a2, "audio");

  const json& summary = *r->checksum_summary;
  ASSERT_EQ(summary["files"].size(), 3u);
  std::uint64_t total = 0;
  for (const auto& f : summary["files"]) {
    // Digest and size are taken again from the disk, so a summary computed before a file was
    // complete would be caught here.
    EXPECT_EQ(f["sha256"], sha256sum(f["path"].get<std::string>())) << f;
    EXPECT_EQ(f["size_bytes"], fs::file_size(f["path"].get<std::string>())) << f;
    total += f["size_bytes"].get<std::uint64_t>();
  }
  EXPECT_EQ(summary["total_bytes"], total);

  const json manifest = json::parse(test::read_file(*r->manifest_path));
  // The manifest lies in the output directory itself, outside the media folder.
  EXPECT_EQ(fs::path(*r->manifest_path).parent_path(), out.path() / "export");
  // Both sides are compared as parsed JSON, so the order of keys is free but the order of the
  // files is not: picture first, then the channels by number. The paths are pasted into the text
  // unescaped, which works only while the temporary path has no quotes or backslashes.
  EXPECT_EQ(manifest["files"], json::parse(R"([
      {"clip": "B001", "path": ")" + v1.string() +
                                           R"(", "type": "video"},
      {"channel": 1, "clip": "B001", "path": ")" +
                                           a1.string() + R"(", "type": "audio"},
      {"channel": 2, "clip": "B001", "path": ")" +
                                           a2.string() + R"(", "type": "audio"}])"));
  EXPECT_EQ(manifest["checksum_summary"], summary);
  EXPECT_EQ(manifest["nexis_layout"], true);
  EXPECT_EQ(manifest["output_root"], folder.string());
  EXPECT_EQ(manifest["connector_key"], "editorial.opatom_mxf");

  // A second export of the same camera name keeps the first's files.
  const std::string first_v1 = sha256sum(v1);
  // The same payload is sent into the same directory, where B001.V1.mxf and its two sound files
  // already exist.
  auto again =
      execute_opatom_export("editorial.opatom_mxf", payload_for(out.path() / "export", {b001}), nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  // The suffix goes on the clip name, before the track part, and is shared by the clip's files:
  // index 0 is the picture and index 2 the second channel, both as "B001_2".
  EXPECT_EQ((*again->checksum_summary)["files"][0]["path"], (folder / "B001_2.V1.mxf").string());
  EXPECT_EQ((*again->checksum_summary)["files"][2]["path"], (folder / "B001_2.A2.mxf").string());
  EXPECT_EQ(sha256sum(v1), first_v1);
  // Each run needs its own manifest name, or the record of the first export would be overwritten.
  EXPECT_NE(*again->manifest_path, *r->manifest_path);
  EXPECT_TRUE(fs::exists(*r->manifest_path));
}

TEST(EditorialOpAtomTest, StereoStreamsSplitAndSettingsApply) {
  test::TempDir out;
  const fs::path clip = copy_as(stereo_clip(), out.path() / "S001.mov");
  // Flat layout, encoded picture: the profile's payload wins over the connector's config.
  IntegrationConnectorConfig connector;
  // Both settings are the opposite of the profile's below, so any value taken from the connector
  // would show up in the folder name or the codec.
  connector.config = json{{"nexis_directory_layout", true}, {"video_copy", true}};
  IntegrationProfileConfig profile;
  profile.payload = json{{"nexis_directory_layout", false}, {"video_copy", false}};
  auto r = execute_opatom_export("editorial.opatom_mxf", payload_for(out.path(), {clip}), &connector, &profile);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path folder = *r->output_path;
  // The flat layout makes one folder per run, named with a UTC-style stamp of eight digits, "T",
  // six digits and "Z". The pattern checks the shape only, as the time cannot be known beforehand.
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex(R"(opatom_\d{8}T\d{6}Z)"))) << folder;
  EXPECT_EQ(fs::path(*r->manifest_path).filename(), folder.filename().string() + ".manifest.json");
  expect_op_atom(folder / "S001.V1.mxf", "video");
  expect_op_atom(folder / "S001.A1.mxf", "audio");
  expect_op_atom(folder / "S001.A2.mxf", "audio");
  // The csv writer with p=0 drops the section name, so the output is the bare codec name and a
  // newline. A stream copy would have printed the source's mpeg2video.
  auto codec = platform::run_process("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                                 (folder / "S001.V1.mxf").string()});
  EXPECT_EQ(codec->stdout_text, "dnxhd\n");
  // The two channels differ: each file holds its own.
  EXPECT_NE(sha256sum(folder / "S001.A1.mxf"), sha256sum(folder / "S001.A2.mxf"));
  EXPECT_EQ(json::parse(test::read_file(*r->manifest_path))["nexis_layout"], false);
}

// A cancel while ffmpeg waits on a source that never comes (a FIFO no one writes): the
// export ends at once as cancelled, and the files it had made for the clips before are gone.
TEST(EditorialOpAtomTest, ACancelEndsTheExportAndRemovesWhatItMade) {
  test::TempDir out;
  const fs::path clip = copy_as(stereo_clip(), out.path() / "S001.mov");
  const fs::path fifo = out.path() / "S002.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  IntegrationProfileConfig profile;
  profile.payload = json{{"nexis_directory_layout", false}};
  const fs::path dest = out.path() / "export";
  // Written by the helper thread and read by the export on this one, hence atomic. It is declared
  // before the thread and the scope that hold its address, so it outlives both.
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // A writer can open the FIFO once a program reads it.
    EXPECT_TRUE(test::eventually([&] {
      // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody has it open for
      // reading. Success therefore shows that a program has started on the second clip. A blocking
      // open could hang here past the time limit if the export never got that far.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }, std::chrono::seconds(60)));
    // Set even when the wait above times out, so the export is still told to stop.
    cancel.store(true);
  });
  // Starts as a failure because the real value is assigned inside the inner block, while the
  // checks come after it.
  Result<ConnectorJobResult> r = fail(AppError::Internal("not run"));
  {
    // The flag applies only while this object lives. The block closes before the checks, so later
    // work on this thread is not run under a raised cancel flag.
    const ActionCancelScope scope(&cancel);
    r = execute_opatom_export("editorial.opatom_mxf", payload_for(dest, {clip, fifo}), nullptr, &profile);
  }
  // Must come before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
  EXPECT_EQ(r.error().message(), "Job cancelled");
  // The names are collected, not just counted, so a failure prints what was left behind. The
  // output directory itself must still exist, as the iterator throws on a missing one.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dest)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(EditorialOpAtomTest, FailuresOfTheConversion) {
  test::TempDir out, tools;
  const fs::path clip = copy_as(two_mono_clip(), out.path() / "B001.mov");
  // Fails on every call, for picture and sound alike, so no file can be made.
  test::write_script(tools.path() / "ffmpeg-fails",
                     "echo 'first' >&2; echo 'second' >&2; echo 'third' >&2; "
                     "echo 'fourth' >&2; exit 1");
  IntegrationConnectorConfig connector;
  connector.config = json{{"ffmpeg_command", (tools.path() / "ffmpeg-fails").string()}};
  auto r = execute_opatom_export("editorial.opatom_mxf", payload_for(out.path(), {clip}), &connector, nullptr);
  ASSERT_FALSE(r);
  // When nothing at all was produced the export is an error, unlike the partial result further
  // down, which is returned with warnings.
  EXPECT_EQ(r.error().message(), "Workflow error: Op-Atom MXF export produced no output files");

  // Audio failures are told and the rest goes on: the picture stays, the second stream is
  // refused by a wrapper that fails on "0:a:1".
  test::write_script(tools.path() / "ffmpeg-no-a2",
                     "for a in \"$@\"; do [ \"$a\" = 0:a:1 ] && { echo 'no second stream' >&2; exit 1; }; done\n"
                     "exec ffmpeg \"$@\"");
  // The script looks through its arguments for the second stream's map and otherwise hands them
  // unchanged to the real ffmpeg, so only channel 2 fails.
  connector.config = json{{"ffmpeg_command", (tools.path() / "ffmpeg-no-a2").string()}};
  auto partial = execute_opatom_export("editorial.opatom_mxf", payload_for(out.path(), {clip}), &connector, nullptr);
  ASSERT_TRUE(partial) << partial.error().message();
  // The order is fixed: the count of files made, then each failure with the program's error text,
  // then the clips left short of sound.
  EXPECT_EQ(partial->diagnostics, (std::vector<std::string>{"Op-Atom MXF: 2 files generated",
                                                            "audio MXF ch2 failed for B001: no second stream",
                                                            "Op-Atom MXF: audio missing for B001"}));
  // Two answers are kept apart: the call returned a result, so the files made are listed, but the
  // success flag tells the caller that the package is incomplete.
  EXPECT_FALSE(partial->success) << "a channel short is not done";
  EXPECT_FALSE(fs::exists(out.path() / "Avid MediaFiles/MXF/1/B001.A2.mxf"));

  // A missing program, an empty package.
  connector.config = json{{"ffprobe_command", "/no/such/ffprobe"}};
  // The new config replaces the old one, so the real ffmpeg is back and only the probe is missing.
  // That ends the export as an error, where a single failed conversion only adds a diagnostic.
  auto missing = execute_opatom_export("editorial.opatom_mxf", payload_for(out.path(), {clip}), &connector, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Workflow error: command not found: /no/such/ffprobe");
  auto empty =
      execute_opatom_export("editorial.opatom_mxf", json{{"output_dir", out.path().string()}}, nullptr, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Workflow error: Op-Atom MXF export requires at least one asset");
}

TEST(EditorialOpAtomTest, DispatchHandsOpAtomOn) {
  test::TempDir out;
  const fs::path clip = copy_as(two_mono_clip(), out.path() / "C001.mov");
  json payload = payload_for(out.path(), {clip});
  payload["profile"] = "opatom";
  // The key names the EDL connector; the payload's "profile" entry is what sends the job to the
  // Op-Atom export. The result keeps the key that was asked for, while its details name the format
  // that was made.
  auto r = run_editorial_export("editorial.edl", payload, nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->details["format"], "opatom_mxf");
  EXPECT_EQ(r->connector_key, "editorial.edl");
  EXPECT_TRUE(fs::exists(out.path() / "Avid MediaFiles/MXF/1/C001.V1.mxf"));
}

TEST(EditorialOpAtomTest, CommandLines) {
  // The defaults copy the picture, write sound as pcm_s24le and give each channel its own file;
  // later steps change one field at a time, so the order of the checks matters.
  OpAtomProfileSettings s;
  EXPECT_EQ(opatom_probe_args("/m/a.mov"),
            (std::vector<std::string>{"-v", "quiet", "-show_entries",
                                      "stream=codec_type,channels,r_frame_rate,nb_frames,duration:stream_tags=timecode:"
                                      "stream_disposition=attached_pic:format_tags=timecode",
                                      "-of", "json", "/m/a.mov"}));
  // No timecode and no length: the options that depend on them must then be absent, not empty.
  const OpAtomTiming none;
  EXPECT_EQ(
      opatom_video_args("/m/a.mov", s, none, "/o/a.V1.mxf"),
      (std::vector<std::string>{"-hide_banner", "-v", "error", "-y", "-i", "/m/a.mov", "-an", "-c:v", "copy", "-f",
                                "mxf_opatom", "/o/a.V1.mxf"}));
  s.video_copy = false;
  // Timecode, rate and length in frames. Thirty frames at 30000/1001 last 30 × 1001 / 30000 =
  // 1.001 seconds, the "-t" value expected below.
  const OpAtomTiming df{"10:00:00;00", {30000, 1001}, 30};
  EXPECT_EQ(opatom_video_args("/m/a.mov", s, df, "/o/a.V1.mxf"),
            (std::vector<std::string>{"-hide_banner", "-v", "error", "-y", "-i", "/m/a.mov", "-an", "-c:v", "dnxhd",
                                      "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p", "-timecode", "10:00:00;00",
                                      "-f", "mxf_opatom", "/o/a.V1.mxf"}));

  // Each sound file: the clip's timecode, counted in its frames, as long as its picture.
  const auto files = opatom_audio_files("/m/a.mov", s, {1, 2}, df, "/o", "a");
  // A mono stream followed by a stereo one gives three files. Numbers run across streams: 0:a:0
  // becomes A1, and the two channels of 0:a:1 become A2 and A3.
  ASSERT_EQ(files.size(), 3u);
  // A mono stream needs no pan filter. apad adds silence without end and "-t" cuts it, so short
  // sound is filled and long sound trimmed; apad without "-t" would never finish.
  EXPECT_EQ(files[0].args,
            (std::vector<std::string>{"-hide_banner", "-v", "error", "-y", "-i", "/m/a.mov", "-vn", "-map", "0:a:0",
                                      "-af", "apad", "-c:a", "pcm_s24le", "-ar", "48000", "-timecode", "10:00:00;00",
                                      "-mxf_audio_edit_rate", "30000/1001", "-t", "1.001000", "-f", "mxf_opatom",
                                      "/o/a.A1.mxf"}));
  // The third file is the second channel of the second stream: the map counts streams from 0 and
  // c1 is the channel within that stream, while the name uses the running number 3.
  EXPECT_EQ(files[2].args,
            (std::vector<std::string>{"-hide_banner", "-v", "error", "-y", "-i", "/m/a.mov", "-vn", "-map", "0:a:1",
                                      "-af", "pan=mono|c0=c1,apad", "-c:a", "pcm_s24le", "-ar", "48000", "-timecode",
                                      "10:00:00;00", "-mxf_audio_edit_rate", "30000/1001", "-t", "1.001000", "-f",
                                      "mxf_opatom", "/o/a.A3.mxf"}));
  EXPECT_EQ(files[2].channel, 3u);
  // Without a known length the sound is neither padded nor cut.
  EXPECT_EQ(opatom_audio_files("/m/a.mov", s, {2}, none, "/o", "a")[1].args,
            (std::vector<std::string>{"-hide_banner", "-v", "error", "-y", "-i", "/m/a.mov", "-vn", "-map", "0:a:0",
                                      "-af", "pan=mono|c0=c1", "-c:a", "pcm_s24le", "-ar", "48000",
                                      "-mxf_audio_edit_rate", "25/1", "-f", "mxf_opatom", "/o/a.A2.mxf"}));
  // From here to the paths check below, channels stay together: a clip gets one sound file with no
  // channel number and no map, still cut to the picture's length.
  s.separate_channels = false;
  const auto single = opatom_audio_files("/m/a.mov", s, {1, 2}, df, "/o", "a");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_FALSE(single[0].channel);
  EXPECT_EQ(std::count(single[0].args.begin(), single[0].args.end(), "-map"), 0);
  EXPECT_EQ(std::count(single[0].args.begin(), single[0].args.end(), "1.001000"), 1);
  EXPECT_TRUE(opatom_audio_files("/m/a.mov", s, {}, df, "/o", "a").empty());
  // A sound-only clip with one stereo stream: no V1 path, and a single A1 because
  // separate_channels is still off. With it on, each channel would have its own file.
  EXPECT_EQ(opatom_clip_paths(s, false, {2}, "/o", "w"), (std::vector<fs::path>{"/o/w.A1.mxf"}));

  // Settings that do not read give the defaults.
  const json bad = json{{"video_copy", "no"}, {"audio_codec", "pcm_s16le"}};
  EXPECT_EQ(read_opatom_settings(nullptr, &bad).audio_codec, "pcm_s24le");
  const json profile = json::object(), connector = json{{"audio_codec", "pcm_s16le"}};
  // An empty profile still counts as the source of settings, so the connector's codec is not
  // merged in. The connector is read only when the profile pointer is null, as the next check
  // shows.
  EXPECT_EQ(read_opatom_settings(&profile, &connector).audio_codec, "pcm_s24le");
  EXPECT_EQ(read_opatom_settings(nullptr, &connector).audio_codec, "pcm_s16le");

  // Who sets the picture's treatment: the settings read, not a value that does not read.
  const json copy_off = json{{"video_copy", false}};
  EXPECT_TRUE(sets_video_copy(nullptr, &copy_off));
  EXPECT_FALSE(sets_video_copy(&profile, &copy_off)) << "the profile is read, not the connector";
  EXPECT_FALSE(sets_video_copy(nullptr, &bad));
  EXPECT_FALSE(sets_video_copy(nullptr, nullptr));

  // Lines are trimmed, blank ones skipped, and the last ones joined by spaces. Of A, B and C the
  // last two remain, and the banner at the top falls away.
  EXPECT_EQ(last_error_lines("ffmpeg version 5.1\n  built with gcc\n\nA\n  B  \nC\n\n", 2), "B C");
  EXPECT_EQ(last_error_lines("", 3), "");
}

// What ffprobe says of a source, and how a clip's track files are stamped and cut: the
// package's timecode first, the picture's rate and length.
TEST(EditorialOpAtomTest, ProbeAndTiming) {
  // Only the video entry may supply the rate and the frame count: the audio entry's nb_frames of
  // 48048 counts samples, and its "0/0" is no rate.
  const auto df = read_opatom_probe(R"({"programs": [], "streams": [
    {"codec_type": "video", "r_frame_rate": "30000/1001", "duration": "1.001000", "nb_frames": "30",
     "disposition": {"attached_pic": 0}, "tags": {"timecode": "10:00:00;00"}, "side_data_list": [{}]},
    {"codec_type": "audio", "channels": 1, "r_frame_rate": "0/0", "duration": "1.001000", "nb_frames": "48048",
     "disposition": {"attached_pic": 0}, "tags": {}},
    {"codec_type": "audio", "channels": 6, "r_frame_rate": "0/0", "tags": {}},
    {"codec_type": "data", "tags": {"timecode": "11:00:00;00"}}], "format": {"tags": {}}})");
  ASSERT_TRUE(df);
  EXPECT_TRUE(df->picture);
  EXPECT_EQ(df->stream_channels, (std::vector<unsigned>{1, 6}));
  EXPECT_EQ(df->rate, (RationalRate{30000, 1001}));
  EXPECT_EQ(df->frames, 30);
  // The data stream says 11:00:00;00, but the picture's own timecode comes first.
  EXPECT_EQ(df->timecode, "10:00:00;00");
  // A cover image is no picture; the timecode of a timecode track, then the file's; a length
  // from the duration when the count is not given.
  const auto wav = read_opatom_probe(R"({"streams": [{"codec_type": "audio", "channels": 2},
    {"codec_type": "video", "r_frame_rate": "90000/1", "disposition": {"attached_pic": 1}}],
    "format": {"tags": {"timecode": "01:02:03:04"}}})");
  ASSERT_TRUE(wav);
  EXPECT_FALSE(wav->picture);
  EXPECT_EQ(wav->stream_channels, (std::vector<unsigned>{2}));
  EXPECT_EQ(wav->timecode, "01:02:03:04");
  const auto counted = read_opatom_probe(R"({"streams": [{"codec_type": "video", "r_frame_rate": "25/1",
    "duration": "2.000000"}, {"codec_type": "data", "tags": {"timecode": "09:00:00:00"}}]})");
  ASSERT_TRUE(counted);
  // No nb_frames is given, so the length is worked out: 2.000000 seconds × 25 = 50 frames.
  EXPECT_EQ(counted->frames, 50);
  EXPECT_EQ(counted->timecode, "09:00:00:00");
  // Text that is not exactly one JSON document, or whose fields have the wrong type, gives no
  // probe at all, not a half-filled one.
  for (const char* bad : {"", "{\"streams\": 5}", "{\"streams\": [{\"channels\": \"2\"}]}", "not json", "{} {}"})
    EXPECT_FALSE(read_opatom_probe(bad)) << bad;
  // A file ffprobe finds nothing in has neither picture nor sound.
  const auto empty = read_opatom_probe("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->picture);
  EXPECT_TRUE(empty->stream_channels.empty());

  // Its timecode and length differ from the probe's, so the checks show which source each value
  // came from.
  ResolvedClipAsset a;
  a.timecode_in = "10:00:00;02";
  a.frame_rate = 29.97;
  a.duration_frames = 28;
  // The package's timecode, the picture's rate and length.
  OpAtomTiming t = opatom_timing(a, df, std::nullopt);
  // The stamp comes from the asset, ";02" and not ";00", but rate and length come from the probe:
  // 30 frames, not the asset's 28.
  EXPECT_EQ(t.timecode, "10:00:00;02");
  EXPECT_EQ(t.rate, (RationalRate{30000, 1001}));
  EXPECT_EQ(t.frames, 30);
  // Timecodes that do not read at the rate give way to the source's, or none.
  const std::pair<const char*, std::optional<std::string>> stamps[] = {
      {"10:01:00;00", "10:00:00;00"},  // a number drop frame skips
      {"10:00:00:30", "10:00:00;00"},  // frames past the rate
      {"10:75:00:00", "10:00:00;00"},
      {"1:00:00:00", "10:00:00;00"},
      {"24:00:00;00", "10:00:00;00"},
      {"-1:00:00:00", "10:00:00;00"},
      {"10:00:00:00", "10:00:00:00"},  // non-drop counting at 29.97 is kept
  };
  for (const auto& [text, stamp] : stamps) {
    a.timecode_in = text;
    EXPECT_EQ(opatom_timing(a, df, std::nullopt).timecode, stamp) << text;
  }
  // Without a probe: the package's rate and length; ";" only where drop frame counts.
  a.frame_rate = 25;
  a.timecode_in = "10:00:00;00";
  t = opatom_timing(a, std::nullopt, std::nullopt);
  EXPECT_EQ(t.rate, (RationalRate{25, 1}));
  // Nothing is dropped at 25 fps, so the same digits are kept and only the separator changes.
  EXPECT_EQ(t.timecode, "10:00:00:00");
  EXPECT_EQ(t.frames, 28);
  // Sound alone: the package's picture rate, its own timecode, no length to cut at.
  ResolvedClipAsset sound;
  sound.source_path = "/rec/S01.wav";
  sound.timecode_in = "10:00:00;00";
  sound.duration_frames = 90;
  // The probe holds 01:02:03:04, yet the asset's own timecode wins. The third argument is the
  // package's picture rate, needed because sound has none. The asset's 90 frames are not used as a
  // length, so the sound is left whole.
  t = opatom_timing(sound, wav, RationalRate{30000, 1001});
  EXPECT_EQ(t.rate, (RationalRate{30000, 1001}));
  EXPECT_EQ(t.timecode, "10:00:00;00");
  EXPECT_FALSE(t.frames);
  // With nothing known from any source the rate falls back to 25/1.
  EXPECT_EQ(opatom_timing(ResolvedClipAsset{}, std::nullopt, std::nullopt).rate, (RationalRate{25, 1}));
}

// ffprobe's view of one track file: its timecode and its length in seconds.
std::pair<std::string, double> track_timing(const fs::path& file) {
  auto r = platform::run_process("ffprobe", {"-v", "error", "-show_entries", "format=duration:format_tags=timecode",
                                             "-of", "json", file.string()});
  if (!r || r->exit_code != 0) return {"", 0};
  const json j = json::parse(r->stdout_text)["format"];
  // ffprobe writes the duration as a string, hence the conversion. A missing tag or length reads
  // as empty or zero, which the comparisons then show.
  return {j.value("tags", json::object()).value("timecode", ""), std::stod(j.value("duration", "0"))};
}

// A 29.97 drop-frame clip whose sound runs longer (one stream) and shorter (another) than
// its picture: every track file has the clip's timecode, and the picture's length within a
// frame. A sound file beside it has its own timecode and the package's rate.
TEST(EditorialOpAtomTest, SoundStaysInStepWithItsPicture) {
  test::TempDir out;
  // The "-frames:v" limit holds the picture to 30 frames, or 1.001 s, and leaves the sound alone:
  // the mono stream runs 1.5 s and the stereo one 0.6 s. One has to be cut and the other padded.
  const fs::path clip = copy_as(
      test::test_media("opatom-2997df.mov",
                       {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30000/1001", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=1.5", "-f", "lavfi", "-i",
                        "aevalsrc=0.1*sin(2*PI*660*t)|0.1*sin(2*PI*880*t):s=44100:d=0.6", "-map", "0:v", "-frames:v",
                        "30", "-map", "1", "-map", "2", "-c:v", "mpeg2video", "-c:a", "pcm_s16le", "-timecode",
                        "10:00:00;00"}),
      out.path() / "card" / "C0001.mov");
  const fs::path wav = copy_as(test::test_media("opatom-sound.wav", {"-f", "lavfi", "-i",
                                                                     "sine=frequency=330:sample_rate=48000:duration=2"}),
                               out.path() / "sound" / "S01_T3.WAV");
  // Written by hand because payload_for gives no timecode, rate or length. The sound file states
  // no rate, so it has to take the picture clip's.
  json payload{{"output_dir", (out.path() / "export").string()},
               {"assets", json::array({json{{"clip_name", "C0001"}, {"source_path", clip.string()},
                                            {"frame_rate", 29.97}, {"timecode_in", "10:00:00;00"},
                                            {"duration_frames", 30}, {"audio_channels", 3}},
                                       json{{"clip_name", "S01_T3"}, {"source_path", wav.string()},
                                            {"timecode_in", "10:00:00;15"}, {"audio_channels", 1}}})}};
  auto r = execute_opatom_export("editorial.opatom_mxf", payload, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success) << json(r->diagnostics).dump();
  // One picture, three channels from the mono and stereo streams, and one file for the separate
  // recording.
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Op-Atom MXF: 5 files generated"}));
  const fs::path folder = out.path() / "export" / "Avid MediaFiles" / "MXF" / "1";
  const double frame = 1001.0 / 30000.0;
  const auto [picture_tc, picture_length] = track_timing(folder / "C0001.V1.mxf");
  EXPECT_EQ(picture_tc, "10:00:00;00");
  EXPECT_NEAR(picture_length, 30 * frame, 0.0005);
  for (const char* name : {"C0001.A1.mxf", "C0001.A2.mxf", "C0001.A3.mxf"}) {
    expect_op_atom(folder / name, "audio");
    const auto [tc, length] = track_timing(folder / name);
    EXPECT_EQ(tc, picture_tc) << name;
    // One frame, about 0.033 s, is allowed because sound need not end exactly on a picture frame.
    // Uncut or unpadded streams would miss by 0.4 s or more.
    EXPECT_NEAR(length, picture_length, frame) << name;
  }
  // The sound file: no picture file, its own start, counted at the package's 29.97.
  EXPECT_FALSE(fs::exists(folder / "S01_T3.V1.mxf"));
  expect_op_atom(folder / "S01_T3.A1.mxf", "audio");
  const auto [sound_tc, sound_length] = track_timing(folder / "S01_T3.A1.mxf");
  EXPECT_EQ(sound_tc, "10:00:00;15");
  // The recording keeps its full two seconds; it is not cut to the length of the clip beside it.
  EXPECT_NEAR(sound_length, 2.0, frame);
  const json manifest = json::parse(test::read_file(*r->manifest_path));
  // Indexes 0 to 3 belong to C0001, so this is the recording's only file. Its channel number
  // starts again at 1.
  EXPECT_EQ(manifest["files"][4], (json{{"channel", 1}, {"clip", "S01_T3"},
                                        {"path", (folder / "S01_T3.A1.mxf").string()}, {"type", "audio"}}));
}

// An H.264 clip cannot be copied into Op-Atom: its picture is made again as DNxHR HQ. A clip
// whose media cannot be read gets no files, and the export says it is not done.
TEST(EditorialOpAtomTest, CopyFallsBackToTranscodeAndMissingMediaIsNoSuccess) {
  test::TempDir out;
  const fs::path h264 = copy_as(test::test_media("opatom-h264.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                                                                     "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t",
                                                                     "1", "-c:v", "libx264", "-c:a", "aac"}),
                                out.path() / "H001.mp4");
  // Only the path is made up; no file is ever written there.
  const fs::path gone = out.path() / "card" / "G001.mov";
  auto r = execute_opatom_export("editorial.opatom_mxf", payload_for(out.path() / "export", {h264, gone}), nullptr,
                                 nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path folder = out.path() / "export" / "Avid MediaFiles" / "MXF" / "1";
  expect_op_atom(folder / "H001.V1.mxf", "video");
  expect_op_atom(folder / "H001.A1.mxf", "audio");
  EXPECT_FALSE(r->success);
  ASSERT_EQ(r->diagnostics.size(), 4u) << json(r->diagnostics).dump();
  EXPECT_EQ(r->diagnostics[0], "Op-Atom MXF: 2 files generated");
  // Only the start is compared, because the reason after it is ffmpeg's own text and varies
  // between builds.
  EXPECT_TRUE(r->diagnostics[1].starts_with("video of H001 transcoded to DNxHR HQ: stream copy failed: "))
      << r->diagnostics[1];
  EXPECT_EQ(r->diagnostics[1].find("ffmpeg version"), std::string::npos) << r->diagnostics[1];
  // A clip that cannot be read is reported once, with the system's reason, and no separate line
  // follows for its sound.
  EXPECT_EQ(r->diagnostics[2], "video MXF failed for G001: " + gone.string() + ": No such file or directory");
  EXPECT_EQ(r->diagnostics[3], "Op-Atom MXF: no media made for 1 of 2 clips: G001");
  EXPECT_EQ(r->details["clips_without_media"], json::array({"G001"}));

  // The request chooses the transcode when no profile or connector does; a profile's word wins.
  json payload = payload_for(out.path() / "flat", {h264});
  payload["video_copy"] = false;
  auto chosen = execute_opatom_export("editorial.opatom_mxf", payload, nullptr, nullptr);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_TRUE(chosen->success);
  // The absence of a "stream copy failed" line shows that the transcode was chosen from the start
  // and not reached as a fallback.
  EXPECT_EQ(chosen->diagnostics, (std::vector<std::string>{"Op-Atom MXF: 2 files generated"}));
  test::TempDir tools;
  // Refuses any command that names the dnxhd encoder, so an export through it can succeed only by
  // copying the picture.
  test::write_script(tools.path() / "ffmpeg-copy-only",
                     "for a in \"$@\"; do [ \"$a\" = dnxhd ] && { echo 'transcode used' >&2; exit 1; }; done\n"
                     "exec ffmpeg \"$@\"");
  IntegrationProfileConfig copy;
  // The profile says copy and the request below says transcode. MPEG-2 is used because, unlike the
  // H.264 clip, its picture can be copied into Op-Atom.
  copy.payload = json{{"video_copy", true}, {"ffmpeg_command", (tools.path() / "ffmpeg-copy-only").string()}};
  const fs::path mpeg2 = copy_as(two_mono_clip(), out.path() / "M001.mov");
  payload = payload_for(out.path() / "copied", {mpeg2});
  payload["video_copy"] = false;
  auto kept = execute_opatom_export("editorial.opatom_mxf", payload, nullptr, &copy);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->success);
  // Three files and no warning: the copy worked at the first attempt, so the request's "false" was
  // overruled.
  EXPECT_EQ(kept->diagnostics, (std::vector<std::string>{"Op-Atom MXF: 3 files generated"}));
}

}  // namespace
}  // namespace holvex::enterprise::editorial
