/*
 * Serves the drive commands: one lists removable volumes, the other two start and stop the
 * watcher. Both sides share card::AppState: the listing marks drives from its not_answering data,
 * and the watcher is started and stopped through the same state. Listing needs the removable-media
 * capability; the start command passes the capabilities on to card::start_drive_watcher.
 */
#include "card/drives.hpp"
#include "base/capabilities.hpp"
#include "base/fields.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "card/app_state.hpp"
#include "card/watcher.hpp"
#include "commands/registry.hpp"
#include "db/database.hpp"
#include "platform/volumes.hpp"
#include "plugin/registry.hpp"
#include "render_farm/farm.hpp"
#include "workflow/engine.hpp"

namespace holvex::commands {

void register_drives_commands(bridge::Dispatcher& d) {
  d.set_handler("get_drives", [](bridge::CallContext& c) -> Result<ojson> {
    const auto& caps = c.service<base::RuntimeCapabilities>();
    if (!caps.removable_media_enabled) return fail(AppError::AdminRequired(caps.disabled_message()));
    // Volumes are enumerated before the state is locked, so a slow volume does not hold up other
    // users of AppState.
    auto drives = card::list_removable_drives(platform::system_volumes());
    {
      HOLVEX_TRY(auto g, c.service<card::AppState>().lock());
      card::mark_not_answering(drives, g->not_answering);
    }
    return base::write_field_value(drives);
  });

  d.set_handler("start_drive_watcher", [](bridge::CallContext& c) -> Result<ojson> {
    // The farm and database are looked up when their lambda is called, while the plugin registry
    // is fetched once, here. The lambdas keep a reference to the app, which must outlive them.
    auto hooks = card::default_watcher_hooks(
        platform::system_volumes(), [&app = c.app()] { return app.services().get<render_farm::RenderFarm>(); },
        [&app = c.app()] { return app.services().get<db::Database>(); },
        c.app().services().get<plugin::PluginRegistry>());
    // The hook is set only when an engine exists at start. It looks the engine up again on each
    // call, because the service may be gone by then.
    if (c.app().services().get<workflow::WorkflowEngine>()) {
      hooks.auto_trigger = [&app = c.app()](const std::string& card_id) {
        auto engine = app.services().get<workflow::WorkflowEngine>();
        if (!engine) return;
        std::lock_guard lock(engine->mutex());
        workflow::run_auto_trigger_workflows(*engine, card_id);
      };
    }
    HOLVEX_TRY_VOID(card::start_drive_watcher(c.app().runtime(), c.app().events(), c.service_ptr<card::AppState>(),
                                              c.service<base::RuntimeCapabilities>(), std::move(hooks)));
    return ojson(nullptr);
  });

  d.set_handler("stop_drive_watcher", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY_VOID(card::stop_drive_watcher(c.service<card::AppState>()));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
