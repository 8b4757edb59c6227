/*
 * Turns a transcode configuration into an ffmpeg command and runs it through the shared
 * software-retry helper, which picks the encoder. The shorter job overload supplies the detected
 * GPU encoders and hands on to the longer one. That one fixes the output path, creates the
 * directory and gives the helper a callback that builds the arguments afresh for each encoder
 * selection.
 */
#include "processing/transcode.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "processing/gpu_encode.hpp"
#include "processing/mod.hpp"
#include "processing/proxy.hpp"

namespace holvex::processing {

namespace fs = std::filesystem;

std::expected<TranscodeConfig, std::string> parse_transcode_config(const json& value) {
  return parse_encode_config<TranscodeConfig>(value);
}

// ffmpeg applies options to the next file named, so the codec settings follow the input and the
// output path comes last. The caller's extra arguments stand after the generated ones, so a
// repeated option takes the caller's value.
std::vector<std::string> build_transcode_args(const std::string& source_file, const std::string& output,
                                              const TranscodeConfig& config, const EncoderSelection& selection) {
  std::vector<std::string> args = {"-y", "-i", source_file, "-c:v", selection.encoder};
  args.insert(args.end(), selection.output_args.begin(), selection.output_args.end());
  if (config.pixel_format) args.insert(args.end(), {"-pix_fmt", *config.pixel_format});
  std::vector<std::string> filters;
  // Both sizes are needed; with only one set no scale filter is added. 1280 and 720 give
  // "scale=1280:720".
  if (config.width && config.height) filters.push_back(fmt::format("scale={}:{}", *config.width, *config.height));
  append_filters_and_audio(args, std::move(filters), config.watermark, config.audio_codec, config.audio_bitrate);
  if (config.audio_codec && config.audio_sample_rate)
    args.insert(args.end(), {"-ar", std::to_string(*config.audio_sample_rate)});
  args.insert(args.end(), config.extra_args.begin(), config.extra_args.end());
  args.push_back(output);
  return args;
}

Result<ProcessingResult> run_transcode_job(const std::string& source_file, const std::string& dest_dir,
                                           const TranscodeConfig& config, std::span<const GpuEncoderInfo> detected,
                                           const ProgressCallback& progress, const std::atomic<bool>* cancel) {
  // Formed once: a software retry names the same output.
  const std::string output =
      (fs::path(dest_dir) / (output_stem(source_file) + "_transcode." + config.container)).string();
  HOLVEX_TRY_VOID(create_output_dir(dest_dir));
  HOLVEX_TRY(const auto used,
             run_encode_with_software_retry(
                 config.codec, config.encoder_settings(), config.gpu_encode, detected,
                 [&](const EncoderSelection& s) { return build_transcode_args(source_file, output, config, s); },
                 "holvex_lib::processing::transcode", progress, cancel));
  // The result is read from where the successful run put its file, not from the path first asked
  // for.
  return processing_result_for_output(used.output);
}

Result<ProcessingResult> run_transcode_job(const std::string& source_file, const std::string& dest_dir,
                                           const TranscodeConfig& config, const ProgressCallback& progress,
                                           const std::atomic<bool>* cancel) {
  return run_transcode_job(source_file, dest_dir, config, gpu_capabilities().encoders, progress, cancel);
}

}  // namespace holvex::processing
