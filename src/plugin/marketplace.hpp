#pragma once
// The plug-in marketplace: its registry document (a JSON array of entries), the update check
// against the loaded plug-ins, and the signed install of one entry into the plug-ins folder.
// Usable only with a verification key: without one the check answers nothing and the install
// refuses, both before any request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/deadlines.hpp"
#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json_reader.hpp"
#include "plugin/manifest.hpp"
#include "plugin/registry.hpp"
#include "plugin/trust.hpp"

namespace holvex::plugin {

struct MarketplaceConfig {
  static constexpr const char* service_name = "MarketplaceConfig";
  std::string registry_url;
  Ed25519PublicKey public_key{};  // all zero: no key, the marketplace is off
  // The longest one plug-in download may take, start to end.
  std::chrono::milliseconds download_deadline = base::deadlines::kPluginDownload;

  bool is_available() const;
};

// The build's settings: CMake HOLVEX_MARKETPLACE_URL and HOLVEX_MARKETPLACE_PUBLIC_KEY (64
// hexadecimal digits; by default none). With HOLVEX_TEST_MARKETPLACE_URL and
// HOLVEX_TEST_MARKETPLACE_KEY the harness and the automation window use a test marketplace
// instead (see use_test_marketplace).
MarketplaceConfig build_marketplace_config();
MarketplaceConfig marketplace_config();
// For the rest of the process; the key must be 64 hexadecimal digits.
Result<void> use_test_marketplace(std::string_view url, std::string_view key_hex);

struct PluginRegistryEntry {
  std::string name;
  std::string version;
  std::string description;
  std::string download_url;
  std::string signature;  // 128 hexadecimal digits, checked only by the install
  std::string channel = "stable";
};
inline auto json_record(std::type_identity<PluginRegistryEntry>) {
  using R = PluginRegistryEntry;
  auto r = base::json_record_desc("PluginRegistryEntry", base::json_field("name", &R::name),
                                  base::json_field("version", &R::version),
                                  base::json_field("description", &R::description),
                                  base::json_field("download_url", &R::download_url),
                                  base::json_field("signature", &R::signature),
                                  base::json_field_or_default("channel", &R::channel));
  return r;
}
// Written back whole for the page, which hands one to the install as it came.
inline constexpr auto fields_of(std::type_identity<PluginRegistryEntry>) {
  using R = PluginRegistryEntry;
  return base::fields<R>("PluginRegistryEntry", base::field("name", &R::name), base::field("version", &R::version),
                         base::field("description", &R::description),
                         base::field("download_url", &R::download_url), base::field("signature", &R::signature),
                         base::field("channel", &R::channel));
}
struct PluginUpdateInfo {
  std::string name;
  std::string installed_version;
  std::string available_version;
  std::string download_url;
  std::string channel;
};
inline constexpr auto fields_of(std::type_identity<PluginUpdateInfo>) {
  using R = PluginUpdateInfo;
  return base::fields<R>("PluginUpdateInfo", base::field("name", &R::name),
                         base::field("installed_version", &R::installed_version),
                         base::field("available_version", &R::available_version),
                         base::field("download_url", &R::download_url), base::field("channel", &R::channel));
}

// The whole body as the registry document; a fault is a Plugin error with the reader's
// description (the update check shows none of it).
Result<std::vector<PluginRegistryEntry>> read_registry_document(std::string_view body);

// Major, minor and patch: leading "v"s dropped, the text cut at its first "-" or "+" (a
// pre-release or build suffix never counts as a newer patch), split at ".", pieces that are
// not unsigned decimal numbers skipped, missing places 0.
using VersionTriple = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
VersionTriple parse_version_triple(std::string_view version);

// Registry order; an entry pairs with the loaded manifest of exactly its name.
std::vector<PluginUpdateInfo> find_plugin_updates(const std::vector<PluginManifest>& installed,
                                                  const std::vector<PluginRegistryEntry>& entries);

// The registry document at `registry_url`, or a Plugin error.
Result<std::vector<PluginRegistryEntry>> fetch_registry(const std::string& registry_url);

// The registry's entries in document order, signatures included, so that an offered update
// can be installed; without a key none, before any request.
Result<std::vector<PluginRegistryEntry>> offered_plugins(const MarketplaceConfig& config);

// The body of check_plugin_updates: the loaded manifests are copied under the lock, which
// is not held while the network is asked.
Result<std::vector<PluginUpdateInfo>> check_plugin_updates(PluginRegistry& registry, const MarketplaceConfig& config);

// The body of install_plugin: download over HTTPS, check against the marketplace key, store
// as P/F with P/F.sig (F from plugin_file_name), rescan, and answer P/F. A plug-in that the
// rescan did not load from P/F fails with that library's load error; the files stay.
// `other_files`, when given, receives the other libraries in P that declare the plug-in F
// declares (copies put in by hand): they stay on disk and F is the one loaded.
Result<std::filesystem::path> install_plugin(const PluginRegistryEntry& entry, const MarketplaceConfig& config,
                                             const std::filesystem::path& plugins_dir, PluginRegistry& registry,
                                             std::vector<std::filesystem::path>* other_files = nullptr);

// What install_plugin answers the front end: the installed library, and the other files of
// the plug-ins folder that declare the same plug-in (kept, not loaded).
struct PluginInstallResult {
  std::string path;
  std::vector<std::string> other_files;
};
inline constexpr auto fields_of(std::type_identity<PluginInstallResult>) {
  using R = PluginInstallResult;
  return base::fields<R>("PluginInstallResult", base::field("path", &R::path),
                         base::field("other_files", &R::other_files));
}

}  // namespace holvex::plugin
