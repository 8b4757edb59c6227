/*
 * Registers the bridge commands that list cards, rename one, identify a card's format and load its
 * clips. Cards live in the shared AppState map, which listing and renaming reach under its lock.
 * Identifying works from a mount point and does not look a card up in that map.
 */
#include "base/fields.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "card/app_state.hpp"
#include "card/clips.hpp"
#include "card/detect.hpp"
#include "commands/registry.hpp"
#include "commands/rename.hpp"
#include "plugin/registry.hpp"

namespace holvex::commands {

void register_cards_commands(bridge::Dispatcher& d) {
  d.set_handler("get_cards", [](bridge::CallContext& c) -> Result<ojson> {
    std::vector<model::Card> cards;
    {
      // The guard ends with this block, so the cards are copied under the lock and turned into
      // JSON after it is released.
      HOLVEX_TRY(auto g, c.service<card::AppState>().lock());
      for (const auto& [id, card] : g->cards) cards.push_back(card);
    }
    return base::write_field_value(cards);
  });

  d.set_handler("rename_card", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("cardId");
    auto name = c.get<std::string>("newName");
    HOLVEX_TRY_VOID(check_new_name("A card's name", name));
    HOLVEX_TRY(auto g, c.service<card::AppState>().lock());
    auto it = g->cards.find(id);
    if (it == g->cards.end()) return fail(AppError::NotFound("Card {} not found", id));
    // The swap stores the new name and leaves the old one in `name`, which is the answer: renaming
    // "A001" to "B002" answers "A001".
    std::swap(it->second.drive.name, name);
    return ojson(name);
  });

  d.set_handler("identify_card", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto format,
               card::identify_card_format(c.get<std::string>("mountPoint"), c.service<plugin::PluginRegistry>(),
                                          c.service<base::RuntimeCapabilities>()));
    return format.to_json();
  });

  d.set_handler("get_clips", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("cardId");
    HOLVEX_TRY(auto clips,
               card::load_clips(c.app().runtime(), c.app().events(), c.service<card::AppState>(),
                                c.service<base::RuntimeCapabilities>(), id,
                                card::default_card_parser(c.app().services().get<plugin::PluginRegistry>())));
    return base::write_field_value(clips);
  });
}

}  // namespace holvex::commands
