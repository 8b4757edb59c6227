/*
 * Serves the clip group commands over a shared GroupRegistry, plus multicam detection, which reads
 * the cards in AppState instead and stores nothing in the registry. The registry handlers take
 * reg.mu themselves before calling it, so a new handler must do the same. Arguments are read and
 * checked before that lock. A change that finds no group is answered with a NotFound error, not
 * with silent success.
 */
#include "group/registry.hpp"

#include <mutex>

#include "base/time.hpp"
#include "base/util.hpp"
#include "bridge/dispatch.hpp"
#include "card/app_state.hpp"
#include "commands/registry.hpp"
#include "commands/rename.hpp"
#include "group/timecode.hpp"

namespace holvex::commands {

namespace {

using group::GroupRegistry;

AppError group_not_found(const std::string& id) { return AppError::NotFound("Group {} not found", id); }

}  // namespace

void register_group_commands(bridge::Dispatcher& d) {
  d.set_handler("create_group", [](bridge::CallContext& c) -> Result<ojson> {
    group::ClipGroup g;
    // The id and creation time are made here; the caller supplies just a name and clips.
    g.id = base::uuid_v4();
    g.name = c.get<std::string>("name");
    HOLVEX_TRY_VOID(check_new_name("A group's name", g.name));
    for (const auto& v : c.arg("clipRefs")) g.clip_refs.push_back(model::ClipRef::from_argument(v));
    g.created_at = base::now_utc_z();
    auto& reg = c.service<GroupRegistry>();
    std::lock_guard lock(reg.mu);
    // The group is moved into insert_group, so the reply is built from the record it returns and
    // not from g.
    HOLVEX_TRY(const auto stored, reg.insert_group(std::move(g)));
    return stored.to_json();
  });

  d.set_handler("get_groups", [](bridge::CallContext& c) -> Result<ojson> {
    auto& reg = c.service<GroupRegistry>();
    std::lock_guard lock(reg.mu);
    return base::write_field_value(reg.list_groups());
  });

  d.set_handler("rename_group", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("groupId");
    const auto name = c.get<std::string>("newName");
    HOLVEX_TRY_VOID(check_new_name("A group's name", name));
    auto& reg = c.service<GroupRegistry>();
    std::lock_guard lock(reg.mu);
    // Two outcomes are kept apart: an error from the registry returns through the macro, while
    // false means that no group has this id.
    HOLVEX_TRY(const bool found, reg.set_group_name(id, name));
    if (!found) return fail(group_not_found(id));
    return ojson(nullptr);
  });

  d.set_handler("delete_group", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("groupId");
    auto& reg = c.service<GroupRegistry>();
    std::lock_guard lock(reg.mu);
    HOLVEX_TRY(const auto removed, reg.remove_group(id));
    if (!removed) return fail(group_not_found(id));
    return ojson(nullptr);
  });

  d.set_handler("add_to_group", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("groupId");
    const auto ref = model::ClipRef::from_argument(c.arg("clipRef"));
    auto& reg = c.service<GroupRegistry>();
    std::lock_guard lock(reg.mu);
    HOLVEX_TRY(const bool found, reg.add_clip_ref(id, ref));
    if (!found) return fail(group_not_found(id));
    return ojson(nullptr);
  });

  d.set_handler("remove_from_group", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("groupId");
    const auto ref = model::ClipRef::from_argument(c.arg("clipRef"));
    auto& reg = c.service<GroupRegistry>();
    std::lock_guard lock(reg.mu);
    HOLVEX_TRY(const bool removed, reg.remove_clip_ref(id, ref));
    // False covers both an unknown group and a clip that is not in it, hence the wording.
    if (!removed) return fail(AppError::NotFound("Group {} or clip not found", id));
    return ojson(nullptr);
  });

  d.set_handler("detect_multicam_groups", [](bridge::CallContext& c) -> Result<ojson> {
    const auto card_ids = c.get<std::vector<std::string>>("cardIds");
    std::vector<group::ClipTimeRange> ranges;
    // The state stays locked until the handler returns, because the loop reads clips straight from
    // the cards map.
    HOLVEX_TRY(auto state, c.service<card::AppState>().lock());
    for (const auto& id : card_ids) {
      auto it = state->cards.find(id);
      // Unknown card ids are skipped without an error: for ids A and B with B not in the map,
      // detection runs on A's clips alone. Clips without a time range are left out as well.
      if (it == state->cards.end()) continue;
      for (const auto& clip : it->second.clips)
        if (auto r = group::clip_time_range(id, clip)) ranges.push_back(std::move(*r));
    }
    return base::write_field_value(group::find_multicam_groups(std::move(ranges)));
  });
}

}  // namespace holvex::commands
