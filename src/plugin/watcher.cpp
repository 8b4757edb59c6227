/*
 * Turns change notices for the plug-ins folder into application events. The start function hands
 * the platform's watch two callbacks, one that filters and emits and one that only logs errors,
 * and translates a failed start into a plug-in error.
 */
#include "plugin/watcher.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "plugin/events.hpp"
#include "plugin/registry.hpp"

namespace holvex::plugin {

namespace {

auto watcher_log() { return base::log::logger("holvex_lib::plugin::watcher"); }

}  // namespace

void handle_plugin_folder_event(base::EventSink& events, const platform::FolderChange& change) {
  // A change to a ".sig" file alone is dropped here.
  if (!is_plugin_library_name(change.path)) return;
  const std::string path = base::path_to_utf8_lossy(change.path);
  using K = platform::FolderChangeKind;
  switch (change.kind) {
    case K::Created:
    case K::Modified:
    // The old name of a rename is reported as changed, so a listener cannot assume that the path
    // still exists.
    case K::RenamedFrom:
    case K::RenamedTo:
      watcher_log()->info("Plugin changed: {}", path);
      base::emit(events, events::kPluginChanged, path);
      return;
    case K::Removed:
      watcher_log()->info("Plugin removed: {}", path);
      base::emit(events, events::kPluginRemoved, path);
      return;
  }
}

void handle_plugin_folder_error(std::string_view description) {
  watcher_log()->warn("Plugin watcher error: {}", description);
}

Result<std::unique_ptr<platform::FolderWatch>> start_plugin_watcher(const std::filesystem::path& folder,
                                                                    base::EventSink& events) {
  // The callback keeps a reference to `events`, not a copy.
  auto watch = platform::FolderWatch::start(
      folder, {[&events](const platform::FolderChange& c) { handle_plugin_folder_event(events, c); },
               [](std::string_view e) { handle_plugin_folder_error(e); }});
  if (!watch) {
    if (watch.error().stage == platform::FolderWatchError::Stage::Create)
      return fail(AppError::Plugin("Failed to create watcher: {}", watch.error().description));
    return fail(AppError::Plugin("Failed to watch {}: {}", base::path_to_utf8_lossy(folder), watch.error().description));
  }
  // Moved out because the watch is uniquely owned and the Result returned has another error type.
  return std::move(*watch);
}

}  // namespace holvex::plugin
