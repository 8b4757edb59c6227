// TEMPORARY: see pending_core.hpp.
#include "enterprise/builtins/transfer/pending_core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/hash.hpp"
#include "base/io.hpp"

namespace holvex::enterprise {

// Reads the file in pieces of at most 1 MiB (1 << 20 bytes), so memory use does not grow with the
// file. The result is the digest as hex text.
Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AppError::Workflow("Failed to open file {}: {}", path.string(), base::os_error_text(errno)));
  base::MultiHasher hasher{base::HashAlgorithm::Sha256};
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) return fail(AppError::Workflow("Failed to read file {}: {}", path.string(), base::os_error_text(errno)));
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so just the first n are hashed; the rest of
    // the buffer may hold bytes from an earlier round.
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  // One algorithm was requested, so the first result is the SHA-256 one.
  return std::move(hasher).finish().front().hex;
}

Result<void> serialize_json_payload(const std::filesystem::path& path, const json& value) {
  std::string text;
  try {
    // Done before the file is opened: dump throws on text that is not valid UTF-8, and an existing
    // file must not be truncated for a value that cannot be written.
    text = value.dump(2);
  } catch (const std::exception& e) {
    return fail(AppError::Workflow("Failed to serialize JSON payload: {}", e.what()));
  }
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(AppError::Workflow("Failed to write {}: {}", path.string(), base::os_error_text(errno)));
  if (auto w = base::write_all(fd.get(), text.data(), text.size()); !w)
    return fail(AppError::Workflow("Failed to write {}: {}", path.string(), w.error().message()));
  return {};
}

// Works one character at a time, so the ampersands it adds are not escaped again. Text that is
// already escaped does change: "&lt;" becomes "&amp;lt;".
std::string escape_xml(std::string_view text) {
  std::string out;
  for (char c : text) {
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

std::vector<std::string> payload_source_paths(const json& payload) {
  if (!payload.is_object()) return {};
  if (auto it = payload.find("source_paths"); it != payload.end() && it->is_array()) {
    auto paths = collect_json_strings(*it);
    // A list that yields no strings does not end the search; the assets are tried next.
    if (!paths.empty()) return paths;
  }
  std::vector<std::string> out;
  if (auto it = payload.find("assets"); it != payload.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      // Each asset gives at most one path: output_path if it is a string, else source_path. An
      // asset with neither is skipped without an error.
      if (auto o = a.find("output_path"); o != a.end() && o->is_string()) out.push_back(o->get<std::string>());
      else if (auto s = a.find("source_path"); s != a.end() && s->is_string()) out.push_back(s->get<std::string>());
    }
  }
  return out;
}

}  // namespace holvex::enterprise

namespace holvex::base {
std::string trim_unicode_space(std::string_view text) {
  // Covers six ASCII characters; others, such as a no-break space, are kept.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}
// Empty text counts as blank too.
bool is_blank_unicode(std::string_view text) { return trim_unicode_space(text).empty(); }
}  // namespace holvex::base
