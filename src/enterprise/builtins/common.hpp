#pragma once
// The helpers every built-in adapter shares: hashing, JSON manifests, XML escaping, the
// file list of a payload, and finding and running outside programs. They keep no state;
// every error is of the workflow kind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::enterprise {

// Unicode white space (every White_Space character) removed from both ends; invalid UTF-8
// is replaced first. A setting is blank when nothing is left.
std::string trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// SHA-256 as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);
std::string format_hex_digest(std::span<const std::uint8_t, 32> digest);
// The file streamed through one 1 MiB buffer. "Failed to open file " / "Failed to read file "
// + path + ": " + the system's text.
Result<std::string> hash_file_sha256(const std::filesystem::path& path);

// Two-space indentation, keys in byte order, no final line feed.
Result<std::string> json_payload_text(const json& value);
// The text above written to the path (created or truncated, then flushed to storage).
// "Failed to serialize JSON payload: " / "Failed to write " + path + ": " + error.
Result<void> serialize_json_payload(const std::filesystem::path& path, const json& value);

struct CommandSpec {
  std::filesystem::path program;
  std::vector<std::string> args;                         // passed one by one: no shell, no splitting
  std::vector<std::pair<std::string, std::string>> env;  // added for this child only
  // Zero: no limit (a probe). A hand-off gets base::deadlines::kHandOff; `what` names the
  // program and `deadline_name` the limit in the error when it runs out.
  std::chrono::seconds time_limit{0};
  std::string what;
  std::string deadline_name;
  // What the program writes, removed when a cancel or the time limit ends it.
  std::vector<std::filesystem::path> partial_outputs;
};

// The cancel flag of the job an action runs for, set on the job's thread for the action's
// length: every program run_external_command starts meanwhile is ended with its process
// group when the flag is raised. `stop`, the worker pool's stop flag, ends the action's web
// requests and pauses when the program exits (its children end with the program).
class ActionCancelScope {
public:
  explicit ActionCancelScope(const std::atomic<bool>* flag, const std::atomic<bool>* stop = nullptr);
  ~ActionCancelScope();
  ActionCancelScope(const ActionCancelScope&) = delete;
  ActionCancelScope& operator=(const ActionCancelScope&) = delete;

private:
  const std::atomic<bool>* previous_;
  const std::atomic<bool>* previous_stop_;
};
// The flag of the innermost scope on this thread (none outside a job).
const std::atomic<bool>* action_cancel_flag();
// The stop flag of the innermost scope on this thread (none outside a job).
const std::atomic<bool>* action_stop_flag();
// Whether the job was cancelled or the program is exiting.
bool action_interrupted();
// Waits `d`, ending early when the action is interrupted; true when it was.
bool pause_unless_interrupted(std::chrono::milliseconds d);

// "Job cancelled": the error of an action a cancel ended.
AppError action_cancelled_error();
// The error of an action that ended because it was interrupted: "Job cancelled", or "Holvex
// is exiting" (the job is then left to the next start).
AppError action_interrupted_error();

// Each path removed with what it holds; failures are ignored (the path may not exist).
void remove_partial_outputs(const std::vector<std::filesystem::path>& paths);

struct CommandOutput {
  std::string stdout_text;  // lossy UTF-8, trimmed
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;  // none when a signal ended the child
};

// Runs the program with standard input from the null device and both outputs captured, and
// waits for it to end. A non-zero exit is not an error. "Failed to execute " + program +
// ": " + the system's text when it cannot be started. A cancel of the job ends it with
// action_cancelled_error(); its time limit with "<what> stopped: <deadline name> of <limit>
// expired"; either removes its partial outputs.
Result<CommandOutput> run_external_command(const CommandSpec& spec);

// The program a command text names: a path (absolute, or holding "/" or "\") when something
// exists there, else the first executable of that name in the folders of PATH.
// "command path is empty", "command not found: " + path, "command not found in PATH: " + name.
Result<std::filesystem::path> locate_command(std::string_view command);

// "upper", "lower" (ASCII letters) and "trim" (Unicode white space) applied in order to a
// JSON string; other names, and values that are not strings, change nothing.
json apply_transform_rules(const json& value, const std::vector<std::string>& transforms);

// The strings of "source_paths" when there is at least one, else each entry of "assets"
// by `asset_file_path`; an empty list otherwise.
std::vector<std::string> payload_source_paths(const json& payload);
// An asset's "output_path" when it is a string, else its "source_path" when that is.
std::optional<std::string> asset_file_path(const json& asset);
using ::holvex::collect_json_strings;

// "path contains invalid UTF-8 characters" for a path that is not valid text.
Result<std::string> path_to_utf8_string(const std::filesystem::path& path);

}  // namespace holvex::enterprise
