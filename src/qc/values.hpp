#pragma once
// How the checks read clip members and parameters (a missing member or one of another
// JSON type counts as absent), and how they write numbers into texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace holvex::qc {

// The member, or null when `v` is no object or has no such member.
const json* member(const json& v, std::string_view key);
// A JSON number written without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> as_integer(const json* v);
// Any JSON number.
std::optional<double> as_number(const json* v);
std::optional<std::string> as_text(const json* v);

inline std::optional<std::int64_t> integer_member(const json& v, std::string_view key) {
  return as_integer(member(v, key));
}
inline std::optional<double> number_member(const json& v, std::string_view key) { return as_number(member(v, key)); }
inline std::optional<std::string> text_member(const json& v, std::string_view key) { return as_text(member(v, key)); }

// The shortest decimal text that reads back as `d`, never with an exponent, without a
// fraction when whole: 0.01, -60, 23.976.
std::string shortest_fixed(double d);

}  // namespace holvex::qc
