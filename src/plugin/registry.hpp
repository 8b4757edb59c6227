#pragma once
// The loaded card-format plug-ins for the life of the process: filled by scans of the
// plug-ins folder (start-up, reload, after an install), tried by card identification when no
// built-in format fits, and routing the parse of such a card to the plug-in that declared
// its format. Entries are added or replaced, never removed.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "model/records.hpp"
#include "plugin/loader.hpp"

namespace holvex::plugin {

// One loaded plug-in as the front end lists it.
struct PluginInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::vector<std::string> formats;  // the declared format ids, in manifest order
  bool loaded = true;                // only loaded plug-ins are listed
};
inline constexpr auto fields_of(std::type_identity<PluginInfo>) {
  using R = PluginInfo;
  return base::fields<R>("PluginInfo", base::field("name", &R::name), base::field("version", &R::version),
                         base::field("description", &R::description), base::field("author", &R::author),
                         base::field("formats", &R::formats), base::field("loaded", &R::loaded));
}

// Every member is used with mutex() held by the caller, calls into plug-in code included.
class PluginRegistry {
public:
  static constexpr const char* service_name = "PluginRegistry";

  std::mutex& mutex() { return mu_; }

  // Ordered by name: detection tries and the listing shows plug-ins in that order.
  std::map<std::string, LoadedPlugin> plugins_by_name;
  // Format id to the name of the plug-in that declared it last; every name is a key above.
  std::map<std::string, std::string> format_owners;

  // The id of the first declaration whose detection the card root satisfies (plug-ins by
  // name, declarations in manifest order); takes the lock for the search. Without
  // `unrestricted`, declarations that require nothing (they match every volume) are passed over.
  std::optional<std::string> match_format(const std::filesystem::path& root, bool unrestricted = true);

private:
  std::mutex mu_;
};

// The plug-ins folder ("plugins" under the application-data folder).
struct PluginsDir {
  static constexpr const char* service_name = "PluginsDir";
  std::filesystem::path path;
};

// A library the scan could not load.
struct ScanFailure {
  std::filesystem::path library;
  AppError error;
};

// A library a scan opened: the plug-in name and version its manifest gives, and whether it
// was entered.
struct ScannedLibrary {
  std::filesystem::path library;
  std::string name;
  bool entered = true;
  std::string version;
};

// Loads every library directly in the folder whose name ends in ".dll", ".so" or ".dylib"
// (exactly those, in listing order) and answers the names loaded by this scan, in load order.
// When two libraries declare one plug-in name, the one at plugin_file_name(name) (where an
// install puts it) is kept whatever the listing order; otherwise the later one replaces the
// earlier. Failures are logged (and listed in `failures` when given) and the scan goes on;
// it never fails. `scanned`, when given, lists every library that loaded. The scan takes
// registry.mutex() itself, only to init and enter each library: the caller must not hold it.
std::vector<std::string> scan_plugins_dir(PluginRegistry& registry, const std::filesystem::path& folder,
                                          std::vector<ScanFailure>* failures = nullptr,
                                          std::vector<ScannedLibrary>* scanned = nullptr);

// Loads one library and enters it, replacing a plug-in of the same name (whose library is
// then unloaded); answers its name.
Result<std::string> register_plugin(PluginRegistry& registry, const std::filesystem::path& library);

std::vector<PluginInfo> list_plugins(const PluginRegistry& registry);

// Every required folder and file present under the root (links followed) and, when
// extensions are listed, a file bearing one within the root or the two levels below it.
bool matches_format_detection(const std::filesystem::path& root, const FormatDetection& detection);
// No required folder, file or extension: such a detection matches every volume.
bool requires_nothing(const FormatDetection& detection);
// A file whose extension, lower-cased by the full Unicode mapping, equals one of the
// extensions lower-cased the same way, within `depth` levels (the folder itself is one).
bool has_file_with_extension(const std::filesystem::path& folder, const std::vector<std::string>& extensions,
                             unsigned depth);

// The plug-in that owns the format parses the card. The caller holds registry.mutex().
Result<model::CardParseResult> parse_with_plugin(PluginRegistry& registry, std::string_view format_id,
                                                 const std::filesystem::path& card_path);

// The library file name an installed plug-in gets: ASCII letters, digits and "-" kept,
// every other character one "_", "_" trimmed from both ends, then ".dll".
Result<std::string> plugin_file_name(std::string_view name);

// Whether a file name is one the scan loads: its extension exactly "dll", "so" or "dylib".
bool is_plugin_library_name(const std::filesystem::path& path);

}  // namespace holvex::plugin
