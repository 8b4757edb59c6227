#pragma once
// Runs a child program with an argument list (never through a shell), capturing its
// output, with an optional time limit after which it is killed and an optional stop flag.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace holvex::platform {

// Of each stream of a child's output the first and the last this many bytes are kept; what
// lies between is left out, counted, and marked in the text by one line
// "[… <n> bytes left out …]". A program printing without end costs no more than this.
inline constexpr std::size_t kOutputKeptBytes = std::size_t{64} << 10;
// The most of the lines from between that `keep_stderr_line` keeps.
inline constexpr std::size_t kOutputKeptLineBytes = std::size_t{1} << 20;

struct ProcessOptions {
  // Zero: wait as long as it takes.
  std::chrono::milliseconds time_limit{0};
  // When the flag is raised while the child runs, its process group is asked to end
  // (SIGTERM) and killed (SIGKILL) if it has not ended after `stop_grace`.
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds stop_grace{5000};
  // Variables set for this child only, on top of the program's own environment (a name
  // given here replaces the inherited value; a later pair of the same name wins).
  std::vector<std::pair<std::string, std::string>> env;
  // Lines of standard error (without their newline) that are kept even when they lie between
  // the first and the last kOutputKeptBytes (the measurements and errors of a long log), up
  // to kOutputKeptLineBytes of them, after the mark of what was left out.
  std::function<bool(std::string_view line)> keep_stderr_line;
};

struct ProcessOutput {
  int exit_code = -1;      // -1 when ended by a signal
  bool timed_out = false;  // killed at the time limit
  bool stopped = false;    // ended because the stop flag was raised
  std::string stdout_text;
  std::string stderr_text;
  // The bytes of each stream left out between its first and its last kOutputKeptBytes.
  std::uint64_t stdout_left_out = 0;
  std::uint64_t stderr_left_out = 0;
};

// The cancel flag of the job this thread runs: while the scope lives, every run_process on
// the thread that is given no stop flag of its own stops on it.
class ProcessStopScope {
public:
  explicit ProcessStopScope(const std::atomic<bool>* flag);
  ~ProcessStopScope();
  ProcessStopScope(const ProcessStopScope&) = delete;
  ProcessStopScope& operator=(const ProcessStopScope&) = delete;

private:
  const std::atomic<bool>* previous_;
};
// The flag of the innermost scope on this thread, or none.
const std::atomic<bool>* thread_stop_flag();

// `program` with a "/" is run as given; a bare name is looked up on PATH. Fails only
// when the program cannot be started or waited for, with an IO error whose text is the
// system's ("No such file or directory"); a non-zero exit, a time-out or a stop is reported
// in the output.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Raises this process's soft limit of open descriptors to its hard limit (a listener with many
// peers must not run out at the usual soft 1024). Answers the limit now in force.
Result<std::uint64_t> raise_open_file_limit();

// Folder of the running executable (empty when it cannot be told).
std::filesystem::path executable_dir();

// The gate every child program starts through (beside the running executable; empty when
// that cannot be told). Without it no child program starts.
std::filesystem::path spawn_gate_program();

// A program shipped beside the running executable when it lies there, else its bare name
// (looked up on PATH): the one way ffmpeg and ffprobe are found.
std::filesystem::path bundled_program(const char* name);
inline std::filesystem::path ffmpeg_program() { return bundled_program("ffmpeg"); }
inline std::filesystem::path ffprobe_program() { return bundled_program("ffprobe"); }

}  // namespace holvex::platform
