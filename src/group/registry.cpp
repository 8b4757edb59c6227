/*
 * Keeps the groups in a vector that answers all lookups and listings, with the tables as the
 * lasting copy. The tables are read once, in load; after that a change finds its group in memory,
 * runs its statement through write and edits the vector only when that succeeded. The methods take
 * no lock themselves.
 */
#include "group/registry.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "db/database.hpp"
#include "group/db.hpp"

namespace holvex::group {

ojson ClipGroup::to_json() const { return base::write_fields(*this); }

std::shared_ptr<GroupRegistry> GroupRegistry::load(std::shared_ptr<db::Database> db) {
  // The constructor is private, which make_shared cannot reach. The pointer is copied because db
  // is used again on the next line.
  std::shared_ptr<GroupRegistry> reg(new GroupRegistry(db));
  if (auto groups = db->with([](db::Connection& c) { return read_groups(c); })) reg->groups_ = std::move(*groups);
  return reg;
}

// The pointer leads into groups_ and is valid only until a group is added or erased.
ClipGroup* GroupRegistry::find(const std::string& id) {
  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const ClipGroup& g) { return g.id == id; });
  return it == groups_.end() ? nullptr : &*it;
}

// The action completes the log text, as in "Failed to delete group in DB: ...". The error is
// logged and still returned, so callers can stop before touching memory.
Result<void> GroupRegistry::write(const char* action, const std::function<Result<void>(db::Connection&)>& fn) {
  auto r = db_->with(fn);
  if (!r) base::log::logger("holvex_lib::group")->error("Failed to {} in DB: {}", action, r.error().message());
  return r;
}

Result<ClipGroup> GroupRegistry::insert_group(ClipGroup group) {
  std::vector<model::ClipRef> unique;
  // Refs a, b, a become a, b; the search through those already kept preserves their order.
  for (auto& ref : group.clip_refs)
    if (std::find(unique.begin(), unique.end(), ref) == unique.end()) unique.push_back(std::move(ref));
  group.clip_refs = std::move(unique);
  HOLVEX_TRY_VOID(write("persist group", [&](db::Connection& c) { return insert_group_rows(c, group); }));
  // A held group with the same id is replaced where it stands, so its place in the list does not
  // change.
  if (ClipGroup* held = find(group.id)) *held = group;
  else groups_.push_back(group);
  return group;
}

Result<std::optional<ClipGroup>> GroupRegistry::remove_group(const std::string& id) {
  if (!find(id)) return std::optional<ClipGroup>();
  HOLVEX_TRY_VOID(write("delete group", [&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY_VOID(delete_group_row(c, id));
    return {};
  }));
  // The erase needs an iterator, not the pointer from find. The id was found above and the write
  // leaves groups_ alone, so there is a match to dereference; it must be moved out before the
  // erase.
  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const ClipGroup& g) { return g.id == id; });
  std::optional<ClipGroup> removed = std::move(*it);
  groups_.erase(it);
  return removed;
}

Result<bool> GroupRegistry::set_group_name(const std::string& id, const std::string& name) {
  ClipGroup* g = find(id);
  if (!g) return false;
  HOLVEX_TRY_VOID(write("update group name", [&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY_VOID(update_group_name(c, id, name));
    return {};
  }));
  // g is still valid here because write does not change groups_.
  g->name = name;
  return true;
}

Result<bool> GroupRegistry::add_clip_ref(const std::string& id, const model::ClipRef& ref) {
  ClipGroup* g = find(id);
  if (!g) return false;
  // Answers true without a statement, which keeps a second row for the same ref out of the table.
  if (std::find(g->clip_refs.begin(), g->clip_refs.end(), ref) != g->clip_refs.end()) return true;
  HOLVEX_TRY_VOID(write("add clip ref", [&](db::Connection& c) { return insert_clip_ref_row(c, id, ref); }));
  g->clip_refs.push_back(ref);
  return true;
}

Result<bool> GroupRegistry::remove_clip_ref(const std::string& id, const model::ClipRef& ref) {
  ClipGroup* g = find(id);
  if (!g || std::find(g->clip_refs.begin(), g->clip_refs.end(), ref) == g->clip_refs.end()) return false;
  HOLVEX_TRY_VOID(write("remove clip ref", [&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY_VOID(delete_clip_ref_row(c, id, ref));
    return {};
  }));
  // Drops every equal ref, matching the DELETE, which removes all rows with these ids.
  std::erase(g->clip_refs, ref);
  return true;
}

// Returns a copy, so the caller can go on using it after releasing mu.
std::vector<ClipGroup> GroupRegistry::list_groups() const { return groups_; }

}  // namespace holvex::group
