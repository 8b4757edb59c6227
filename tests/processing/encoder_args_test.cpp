/*
 * Checks with tables of cases how a codec text, the detected GPU encoders, the chosen GPU option
 * and the encoder settings become an encoder name and its ffmpeg arguments. The first test goes
 * through the whole choice in select_video_encoder; the later ones take the parts one by one: the
 * Media Foundation and x264/x265 options, the NVENC presets, the container and the backend names.
 * No ffmpeg is run. The family of software encoders is passed in as an argument, so the choices
 * for both families are checked on one machine.
 */
#include <gtest/gtest.h>

#include "processing/encoder_args.hpp"

namespace holvex::processing {
namespace {

using Args = std::vector<std::string>;
using SW = SoftwareCodecs;

GpuEncoderInfo gpu(const char* name, const char* codec, GpuBackend b, bool validated = true) {
  return {name, codec, b, validated};
}

// Builds an expected result for a software encoder: the GPU flag is false and the backend stays
// empty, so a case that wrongly reports a backend fails the comparison.
EncoderSelection software(std::string encoder, Args args) { return {std::move(encoder), std::move(args), false, {}}; }

TEST(EncoderSelection, ChoosesTheEncoderByOptionAndDetection) {
  const std::vector<GpuEncoderInfo> none;
  // Quick Sync stands first on purpose: taking the first match would give hevc_qsv, while the case
  // that uses this list with the automatic option expects hevc_nvenc.
  const std::vector<GpuEncoderInfo> hevc_both = {gpu("hevc_qsv", "hevc", GpuBackend::Qsv),
                                                 gpu("hevc_nvenc", "hevc", GpuBackend::Nvenc)};
  // The Quick Sync entry is present but not validated. Forcing that backend must then end in
  // software and not slip over to the validated NVENC entry beside it.
  const std::vector<GpuEncoderInfo> qsv_unvalidated = {gpu("h264_qsv", "h264", GpuBackend::Qsv, false),
                                                       gpu("h264_nvenc", "h264", GpuBackend::Nvenc)};
  const std::vector<GpuEncoderInfo> h264_nvenc = {gpu("h264_nvenc", "h264", GpuBackend::Nvenc)};
  struct Case {
    const char* what;
    std::string codec;
    // Held by reference, so the lists have to be declared before the table and outlive it.
    const std::vector<GpuEncoderInfo>& detected;
    GpuEncodeOption option;
    // Filled in by position: crf, bitrate, preset, profile. {20, "8M", "medium", std::nullopt}
    // leaves the profile unset.
    EncoderSettings settings;
    // Decides the encoder name when the choice ends in software; the cases that end on a GPU
    // encoder come out without it.
    SoftwareCodecs sw;
    EncoderSelection expected;
  };
  // Software choices for H.264 carry full defaults even with empty settings, while a GPU encoder
  // with empty settings gets no arguments at all. Quick Sync receives crf -3 and the preset
  // "Medium" exactly as given, but NVENC has its preset translated. A name outside the families,
  // such as prores_ks or a directly named h264_nvenc, is kept and its settings become plain
  // options, with no defaults added.
  const Case cases[] = {
      {"Auto h264, nothing detected: Media Foundation",
       "h264",
       none,
       GpuEncodeOption::automatic(),
       {},
       SW::MediaFoundation,
       software("h264_mf", {"-rate_control", "quality", "-quality", "54", "-profile:v", "100", "-pix_fmt", "nv12"})},
      {"Auto h264, nothing detected: libx264 here",
       "h264",
       none,
       GpuEncodeOption::automatic(),
       {},
       SW::X26x,
       software("libx264", {"-crf", "23", "-profile:v", "high", "-pix_fmt", "yuv420p"})},
      {"the backend order beats the list order",
       "libx265",
       hevc_both,
       GpuEncodeOption::automatic(),
       {},
       SW::X26x,
       {"hevc_nvenc", {}, true, GpuBackend::Nvenc}},
      {"a forced backend without a validated encoder: software (MF)",
       "h264",
       qsv_unvalidated,
       GpuEncodeOption::force(GpuBackend::Qsv),
       {},
       SW::MediaFoundation,
       software("h264_mf", {"-rate_control", "quality", "-quality", "54", "-profile:v", "100", "-pix_fmt", "nv12"})},
      {"a forced backend without a validated encoder: software (here)",
       "h264",
       qsv_unvalidated,
       GpuEncodeOption::force(GpuBackend::Qsv),
       {},
       SW::X26x,
       software("libx264", {"-crf", "23", "-profile:v", "high", "-pix_fmt", "yuv420p"})},
      {"a forced backend that has one",
       "h264",
       qsv_unvalidated,
       GpuEncodeOption::force(GpuBackend::Nvenc),
       {},
       SW::X26x,
       {"h264_nvenc", {}, true, GpuBackend::Nvenc}},
      {"SoftwareOnly never takes the GPU",
       "h264",
       h264_nvenc,
       GpuEncodeOption::software_only(),
       {},
       SW::X26x,
       software("libx264", {"-crf", "23", "-profile:v", "high", "-pix_fmt", "yuv420p"})},
      {"NVENC crf, bitrate and preset",
       "h264",
       h264_nvenc,
       GpuEncodeOption::automatic(),
       {20, "8M", "medium", std::nullopt},
       SW::X26x,
       {"h264_nvenc", {"-rc", "vbr", "-cq", "20", "-b:v", "8M", "-preset", "p5"}, true, GpuBackend::Nvenc}},
      {"Quick Sync options",
       "hevc",
       hevc_both,
       GpuEncodeOption::force(GpuBackend::Qsv),
       {-3, "5M", "Medium", "main"},
       SW::X26x,
       {"hevc_qsv", {"-global_quality", "-3", "-b:v", "5M", "-preset", "Medium", "-profile:v", "main"}, true,
        GpuBackend::Qsv}},
      {"videotoolbox texts may get a GPU encoder",
       "h264_videotoolbox",
       h264_nvenc,
       GpuEncodeOption::automatic(),
       {},
       SW::X26x,
       {"h264_nvenc", {}, true, GpuBackend::Nvenc}},
      {"but are encoder names themselves in software",
       "h264_videotoolbox",
       h264_nvenc,
       GpuEncodeOption::software_only(),
       {18, std::nullopt, std::nullopt, std::nullopt},
       SW::MediaFoundation,
       software("h264_videotoolbox", {"-crf", "18"})},
      {"a GPU encoder named directly is outside the families",
       "h264_nvenc",
       h264_nvenc,
       GpuEncodeOption::automatic(),
       {18, "4M", "slow", "high"},
       SW::X26x,
       software("h264_nvenc", {"-crf", "18", "-b:v", "4M", "-preset", "slow", "-profile:v", "high"})},
      {"ProRes keeps its name",
       "prores_ks",
       none,
       GpuEncodeOption::automatic(),
       {std::nullopt, std::nullopt, std::nullopt, "3"},
       SW::X26x,
       software("prores_ks", {"-profile:v", "3"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the whole selection, so the order of the arguments counts as well as their values.
    EXPECT_EQ(select_video_encoder(c.codec, c.detected, c.option, c.settings, c.sw), c.expected);
  }
}

TEST(EncoderSelection, MediaFoundationOptions) {
  auto mf = [](EncoderSettings s, CodecFamily f = CodecFamily::H264) { return media_foundation_encoder(f, s).output_args; };
  // The quality scale: crf 0 is the top, crf 51 clamps to the bottom, a negative crf to the top.
  EXPECT_EQ(media_foundation_quality(0), 100);
  EXPECT_EQ(media_foundation_quality(51), 1);
  EXPECT_EQ(media_foundation_quality(-5), 100);
  // The values tested here fit (51 - crf) * 100 / 51 in whole numbers, held between 1 and 100: for
  // crf 23 that is 2800 / 51 = 54, and for crf 30 further down 2100 / 51 = 41.
  EXPECT_EQ(media_foundation_quality(23), 54);
  // No crf gives the same quality as crf 23, the default that the x264 side writes out as "-crf
  // 23".
  EXPECT_EQ(media_foundation_quality(std::nullopt), 54);
  // The largest 32-bit int: the scaling must not overflow on its way to the lower bound.
  EXPECT_EQ(media_foundation_quality(2147483647), 1);
  // A bitrate replaces the quality, crf or not.
  EXPECT_EQ(mf({20, "10M", std::nullopt, std::nullopt}),
            (Args{"-rate_control", "u_vbr", "-b:v", "10M", "-profile:v", "100", "-pix_fmt", "nv12"}));
  // HEVC has no profile option and no preset.
  EXPECT_EQ(mf({30, std::nullopt, "slow", "main"}, CodecFamily::Hevc),
            (Args{"-rate_control", "quality", "-quality", "41", "-pix_fmt", "nv12"}));
  // The "_main10" ending does not take the text out of the HEVC family.
  EXPECT_EQ(select_software_encoder("libx265_main10", {}, SW::MediaFoundation).encoder, "hevc_mf");

  // Names are turned into numbers, and a text that is already an unsigned 32-bit number goes
  // through untouched, plus sign included. 4294967295 is the last that passes; 4294967296, a lone
  // "+", an empty text and "-1" fall back to 100, the value used when no profile is given.
  const std::pair<std::optional<std::string>, std::string> profiles[] = {
      {std::nullopt, "100"}, {"high", "100"},        {"High", "100"},       {"main", "77"},
      {"baseline", "578"},   {"constrained_baseline", "578"}, {"+100", "+100"}, {"66", "66"},
      {"4294967295", "4294967295"}, {"4294967296", "100"}, {"+", "100"},     {"", "100"},
      {"-1", "100"}};
  for (const auto& [asked, sent] : profiles) {
    SCOPED_TRACE(asked.value_or("<none>"));
    EXPECT_EQ(media_foundation_h264_profile(asked), sent);
  }
}

TEST(EncoderSelection, X26xOptions) {
  // Returns the whole selection, not just the arguments, because the HEVC check below reads the
  // encoder name too.
  auto x = [](EncoderSettings s, CodecFamily f = CodecFamily::H264) { return x26x_encoder(f, s); };
  EXPECT_EQ(x({}).output_args, (Args{"-crf", "23", "-profile:v", "high", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(x({18, std::nullopt, "veryfast", "main"}).output_args,
            (Args{"-crf", "18", "-preset", "veryfast", "-profile:v", "main", "-pix_fmt", "yuv420p"}));
  // A bitrate replaces the crf.
  EXPECT_EQ(x({18, "6M", std::nullopt, std::nullopt}).output_args,
            (Args{"-b:v", "6M", "-profile:v", "high", "-pix_fmt", "yuv420p"}));
  // The profile "main" is asked for and left out of the arguments, but the preset stays, unlike on
  // the Media Foundation side, which drops both for HEVC.
  const auto hevc = x({28, std::nullopt, "fast", "main"}, CodecFamily::Hevc);
  EXPECT_EQ(hevc.encoder, "libx265");
  EXPECT_EQ(hevc.output_args, (Args{"-crf", "28", "-preset", "fast", "-pix_fmt", "yuv420p"}));

  // Here the direction is reversed: numbers become names, so 77 gives "main" and both 66 and 578
  // give "baseline". Matching is case-sensitive, so "Main" is unknown and falls back to "high",
  // and so does "high10".
  const std::pair<std::optional<std::string>, std::string> profiles[] = {
      {std::nullopt, "high"}, {"high", "high"},         {"main", "main"},       {"77", "main"},
      {"baseline", "baseline"}, {"constrained_baseline", "baseline"}, {"66", "baseline"}, {"578", "baseline"},
      {"100", "high"},        {"Main", "high"},         {"high10", "high"}};
  for (const auto& [asked, sent] : profiles) {
    SCOPED_TRACE(asked.value_or("<none>"));
    EXPECT_EQ(x264_profile(asked), sent);
  }
  // Every software text of the families lands on libx264 / libx265.
  for (const char* codec : {"h264", "libx264", "h264_mf"})
    EXPECT_EQ(select_software_encoder(codec, {}, SW::X26x).encoder, "libx264") << codec;
  for (const char* codec : {"hevc", "libx265", "libx265_main10", "hevc_mf"})
    EXPECT_EQ(select_software_encoder(codec, {}, SW::X26x).encoder, "libx265") << codec;
}

TEST(EncoderSelection, NvencPresets) {
  // Several x264 names share a step: the three fastest become p1 and the three slowest p7. NVENC's
  // own names and unknown texts, "Medium" with a capital and the empty one included, are passed on
  // as they are.
  const std::pair<const char*, const char*> presets[] = {
      {"ultrafast", "p1"}, {"superfast", "p1"}, {"veryfast", "p1"}, {"faster", "p2"}, {"fast", "p4"},
      {"medium", "p5"},    {"slow", "p6"},      {"slower", "p7"},   {"veryslow", "p7"}, {"placebo", "p7"},
      {"p3", "p3"},        {"Medium", "Medium"}, {"", ""}};
  for (const auto& [asked, sent] : presets) EXPECT_EQ(nvenc_preset(asked), sent) << asked;
}

TEST(EncoderSelection, ContainerForEncoder) {
  // Sets the encoder name and leaves the rest empty, so the answers below depend on that name and
  // the container asked for.
  auto with = [](const char* encoder) { return EncoderSelection{encoder, {}, false, {}}; };
  EXPECT_EQ(container_for_encoder(with("prores_ks"), "mp4"), "mov");
  EXPECT_EQ(container_for_encoder(with("prores"), "mp4"), "mov");
  EXPECT_EQ(container_for_encoder(with("prores_videotoolbox"), "mp4"), "mov");
  EXPECT_EQ(container_for_encoder(with("dnxhd"), "mp4"), "mov");
  // The replacement applies to the exact text "mp4". In capitals it is left alone, as is "mkv" on
  // the next line.
  EXPECT_EQ(container_for_encoder(with("prores"), "MP4"), "MP4");
  EXPECT_EQ(container_for_encoder(with("dnxhd"), "mkv"), "mkv");
  EXPECT_EQ(container_for_encoder(with("h264_mf"), "mp4"), "mp4");
  EXPECT_EQ(container_for_encoder(with("libx264"), "mp4"), "mp4");
}

TEST(EncoderSelection, BackendNamesAndJson) {
  // Each name must lead back to its own backend, which fails if two backends share a name or one
  // is missing from the lookup.
  for (auto b : {GpuBackend::Nvenc, GpuBackend::VideoToolbox, GpuBackend::Vaapi, GpuBackend::Qsv})
    EXPECT_EQ(gpu_backend_from_name(gpu_backend_name(b)), b);
  // The lookup is case-sensitive, and an unknown name gives no value instead of a default backend.
  EXPECT_EQ(gpu_backend_from_name("nvenc"), std::nullopt);
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(to_json_text(gpu("hevc_qsv", "hevc", GpuBackend::Qsv, false).to_json()),
            R"({"name":"hevc_qsv","codec":"hevc","backend":"Qsv","validated":false})");
}

}  // namespace
}  // namespace holvex::processing
