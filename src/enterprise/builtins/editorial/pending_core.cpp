/*
 * Holds the small helpers for escaping XML, transforming mapped values, hashing, writing JSON, and
 * finding and running programs. Each works on its arguments alone, and those that can fail return
 * a Workflow error naming the file or command. A bare command name goes through locate_command
 * first, and the path found becomes the program that run_external_command starts.
 */
#include "enterprise/builtins/editorial/pending_core.hpp"

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"

namespace holvex::enterprise {

// One pass over the input, so the "&" of an entity just written is not escaped again.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The transforms run in list order, each on the last one's result. An unknown name changes
// nothing, and a value that is not text comes back as it was.
json apply_transform_rules(const json& value, const std::vector<std::string>& transforms) {
  if (!value.is_string()) return value;
  std::string text = value.get<std::string>();
  for (const auto& t : transforms) {
    if (t == "upper") text = base::ascii_upper(text);
    else if (t == "lower") text = base::ascii_lower(text);
    else if (t == "trim") text = std::string(base::trim_unicode(text));
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  base::MultiHasher h{base::HashAlgorithm::Sha256};
  h.update(bytes);
  // One algorithm was asked for, so the first digest is the one wanted.
  return std::move(h).finish().front().hex;
}

Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
  const base::HashAlgorithm a[] = {base::HashAlgorithm::Sha256};
  auto r = base::hash_file(path, a);
  if (!r) return fail(AppError::Workflow("Failed to open file " + path.string() + ": " + r.error().detail()));
  return r->front().hex;
}

Result<void> serialize_json_payload(const std::filesystem::path& path, const json& value) {
  // Opening with trunc empties an existing file before the new text is written, so a failed write
  // does not leave the old content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(AppError::Workflow("Failed to write " + path.string() + ": cannot open"));
  out << value.dump(2);
  if (!out) return fail(AppError::Workflow("Failed to write " + path.string() + ": write failed"));
  return {};
}

// An error means the program could not be run. A program that ran and failed is still a result, so
// callers must look at exit_code.
Result<CommandOutput> run_external_command(const CommandSpec& spec) {
  auto r = platform::run_process(spec.program, spec.args);
  if (!r) return fail(AppError::Workflow("Failed to execute " + spec.program.string() + ": " + r.error().detail()));
  CommandOutput out;
  out.stdout_text = std::string(base::trim_unicode(base::utf8_lossy(r->stdout_text)));
  out.stderr_text = std::string(base::trim_unicode(base::utf8_lossy(r->stderr_text)));
  // A negative code is left out, so callers see no exit code rather than a false one.
  if (r->exit_code >= 0) out.exit_code = r->exit_code;
  return out;
}

Result<std::filesystem::path> locate_command(std::string_view command) {
  const std::string name(base::trim_unicode(command));
  if (name.empty()) return fail(AppError::Workflow("command path is empty"));
  // A name with a separator is taken as a path and must exist; PATH is not searched for it.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    if (base::path_exists(name)) return std::filesystem::path(name);
    return fail(AppError::Workflow("command not found: " + name));
  }
  const char* path = std::getenv("PATH");
  // An unset PATH counts as empty: the loop runs once, tries nothing and ends in the error below.
  std::string_view rest = path ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / name;
      // The execute bit alone is not enough, since directories carry it too.
      if (base::is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // Leave before the prefix is removed: npos + 1 wraps to 0, and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(AppError::Workflow("command not found in PATH: " + name));
}

}  // namespace holvex::enterprise
