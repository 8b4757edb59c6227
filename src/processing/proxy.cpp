#include "processing/proxy.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace holvex::processing {

namespace fs = std::filesystem;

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

Result<void> run_ffmpeg(const std::vector<std::string>& args, const ProgressCallback& progress,
                        const std::atomic<bool>* cancel) {
  base::log::logger("holvex_lib::processing::proxy")->info("Running ffmpeg with args: {}", debug_args(args));
  if (cancel && cancel->load()) return fail(AppError::Cancelled("Processing cancelled"));
  platform::ProcessOptions options;
  options.stop = cancel;
  auto run = platform::run_process("ffmpeg", args, options);
  if (!run) return fail(AppError::Processing("FFmpeg execution failed: {}", run.error().detail()));
  if (run->stopped) return fail(AppError::Cancelled("Processing cancelled"));
  if (run->exit_code != 0) return fail(AppError::Processing("FFmpeg failed: {}", base::utf8_lossy(run->stderr_text)));
  if (progress) progress(100.0);
  return {};
}

Result<ProcessingResult> processing_result_for_output(const fs::path& output) {
  std::error_code ec;
  const auto size = fs::file_size(output, ec);
  if (ec) return fail(AppError::Processing("Output file not found: {}", ec.message()));
  return ProcessingResult{base::path_to_utf8_lossy(output), size, 0.0};
}

ojson serialize_processing_result(ProcessingResult result) {
  ojson o = ojson::object();
  o["output_path"] = std::move(result.output_path);
  o["file_size"] = result.file_size;
  o["duration_secs"] = result.duration_secs;
  return o;
}

}  // namespace holvex::processing
