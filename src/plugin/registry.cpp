#include "plugin/registry.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace holvex::plugin {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Depth first in listing order; the root is level 0 and folders down to level 2 are listed.
bool find_extension(const fs::path& dir, unsigned level, const std::vector<std::string>& exts) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (it->is_directory(ec2)) {
      if (level < 2 && find_extension(it->path(), level + 1, exts)) return true;
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (ext.size() < 2) continue;
    const std::string e = lower(std::string_view(ext).substr(1));
    if (std::find(exts.begin(), exts.end(), e) != exts.end()) return true;
  }
  return false;
}

}  // namespace

bool matches_format_detection(const fs::path& root, const FormatDetection& detection) {
  const bool imposes_nothing =
      detection.required_dirs.empty() && detection.required_files.empty() && detection.file_extensions.empty();
  // An empty root would be looked up in the working folder.
  if (root.empty()) return imposes_nothing;
  for (const auto& d : detection.required_dirs) {
    std::error_code ec;
    if (!fs::is_directory(root / d, ec)) return false;
  }
  for (const auto& f : detection.required_files) {
    std::error_code ec;
    auto st = fs::status(root / f, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  }
  if (detection.file_extensions.empty()) return true;
  std::vector<std::string> exts;
  for (const auto& e : detection.file_extensions) exts.push_back(lower(e));
  return find_extension(root, 0, exts);
}

std::optional<std::string> PluginRegistry::match_format(const fs::path& root) {
  std::lock_guard lock(mu_);
  for (const auto& p : plugins_)
    for (const auto& f : p.formats)
      if (matches_format_detection(root, f.detection)) return f.id;
  return std::nullopt;
}

Result<model::CardParseResult> parse_with_plugin(PluginRegistry& registry, std::string_view format_id,
                                                 const fs::path& root) {
  (void)root;
  // Plug-in libraries are not loaded yet: a declaration has no parse entry point behind it.
  for (const auto& p : registry.plugins())
    for (const auto& f : p.formats)
      if (f.id == format_id) return fail(AppError::Plugin("Plugin not loaded: {}", p.name));
  return fail(AppError::Plugin("No plugin for format: {}", format_id));
}

}  // namespace holvex::plugin
