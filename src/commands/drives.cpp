#include "card/app_state.hpp"
#include "card/drives.hpp"
#include "core/capabilities.hpp"
#include "card/watcher.hpp"
#include "commands/registry.hpp"

namespace holvex::commands {

void register_drives_commands(core::Dispatcher& d) {
  d.set_handler("get_drives", [](core::CallContext& c) -> Result<ojson> {
    const auto& caps = c.service<core::RuntimeCapabilities>();
    if (!caps.removable_media_enabled) return fail(AppError::AdminRequired(caps.disabled_message()));
    ojson out = ojson::array();
    for (const auto& drive : card::list_removable_drives()) out.push_back(drive.to_json());
    return out;
  });

  d.set_handler("start_drive_watcher", [](core::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY_VOID(card::start_drive_watcher(c.app(), c.service_ptr<card::AppState>(),
                                              c.service<core::RuntimeCapabilities>()));
    return ojson(nullptr);
  });

  d.set_handler("stop_drive_watcher", [](core::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY_VOID(card::stop_drive_watcher(c.service<card::AppState>()));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
