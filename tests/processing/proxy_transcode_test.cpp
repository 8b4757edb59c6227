/*
 * Checks how a proxy or transcode configuration in JSON becomes an ffmpeg argument list, and how a
 * job recovers when the GPU encoder fails. The argument tests go through parsing, encoder
 * selection and list building without starting ffmpeg, so their expected lists can be compared
 * word for word. The GpuRetry tests put a shell script in ffmpeg's place and count and read the
 * command lines it recorded. The last test encodes a short clip and probes the files that come
 * out.
 */
#include <gtest/gtest.h>

#include "processing/fixture.hpp"
#include "processing/gpu_encode.hpp"
#include "processing/proxy.hpp"
#include "processing/transcode.hpp"
#include "support/log_capture.hpp"

namespace holvex::processing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The height of -2 goes unchanged into ffmpeg's scale filter, where it means "follow the aspect
// ratio and round to an even number". Tests copy this object and change one key at a time, so a
// change here shifts the expected lists of several tests.
const json kFrontEndProxy = {{"codec", "h264"},        {"width", 1920},  {"height", -2},       {"crf", 23},
                             {"audio_codec", "aac"},   {"audio_bitrate", "128k"}, {"container", "mp4"}};

// A refused configuration fails the test but still returns a default one, so the caller runs on
// and later failures may only be its consequences. The streamed r.error() is evaluated only when
// the expectation fails, which keeps it from being read on a successful result.
ProxyConfig proxy(const json& v) {
  auto r = parse_proxy_config(v);
  EXPECT_TRUE(r) << v << ": " << r.error();
  return r ? *r : ProxyConfig{};
}
// Works like proxy(): a parse error is recorded as a test failure and an empty configuration is
// handed back instead of stopping the test.
TranscodeConfig transcode(const json& v) {
  auto r = parse_transcode_config(v);
  EXPECT_TRUE(r) << v << ": " << r.error();
  return r ? *r : TranscodeConfig{};
}

// Joins selection and list building as one step. The defaults, no detected GPU and the x26x
// software encoders, keep the result the same on any machine; a test that wants another encoder
// passes it in. The fixed folder "D" and stem "A001C003" give outputs such as
// "D/A001C003_proxy.mp4".
Args proxy_args(const ProxyConfig& c, std::span<const GpuEncoderInfo> detected = {},
                SoftwareCodecs software = SoftwareCodecs::X26x) {
  const auto selection = select_video_encoder(c.codec, detected, c.gpu_encode, c.encoder_settings(), software);
  return build_proxy_args("SRC/A001C003.MXF", "D", "A001C003", c, selection);
}
// Here the caller composes the whole output path, extension included, while build_proxy_args is
// given folder and stem and picks the extension itself. No GPU encoder is offered, so the
// selection is always a software one.
Args transcode_args(const TranscodeConfig& c, SoftwareCodecs software = SoftwareCodecs::X26x) {
  const auto selection = select_video_encoder(c.codec, {}, c.gpu_encode, c.encoder_settings(), software);
  return build_transcode_args("SRC/A001C003.MXF", "D/A001C003_transcode." + c.container, c, selection);
}

// GpuRetry compares the probed list with this value as a whole, so it has to agree with the
// encoder line its script prints.
const GpuEncoderInfo kNvenc{"h264_nvenc", "h264", GpuBackend::Nvenc, true};

TEST(ProxyArguments, TheFrontEndConfigurationAndItsVariants) {
  const auto c = proxy(kFrontEndProxy);
  // Scaling, audio and output arguments are the same for the three encoders below; only the part
  // in front of them differs, and that is what each case spells out.
  const Args tail = {"-vf", "scale=1920:-2", "-c:a", "aac", "-b:a", "128k", "D/A001C003_proxy.mp4"};
  auto with = [&](Args head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The one crf of 23 is expressed in each encoder's own terms: "-quality 54" for h264_mf, "-crf
  // 23" for libx264 and "-cq 23" for h264_nvenc. The number changes for h264_mf because its
  // quality scale rises with better quality, while crf falls.
  EXPECT_EQ(proxy_args(c, {}, SoftwareCodecs::MediaFoundation),
            with({"-y", "-i", "SRC/A001C003.MXF", "-c:v", "h264_mf", "-rate_control", "quality", "-quality", "54",
                  "-profile:v", "100", "-pix_fmt", "nv12"}));
  EXPECT_EQ(proxy_args(c), with({"-y", "-i", "SRC/A001C003.MXF", "-c:v", "libx264", "-crf", "23", "-profile:v", "high",
                                 "-pix_fmt", "yuv420p"}));
  const GpuEncoderInfo nvenc[] = {kNvenc};
  // Offering a detected encoder is enough to switch the choice to it, as the configuration says
  // nothing about the GPU. This list carries neither a profile nor a pixel format.
  EXPECT_EQ(proxy_args(c, nvenc),
            with({"-y", "-i", "SRC/A001C003.MXF", "-c:v", "h264_nvenc", "-rc", "vbr", "-cq", "23"}));
  json software_only = kFrontEndProxy;
  software_only["gpu_encode"] = "SoftwareOnly";
  // Index 4 is the word after "-c:v": -y, -i, the source, -c:v, then the encoder. SoftwareOnly
  // wins although h264_nvenc is offered.
  EXPECT_EQ(proxy_args(proxy(software_only), nvenc)[4], "libx264");

  // A width without a height is completed with -2, so 1280 gives "scale=1280:-2". Comparing the
  // last three words also shows that no audio option slips in between the filter and the output
  // when no audio codec is set.
  const Args width_only = proxy_args(proxy({{"codec", "h264"}, {"width", 1280}, {"container", "mp4"}}));
  EXPECT_EQ(std::vector(width_only.end() - 3, width_only.end()), (Args{"-vf", "scale=1280:-2", "D/A001C003_proxy.mp4"}));
  // The reverse does not hold: a height alone adds no scaling. The bitrate is dropped as well,
  // since it has no audio codec to belong to.
  const Args height_only = proxy_args(proxy({{"codec", "h264"}, {"height", 720}, {"container", "mp4"},
                                              {"audio_bitrate", "192k"}}));
  EXPECT_EQ(std::count(height_only.begin(), height_only.end(), "-vf"), 0);
  EXPECT_EQ(std::count(height_only.begin(), height_only.end(), "-b:a"), 0);
  // ProRes asked for in mp4 is written as .mov, whereas mkv is kept, so the extension depends on
  // codec and container together.
  EXPECT_EQ(proxy_args(proxy({{"codec", "prores_ks"}, {"container", "mp4"}})).back(), "D/A001C003_proxy.mov");
  EXPECT_EQ(proxy_args(proxy({{"codec", "prores_ks"}, {"container", "mkv"}})).back(), "D/A001C003_proxy.mkv");

  // A watermark takes the scaling into its graph.
  json marked = kFrontEndProxy;
  // The logo becomes a second input, which the filter graph then addresses as [1:v]. It must
  // follow the source, because ffmpeg numbers inputs in the order of their -i options.
  marked["watermark"] = {{"logo", {{"file_path", "/logo.png"}, {"position", "TopLeft"}, {"opacity", 1}}}};
  const Args m = proxy_args(proxy(marked));
  EXPECT_EQ(std::vector(m.begin(), m.begin() + 5), (Args{"-y", "-i", "SRC/A001C003.MXF", "-i", "/logo.png"}));
  // ffmpeg does not accept -vf and -filter_complex for the same output stream, so the scaling has
  // to be the first link of the graph. Its result, [scaled], is what the logo is laid over.
  EXPECT_NE(std::find(m.begin(), m.end(), "[0:v]scale=1920:-2[scaled];[scaled][1:v]overlay=20:20:format=auto"), m.end());
}

TEST(ProxyArguments, ReaderForms) {
  // An array fills the fields by position: codec is the first element, container the tenth, and a
  // null leaves an optional field unset. Ten of the twelve elements suffice, and the result then
  // has no watermark and the Auto GPU choice. Taking away the tenth removes the container, which
  // is required.
  const json ten = json::array({"h264", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "mp4"});
  const auto c = proxy(ten);
  EXPECT_EQ(c.codec, "h264");
  EXPECT_EQ(c.container, "mp4");
  EXPECT_FALSE(c.watermark);
  EXPECT_EQ(c.gpu_encode.kind, GpuEncodeOption::Kind::Auto);
  json nine = ten;
  nine.erase(9);
  json fraction = kFrontEndProxy;
  // JSON keeps 1920.0 as a floating point number, and it is refused for an integer field even
  // though its value is whole.
  fraction["width"] = 1920.0;
  json huge = kFrontEndProxy;
  // 3000000000 is above the largest 32-bit signed value, 2147483647. It must be reported as out of
  // range and not wrapped to a negative width.
  huge["width"] = 3000000000LL;
  // The messages are compared in full, so the wording is part of the contract. Missing fields are
  // named one at a time: an empty object is told about codec, and container comes up once codec is
  // there.
  const std::pair<json, std::string> faults[] = {
      {nine, "invalid length 9, expected struct ProxyConfig with 12 elements"},
      {json::object(), "missing field `codec`"},
      {{{"codec", "h264"}}, "missing field `container`"},
      {fraction, "invalid type: floating point `1920.0`, expected i32"},
      {huge, "invalid value: integer `3000000000`, expected i32"},
      {nullptr, "invalid type: null, expected struct ProxyConfig"},
  };
  for (const auto& [v, message] : faults) {
    auto r = parse_proxy_config(v);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error(), message) << v;
  }
  // A choice without a value may be written as a bare name or as an object with one key and null.
  // ForceBackend carries a value, so it is written as an object holding the backend's name.
  const std::pair<json, GpuEncodeOption::Kind> options[] = {
      {"Auto", GpuEncodeOption::Kind::Auto},
      {{{"SoftwareOnly", nullptr}}, GpuEncodeOption::Kind::SoftwareOnly},
      {{{"ForceBackend", "Qsv"}}, GpuEncodeOption::Kind::ForceBackend},
  };
  for (const auto& [v, kind] : options) {
    auto o = parse_gpu_encode_option(v);
    ASSERT_TRUE(o) << v << o.error();
    EXPECT_EQ(o->kind, kind);
  }
  EXPECT_EQ(parse_gpu_encode_option({{"ForceBackend", "Qsv"}})->backend, GpuBackend::Qsv);
  // Names are matched by exact case, so "auto" is not "Auto".
  EXPECT_FALSE(parse_gpu_encode_option("auto"));
  // An object has to hold exactly one choice; two keys are refused even when each would be valid
  // alone.
  EXPECT_FALSE(parse_gpu_encode_option({{"Auto", nullptr}, {"SoftwareOnly", nullptr}}));
}

TEST(TranscodeArguments, ProResAndTheRules) {
  const json prores = {{"codec", "prores_ks"},   {"profile", "3"},           {"pixel_format", "yuv422p10le"},
                       {"audio_codec", "pcm_s24le"}, {"audio_sample_rate", 48000}, {"container", "mov"},
                       {"extra_args", json::array()}};
  const Args expected = {"-y",          "-i",      "SRC/A001C003.MXF", "-c:v", "prores_ks", "-profile:v", "3",
                         "-pix_fmt",    "yuv422p10le", "-c:a",     "pcm_s24le", "-ar",  "48000",
                         "D/A001C003_transcode.mov"};
  EXPECT_EQ(transcode_args(transcode(prores)), expected);
  json extra = prores;
  extra["extra_args"] = {"-timecode", "01:00:00:00"};
  Args with_extra = expected;
  // Extra arguments belong directly before the output path. ffmpeg applies an option to the next
  // file named after it, so anything placed behind the output would not reach it.
  with_extra.insert(with_extra.end() - 1, {"-timecode", "01:00:00:00"});
  EXPECT_EQ(transcode_args(transcode(extra)), with_extra);

  // Transcodes scale only when both dimensions are given, unlike proxies, where a width is enough.
  json sized = prores;
  sized["width"] = 1920;
  const Args width_only = transcode_args(transcode(sized));
  EXPECT_EQ(std::count(width_only.begin(), width_only.end(), "-vf"), 0) << "a width alone does not scale";
  sized["height"] = 1080;
  const Args both = transcode_args(transcode(sized));
  const auto vf = std::find(both.begin(), both.end(), "-vf");
  ASSERT_NE(vf, both.end());
  EXPECT_EQ(*(vf + 1), "scale=1920:1080");

  // "-pix_fmt" appears twice on purpose of the expectation: nv12 comes with the encoder and
  // yuv420p from the configuration. ffmpeg uses the last value of a repeated option, so their
  // order decides the output format.
  const Args h264 = transcode_args(
      transcode({{"codec", "h264"}, {"pixel_format", "yuv420p"}, {"container", "mp4"}, {"extra_args", json::array()},
                 {"audio_sample_rate", 48000}, {"audio_bitrate", "192k"}}),
      SoftwareCodecs::MediaFoundation);
  EXPECT_EQ(h264, (Args{"-y", "-i", "SRC/A001C003.MXF", "-c:v", "h264_mf", "-rate_control", "quality", "-quality",
                        "54", "-profile:v", "100", "-pix_fmt", "nv12", "-pix_fmt", "yuv420p", "D/A001C003_transcode.mp4"}))
      << "the configured pixel format comes last; no audio options without a codec";

  // By position, codec is first, container twelfth and extra_args thirteenth. The list must reach
  // extra_args, so dropping element 12, counted from zero, makes it too short, while the two
  // elements after it may be left out.
  const json thirteen = json::array({"prores_ks", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, "mp4", json::array()});
  EXPECT_EQ(transcode(thirteen).container, "mp4");
  json twelve = thirteen;
  twelve.erase(12);
  // An absent extra_args and a null one are separate faults with separate messages; an empty array
  // is the way to ask for none.
  const std::pair<json, std::string> faults[] = {
      {twelve, "invalid length 12, expected struct TranscodeConfig with 15 elements"},
      {{{"codec", "h264"}, {"container", "mov"}}, "missing field `extra_args`"},
      {{{"codec", "h264"}, {"container", "mov"}, {"extra_args", nullptr}}, "invalid type: null, expected a sequence"},
      {{{"codec", "h264"}, {"container", "mov"}, {"extra_args", json::array()}, {"audio_sample_rate", 48000.0}},
       "invalid type: floating point `48000.0`, expected i32"},
  };
  for (const auto& [v, message] : faults) {
    auto r = parse_transcode_config(v);
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error(), message) << v;
  }
}

// An ffmpeg that lists and validates h264_nvenc but fails every run that uses it.
class GpuRetry : public ::testing::Test {
protected:
  // The script answers three kinds of call. A listing prints one encoder; a run with "-f null"
  // succeeds, which lets the encoder pass validation; any other run naming h264_nvenc fails. The
  // "-f null" pattern has to stand first, since a validation run names the encoder too and the
  // first matching pattern wins. The rest write their last argument and succeed. Probing happens
  // here, while the script is in place.
  GpuRetry()
      : fake("if [ \"$2\" = \"-encoders\" ]; then echo ' V....D h264_nvenc           NVIDIA NVENC H.264 encoder'; "
             "exit 0; fi\ncase \"$*\" in *'-f null'*) exit 0;; *h264_nvenc*) echo 'no device' >&2; exit 1;; esac\n" +
             test::write_last_argument_under(dir.path()) + "exit 0") {
    caps = probe_gpu_encoders();
  }
  // Keeps just the runs that begin like an encode job, so the listing and validation calls made by
  // the constructor do not count.
  std::vector<std::string> encode_runs() const {
    std::vector<std::string> out;
    for (const auto& line : fake.runs())
      if (line.starts_with("-y -i ")) out.push_back(line);
    return out;
  }
  // Must stay declared before fake: members are built in declaration order, and the script text is
  // made from dir.path().
  test::TempDir dir;
  test::FakeFfmpeg fake;
  GpuCapabilities caps;
};

TEST_F(GpuRetry, OneSoftwareRunAfterAFailedGpuRun) {
  // Without this the test could pass for the wrong reason or mislead: if probing had found no
  // encoder, the job would start in software and there would be no failed GPU run to recover from.
  ASSERT_EQ(caps.encoders, (std::vector<GpuEncoderInfo>{kNvenc}));
  const std::string src = (dir.path() / "A001C003.MXF").string();
  const std::string out = (dir.path() / "D").string();
  {
    test::LogCapture log("holvex_lib::processing::proxy");
    auto r = run_proxy_job(src, out, proxy(kFrontEndProxy), caps.encoders, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output_path, out + "/A001C003_proxy.mp4");
    const auto runs = encode_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].find("-c:v h264_nvenc"), std::string::npos);
    EXPECT_NE(runs[1].find("-c:v libx264"), std::string::npos);
    // Each run writes a name of its own, put in place only by the run that succeeds.
    EXPECT_TRUE(test::is_partial_name_of(test::last_word(runs[0]), out + "/A001C003_proxy.mp4")) << runs[0];
    EXPECT_TRUE(test::is_partial_name_of(test::last_word(runs[1]), out + "/A001C003_proxy.mp4")) << runs[1];
    EXPECT_NE(test::last_word(runs[0]), test::last_word(runs[1]));
    // The warning names the failed encoder but the codec, h264, for the fallback, not the libx264
    // that actually runs.
    EXPECT_TRUE(log.has("GPU encoding failed with h264_nvenc, falling back to software encoder h264"));
    // ffmpeg's own words from the failed GPU run must not show up in the captured log lines.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("no device"), std::string::npos) << line;
  }
  // The recorded runs pile up across jobs. Removing the log makes the count below cover the
  // transcode alone; otherwise the two proxy runs would be added to its two.
  fs::remove(fake.log());
  {
    test::LogCapture log("holvex_lib::processing::transcode");
    auto tc = transcode({{"codec", "h264"}, {"container", "mov"}, {"extra_args", json::array()}});
    auto r = run_transcode_job(src, out, tc, caps.encoders, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output_path, out + "/A001C003_transcode.mov");
    EXPECT_TRUE(log.has("GPU encoding failed with h264_nvenc, falling back to software encoder h264"));
    const auto runs = encode_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[1].find("-c:v libx264"), std::string::npos);
  }
}

TEST_F(GpuRetry, SoftwareOnlyAndCancelledRunsOnce) {
  const std::string src = (dir.path() / "A001C003.MXF").string();
  const std::string out = (dir.path() / "D").string();
  // The software encoder fails too here: the second run's error is the job's.
  test::FakeFfmpeg failing("echo 'bad input' >&2\nexit 1");
  // The fixture probed its encoders before this failing script took over, so caps.encoders still
  // offers h264_nvenc. That makes SoftwareOnly the reason no GPU run takes place.
  json software = kFrontEndProxy;
  software["gpu_encode"] = "SoftwareOnly";
  auto r = run_proxy_job(src, out, proxy(software), caps.encoders, nullptr);
  ASSERT_FALSE(r);
  // The message ends in a newline because ffmpeg's error output is passed on as it was printed by
  // echo.
  EXPECT_EQ(r.error().message(), "Processing error: FFmpeg failed: bad input\n");
  EXPECT_EQ(failing.runs().size(), 1u) << "no retry without a GPU";

  // The flag is set before the job starts, and the count stays at the 1 left by the SoftwareOnly
  // job: no further run is recorded.
  const std::atomic<bool> cancelled{true};
  auto c = run_proxy_job(src, out, proxy(kFrontEndProxy), caps.encoders, nullptr, &cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_cancelled());
  EXPECT_EQ(failing.runs().size(), 1u) << "a cancelled GPU run is not tried again";

  auto both = run_proxy_job(src, out, proxy(kFrontEndProxy), caps.encoders, nullptr);
  ASSERT_FALSE(both);
  // The count is cumulative: 1 from the SoftwareOnly job, 0 from the cancelled one, and 2 from
  // this one.
  EXPECT_EQ(failing.runs().size(), 3u) << "GPU run, then one software run";
}

TEST(ProxyJob, RealProxyAndTranscodeOfAClip) {
  test::TempDir dir;
  const fs::path clip = test::copy_clip(test::clip_with_pcm_mov(), dir.path() / "card" / "A001C003.mov");
  // Neither "new" nor "D" exists yet, so the job has to make both levels itself.
  const fs::path out = dir.path() / "new" / "D";
  // SoftwareOnly keeps the outcome independent of the GPU in the machine running the test.
  auto r = run_proxy_job(clip.string(), out.string(),
                         proxy({{"codec", "h264"}, {"width", 160}, {"crf", 30}, {"audio_codec", "aac"},
                                {"audio_bitrate", "96k"}, {"container", "mp4"}, {"gpu_encode", "SoftwareOnly"}}),
                         nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path proxy_file = out / "A001C003_proxy.mp4";
  EXPECT_EQ(r->output_path, proxy_file.string());
  EXPECT_EQ(test::probe_entry(proxy_file, {"-select_streams", "v:0", "-show_entries", "stream=codec_name"}), "h264");
  EXPECT_EQ(test::probe_entry(proxy_file, {"-select_streams", "v:0", "-show_entries", "stream=width,height"}), "160");

  // The extra "-t 0.4" ends the output after 0.4 seconds, which keeps the ProRes encode short. The
  // output folder now exists already, and the transcode lands beside the proxy under a suffix of
  // its own.
  auto t = run_transcode_job(clip.string(), out.string(),
                             transcode({{"codec", "prores_ks"}, {"profile", "0"}, {"audio_codec", "pcm_s24le"},
                                        {"container", "mov"}, {"extra_args", {"-t", "0.4"}},
                                        {"gpu_encode", "SoftwareOnly"}}),
                             nullptr);
  ASSERT_TRUE(t) << t.error().message();
  const fs::path transcoded = out / "A001C003_transcode.mov";
  // The probe reports the codec, prores, and not the name of the encoder, prores_ks.
  EXPECT_EQ(test::probe_entry(transcoded, {"-select_streams", "v:0", "-show_entries", "stream=codec_name"}), "prores");
  EXPECT_EQ(test::probe_entry(transcoded, {"-select_streams", "a:0", "-show_entries", "stream=codec_name"}),
            "pcm_s24le");
}

}  // namespace
}  // namespace holvex::processing
