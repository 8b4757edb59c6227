/*
 * Keeps subclips in a map keyed by id and turns subclip values to and from JSON. Every registry
 * method holds the one mutex for its whole body, and the lists return copies, so callers keep no
 * reference into the map once the lock is released. Nothing here reads or writes the subclips
 * table.
 */
#include "subclip/registry.hpp"

#include "base/json_reader.hpp"

namespace holvex::subclip {

ojson Subclip::to_json() const { return base::write_fields(*this); }

void SubclipRegistry::insert(Subclip s) {
  std::lock_guard lock(mu_);
  // The id is copied first because s is moved from in the next statement; an entry with the same
  // id is replaced.
  const std::string id = s.id;
  entries_[id] = std::move(s);
}

bool SubclipRegistry::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  return entries_.erase(id) > 0;
}

bool SubclipRegistry::set_name(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // An unknown id is reported and not created, as entries_[id] would do.
  if (it == entries_.end()) return false;
  it->second.name = name;
  return true;
}

// Entries come out in id order, the order of the map, and not by created_at as in the table's
// lists.
std::vector<Subclip> SubclipRegistry::list_all() const {
  std::lock_guard lock(mu_);
  std::vector<Subclip> out;
  for (const auto& [id, s] : entries_) out.push_back(s);
  return out;
}

std::vector<Subclip> SubclipRegistry::list_for_clip(const std::string& source_clip_id,
                                                    const std::string& source_card_id) const {
  std::lock_guard lock(mu_);
  std::vector<Subclip> out;
  // Looks at every entry, as the map is keyed by subclip id alone.
  for (const auto& [id, s] : entries_)
    if (s.source_clip_id == source_clip_id && s.source_card_id == source_card_id) out.push_back(s);
  return out;
}

// Every key may be missing, in either form (found by the reader through the argument type).
static auto json_record(std::type_identity<EditorialSubclipRef>) {
  using R = EditorialSubclipRef;
  return base::json_record_desc("EditorialSubclipRef", base::json_field_or_default("subclip_id", &R::subclip_id),
                                base::json_field_or_default("source_clip_id", &R::source_clip_id),
                                base::json_field_or_default("source_card_id", &R::source_card_id),
                                base::json_field_or_default("mark_in", &R::mark_in),
                                base::json_field_or_default("mark_out", &R::mark_out));
}

Result<EditorialSubclipRef> EditorialSubclipRef::from_json(const json& v) {
  return base::read_json_value<EditorialSubclipRef>(v, {AppError::Kind::Subclip});
}

ojson EditorialSubclipRef::to_json() const {
  ojson o = ojson::object();
  o["subclip_id"] = subclip_id;
  o["source_clip_id"] = source_clip_id;
  o["source_card_id"] = source_card_id;
  o["mark_in"] = mark_in;
  o["mark_out"] = mark_out;
  return o;
}

}  // namespace holvex::subclip
