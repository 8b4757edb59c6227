#include "base/json.hpp"

namespace holvex {

std::string to_json_text(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

std::string to_json_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The values are copied member by member: json objects iterate in key order, so the copy
// keeps that order.
ojson to_ordered(const json& v) { return ojson(v); }

json to_unordered(const ojson& v) { return json(v); }

std::vector<std::string> collect_json_strings(const json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace holvex
