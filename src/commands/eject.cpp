#include "card/app_state.hpp"
#include "card/eject.hpp"
#include "commands/registry.hpp"
#include "core/capabilities.hpp"
#include "platform/eject.hpp"

namespace holvex::commands {

void register_eject_commands(core::Dispatcher& d) {
  d.set_handler("eject_drive", [](core::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("cardId");
    const bool force = c.opt<bool>("force").value_or(false);
    HOLVEX_TRY_VOID(card::eject_card(id, force, c.app(), c.service<card::AppState>(),
                                     c.service<core::RuntimeCapabilities>(), platform::eject_volume));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
