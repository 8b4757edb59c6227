#pragma once
// The one way processing jobs run ffmpeg, and the result every processing job answers
// (built in proxy.cpp).
// Logs as holvex_lib::processing::proxy.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::processing {

// Called with a percentage from 0 to 100; the job queue stores and announces it.
using ProgressCallback = std::function<void(double)>;

struct ProcessingResult {
  std::string output_path;
  std::uint64_t file_size = 0;
  double duration_secs = 0.0;  // always 0

  bool operator==(const ProcessingResult&) const = default;
};
inline constexpr auto fields_of(std::type_identity<ProcessingResult>) {
  using R = ProcessingResult;
  return base::fields<R>("ProcessingResult", base::field("output_path", &R::output_path),
                         base::field("file_size", &R::file_size), base::field("duration_secs", &R::duration_secs));
}

// Runs ffmpeg (platform::ffmpeg_program) with exactly `args`, both output pipes captured
// whole, and reports 100 once it has exited successfully. A raised `cancel` ends the child's
// process group (SIGTERM, SIGKILL after 5 s) and answers Cancelled "Processing cancelled".
// A failure shows ffmpeg's last kErrorLines lines; the log gets all of them unless
// `log_stderr` is false (a run that is retried).
Result<void> run_ffmpeg(const std::vector<std::string>& args, const ProgressCallback& progress,
                        const std::atomic<bool>* cancel = nullptr, bool log_stderr = true);

// The same, writing `output`, which is the last of `args`; answers where the output was put.
// Refused at once when something other than a file is at that path (a FIFO, a device, a
// link, a folder: "Output path is not a regular file"). ffmpeg writes a hidden name of this
// run's own beside it, renamed into place only where nothing is when it succeeds (named
// apart, STEM_2.EXT and on, when a finished file has the name) and removed when it fails:
// no run replaces or removes a file another run finished. Both names keep within 255 bytes,
// the stem cut at a whole character.
Result<std::filesystem::path> run_ffmpeg_writing(const std::vector<std::string>& args, const std::filesystem::path& output,
                                const ProgressCallback& progress, const std::atomic<bool>* cancel = nullptr,
                                bool log_stderr = true);

// How many of ffmpeg's last standard-error lines a failure shows; the log has them all.
inline constexpr std::size_t kErrorLines = 20;
// The last `count` lines of `text` (all of it when it has fewer).
std::string last_lines(std::string_view text, std::size_t count);

// A text as the log shows it: in double quotes, backslashes and quotes escaped.
std::string debug_quoted(std::string_view text);
// The arguments as the log shows them: ["-y", "-i", "a \"b\""].
std::string debug_args(const std::vector<std::string>& args);

// The output's size, read after the run; "Output file not found: ..." when it cannot be.
Result<ProcessingResult> processing_result_for_output(const std::filesystem::path& output);
ojson serialize_processing_result(const ProcessingResult& result);

}  // namespace holvex::processing
