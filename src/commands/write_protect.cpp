/*
 * Registers two bridge commands, one that switches a card's write protection and one that probes
 * the drive for its current state. Both refuse to run while removable media is disabled, then look
 * up the card's mount point by id. The drive work runs with the state lock released, and a second
 * lock stores the result in the card's record. The setter also emits an event for success or for a
 * failed switch, while the getter only returns the value.
 */
#include "card/write_protect.hpp"
#include "base/capabilities.hpp"
#include "base/log.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "card/app_state.hpp"
#include "card/events.hpp"
#include "commands/registry.hpp"
#include "platform/volumes.hpp"

namespace holvex::commands {

namespace {

// Returns the path by value, so the lock ends with this call and slow drive work does not hold up
// other users of the state.
Result<std::string> mount_point_of(card::AppState& state, const std::string& id) {
  HOLVEX_TRY(auto g, state.lock());
  auto it = g->cards.find(id);
  if (it == g->cards.end()) return fail(AppError::NotFound("Card {} not found", id));
  return it->second.drive.mount_point;
}

}  // namespace

void register_write_protect_commands(bridge::Dispatcher& d) {
  d.set_handler("set_card_write_protection", [](bridge::CallContext& c) -> Result<ojson> {
    const auto& caps = c.service<base::RuntimeCapabilities>();
    if (!caps.removable_media_enabled) return fail(AppError::AdminRequired(caps.disabled_message()));
    const auto id = c.get<std::string>("cardId");
    const bool enabled = c.get<bool>("enabled");
    auto& state = c.service<card::AppState>();
    HOLVEX_TRY(auto mount_point, mount_point_of(state, id));

    const auto ops = card::write_protect_ops(platform::system_volumes());
    auto r = enabled ? card::enable_write_protection(mount_point, ops) : card::disable_write_protection(mount_point, ops);
    if (!r) {
      base::log::logger("holvex_lib::commands::write_protect")
          ->warn("Write protection failed for {}: {}", id, r.error().message());
      base::emit(c.app().events(), card::events::kCardWriteProtectFailed, {id, r.error().message()});
      return fail(r.error());
    }
    {
      HOLVEX_TRY(auto g, state.lock());
      // The card may have left the map while the lock was free; the flag is then dropped, but the
      // command still succeeds.
      if (auto it = g->cards.find(id); it != g->cards.end()) it->second.write_protected = enabled;
    }
    base::emit(c.app().events(), card::events::kCardWriteProtected, {id, enabled});
    return ojson(nullptr);
  });

  d.set_handler("get_card_write_protection", [](bridge::CallContext& c) -> Result<ojson> {
    const auto& caps = c.service<base::RuntimeCapabilities>();
    if (!caps.removable_media_enabled) return fail(AppError::AdminRequired(caps.disabled_message()));
    const auto id = c.get<std::string>("cardId");
    auto& state = c.service<card::AppState>();
    HOLVEX_TRY(auto mount_point, mount_point_of(state, id));
    HOLVEX_TRY(bool read_only, card::probe_read_only(mount_point, card::write_protect_ops(platform::system_volumes())));
    HOLVEX_TRY(auto g, state.lock());
    // The lookup is repeated because the first lock has ended; unlike in the setter, a card that
    // has gone is an error here.
    auto it = g->cards.find(id);
    if (it == g->cards.end()) return fail(AppError::NotFound("Card {} not found", id));
    it->second.write_protected = read_only;
    return ojson(read_only);
  });
}

}  // namespace holvex::commands
