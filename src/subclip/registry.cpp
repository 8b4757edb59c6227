#include "subclip/registry.hpp"

#include "base/json_messages.hpp"

#include <fmt/format.h>

namespace holvex::subclip {

ojson Subclip::to_json() const {
  ojson o = ojson::object();
  o["id"] = id;
  o["source_clip_id"] = source_clip_id;
  o["source_card_id"] = source_card_id;
  o["name"] = name;
  o["mark_in"] = mark_in;
  o["mark_out"] = mark_out;
  o["created_at"] = created_at;
  return o;
}

void SubclipRegistry::insert(Subclip s) {
  std::lock_guard lock(mu_);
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
  if (it == entries_.end()) return false;
  it->second.name = name;
  return true;
}

std::vector<Subclip> SubclipRegistry::list_all() const {
  std::lock_guard lock(mu_);
  std::vector<Subclip> out;
  for (const auto& [id, s] : entries_) out.push_back(s);
  return out;
}

std::vector<Subclip> SubclipRegistry::list_for_clip(const std::string& source_clip_id,
                                                    const std::optional<std::string>& source_card_id) const {
  std::lock_guard lock(mu_);
  std::vector<Subclip> out;
  for (const auto& [id, s] : entries_)
    if (s.source_clip_id == source_clip_id && (!source_card_id || s.source_card_id == *source_card_id))
      out.push_back(s);
  return out;
}

namespace {

std::expected<void, std::string> read_text(const json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

std::expected<void, std::string> read_mark(const json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", n));
    out = static_cast<std::uint64_t>(n);
    return {};
  }
  return std::unexpected(base::invalid_type(v, "u64"));
}

}  // namespace

std::expected<EditorialSubclipRef, std::string> EditorialSubclipRef::from_json(const json& v) {
  EditorialSubclipRef r;
  auto field = [&](std::size_t i, const json& value) -> std::expected<void, std::string> {
    switch (i) {
      case 0: return read_text(value, r.subclip_id);
      case 1: return read_text(value, r.source_clip_id);
      case 2: return read_text(value, r.source_card_id);
      case 3: return read_mark(value, r.mark_in);
      default: return read_mark(value, r.mark_out);
    }
  };
  static const char* const kKeys[] = {"subclip_id", "source_clip_id", "source_card_id", "mark_in", "mark_out"};
  if (v.is_object()) {
    for (std::size_t i = 0; i < 5; ++i)
      if (auto it = v.find(kKeys[i]); it != v.end())
        if (auto ok = field(i, *it); !ok) return std::unexpected(ok.error());
    return r;
  }
  if (v.is_array()) {
    if (v.size() > 5) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto ok = field(i, v[i]); !ok) return std::unexpected(ok.error());
    return r;
  }
  return std::unexpected(base::invalid_type(v, "struct EditorialSubclipRef"));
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
