#pragma once
// JSON conventions of the bridge: records are written with their keys in declared order
// (ojson); ad-hoc payloads use json, whose keys come out in byte order.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"

namespace holvex {

// Compact text as replies and events carry it. Doubles are shortest round-trip with a
// fraction (25.0); NaN and the infinities become null; invalid UTF-8 is replaced.
std::string to_json_text(const ojson& v);
std::string to_json_text(const json& v);

// A double as a JSON value: null when not finite.
inline ojson json_number(double d) { return std::isfinite(d) ? ojson(d) : ojson(nullptr); }

template <class T>
ojson json_opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) return json_number(*v);
  else return ojson(*v);
}

// The string elements of an array, in order; other elements (and a value that is not an
// array) give nothing.
std::vector<std::string> collect_json_strings(const json& array);

// Converts a sorted-key value into an ordered one keeping its (byte) order.
ojson to_ordered(const json& v);
// Converts an ordered value into a sorted-key one (a record's JSON form as an ad-hoc payload).
json to_unordered(const ojson& v);

}  // namespace holvex
