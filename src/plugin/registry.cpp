/*
 * Loads plug-in libraries, found by a folder scan or given one by one, and records each in two
 * maps: plug-in name to loaded plug-in, and format id to plug-in name. A card then takes the way
 * back: the detection search yields a format id, the id yields the owner's name, and the name
 * yields the plug-in that parses. The scan and the detection search lock the registry's mutex
 * themselves, so calling them with it held would deadlock. Entering a single library, listing and
 * parsing take no lock and rely on the caller holding it.
 */
#include "plugin/registry.hpp"

#include <algorithm>
#include <system_error>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace holvex::plugin {

namespace fs = std::filesystem;

namespace {

auto registry_log() { return base::log::logger("holvex_lib::plugin::registry"); }

// The text after the last dot of the name; none for a name whose only dot leads it.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = base::path_to_utf8_lossy(path.filename());
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // "a.b.so" gives "so"; a name that ends in its dot gives an empty text, not none.
  return name.substr(dot + 1);
}

}  // namespace

// Looks at the name alone and never at the disk, so it also answers for a file that is already
// gone, as the folder watcher needs for removals.
bool is_plugin_library_name(const fs::path& path) {
  const auto ext = extension_of(path);
  return ext && (*ext == "dll" || *ext == "so" || *ext == "dylib");
}

namespace {

// Enters a loaded plug-in, replacing one of the same name (whose library is then unloaded).
std::string enter_plugin(PluginRegistry& registry, LoadedPlugin plugin) {
  std::string name = plugin.manifest.name;
  for (const auto& f : plugin.manifest.formats) registry.format_owners[f.id] = name;
  LoadedPlugin replaced;  // an earlier plug-in of the name, unloaded when this returns
  if (auto it = registry.plugins_by_name.find(name); it != registry.plugins_by_name.end()) {
    // Moving the old plug-in out first keeps its library loaded until the map holds the new one.
    replaced = std::move(it->second);
    it->second = std::move(plugin);
  } else {
    registry.plugins_by_name.emplace(name, std::move(plugin));
  }
  return name;
}

}  // namespace

std::vector<std::string> scan_plugins_dir(PluginRegistry& registry, const fs::path& folder,
                                          std::vector<ScanFailure>* failures, std::vector<ScannedLibrary>* scanned) {
  auto log = registry_log();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    log->warn("Failed to read plugins directory {}: {}", base::path_to_utf8_lossy(folder), ec.message());
    return {};
  }
  std::vector<fs::path> libraries;
  // The listing is gathered before any library is opened. An error part way ends it, and the
  // libraries found so far are still loaded.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_plugin_library_name(it->path())) libraries.push_back(it->path());
  }
  std::vector<std::string> loaded;
  // Names whose library at the install's file name this scan entered.
  std::map<std::string, fs::path> at_install_name;
  for (const auto& path : libraries) {
    // The read and open of a library in a folder that may be on a slow mount hold no lock:
    // only its init (plug-in code) and its entry do.
    auto opened = open_plugin_library(path);
    // Taken anew for each library, so other users of the registry get a turn in between. `plugin`
    // is declared after the guard and so destroyed before it: a library that is passed over is
    // unloaded under the lock too.
    std::lock_guard lock(registry.mutex());
    // An open error is carried into the same Result, so one branch reports both kinds of failure.
    auto plugin = opened ? init_plugin(std::move(*opened)) : Result<LoadedPlugin>(fail(opened.error()));
    if (!plugin) {
      log->warn("Failed to load plugin {}: {}", base::path_to_utf8_lossy(path), plugin.error().message());
      if (failures) failures->push_back({path, plugin.error()});
      continue;
    }
    const std::string name = plugin->manifest.name;
    const auto install_name = plugin_file_name(name);
    const bool is_install_name = install_name && path.filename() == fs::path(*install_name);
    // Say My_Cards.dll and x.dll both declare "My Cards". With My_Cards.dll listed first, x.dll is
    // passed over here; with x.dll first, it is entered and then replaced, and the name stands
    // twice in the answer. The map lives for one scan, so a plug-in entered by an earlier scan is
    // always replaced.
    if (auto kept = at_install_name.find(name); kept != at_install_name.end() && !is_install_name) {
      // A copy put in by hand under another name stays on disk, not loaded.
      log->warn("Plugin {} in {} is not loaded: {} declares the same plugin", name, base::path_to_utf8_lossy(path),
                base::path_to_utf8_lossy(kept->second));
      if (scanned) scanned->push_back({path, name, false, plugin->manifest.version});
      continue;
    }
    // Copied before the next call moves the plug-in away.
    const std::string version = plugin->manifest.version;
    enter_plugin(registry, std::move(*plugin));
    if (is_install_name) at_install_name[name] = path;
    log->info("Loaded plugin: {}", name);
    if (scanned) scanned->push_back({path, name, true, version});
    loaded.push_back(name);
  }
  return loaded;
}

Result<std::string> register_plugin(PluginRegistry& registry, const fs::path& library) {
  HOLVEX_TRY(LoadedPlugin plugin, load_plugin(library));
  return enter_plugin(registry, std::move(plugin));
}

std::vector<PluginInfo> list_plugins(const PluginRegistry& registry) {
  std::vector<PluginInfo> out;
  for (const auto& [name, p] : registry.plugins_by_name) {
    // Filled by position: the first four members are all strings, so reordering them in PluginInfo
    // would still compile and swap the values.
    PluginInfo info{p.manifest.name, p.manifest.version, p.manifest.description, p.manifest.author, {}, true};
    for (const auto& f : p.manifest.formats) info.formats.push_back(f.id);
    out.push_back(std::move(info));
  }
  return out;
}

bool has_file_with_extension(const fs::path& folder, const std::vector<std::string>& extensions, unsigned depth) {
  // Called with 3, the folder is searched at 3, its subfolders at 2 and theirs at 1. The bound
  // also ends a cycle of linked folders, since the type checks below follow links.
  if (depth == 0) return false;
  std::vector<std::string> wanted;
  // Extensions must be given without their dot, because extension_of never returns one.
  for (const auto& e : extensions) wanted.push_back(base::lower_unicode(e));
  // Listing order, depth first: a match ends the search at once.
  for (const auto& entry : base::list_dir(folder)) {
    // An entry whose type cannot be read counts as neither file nor folder and is skipped.
    std::error_code ec;
    if (entry.is_regular_file(ec)) {
      if (auto ext = extension_of(entry.path())) {
        if (std::find(wanted.begin(), wanted.end(), base::lower_unicode(*ext)) != wanted.end()) return true;
      }
    } else if (entry.is_directory(ec)) {
      if (has_file_with_extension(entry.path(), extensions, depth - 1)) return true;
    }
  }
  return false;
}

bool requires_nothing(const FormatDetection& detection) {
  return detection.required_dirs.empty() && detection.required_files.empty() && detection.file_extensions.empty();
}

bool matches_format_detection(const fs::path& root, const FormatDetection& detection) {
  const bool imposes_nothing = requires_nothing(detection);
  // An empty root would be looked up in the working folder.
  if (root.empty()) return imposes_nothing;
  for (const auto& d : detection.required_dirs)
    if (!base::is_dir(root / d)) return false;
  for (const auto& f : detection.required_files)
    if (!base::is_file(root / f)) return false;
  if (detection.file_extensions.empty()) return true;
  return has_file_with_extension(root, detection.file_extensions, 3);
}

std::optional<std::string> PluginRegistry::match_format(const fs::path& root, bool unrestricted) {
  // Held during the disk checks as well, so a slow volume keeps other users of the registry
  // waiting. Only a copy of the id leaves, and the caller has to lock again before parsing.
  std::lock_guard lock(mu_);
  for (const auto& [name, p] : plugins_by_name)
    for (const auto& f : p.manifest.formats)
      if ((unrestricted || !requires_nothing(f.detection)) && matches_format_detection(root, f.detection)) return f.id;
  return std::nullopt;
}

Result<model::CardParseResult> parse_with_plugin(PluginRegistry& registry, std::string_view format_id,
                                                 const fs::path& card_path) {
  // The owner is looked up afresh by name, so a plug-in replaced since the detection is served by
  // its successor.
  auto owner = registry.format_owners.find(std::string(format_id));
  if (owner == registry.format_owners.end()) return fail(AppError::Plugin("No plugin for format: {}", format_id));
  auto plugin = registry.plugins_by_name.find(owner->second);
  if (plugin == registry.plugins_by_name.end()) return fail(AppError::Plugin("No plugin for format: {}", format_id));
  return call_plugin_parse(plugin->second, card_path);
}

Result<std::string> plugin_file_name(std::string_view name) {
  std::string out;
  // Goes by code point, not byte, so a two-byte letter becomes one "_": "Ciné 4K" gives
  // "Cin__4K.dll". Different names can meet in one file name, as "A B" and "A_B" do.
  for (const char32_t c : base::utf8_code_points_lossy(name)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  const auto first = out.find_first_not_of('_');
  // Reached by an empty name and by one with no character that is kept.
  if (first == std::string::npos) return fail(AppError::Plugin("Plugin name is not usable as a file name"));
  // For "__ab_" the first kept index is 2 and the last 3, so 2 characters are taken.
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  return out + ".dll";
}

}  // namespace holvex::plugin
