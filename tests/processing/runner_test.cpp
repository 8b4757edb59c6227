/*
 * Drives run_processing_job, the entry point that takes a job type and a JSON payload, through its
 * job kinds. Some tests let ffmpeg work on copied clips and probe the results; others put a
 * recording script in its place to prove which command line was built, or that none was started.
 * Together they fix the order of events: the payload is checked, an output that equals the source
 * is refused, the folder is made, and then ffmpeg runs. Stem and muxer naming are tested directly.
 */
#include <gtest/gtest.h>

#include <regex>

#include "processing/fixture.hpp"
#include "processing/mod.hpp"

namespace holvex::processing {
namespace {

namespace fs = std::filesystem;

// Collects the progress values a job reports, in the order they arrive.
struct Reports {
  std::vector<double> seen;
  // The returned function holds a pointer to this object, so the object must stay in place and
  // outlive the job that calls it.
  ProgressCallback callback() {
    return [this](double p) { seen.push_back(p); };
  }
};

// Looks for the chunk's four-letter id in the raw bytes. A Broadcast Wave file carries such a
// chunk, and the plain WAV written here is expected not to.
bool has_bext_chunk(const fs::path& wav) { return test::read_file(wav).find("bext") != std::string::npos; }

class ProcessingJobs : public ::testing::Test {
protected:
  // Each test gets fresh copies, so a job may write next to its source without touching the shared
  // clips. The two stems differ, A001C003 and clip, which shows in the output names.
  void SetUp() override {
    mov = test::copy_clip(test::clip_with_pcm_mov(), work.path() / "card" / "A001C003.mov");
    mxf = test::copy_clip(test::clip_with_pcm_mxf(), work.path() / "card" / "clip.mxf");
  }
  // Sends the progress to reports, which belongs to the fixture and therefore gathers the values
  // of several calls within one test.
  Result<ojson> run(const std::string& type, json payload) {
    return run_processing_job(type, payload, reports.callback());
  }
  test::TempDir work;
  fs::path mov, mxf;
  Reports reports;
};

TEST_F(ProcessingJobs, AudioExtractWritesTwentyFourBitWav) {
  for (const char* format : {"Bwf24", "Wav24"}) {
    SCOPED_TRACE(format);
    const fs::path out = work.path() / "out" / format;
    // Without clearing, the second format would find the 100.0 of the first one still in the list.
    reports.seen.clear();
    auto r = run("audio_extract", {{"source_file", mov.string()}, {"dest_dir", out.string()}, {"config", {{"format", format}}}});
    ASSERT_TRUE(r) << r.error().message();
    const fs::path wav = out / "A001C003.wav";
    // The result is compared as text, so the order of the keys and the form "0.0" count as well as
    // the values.
    EXPECT_EQ(to_json_text(*r), R"({"output_path":")" + wav.string() + R"(","file_size":)" +
                                    std::to_string(fs::file_size(wav)) + R"(,"duration_secs":0.0})");
    EXPECT_EQ(test::probe_entry(wav, {"-select_streams", "a:0", "-show_entries", "stream=codec_name"}), "pcm_s24le");
    // Both formats give a .wav with the same 24-bit codec; the chunk is what tells them apart.
    EXPECT_EQ(has_bext_chunk(wav), std::string(format) == "Bwf24");
    // The whole extraction yields a single report, the final 100.
    EXPECT_EQ(reports.seen, std::vector<double>{100.0});
  }
  // The other accepted forms of the configuration.
  int n = 0;
  // The configuration may be an array read by position, and the format may be an object with one
  // key and null. The unknown key "extra" is ignored. Each form gets a numbered folder, so the
  // outputs do not meet.
  for (const json& config : {json::array({"Wav24"}), json{{"format", {{"Bwf24", nullptr}}}, {"extra", 1}}}) {
    const fs::path out = work.path() / "out" / std::to_string(++n);
    auto r = run("audio_extract", {{"source_file", mov.string()}, {"dest_dir", out.string()}, {"config", config}});
    EXPECT_TRUE(r) << config << ": " << r.error().message();
  }
}

TEST_F(ProcessingJobs, RewrapCopiesIntoTheNamedContainer) {
  const fs::path out = work.path() / "rewrapped";
  // MP4 carries no PCM: the m4v row starts from H.264 with ALAC.
  const fs::path h264 = test::copy_clip(test::clip_small(), work.path() / "card" / "small.mp4");
  struct Case {
    fs::path source;
    std::string container;
    std::string format_name;
    std::string video_codec;
  };
  // The format names are those of the probe, which uses one name for the whole QuickTime and MP4
  // family. mov and m4v therefore expect the same text, and the file extension is what separates
  // them.
  const Case cases[] = {{mxf, "mov", "mov,mp4,m4a,3gp,3g2,mj2", "mpeg2video"},
                        {mxf, "mkv", "matroska,webm", "mpeg2video"},
                        {mxf, "ts", "mpegts", "mpeg2video"},
                        {h264, "m4v", "mov,mp4,m4a,3gp,3g2,mj2", "h264"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    auto r = run("rewrap",
                 {{"source_file", c.source.string()}, {"dest_dir", out.string()}, {"target_container", c.container}});
    ASSERT_TRUE(r) << r.error().message();
    // The name is built from the source's stem and the container as it was asked for: clip.mxf
    // becomes clip.ts, even though the muxer behind it is called mpegts.
    const fs::path file = out / (c.source.stem().string() + "." + c.container);
    EXPECT_EQ((*r)["output_path"], file.string());
    EXPECT_EQ(test::probe_entry(file, {"-show_entries", "format=format_name"}), c.format_name);
    EXPECT_EQ(test::probe_entry(file, {"-select_streams", "v:0", "-show_entries", "stream=codec_name"}), c.video_codec)
        << "copied, not encoded";
  }
}

TEST_F(ProcessingJobs, AnOutputThatIsTheSourceIsRefusedBeforeFfmpegRuns) {
  // Kept to compare at the end: an error message alone would not prove that the source was left as
  // it was.
  const std::string before = test::read_file(mxf);
  const fs::path wav = work.path() / "card" / "take.wav";
  test::copy_clip(test::audio_only(), wav);
  const std::string wav_before = test::read_file(wav);
  fs::create_directories(work.path() / "linked");
  // A hard link is a second name for the same file. Comparing path texts cannot reveal it, so this
  // case demands a check on the file itself.
  fs::create_hard_link(mxf, work.path() / "linked" / "clip.mxf");
  struct Case {
    const char* what;
    std::string type;
    json payload;
    fs::path output;
  };
  // Each case reaches the source by another route: the same path, a path with an extra "." in it,
  // a hard link, and a wav extracted into its own folder. The expected message shows the output as
  // the payload spells it, not in a tidied form, hence the odd path in the second case.
  const Case cases[] = {
      {"rewrap into its own folder and container", "rewrap",
       {{"source_file", mxf.string()}, {"dest_dir", mxf.parent_path().string()}, {"target_container", "mxf"}}, mxf},
      {"the same folder by another spelling", "rewrap",
       {{"source_file", mxf.string()},
        {"dest_dir", (work.path() / "card" / "." / "").string()},
        {"target_container", "mxf"}},
       work.path() / "card" / "." / "" / "clip.mxf"},
      {"a hard link of the source", "rewrap",
       {{"source_file", mxf.string()}, {"dest_dir", (work.path() / "linked").string()}, {"target_container", "mxf"}},
       work.path() / "linked" / "clip.mxf"},
      {"audio extract of a wav into its folder", "audio_extract",
       {{"source_file", wav.string()}, {"dest_dir", wav.parent_path().string()}, {"config", {{"format", "Wav24"}}}},
       wav},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script would succeed if it were called, so the failure must come from the job. A new one
    // per case ties the empty run list to that case.
    test::FakeFfmpeg fake("exit 0");
    auto r = run(c.type, c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Processing error: Output would overwrite the source file: " + c.output.string());
    EXPECT_TRUE(fake.runs().empty());
  }
  EXPECT_EQ(test::read_file(mxf), before);
  EXPECT_EQ(test::read_file(wav), wav_before);
}

TEST_F(ProcessingJobs, PayloadFaultsInOrder) {
  const std::string src = mov.string();
  const std::string dst = (work.path() / "out").string();
  struct Case {
    std::string type;
    json payload;
    std::string expected;
  };
  // The order of the checks is visible in the first rows: the job type comes first, then the
  // source, then the destination, then the settings. "qc" with an empty payload is told about its
  // type, while "proxy" with the same payload is told about its source. Types are matched by exact
  // case, so "Proxy" is unknown. A payload given as an array has no named keys and so counts as
  // having no source.
  const Case cases[] = {
      {"Proxy", {{"source_file", src}, {"dest_dir", dst}}, "Processing error: Unknown job type: Proxy"},
      {"qc", json::object(), "Processing error: Unknown job type: qc"},
      {"proxy", json::object(), "Processing error: No source file is given"},
      {"proxy", {{"source_file", src}, {"dest_dir", 5}}, "Processing error: No destination folder is given"},
      {"rewrap", json::array({src, dst}), "Processing error: No source file is given"},
      {"rewrap", {{"source_file", src}, {"dest_dir", dst}, {"target_container", 5}},
       "Processing error: The rewrap settings cannot be used: “target_container”: the number 5 is given where a text is "
       "wanted"},
      {"audio_extract", {{"source_file", src}, {"dest_dir", dst}, {"config", {{"format", "wav"}}}},
       "Processing error: The audio extract settings cannot be used: “wav” is not one of Wav24, Bwf24"},
      {"audio_extract", {{"source_file", src}, {"dest_dir", dst}, {"config", json::object()}},
       "Processing error: The audio extract settings cannot be used: “format” is missing"},
      {"audio_extract", {{"source_file", src}, {"dest_dir", dst}, {"config", {{"format", {{"Wav24", 1}}}}}},
       "Processing error: The audio extract settings cannot be used: the number 1 is given where one of its named choices "
       "is wanted"},
      {"audio_extract", {{"source_file", src}, {"dest_dir", dst}, {"config", json::array({"Wav24", "Bwf24"})}},
       "Processing error: The audio extract settings cannot be used: invalid length 2, expected fewer elements in array"},
      {"proxy", {{"source_file", src}, {"dest_dir", dst}, {"config", {{"codec", "h264"}}}},
       "Processing error: The proxy settings cannot be used: “container” is missing"},
      {"proxy", {{"source_file", src}, {"dest_dir", dst}, {"config", "h264"}},
       "Processing error: The proxy settings cannot be used: the text \"h264\" is given where a group of settings is wanted"},
      {"proxy", {{"source_file", src}, {"dest_dir", dst}, {"config", {{"codec", "h264"}, {"container", "mp4"}, {"gpu_encode", "ForceBackend"}}}},
       "Processing error: The proxy settings cannot be used: a choice without its value is given where a choice with its "
       "value is wanted"},
      {"transcode", {{"source_file", src}, {"dest_dir", dst}, {"config", {{"codec", "prores_ks"}, {"container", "mov"}}}},
       "Processing error: The transcode settings cannot be used: “extra_args” is missing"},
      {"transcode",
       {{"source_file", src}, {"dest_dir", dst}, {"config", {{"codec", "prores_ks"}, {"container", "mov"}, {"extra_args", nullptr}}}},
       "Processing error: The transcode settings cannot be used: nothing is given where a list is wanted"},
      {"watermark", {{"source_file", src}, {"dest_dir", dst}, {"config", {{"logo", {{"file_path", "/l.png"}, {"position", "Center"}}}}}},
       "Processing error: The watermark settings cannot be used: “opacity” is missing"},
  };
  // One script serves all the cases, as the check after the loop expects no run from any of them.
  test::FakeFfmpeg fake("exit 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto r = run(c.type, c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
  }
  EXPECT_TRUE(fake.runs().empty());
  // Settings are checked before the folder is made. A failure of ffmpeg itself is different and
  // leaves the folder behind, as FfmpegFailuresAndTheOutputFolder shows.
  EXPECT_FALSE(fs::exists(dst)) << "nothing is made for a payload that is refused";
}

// A step left at "the program's default settings" gives no config: each kind runs with its own.
TEST_F(ProcessingJobs, NoConfigRunsTheKindsDefaults) {
  const std::string src = mov.string();
  const fs::path dst = work.path() / "defaults";
  struct Case {
    std::string type;
    json extra;
    std::vector<std::string> args;  // in this order among ffmpeg's arguments
    std::string output;
  };
  // A null config or target_container is treated like an absent one. The argument lists are not
  // complete: they name the words that must appear, in this order, with others allowed between
  // them.
  const Case cases[] = {
      {"proxy", json::object(), {"-c:v", "libx264", "-crf", "23", "-vf", "scale=1920:-2", "-c:a", "aac", "-b:a", "128k"},
       "_proxy.mp4"},
      {"proxy", {{"config", nullptr}}, {"-c:v", "libx264", "-vf", "scale=1920:-2"}, "_proxy.mp4"},
      {"transcode", json::object(), {"-c:v", "prores_ks", "-c:a", "copy"}, "_transcode.mov"},
      {"audio_extract", json::object(), {"-vn", "-c:a", "pcm_s24le"}, ".wav"},
      {"watermark", json::object(), {"-vf"}, "_watermark.mov"},
      {"rewrap", json::object(), {"-c", "copy", "-f", "mov"}, ".mov"},
      {"rewrap", {{"target_container", nullptr}}, {"-c", "copy", "-f", "mov"}, ".mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.extra.dump());
    // The script exits without writing an output, so the job's result is ignored below and the
    // recorded command line is what gets judged.
    test::FakeFfmpeg fake("exit 0");
    json payload = {{"source_file", src}, {"dest_dir", dst.string()}};
    // update adds the case's keys to the common ones and would replace those of the same name.
    payload.update(c.extra);
    (void)run(c.type, payload);
    std::vector<std::string> runs;
    for (const auto& r : fake.runs())
      if (r.find(" -i ") != std::string::npos || r.starts_with("-i ")) runs.push_back(r);  // not the encoder probe
    ASSERT_EQ(runs.size(), 1u) << "one ffmpeg run with the kind's settings";
    const std::string& line = runs.front();
    // Each search starts where the last match began, which proves the order. The spaces around a
    // word make it match whole, so "-c" is not found inside "-c:v". The position is not moved past
    // the match, because neighbouring words share one space and the next search needs it.
    std::size_t at = 0;
    for (const auto& want : c.args) {
      at = line.find(" " + want + " ", at);
      ASSERT_NE(at, std::string::npos) << want << " in " << line;
    }
    // ffmpeg writes the output's part file beside it: ".A001C003_proxy.<hex>.part.mp4".
    const auto dot = c.output.rfind('.');
    // The two backslashes before the extension escape its leading dot, so it matches a dot and not
    // any character. The extension stays last in the part file's name.
    const std::regex part(".*/\\.A001C003" + c.output.substr(0, dot) + "\\.[0-9a-f]+\\.part\\" + c.output.substr(dot));
    EXPECT_TRUE(std::regex_match(line, part)) << line;
    if (c.type == "watermark") EXPECT_NE(line.find("drawtext"), std::string::npos) << "the clip's timecode is burnt in: " << line;
  }
}

TEST_F(ProcessingJobs, FfmpegFailuresAndTheOutputFolder) {
  // A container ffmpeg does not know fails with its own words; the folder was made first.
  const fs::path out = work.path() / "new" / "deep" / "folder";
  // An unknown container is passed on instead of being refused with the payload, so the error is
  // ffmpeg's and contains the name.
  auto r = run("rewrap", {{"source_file", mxf.string()}, {"dest_dir", out.string()}, {"target_container", "nope"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Processing error: FFmpeg failed: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("nope"), std::string::npos) << r.error().message();
  // The folder remains after the failed run, with all three missing levels made.
  EXPECT_TRUE(fs::is_directory(out));

  // A folder that cannot be made.
  test::write_file(work.path() / "blocker", "a file");
  // A plain file stands where a parent folder is needed. Unlike a permission setting, this fails
  // for root too.
  auto blocked = run("audio_extract", {{"source_file", mov.string()},
                                       {"dest_dir", (work.path() / "blocker" / "sub").string()},
                                       {"config", {{"format", "Wav24"}}}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Processing error: Failed to create output dir: Not a directory");
}

TEST(ProcessingNames, StemsAndMuxers) {
  // Only the last extension is cut, so "clip.take.mov" keeps "clip.take", and a leading dot is
  // part of the name. A path that ends in a slash, is empty or ends in ".." has no usable stem and
  // becomes "output".
  const std::pair<const char*, const char*> stems[] = {{"/d/A001C003.MXF", "A001C003"},
                                                       {"/d/clip.take.mov", "clip.take"},
                                                       {"/d/.hidden", ".hidden"},
                                                       {"/d/noext", "noext"},
                                                       {"/d/", "output"},
                                                       {"", "output"},
                                                       {"/d/..", "output"}};
  for (const auto& [path, stem] : stems) EXPECT_EQ(output_stem(path), stem) << path;
  // Extensions that differ from ffmpeg's muxer name are translated and the others pass through
  // unchanged. Matching is by exact case, so "MKV" is handed on as it is.
  const std::pair<const char*, const char*> muxers[] = {{"mkv", "matroska"}, {"mka", "matroska"}, {"ts", "mpegts"},
                                                        {"m2ts", "mpegts"},  {"mts", "mpegts"},   {"m4v", "mp4"},
                                                        {"m4a", "mp4"},      {"mov", "mov"},      {"mxf", "mxf"},
                                                        {"MKV", "MKV"}};
  for (const auto& [container, muxer] : muxers) EXPECT_EQ(muxer_for_container(container), muxer) << container;
}

}  // namespace
}  // namespace holvex::processing

namespace holvex::processing {
namespace {

// The watermark kinds read their payload's codec and container, and hand ffmpeg the logo as
// they hand it the source: an absolute path, never a name it could take for a protocol.
TEST(ProcessingWatermarkPayloads, DefaultsAndTheLogoInput) {
  test::TempDir dir;
  // This script writes the file named by its last argument, so the job finds an output and can
  // finish. The source path need not exist, because nothing opens it.
  test::FakeFfmpeg fake(test::write_last_argument_under(dir.path()));
  const json logo = {{"file_path", "concat:a.png|b.png"}, {"position", "TopLeft"}, {"opacity", 1}};
  // An output_codec that is not text is passed over in favour of libx264, and the absent container
  // falls back to mov. Neither is an error.
  auto r = run_processing_job("watermark",
                              {{"source_file", "/cards/A001C003.MXF"},
                               {"dest_dir", dir.path().string()},
                               {"output_codec", 5},
                               {"config", {{"logo", logo}}}},
                              nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["output_path"], (dir.path() / "A001C003_watermark.mov").string());
  // A single run also shows that this watermark job asked ffmpeg for no encoder list.
  ASSERT_EQ(fake.runs().size(), 1u);
  const std::string cwd = std::filesystem::current_path().string();
  const std::string run = fake.runs()[0];
  // The last word is cut off at the final space, since the part file's name changes from run to
  // run; it is checked separately below. The rest is compared in full, including the logo made
  // absolute with the current folder.
  EXPECT_EQ(run.substr(0, run.rfind(' ') + 1), "-y -i /cards/A001C003.MXF -i " + cwd + "/concat:a.png|b.png -c:v libx264 "
                                               "-filter_complex [0:v][1:v]overlay=20:20:format=auto -c:a copy ");
  EXPECT_TRUE(test::is_partial_name_of(test::last_word(run), dir.path() / "A001C003_watermark.mov")) << run;

  auto p = run_processing_job("proxy",
                              {{"source_file", "/cards/A001C003.MXF"},
                               {"dest_dir", dir.path().string()},
                               {"config", {{"codec", "h264"}, {"container", "mp4"}, {"gpu_encode", "SoftwareOnly"},
                                           {"watermark", {{"logo", logo}}}}}},
                              nullptr);
  ASSERT_TRUE(p) << p.error().message();
  // The last run: the first proxy of a process may have asked ffmpeg for its encoders first.
  EXPECT_NE(fake.runs().back().find("-i " + cwd + "/concat:a.png|b.png "), std::string::npos) << fake.runs().back();
}

}  // namespace
}  // namespace holvex::processing
