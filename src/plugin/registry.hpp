#pragma once
// The card-format plug-in contracts that card identification and clip loading rely on.
// Loading plug-in libraries comes later; until then the registry is empty, so nothing
// matches and every plug-in parse answers that no plug-in declares the format.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::plugin {

struct FormatDetection {
  std::vector<std::string> required_dirs;
  std::vector<std::string> required_files;
  std::vector<std::string> file_extensions;
};

struct PluginFormatDecl {
  std::string id;
  std::string display_name;
  FormatDetection detection;
};

struct LoadedPlugin {
  std::string name;
  std::vector<PluginFormatDecl> formats;  // manifest order
};

class PluginRegistry {
public:
  static constexpr const char* service_name = "PluginRegistry";

  std::mutex& mutex() { return mu_; }
  // Under mutex().
  std::vector<LoadedPlugin>& plugins() { return plugins_; }

  // The id of the first declaration matching the root, taking the lock for the search.
  std::optional<std::string> match_format(const std::filesystem::path& root);

private:
  std::mutex mu_;
  std::vector<LoadedPlugin> plugins_;
};

// Every required folder and file present and, when extensions are listed, a file with one
// of them within the root or the two levels below it.
bool matches_format_detection(const std::filesystem::path& root, const FormatDetection& detection);

// The caller holds registry.mutex() for the whole call.
Result<model::CardParseResult> parse_with_plugin(PluginRegistry& registry, std::string_view format_id,
                                                 const std::filesystem::path& root);

}  // namespace holvex::plugin
