#pragma once
// The proxy job: its configuration, its ffmpeg arguments and its run, with one software run
// after a failed GPU run. Also brings the ffmpeg runner. Logs as holvex_lib::processing::proxy.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "processing/encoder_args.hpp"
#include "processing/ffmpeg.hpp"
#include "processing/watermark.hpp"

namespace holvex::processing {

struct ProxyConfig {
  std::string codec;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> crf;
  std::optional<std::string> bitrate;
  std::optional<std::string> preset;
  std::optional<std::string> profile;
  std::optional<std::string> audio_codec;
  std::optional<std::string> audio_bitrate;
  std::string container;
  std::optional<WatermarkConfig> watermark;
  // The GPU choice as given; parse_proxy_config reads it into gpu_encode.
  std::optional<json> gpu_encode_value;
  GpuEncodeOption gpu_encode;  // Auto when absent

  EncoderSettings encoder_settings() const { return {crf, bitrate, preset, profile}; }
};

inline auto json_record(std::type_identity<ProxyConfig>) {
  return base::json_record_desc(
      "ProxyConfig", base::json_field("codec", &ProxyConfig::codec), base::json_field("width", &ProxyConfig::width),
      base::json_field("height", &ProxyConfig::height), base::json_field("crf", &ProxyConfig::crf),
      base::json_field("bitrate", &ProxyConfig::bitrate), base::json_field("preset", &ProxyConfig::preset),
      base::json_field("profile", &ProxyConfig::profile), base::json_field("audio_codec", &ProxyConfig::audio_codec),
      base::json_field("audio_bitrate", &ProxyConfig::audio_bitrate),
      base::json_field("container", &ProxyConfig::container),
      base::json_field_or_default("watermark", &ProxyConfig::watermark),
      base::json_field_or_default("gpu_encode", &ProxyConfig::gpu_encode_value));
}

// "Auto", "SoftwareOnly", {"ForceBackend": "Nvenc"}; a unit variant also as {"Auto": null}.
std::expected<GpuEncodeOption, std::string> parse_gpu_encode_option(const json& value);

// A job configuration with a `gpu_encode_value`, read by its record reader, the GPU choice then
// read into its `gpu_encode`; the reader's message on failure.
template <class Config>
std::expected<Config, std::string> parse_encode_config(const json& value) {
  auto r = base::read_json_value<Config>(value, {AppError::Kind::Processing});
  if (!r) return std::unexpected(r.error().detail());
  if (r->gpu_encode_value) {
    auto option = parse_gpu_encode_option(*r->gpu_encode_value);
    if (!option) return std::unexpected(option.error());
    r->gpu_encode = *option;
  }
  return std::move(*r);
}

// The reader's message on failure ("missing field `container`").
std::expected<ProxyConfig, std::string> parse_proxy_config(const json& value);

// After the encoder's arguments: the video filters (the scale in `filters`, then the
// watermark's, or the scale alone as -vf), then the audio codec and its bitrate.
void append_filters_and_audio(std::vector<std::string>& args, std::vector<std::string> filters,
                              const std::optional<WatermarkConfig>& watermark,
                              const std::optional<std::string>& audio_codec,
                              const std::optional<std::string>& audio_bitrate);

// The complete argument list, without the program name.
std::vector<std::string> build_proxy_args(const std::string& source_file, const std::string& dest_dir,
                                          const std::string& stem, const ProxyConfig& config,
                                          const EncoderSelection& selection);

// DIR/STEM_proxy.EXT, EXT after container_for_encoder.
std::string proxy_output_path(const std::string& dest_dir, const std::string& stem, const ProxyConfig& config,
                              const EncoderSelection& selection);

// Uses the process-wide GPU capabilities.
Result<ProcessingResult> run_proxy_job(const std::string& source_file, const std::string& dest_dir,
                                       const ProxyConfig& config, const ProgressCallback& progress,
                                       const std::atomic<bool>* cancel = nullptr);
// The same over the given detected encoders.
Result<ProcessingResult> run_proxy_job(const std::string& source_file, const std::string& dest_dir,
                                       const ProxyConfig& config, std::span<const GpuEncoderInfo> detected,
                                       const ProgressCallback& progress, const std::atomic<bool>* cancel = nullptr);

// Selects the encoder, builds the arguments and runs ffmpeg; when a GPU run fails (not when
// it is cancelled) logs a warning under `log_target`, selects again with SoftwareOnly and
// runs once more. Answers the selection of the run that succeeded and where its output was
// put (run_ffmpeg_writing).
using ArgsForSelection = std::function<std::vector<std::string>(const EncoderSelection&)>;
struct EncodedOutput {
  EncoderSelection selection;
  std::filesystem::path output;
};
Result<EncodedOutput> run_encode_with_software_retry(std::string_view codec, const EncoderSettings& settings,
                                                        const GpuEncodeOption& option,
                                                        std::span<const GpuEncoderInfo> detected,
                                                        const ArgsForSelection& args_for, std::string_view log_target,
                                                        const ProgressCallback& progress,
                                                        const std::atomic<bool>* cancel);

}  // namespace holvex::processing
