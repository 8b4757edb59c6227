/*
 * Runs ffmpeg so that an output appears under its final name only once it is finished, and builds
 * the proxy job on that. run_ffmpeg_writing gives ffmpeg a hidden partial name in the output's
 * folder, has run_ffmpeg do the run, then moves the file into place without replacing another.
 * run_encode_with_software_retry calls it once, or a second time in software when a GPU encoder
 * failed. run_proxy_job supplies the arguments through a callback, because they depend on the
 * encoder chosen. Callers must use the path that comes back, which may differ from the one they
 * asked for.
 */
#include "processing/proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "platform/process.hpp"
#include "processing/gpu_encode.hpp"
#include "processing/mod.hpp"

namespace holvex::processing {

namespace fs = std::filesystem;

// Puts a backslash before quotes and backslashes, so an argument with spaces or quotes keeps clear
// borders in the log. The text is for reading and is not what ffmpeg is given.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string debug_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(args[i]);
  }
  return out + "]";
}

// Success means that ffmpeg exited with 0; whether it wrote a file is checked by
// run_ffmpeg_writing. `log_stderr` governs the log alone: the returned error carries the last
// lines of stderr either way.
Result<void> run_ffmpeg(const std::vector<std::string>& args, const ProgressCallback& progress,
                        const std::atomic<bool>* cancel, bool log_stderr) {
  base::log::logger("holvex_lib::processing::proxy")->info("Running ffmpeg with args: {}", debug_args(args));
  // A job cancelled while it waited ends here without starting a process.
  if (cancel && cancel->load()) return fail(AppError::Cancelled("Processing cancelled"));
  platform::ProcessOptions options;
  options.stop = cancel;
  auto run = platform::run_process(platform::ffmpeg_program(), args, options);
  if (!run) return fail(AppError::Processing("FFmpeg execution failed: {}", run.error().detail()));
  // Tested before the exit code, since a stopped process may also end with a nonzero one and would
  // then be reported as an ffmpeg failure.
  if (run->stopped) return fail(AppError::Cancelled("Processing cancelled"));
  if (run->exit_code != 0) {
    const std::string text = base::utf8_lossy(run->stderr_text);
    if (log_stderr)
      base::log::logger("holvex_lib::processing::proxy")->error("ffmpeg exited with {}: {}", run->exit_code, text);
    return fail(AppError::Processing("FFmpeg failed: {}", last_lines(text, kErrorLines)));
  }
  // The one progress report made here. It comes before run_ffmpeg_writing moves the file, so 100
  // does not yet mean that the output is in place.
  if (progress) progress(100.0);
  return {};
}

// Walks back from the end and stops behind the newline that precedes the wanted lines. For
// "a\nb\nc\n" and a count of 2 it passes the newline before "c", stops at the one before "b" and
// answers "b\nc\n". A text with fewer lines comes back whole.
std::string last_lines(std::string_view text, std::size_t count) {
  // A final newline ends the last line; it does not start another.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = end;
  for (std::size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == count) break;
  }
  return std::string(text.substr(start));
}

namespace {

// Something other than a file at the output's path refuses the run before ffmpeg starts: a
// FIFO or device would hold it for ever, a link would write elsewhere.
Result<void> refuse_special_output(const fs::path& output) {
  struct stat st {};
  // lstat looks at the link itself where stat would follow it, so a link is refused even when it
  // leads to a regular file.
  if (::lstat(output.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(AppError::Processing("Cannot examine the output {}: {}", output.string(), base::os_error_text(errno)));
  }
  // A regular file already there is no obstacle: it is left alone and place_output picks a
  // numbered name.
  if (S_ISREG(st.st_mode)) return {};
  return fail(AppError::Processing("Output path is not a regular file: {}", output.string()));
}

// How many numbered names beside a taken output are tried: STEM_2.EXT up to STEM_999.EXT.
constexpr int kMaxNamedApart = 999;

// The longest file name the file systems we write to take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// STEM + `tail` + EXT within kMaxNameBytes: an output whose own name fits keeps fitting when
// something is added to it, its stem cut at a whole character (never its extension, from which
// ffmpeg takes the container).
std::string name_with(const fs::path& output, std::string_view head, std::string_view tail) {
  const std::string stem = output.stem().string();
  const std::string ext = output.extension().string();
  // For "clip.mov" with head "." and a 22-byte tail, 1 + 22 + 4 = 27 bytes are fixed and 228
  // remain for the stem. The test before the subtraction keeps the unsigned result from wrapping
  // when the fixed parts alone fill the limit.
  const std::size_t fixed = head.size() + tail.size() + ext.size();
  const std::size_t room = fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 0;
  return std::string(head) + std::string(base::utf8_prefix(stem, room)) + std::string(tail) + ext;
}

// Puts the finished file in place where nothing is, never replacing: at the output's own
// name, or named apart (STEM_2.EXT, STEM_3.EXT, ...) when a finished file is there already,
// an earlier run's or another job's. Answers where it was put.
Result<fs::path> place_output(const fs::path& partial, const fs::path& output) {
  // The first round tries the output's own name and the second goes straight to _2, so there is no
  // _1.
  for (int n = 1; n <= kMaxNamedApart; ++n) {
    const fs::path name = n == 1 ? output : output.parent_path() / name_with(output, "", "_" + std::to_string(n));
    // The attempt itself shows whether the name is free. Looking first and renaming afterwards
    // would let another job take the name in between.
    auto placed = base::rename_no_replace(partial, name);
    if (placed) {
      if (n > 1)
        base::log::logger("holvex_lib::processing::proxy")
            ->info("Output {} exists; this run's output is {}", output.string(), name.string());
      return name;
    }
    // Only a taken name is worth another round; a fault such as a missing permission would most
    // likely meet the next name as well.
    if (placed.error() != std::errc::file_exists)
      return fail(AppError::Processing("Cannot put the output in place at {}: {}", name.string(), placed.error().message()));
  }
  return fail(AppError::Processing("Output file already exists: {}, and every numbered name up to _{} beside it",
                                   output.string(), kMaxNamedApart));
}

// A name of this run's own beside the output (a random part no other run draws): hidden,
// and ending in the output's extension, from which ffmpeg takes the container.
fs::path partial_output_name(const fs::path& output) {
  // For "clip.mov" the name is ".clip.", then 16 characters of the token, then ".part.mov". It
  // lies in the output's own folder, so the later move stays within one folder and needs no
  // copying.
  std::string token = base::uuid_v4();
  std::erase(token, '-');
  token.resize(16);  // 64 random bits
  return output.parent_path() / name_with(output, ".", "." + token + ".part");
}

// A file that is already gone sets no error, so this may be called when ffmpeg failed before it
// created anything. Other failures are logged and do not hide the error that led here.
void remove_partial(const fs::path& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  if (ec)
    base::log::logger("holvex_lib::processing::proxy")
        ->warn("Failed to remove partial output {}: {}", partial.string(), ec.message());
}

}  // namespace

// On failure the partial file is removed and the first error is returned. On success the answer is
// the path where the file now lies, which callers must use in place of `output`.
Result<fs::path> run_ffmpeg_writing(const std::vector<std::string>& args, const fs::path& output,
                                    const ProgressCallback& progress, const std::atomic<bool>* cancel, bool log_stderr) {
  // The last argument is swapped for the partial name below. Were it anything else, the swap would
  // overwrite an option and ffmpeg would write straight to the final name.
  if (args.empty() || args.back() != output.string())
    return fail(AppError::Internal("the output is not ffmpeg's last argument"));
  HOLVEX_TRY_VOID(refuse_special_output(output));
  const fs::path partial = partial_output_name(output);
  std::vector<std::string> writing = args;
  writing.back() = partial.string();
  auto run = run_ffmpeg(writing, progress, cancel, log_stderr);
  if (!run) {
    remove_partial(partial);
    return fail(run.error());
  }
  struct stat st {};
  // ffmpeg can exit with 0 and still leave no file, so the file is looked for before it is moved.
  if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    remove_partial(partial);
    return fail(AppError::Processing("Output file not found: {}", std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  // Of two jobs naming one output, each answers only the file it wrote.
  auto placed = place_output(partial, output);
  if (!placed) remove_partial(partial);
  return placed;
}

// Reads the size from disk, so the file must already be in its final place.
Result<ProcessingResult> processing_result_for_output(const fs::path& output) {
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec) return fail(AppError::Processing("Output file not found: {}", ec.message()));
  return ProcessingResult{base::path_to_utf8_lossy(output), size, 0.0};
}

ojson serialize_processing_result(const ProcessingResult& result) { return base::write_fields(result); }

}  // namespace holvex::processing

// ---- The proxy job ----

namespace holvex::processing {

// Takes "Auto", "SoftwareOnly", their map forms such as {"Auto": null}, and {"ForceBackend":
// "Nvenc"}. Names are case-sensitive, and the first fault found is the one reported.
std::expected<GpuEncodeOption, std::string> parse_gpu_encode_option(const json& value) {
  auto unknown = [](std::string_view name) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `Auto`, `SoftwareOnly`, `ForceBackend`", name));
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "Auto") return GpuEncodeOption::automatic();
    if (name == "SoftwareOnly") return GpuEncodeOption::software_only();
    // The name is known but carries no backend, so it gets its own message and not "unknown
    // variant".
    if (name == "ForceBackend") return std::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
    return unknown(name);
  }
  if (!value.is_object()) return std::unexpected(base::invalid_type_text(value, "string or map"));
  if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  const auto it = value.begin();
  const std::string& name = it.key();
  const json& inner = it.value();
  if (name == "Auto" || name == "SoftwareOnly") {
    if (!inner.is_null()) return std::unexpected(base::invalid_type_text(inner, "unit variant"));
    return name == "Auto" ? GpuEncodeOption::automatic() : GpuEncodeOption::software_only();
  }
  if (name != "ForceBackend") return unknown(name);
  json backend_name = inner;
  // The backend may itself be written as a map, so {"ForceBackend": {"Nvenc": null}} is reduced to
  // "Nvenc". An inner map with a value, such as {"Nvenc": 1}, is not reduced and fails the string
  // test below.
  if (inner.is_object() && inner.size() == 1 && inner.begin().value().is_null()) backend_name = inner.begin().key();
  if (!backend_name.is_string()) return std::unexpected(base::invalid_type_text(inner, "string or map"));
  const auto backend = gpu_backend_from_name(backend_name.get_ref<const std::string&>());
  if (!backend)
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `Nvenc`, `VideoToolbox`, `Vaapi`, `Qsv`",
                                       backend_name.get<std::string>()));
  return GpuEncodeOption::force(*backend);
}

std::expected<ProxyConfig, std::string> parse_proxy_config(const json& value) {
  return parse_encode_config<ProxyConfig>(value);
}

// A source stem of "clip" gives "clip_proxy." and the container that container_for_encoder
// answers. The encoder has a say in the container, so the path can be known only once an encoder
// is selected.
std::string proxy_output_path(const std::string& dest_dir, const std::string& stem, const ProxyConfig& config,
                              const EncoderSelection& selection) {
  const std::string name = stem + "_proxy." + container_for_encoder(selection, config.container);
  return (fs::path(dest_dir) / name).string();
}

// The output path has to stay last, as run_ffmpeg_writing demands, so new options belong before
// it.
std::vector<std::string> build_proxy_args(const std::string& source_file, const std::string& dest_dir,
                                          const std::string& stem, const ProxyConfig& config,
                                          const EncoderSelection& selection) {
  std::vector<std::string> args = {"-y", "-i", source_file, "-c:v", selection.encoder};
  args.insert(args.end(), selection.output_args.begin(), selection.output_args.end());
  std::vector<std::string> filters;
  // 1920 with -2 gives "scale=1920:-2", and a width of 1280 alone gives "scale=1280:-2". A height
  // without a width adds no scaling.
  if (config.width && config.height) filters.push_back(fmt::format("scale={}:{}", *config.width, *config.height));
  else if (config.width) filters.push_back(fmt::format("scale={}:-2", *config.width));
  append_filters_and_audio(args, std::move(filters), config.watermark, config.audio_codec, config.audio_bitrate);
  args.push_back(proxy_output_path(dest_dir, stem, config, selection));
  return args;
}

void append_filters_and_audio(std::vector<std::string>& args, std::vector<std::string> filters,
                              const std::optional<WatermarkConfig>& watermark,
                              const std::optional<std::string>& audio_codec,
                              const std::optional<std::string>& audio_bitrate) {
  // With a watermark the filters are handed to build_watermark_filter, so that scaling and
  // burn-ins share one filter setup and no second -vf is added here.
  if (watermark) {
    build_watermark_filter(args, *watermark, filters);
  } else if (!filters.empty()) {
    args.emplace_back("-vf");
    // One entry is passed on, and build_proxy_args adds at most one.
    args.push_back(filters.front());
  }
  if (audio_codec) {
    args.insert(args.end(), {"-c:a", *audio_codec});
    // A bitrate counts only beside a codec; given alone it is dropped and ffmpeg's own audio
    // defaults apply.
    if (audio_bitrate) args.insert(args.end(), {"-b:a", *audio_bitrate});
  }
}

// `args_for` is called once for each selection tried and must end its arguments with the output
// path. The answer holds the selection that really made the file, which after a retry is the
// software one.
Result<EncodedOutput> run_encode_with_software_retry(std::string_view codec, const EncoderSettings& settings,
                                                        const GpuEncodeOption& option,
                                                        std::span<const GpuEncoderInfo> detected,
                                                        const ArgsForSelection& args_for, std::string_view log_target,
                                                        const ProgressCallback& progress,
                                                        const std::atomic<bool>* cancel) {
  const EncoderSelection selection = select_video_encoder(codec, detected, option, settings);
  const auto first_args = args_for(selection);
  // A GPU run that fails is retried in software: its words are not the job's failure.
  auto first = run_ffmpeg_writing(first_args, first_args.back(), progress, cancel, !selection.is_hardware);
  if (first) return EncodedOutput{selection, std::move(*first)};
  // A cancelled run is the user's stop, not an encoder fault.
  if (!selection.is_hardware || first.error().is_cancelled()) return std::unexpected(first.error());
  base::log::logger(std::string(log_target))
      ->warn("GPU encoding failed with {}, falling back to software encoder {}", selection.encoder, codec);
  const EncoderSelection software = select_video_encoder(codec, detected, GpuEncodeOption::software_only(), settings);
  // Built anew and not patched, because encoder options and even the container, and with it the
  // output path, can change with the encoder.
  const auto software_args = args_for(software);
  HOLVEX_TRY(auto placed, run_ffmpeg_writing(software_args, software_args.back(), progress, cancel));
  return EncodedOutput{software, std::move(placed)};
}

// Takes the detected encoders as an argument, so a caller can supply its own list. The folder must
// exist before the run, because ffmpeg does not create it.
Result<ProcessingResult> run_proxy_job(const std::string& source_file, const std::string& dest_dir,
                                       const ProxyConfig& config, std::span<const GpuEncoderInfo> detected,
                                       const ProgressCallback& progress, const std::atomic<bool>* cancel) {
  const std::string stem = output_stem(source_file);
  HOLVEX_TRY_VOID(create_output_dir(dest_dir));
  HOLVEX_TRY(const auto used,
             run_encode_with_software_retry(
                 config.codec, config.encoder_settings(), config.gpu_encode, detected,
                 [&](const EncoderSelection& s) { return build_proxy_args(source_file, dest_dir, stem, config, s); },
                 "holvex_lib::processing::proxy", progress, cancel));
  return processing_result_for_output(used.output);
}

Result<ProcessingResult> run_proxy_job(const std::string& source_file, const std::string& dest_dir,
                                       const ProxyConfig& config, const ProgressCallback& progress,
                                       const std::atomic<bool>* cancel) {
  // The record lives as long as the process, so the span over its encoders stays valid for the
  // whole run. The first call may wait while the encoders are being detected.
  return run_proxy_job(source_file, dest_dir, config, gpu_capabilities().encoders, progress, cancel);
}

}  // namespace holvex::processing
