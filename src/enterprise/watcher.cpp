/*
 * Passes changes in the integrations folder on to the plugin registry in two stages. The folder
 * watch calls a handler that filters library files and emits an event with the path; a listener
 * made for that event name then reloads or unloads the library at that path. The stages share
 * nothing but the event name and its payload, so the sink given to the watcher must deliver to the
 * listeners for a change to take effect. Failures in the second stage are logged and go no
 * further.
 */
#include "enterprise/watcher.hpp"

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "enterprise/events.hpp"
#include "enterprise/registry.hpp"
#include "enterprise/runtime.hpp"

namespace holvex::enterprise {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> watcher_log() { return base::log::logger("holvex_lib::enterprise::watcher"); }
std::shared_ptr<spdlog::logger> runtime_log() { return base::log::logger("holvex_lib::enterprise"); }

// Shares ownership of the runtime, so the registry it works on lives at least as long as the
// listener.
class PluginListener : public base::EventSink {
public:
  PluginListener(std::shared_ptr<EnterpriseRuntime> runtime, std::string_view name)
      : runtime_(std::move(runtime)), name_(name) {}

  void emit(std::string_view name, const std::string& payload_json) override {
    if (name != name_) return;
    // The path as the event carries it: a JSON string, else the text itself.
    std::string path = payload_json;
    // Text that does not parse is no error here: "/p/a.so" in quotes loses them, and the same path
    // without quotes is used as it stands.
    if (auto parsed = base::parse_json_text(payload_json, AppError::Kind::Plugin); parsed && parsed->value.is_string())
      path = parsed->value.get<std::string>();
    // Every name other than the changed event leads to the unload branch, so a listener must be
    // made for one of the two plugin events.
    if (name_ == events::kPluginChanged.name) reload_integration_plugin(runtime_->registry, path);
    else unload_removed_integration_plugin(runtime_->registry, path);
  }

private:
  std::shared_ptr<EnterpriseRuntime> runtime_;
  std::string name_;
};

}  // namespace

Result<std::unique_ptr<platform::FolderWatch>> start_integration_watcher(const fs::path& folder,
                                                                         std::shared_ptr<base::EventSink> events) {
  platform::FolderWatchHandlers handlers;
  // The handler keeps its own shared pointer to the sink, which therefore stays alive for as long
  // as the handler does.
  handlers.on_change = [events](const platform::FolderChange& change) { handle_integration_folder_event(*events, change); };
  handlers.on_error = [](std::string_view error) { watcher_log()->warn("Integration plugin watcher error: {}", error); };
  auto watch = platform::FolderWatch::start(folder, std::move(handlers));
  if (!watch) {
    // The stage tells a watcher that could not be created from one that could not watch this
    // folder; only the second message names the folder.
    if (watch.error().stage == platform::FolderWatchError::Stage::Create)
      return fail(AppError::Plugin("Integration watcher init failed: {}", watch.error().description));
    return fail(AppError::Plugin("Failed to watch integration plugins dir {}: {}", base::path_to_utf8_lossy(folder),
                                 watch.error().description));
  }
  return std::move(*watch);
}

void handle_integration_folder_event(base::EventSink& sink, const platform::FolderChange& change) {
  // Leaves before logging, so other files in the folder cause neither log lines nor events.
  if (!has_library_extension(change.path)) return;
  const std::string path = base::path_to_utf8_lossy(change.path);
  // A file moved out of the folder is gone from it, as a deleted one.
  if (change.kind == platform::FolderChangeKind::Removed || change.kind == platform::FolderChangeKind::RenamedFrom) {
    watcher_log()->info("Integration plugin removed: {}", path);
    base::emit(sink, events::kPluginRemoved, path);
  } else {
    // Each kind other than the two above counts as a change; the reload copes with a library that
    // was not loaded before.
    watcher_log()->info("Integration plugin changed: {}", path);
    base::emit(sink, events::kPluginChanged, path);
  }
}

// The registry unloads by name, so the name is first found from the path. A file seen for the
// first time has none and is simply loaded. A failed unload is logged and the load is still tried.
void reload_integration_plugin(IntegrationRegistry& registry, const fs::path& path) {
  if (auto name = registry.find_plugin_by_path(path)) {
    if (auto r = registry.unload_integration_plugin(*name); !r)
      runtime_log()->warn("Failed to unload integration plugin {}: {}", *name, r.error().message());
  }
  if (auto r = registry.load_integration_plugin(path); !r)
    runtime_log()->warn("Failed to reload integration plugin {}: {}", base::path_to_utf8_lossy(path), r.error().message());
}

void unload_removed_integration_plugin(IntegrationRegistry& registry, const fs::path& path) {
  auto name = registry.find_plugin_by_path(path);
  // A removed file that was not loaded is normal and is passed over without a log line.
  if (!name) return;
  if (auto r = registry.unload_integration_plugin(*name); !r)
    runtime_log()->warn("Failed to unload removed integration plugin {}: {}", *name, r.error().message());
}

// The listener copies the name into its own string, so the view need only last for this call.
std::shared_ptr<base::EventSink> integration_plugin_listener(std::shared_ptr<EnterpriseRuntime> runtime,
                                                             std::string_view event_name) {
  return std::make_shared<PluginListener>(std::move(runtime), event_name);
}

}  // namespace holvex::enterprise
