/*
 * Serves eject_drive, which reads its arguments and hands the work to card::eject_card along with
 * the database, event, state and capability services. A failure comes back as the command's error,
 * success as null.
 */
#include "card/eject.hpp"
#include "base/capabilities.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "card/app_state.hpp"
#include "commands/registry.hpp"
#include "db/database.hpp"
#include "platform/volumes.hpp"

namespace holvex::commands {

void register_eject_commands(bridge::Dispatcher& d) {
  d.set_handler("eject_drive", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("cardId");
    const bool force = c.opt<bool>("force").value_or(false);
    // The platform's eject goes in as a callback, so card::eject_card decides whether and when it
    // runs.
    HOLVEX_TRY_VOID(card::eject_card(id, force, c.app().services().get<db::Database>(), c.app().events(),
                                     c.service<card::AppState>(), c.service<base::RuntimeCapabilities>(),
                                     [](std::string_view mp) { return platform::system_volumes().eject(mp); }));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
