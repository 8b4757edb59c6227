#pragma once
// The integration libraries and the connector keys they serve. A library passes the plug-in
// trust gate, is opened, announces its manifest through `holvex_integration_init`, and is
// then called by connector key through its health, validate and execute exports, JSON
// passed as C strings both ways. The registry guards itself: one lock for its lists, held
// only while they are read or changed, and one that serialises every call into a library.
// A call holds its library, so one unloaded meanwhile is closed when the call ends.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/library_records.hpp"
#include "platform/dynlib.hpp"

namespace holvex::enterprise {

struct LoadedIntegrationPlugin {
  IntegrationPluginManifest manifest;
  std::filesystem::path path;       // the file in the integrations folder (not the staged copy)
  platform::DynamicLibrary library;  // the only reference: dropping the record unloads it
};

struct IntegrationExecutionOutcome {
  std::vector<std::string> diagnostics;
  std::optional<std::string> external_asset_id;
  json output = json::object();
  bool success = true;
};

class IntegrationRegistry {
public:
  // Turns a library path into the path to open, or refuses it (the plug-in trust gate).
  using Stager = std::function<Result<std::filesystem::path>(const std::filesystem::path&)>;

  explicit IntegrationRegistry(std::vector<IntegrationCapability> builtins, Stager stager = {});
  IntegrationRegistry(IntegrationRegistry&&) noexcept = default;
  IntegrationRegistry& operator=(IntegrationRegistry&&) noexcept = default;

  const std::vector<IntegrationCapability>& builtins() const { return builtins_; }
  bool is_builtin_capability(std::string_view id) const;
  using Libraries = std::map<std::string, std::shared_ptr<const LoadedIntegrationPlugin>, std::less<>>;
  // A snapshot of the loaded libraries.
  Libraries libraries() const;
  // Connector key to the name of the library that serves it (a snapshot).
  std::map<std::string, std::string, std::less<>> capability_index() const;

  // Every "dll", "so" or "dylib" file directly in the folder; failures are logged and
  // skipped. Answers the names loaded, in load order.
  std::vector<std::string> load_integration_plugins(const std::filesystem::path& folder);
  // Files the library under its manifest name, replacing (and unloading) a namesake.
  Result<std::string> load_integration_plugin(const std::filesystem::path& path);
  Result<void> unload_integration_plugin(std::string_view name);
  std::optional<std::string> find_plugin_by_path(const std::filesystem::path& path) const;

  Result<IntegrationHealthResult> check_connector_health_via_plugin(std::string_view connector_key,
                                                                    const json& config);
  Result<IntegrationValidateResult> validate_connector_via_plugin(std::string_view connector_key, const json& config);
  // Only for keys the built-in adapters do not serve; a key no library serves is refused.
  Result<IntegrationExecutionOutcome> execute_connector_via_plugin(const IntegrationExecuteRequest& request);

private:
  // Null when no library serves the key.
  Result<std::shared_ptr<const LoadedIntegrationPlugin>> library_for(std::string_view connector_key) const;

  struct Locks {
    std::mutex lists;  // libraries_ and index_
    std::mutex calls;  // taken before `lists` where both are held
  };
  std::vector<IntegrationCapability> builtins_;
  Stager stager_;
  std::unique_ptr<Locks> locks_ = std::make_unique<Locks>();
  std::map<std::string, std::shared_ptr<const LoadedIntegrationPlugin>, std::less<>> libraries_;
  std::map<std::string, std::string, std::less<>> index_;
};

// Whether a file name's extension (after its last dot; a name that only starts with a dot
// has none) is exactly "dll", "so" or "dylib".
bool has_library_extension(const std::filesystem::path& path);

}  // namespace holvex::enterprise
