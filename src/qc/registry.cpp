/*
 * Looks up and stores profiles and results in plain functions over QcRegistryData, which callers
 * reach through QcRegistry::with. Lookups answer copies, so a profile or result stays usable after
 * the lock is released. Storing and finding build their key with the same function, card first and
 * clip second.
 */
#include "qc/registry.hpp"

#include "qc/profile.hpp"

namespace holvex::qc {

QcRegistry::QcRegistry() { data_.builtin_profiles = builtin_qc_profiles(); }

std::string qc_result_key(std::string_view card_id, std::string_view clip_id) {
  std::string key;
  key.reserve(card_id.size() + 1 + clip_id.size());
  key.append(card_id).append(":").append(clip_id);
  return key;
}

std::optional<QcProfile> find_qc_profile(const QcRegistryData& r, std::string_view profile_id) {
  for (const auto* list : {&r.builtin_profiles, &r.custom_profiles})
    for (const auto& p : *list)
      if (p.id == profile_id) return p;
  return std::nullopt;
}

std::optional<QcResult> find_qc_result(const QcRegistryData& r, std::string_view card_id, std::string_view clip_id) {
  auto it = r.results.find(qc_result_key(card_id, clip_id));
  if (it == r.results.end()) return std::nullopt;
  return it->second;
}

void store_qc_result(QcRegistryData& r, std::string_view card_id, std::string_view clip_id, QcResult result) {
  // A later run of the same clip replaces the earlier one, so the map holds one result per key.
  r.results.insert_or_assign(qc_result_key(card_id, clip_id), std::move(result));
}

std::vector<QcProfile> list_qc_profiles(const QcRegistryData& r) {
  std::vector<QcProfile> out = r.builtin_profiles;
  out.insert(out.end(), r.custom_profiles.begin(), r.custom_profiles.end());
  return out;
}

}  // namespace holvex::qc
