/*
 * Declares the configuration record and the steps that take it from JSON to a finished file.
 * Parsing fills the record and resolves its GPU choice, the argument builder turns the record and
 * an encoder selection into a command line, and the two job overloads run it, differing only in
 * where the detected encoders come from.
 */
#pragma once
// The transcode job: full control of codec, size, pixel format, audio and container, with
// the caller's own further ffmpeg arguments. Logs as holvex_lib::processing::transcode.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "processing/encoder_args.hpp"
#include "processing/ffmpeg.hpp"
#include "processing/watermark.hpp"

namespace holvex::processing {

struct TranscodeConfig {
  std::string codec;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> crf;
  std::optional<std::string> bitrate;
  std::optional<std::string> preset;
  std::optional<std::string> profile;
  std::optional<std::string> pixel_format;
  std::optional<std::string> audio_codec;
  std::optional<std::string> audio_bitrate;
  // Has an effect only together with audio_codec; without one the argument builder leaves it out.
  std::optional<std::int32_t> audio_sample_rate;
  std::string container;
  // Handed on one element per argument, with no splitting: an option and its value are two
  // entries.
  std::vector<std::string> extra_args;
  std::optional<WatermarkConfig> watermark;
  std::optional<json> gpu_encode_value;  // as given; read into gpu_encode
  // The jobs read this field and not gpu_encode_value, so a configuration built in code sets it
  // directly.
  GpuEncodeOption gpu_encode;

  // The values go in by position, and the last three share one type, so a swapped order would
  // still compile.
  EncoderSettings encoder_settings() const { return {crf, bitrate, preset, profile}; }
};

// The JSON key "gpu_encode" fills gpu_encode_value. The typed gpu_encode is not listed, and keeps
// its default until parse_encode_config reads the raw value into it.
inline auto json_record(std::type_identity<TranscodeConfig>) {
  using C = TranscodeConfig;
  return base::json_record_desc(
      "TranscodeConfig", base::json_field("codec", &C::codec), base::json_field("width", &C::width),
      base::json_field("height", &C::height), base::json_field("crf", &C::crf),
      base::json_field("bitrate", &C::bitrate), base::json_field("preset", &C::preset),
      base::json_field("profile", &C::profile), base::json_field("pixel_format", &C::pixel_format),
      base::json_field("audio_codec", &C::audio_codec), base::json_field("audio_bitrate", &C::audio_bitrate),
      base::json_field("audio_sample_rate", &C::audio_sample_rate), base::json_field("container", &C::container),
      base::json_field("extra_args", &C::extra_args), base::json_field_or_default("watermark", &C::watermark),
      base::json_field_or_default("gpu_encode", &C::gpu_encode_value));
}

std::expected<TranscodeConfig, std::string> parse_transcode_config(const json& value);

// The list starts at ffmpeg's first option, without the program name, and ends with `output`
// exactly as given.
std::vector<std::string> build_transcode_args(const std::string& source_file, const std::string& output,
                                              const TranscodeConfig& config, const EncoderSelection& selection);

Result<ProcessingResult> run_transcode_job(const std::string& source_file, const std::string& dest_dir,
                                           const TranscodeConfig& config, const ProgressCallback& progress,
                                           const std::atomic<bool>* cancel = nullptr);
Result<ProcessingResult> run_transcode_job(const std::string& source_file, const std::string& dest_dir,
                                           const TranscodeConfig& config, std::span<const GpuEncoderInfo> detected,
                                           const ProgressCallback& progress, const std::atomic<bool>* cancel = nullptr);

}  // namespace holvex::processing
