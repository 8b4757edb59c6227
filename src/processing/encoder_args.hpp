#pragma once
// The video encoder of a proxy or transcode: a detected GPU encoder when the user's choice
// allows it, else the software encoder of the codec family; and the options that go with it.
// Argument building only: nothing here touches a file, starts a process or logs.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::processing {

enum class GpuBackend { Nvenc, VideoToolbox, Vaapi, Qsv };

// The order in which backends are preferred.
inline constexpr std::array<GpuBackend, 4> kGpuBackendPreference = {GpuBackend::Nvenc, GpuBackend::VideoToolbox,
                                                                     GpuBackend::Qsv, GpuBackend::Vaapi};

std::string_view gpu_backend_name(GpuBackend b);
std::optional<GpuBackend> gpu_backend_from_name(std::string_view name);
inline ojson field_json(GpuBackend b) { return std::string(gpu_backend_name(b)); }
inline constexpr std::string_view ts_type(std::type_identity<GpuBackend>) {
  return "\"Nvenc\" | \"VideoToolbox\" | \"Vaapi\" | \"Qsv\"";
}

// One GPU encoder that the detection found.
struct GpuEncoderInfo {
  std::string name;   // the ffmpeg encoder
  std::string codec;  // "h264" or "hevc"
  GpuBackend backend = GpuBackend::Nvenc;
  bool validated = false;  // a one-frame test encode succeeded

  ojson to_json() const;
  bool operator==(const GpuEncoderInfo&) const = default;
};
inline constexpr auto fields_of(std::type_identity<GpuEncoderInfo>) {
  using R = GpuEncoderInfo;
  return base::fields<R>("GpuEncoderInfo", base::field("name", &R::name), base::field("codec", &R::codec),
                         base::field("backend", &R::backend), base::field("validated", &R::validated));
}

// The user's GPU choice.
struct GpuEncodeOption {
  enum class Kind { Auto, SoftwareOnly, ForceBackend };
  Kind kind = Kind::Auto;
  GpuBackend backend = GpuBackend::Nvenc;  // ForceBackend only

  static GpuEncodeOption automatic() { return {}; }
  static GpuEncodeOption software_only() { return {Kind::SoftwareOnly, GpuBackend::Nvenc}; }
  static GpuEncodeOption force(GpuBackend b) { return {Kind::ForceBackend, b}; }
};

// The quality settings of a configuration; each may be absent.
struct EncoderSettings {
  std::optional<std::int32_t> crf;
  std::optional<std::string> bitrate;  // passed to ffmpeg unchanged
  std::optional<std::string> preset;
  std::optional<std::string> profile;
};

struct EncoderSelection {
  std::string encoder;                   // after "-c:v"
  std::vector<std::string> output_args;  // right after the encoder
  bool is_hardware = false;
  std::optional<GpuBackend> backend;

  bool operator==(const EncoderSelection&) const = default;
};

// Which encoders serve the software H.264 and HEVC families: the Media Foundation encoders
// where the system has them, libx264 and libx265 here.
enum class SoftwareCodecs { MediaFoundation, X26x };
inline constexpr SoftwareCodecs kSystemSoftwareCodecs = SoftwareCodecs::X26x;

enum class CodecFamily { H264, Hevc };
std::string_view codec_family_text(CodecFamily f);
// The family a codec text may get a GPU encoder for (exact, case-sensitive).
std::optional<CodecFamily> gpu_codec_family(std::string_view codec);
// The family whose software encoder a codec text becomes; others are encoder names themselves.
std::optional<CodecFamily> software_codec_family(std::string_view codec);

EncoderSelection select_video_encoder(std::string_view codec, std::span<const GpuEncoderInfo> detected,
                                      const GpuEncodeOption& option, const EncoderSettings& settings,
                                      SoftwareCodecs software = kSystemSoftwareCodecs);
EncoderSelection select_software_encoder(std::string_view codec, const EncoderSettings& settings,
                                         SoftwareCodecs software = kSystemSoftwareCodecs);

// For each backend in preference order, the first validated entry of the family.
const GpuEncoderInfo* preferred_encoder_for(CodecFamily family, std::span<const GpuEncoderInfo> detected);

// h264_mf or hevc_mf with their rate control, profile and pixel format.
EncoderSelection media_foundation_encoder(CodecFamily family, const EncoderSettings& settings);
// libx264 or libx265 with the same settings in their own words.
EncoderSelection x26x_encoder(CodecFamily family, const EncoderSettings& settings);

// The -quality value of the Media Foundation encoders for a crf (none: the crf 23 value).
int media_foundation_quality(std::optional<std::int32_t> crf);
// The H.264 profile number h264_mf takes.
std::string media_foundation_h264_profile(const std::optional<std::string>& profile);
// The libx264 profile name for a profile given by name or number.
std::string x264_profile(const std::optional<std::string>& profile);
// The NVENC preset for an x264-style preset name; other texts unchanged.
std::string nvenc_preset(std::string_view preset);

// The output container: an MP4 cannot carry DNxHD or ProRes, which go into MOV.
std::string container_for_encoder(const EncoderSelection& selection, std::string_view container);

}  // namespace holvex::processing
