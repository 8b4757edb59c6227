#pragma once
// Runs a child program with an argument list (never through a shell), capturing its
// output, with an optional time limit after which it is killed.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace holvex::platform {

struct ProcessOptions {
  // Zero: wait as long as it takes.
  std::chrono::milliseconds time_limit{0};
};

struct ProcessOutput {
  int exit_code = -1;      // -1 when ended by a signal
  bool timed_out = false;  // killed at the time limit
  std::string stdout_text;
  std::string stderr_text;
};

// `program` with a "/" is run as given; a bare name is looked up on PATH. Fails only
// when the program cannot be started; a non-zero exit or a time-out is reported in the
// output.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Folder of the running executable (empty when it cannot be told).
std::filesystem::path executable_dir();

}  // namespace holvex::platform
