/*
 * Looks typed settings up in two JSON objects, either of which may be null. The typed readers try
 * each source through find and move on when the value does not fit, so a profile overrides the
 * config only with a usable value. Returned pointers refer into the records given at construction
 * and last only as long as they do.
 */
#include "enterprise/builtins/transfer/settings.hpp"

#include "enterprise/builtins/common.hpp"

namespace holvex::enterprise {

const json* ConnectorSettings::find(const json* source, std::string_view key) const {
  if (!source || !source->is_object()) return nullptr;
  auto it = source->find(key);
  return it == source->end() ? nullptr : &*it;
}

const json* ConnectorSettings::config_value(std::string_view key) const { return find(config_, key); }

std::optional<std::string> ConnectorSettings::text(std::string_view key) const {
  for (const json* source : {profile_, config_}) {
    const json* v = find(source, key);
    if (!v || !v->is_string()) continue;
    std::string trimmed = trim_white_space(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::optional<bool> ConnectorSettings::boolean(std::string_view key) const {
  for (const json* source : {profile_, config_})
    if (const json* v = find(source, key); v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<std::uint64_t> ConnectorSettings::unsigned_int(std::string_view key) const {
  for (const json* source : {profile_, config_}) {
    const json* v = find(source, key);
    if (!v) continue;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A value from 0 can also be held as signed: a signed 5 gives 5, while -1 or 2.5 falls through
    // to the next source.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

const json* ConnectorSettings::array(std::string_view key) const {
  for (const json* source : {profile_, config_})
    if (const json* v = find(source, key); v && v->is_array()) return v;
  return nullptr;
}

}  // namespace holvex::enterprise
