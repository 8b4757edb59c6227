#include "plugin/registry.hpp"

#include <algorithm>
#include <vector>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace holvex::plugin {

namespace fs = std::filesystem;

namespace {

// Depth first in listing order; the root is level 0 and folders down to level 2 are listed.
bool find_extension(const fs::path& dir, unsigned level, const std::vector<std::string>& exts) {
  for (const auto& entry : base::list_dir(dir)) {
    std::error_code ec;
    if (entry.is_directory(ec)) {
      if (level < 2 && find_extension(entry.path(), level + 1, exts)) return true;
      continue;
    }
    const std::string ext = entry.path().extension().string();
    if (ext.size() < 2) continue;
    const std::string e = base::ascii_lower(std::string_view(ext).substr(1));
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
  for (const auto& d : detection.required_dirs)
    if (!base::is_dir(root / d)) return false;
  for (const auto& f : detection.required_files)
    if (!base::path_exists(root / f) || base::is_dir(root / f)) return false;
  if (detection.file_extensions.empty()) return true;
  std::vector<std::string> exts;
  for (const auto& e : detection.file_extensions) exts.push_back(base::ascii_lower(e));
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
