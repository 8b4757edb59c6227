#pragma once
// The plug-ins folder watcher: reports library files appearing, changing or going as
// "plugin-changed" and "plugin-removed"; it loads and unloads nothing.
#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "base/events.hpp"
#include "platform/folder_watch.hpp"

namespace holvex::plugin {

// One notification of the folder watcher (on its thread): a library file created,
// written or on either side of a rename is "plugin-changed", one removed "plugin-removed".
void handle_plugin_folder_event(base::EventSink& events, const platform::FolderChange& change);
void handle_plugin_folder_error(std::string_view description);

// Watches the folder's own entries. Plugin errors: "Failed to create watcher: " or
// "Failed to watch <folder>: " + the system's text. `events` must outlive the watcher.
Result<std::unique_ptr<platform::FolderWatch>> start_plugin_watcher(const std::filesystem::path& folder,
                                                                    base::EventSink& events);

// Keeps the watcher for the life of the process; empty when it could not start.
struct PluginWatcherHandle {
  static constexpr const char* service_name = "PluginWatcherHandle";
  std::unique_ptr<platform::FolderWatch> watcher;
};

}  // namespace holvex::plugin
