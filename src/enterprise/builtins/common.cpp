/*
 * Gives the adapters their common steps: trimming text, taking SHA-256 digests, writing JSON,
 * running child programs and reading file lists out of payloads. Cancellation runs through two
 * thread-local pointers, which ActionCancelScope sets, action_interrupted and
 * pause_unless_interrupted read, and run_external_command uses to hand the cancel flag to the
 * process runner. The pointers belong to one thread, so work moved to another thread sees no flag
 * until a scope is opened there. Failures that a caller must handle come back as Result errors,
 * while clean-up failures are dropped.
 */
#include "enterprise/builtins/common.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/bounded_read.hpp"
#include "base/deadlines.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/io.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "platform/process.hpp"

namespace holvex::enterprise {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashChunk = std::size_t{1} << 20;

std::string display(const fs::path& p) { return base::path_to_utf8_lossy(p); }

// Takes the list by value so that the digest can be moved out of it. An empty string means the
// algorithm was not in the list; both callers ask for the one they gave the hasher.
std::string digest_of(std::vector<base::FileHash> hashes, base::HashAlgorithm a) {
  for (auto& h : hashes)
    if (h.algorithm == a) return std::move(h.hex);
  return {};
}

// A fixed list, so the answer does not change with the process locale. U+00A0 (no-break space)
// counts; U+200B (zero width space) lies just past the 0x200A bound and does not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  // Works on code points because some white space takes several bytes: U+00A0 is C2 A0. For
  // U+00A0, "a", space, begin stops at 1 and end at 2, which leaves "a". Text of white space alone
  // ends with begin equal to end and gives an empty string.
  const auto points = base::utf8_code_points_lossy(text);
  std::size_t begin = 0, end = points.size();
  while (begin < end && is_white_space(points[begin])) ++begin;
  while (end > begin && is_white_space(points[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) base::append_utf8(out, points[i]);
  return out;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string format_hex_digest(std::span<const std::uint8_t, 32> digest) {
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string sha256_hex(std::string_view bytes) {
  base::MultiHasher h{base::HashAlgorithm::Sha256};
  h.update(bytes);
  return digest_of(std::move(h).finish(), base::HashAlgorithm::Sha256);
}

Result<std::string> hash_file_sha256(const fs::path& path) {
  // A FIFO or a device named as media is refused at once instead of blocking the open.
  auto opened = base::open_regular_file(path, base::LinkPolicy::Follow);
  if (!opened) return fail(AppError::Workflow("Failed to open file {}: {}", display(path), opened.error().cause()));
  const base::UniqueFd fd = std::move(opened->fd);
  std::vector<std::uint8_t> buf(kHashChunk);
  base::MultiHasher h{base::HashAlgorithm::Sha256};
  for (;;) {
    // A read may fill less than the buffer, so just the first n bytes are hashed; zero marks the
    // end of the file.
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) return fail(AppError::Workflow("Failed to read file {}: {}", display(path), base::os_error_text(errno)));
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return digest_of(std::move(h).finish(), base::HashAlgorithm::Sha256);
}

Result<std::string> json_payload_text(const json& value) {
  // dump throws when a string holds invalid UTF-8. The exception becomes an error result here, so
  // callers have one way of failing to handle.
  try {
    return value.dump(2);
  } catch (const json::exception& e) {
    return fail(AppError::Workflow("Failed to serialize JSON payload: {}", e.what()));
  }
}

Result<void> serialize_json_payload(const fs::path& path, const json& value) {
  // The text is made before the file is opened: O_TRUNC empties an existing file, so a value that
  // cannot be serialized must fail first and leave the old content alone.
  HOLVEX_TRY(const std::string text, json_payload_text(value));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::Workflow("Failed to write {}: {}", display(path), base::os_error_text(errno)));
  if (auto w = base::write_sync_close(fd, text); !w)
    return fail(AppError::Workflow("Failed to write {}: {}", display(path), w.error().message()));
  return {};
}

namespace {

// Null means that no scope set a flag. The pointers do not own the flags, so each flag must
// outlive the scope that names it.
thread_local const std::atomic<bool>* current_cancel_flag = nullptr;
thread_local const std::atomic<bool>* current_stop_flag = nullptr;

// How soon a pause sees a cancel or the exit: the flags are plain atomics, raised without a
// notification.
constexpr std::chrono::milliseconds kInterruptLook{20};

}  // namespace

// The earlier pointers are saved before they are replaced, so scopes nest: with A outside and B
// inside, A is back once B ends. They must end in reverse order on the thread that opened them. An
// inner scope without a `stop` hides the outer stop flag until it ends.
ActionCancelScope::ActionCancelScope(const std::atomic<bool>* flag, const std::atomic<bool>* stop)
    : previous_(current_cancel_flag), previous_stop_(current_stop_flag) {
  current_cancel_flag = flag;
  current_stop_flag = stop;
}
ActionCancelScope::~ActionCancelScope() {
  current_cancel_flag = previous_;
  current_stop_flag = previous_stop_;
}
const std::atomic<bool>* action_cancel_flag() { return current_cancel_flag; }
const std::atomic<bool>* action_stop_flag() { return current_stop_flag; }

bool action_interrupted() {
  return (current_cancel_flag && current_cancel_flag->load()) || (current_stop_flag && current_stop_flag->load());
}

// The steady clock keeps the wait right when the system time is changed. A pause of 50 ms sleeps
// about 20, 20 and 10 ms, with a look at the flags before each sleep and once more at the end. The
// flags come before the time, so even a zero pause reports an interrupt.
bool pause_unless_interrupted(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (action_interrupted()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kInterruptLook));
  }
}

AppError action_cancelled_error() { return AppError::Cancelled("Job cancelled"); }

// The cancel flag is tested first, so a job cancelled during an exit is reported as cancelled. The
// exit text is also the answer when neither flag is up, so call this after an interrupt was seen.
AppError action_interrupted_error() {
  if (current_cancel_flag && current_cancel_flag->load()) return action_cancelled_error();
  return AppError::Cancelled("Holvex is exiting");
}

void remove_partial_outputs(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

Result<CommandOutput> run_external_command(const CommandSpec& spec) {
  platform::ProcessOptions options;
  options.env = spec.env;
  options.time_limit = spec.time_limit;
  options.stop = action_cancel_flag();
  auto out = platform::run_process(spec.program, spec.args, options);
  // Passed on as it is: the branch below would turn it into a workflow error, and callers could no
  // longer tell a cancel from a failure.
  if (!out && out.error().is_cancelled()) return fail(out.error());  // the program is exiting
  if (!out) return fail(AppError::Workflow("Failed to execute {}: {}", display(spec.program), out.error().detail()));
  // Tested before the time limit, so a run marked as both stopped and timed out counts as
  // cancelled.
  if (out->stopped) {
    remove_partial_outputs(spec.partial_outputs);
    return fail(action_cancelled_error());
  }
  if (out->timed_out) {
    remove_partial_outputs(spec.partial_outputs);
    return fail(AppError::Workflow(
        "{} stopped: {}", spec.what.empty() ? display(spec.program) : spec.what,
        base::deadlines::expired(spec.deadline_name.empty() ? "the deadline" : spec.deadline_name, spec.time_limit)));
  }
  CommandOutput result;
  result.stdout_text = trim_white_space(out->stdout_text);
  result.stderr_text = trim_white_space(out->stderr_text);
  // A negative code is left out. An empty optional compares unequal to 0, so a caller testing
  // `exit_code != 0` treats such an end as a failure too.
  if (out->exit_code >= 0) result.exit_code = out->exit_code;
  return result;
}

Result<fs::path> locate_command(std::string_view command) {
  const std::string name = trim_white_space(command);
  if (name.empty()) return fail(AppError::Workflow("command path is empty"));
  const fs::path as_path(name);
  // A separator anywhere turns off the PATH search, so "./tool" is looked up from the current
  // folder. The path is returned as written, not made absolute.
  if (as_path.is_absolute() || name.find_first_of("/\\") != std::string::npos) {
    if (base::path_exists_no_follow(as_path) || base::path_exists(as_path)) return as_path;
    return fail(AppError::Workflow("command not found: {}", name));
  }
  // The first executable file of that name in the folders of PATH, in order.
  const char* env = std::getenv("PATH");
  const std::string_view path_list = env ? env : "";
  std::size_t pos = 0;
  // `<=` lets an empty last entry be visited: for "/usr/bin:" pos becomes 9, the full length, and
  // the empty entry stands for the current folder. An unset or empty PATH gives that one lookup as
  // well.
  while (pos <= path_list.size()) {
    const auto colon = path_list.find(':', pos);
    std::string_view dir =
        path_list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    struct stat st;
    // The regular-file test is needed because X_OK on a folder means permission to enter it, so a
    // folder of the same name would otherwise match.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return fail(AppError::Workflow("command not found in PATH: {}", name));
}

json apply_transform_rules(const json& value, const std::vector<std::string>& transforms) {
  if (!value.is_string()) return value;
  std::string text = value.get<std::string>();
  // Each rule works on the result of the one before, so order counts: "Ab" with "upper" then
  // "lower" ends as "ab".
  for (const auto& t : transforms) {
    if (t == "upper") text = base::ascii_upper(text);
    else if (t == "lower") text = base::ascii_lower(text);
    else if (t == "trim") text = trim_white_space(text);
  }
  return json(text);
}

std::optional<std::string> asset_file_path(const json& asset) {
  if (!asset.is_object()) return std::nullopt;
  if (auto it = asset.find("output_path"); it != asset.end() && it->is_string()) return it->get<std::string>();
  if (auto it = asset.find("source_path"); it != asset.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::vector<std::string> payload_source_paths(const json& payload) {
  if (!payload.is_object()) return {};
  if (auto it = payload.find("source_paths"); it != payload.end() && it->is_array()) {
    // A "source_paths" that yields no strings, such as an empty array, falls through to "assets".
    auto found = collect_json_strings(*it);
    if (!found.empty()) return found;
  }
  std::vector<std::string> out;
  if (auto it = payload.find("assets"); it != payload.end() && it->is_array()) {
    // Assets without a usable path are skipped, so positions in the result need not match
    // positions in "assets".
    for (const auto& asset : *it)
      if (auto p = asset_file_path(asset)) out.push_back(std::move(*p));
  }
  return out;
}

// Refuses what `display` would replace: a path with replaced characters would no longer name the
// same file.
Result<std::string> path_to_utf8_string(const fs::path& path) {
  if (!base::is_valid_utf8(path.native())) return fail(AppError::Workflow("path contains invalid UTF-8 characters"));
  return path.native();
}

}  // namespace holvex::enterprise
