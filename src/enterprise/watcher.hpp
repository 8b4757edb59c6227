#pragma once
// Keeps the registry in step with the integrations folder while the program runs: the
// folder watcher turns changes of library files into the events "integration-plugin-changed"
// and "integration-plugin-removed", and two native listeners on those events reload or
// unload the library (one in use is closed when its call ends).
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/events.hpp"
#include "platform/folder_watch.hpp"

namespace holvex::enterprise {

struct EnterpriseRuntime;
class IntegrationRegistry;

// Owns the running watcher; empty when it could not start.
struct IntegrationWatcherHandle {
  static constexpr const char* service_name = "IntegrationWatcherHandle";
  std::unique_ptr<platform::FolderWatch> watch;
};

// "Integration watcher init failed: " / "Failed to watch integration plugins dir " + folder
// + ": " + the watcher's text (plugin kind).
Result<std::unique_ptr<platform::FolderWatch>> start_integration_watcher(const std::filesystem::path& folder,
                                                                         std::shared_ptr<base::EventSink> events);

// The watcher's handler: library files only ("dll", "so", "dylib", exact case); a file deleted
// or moved out of the folder is "removed", any other change "changed".
void handle_integration_folder_event(base::EventSink& events, const platform::FolderChange& change);

// Every failure is logged.
void reload_integration_plugin(IntegrationRegistry& registry, const std::filesystem::path& path);
void unload_removed_integration_plugin(IntegrationRegistry& registry, const std::filesystem::path& path);

// The native listener of one of the two events: an event sink that acts on that name only.
std::shared_ptr<base::EventSink> integration_plugin_listener(std::shared_ptr<EnterpriseRuntime> runtime,
                                                             std::string_view event_name);

}  // namespace holvex::enterprise
