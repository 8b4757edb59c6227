/*
 * Builds the wording with which a JSON value or name that was not expected is reported.
 * describe_unexpected names the value, using display_float for floats, and invalid_type sets that
 * beside what was wanted; expected_variants separately lists the allowed names. The functions keep
 * no state and can be called in any order.
 */
#include "base/json_messages.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace holvex::base {

std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  const auto e = s.find('e');
  // fmt turns to an exponent for very large and very small values. For -1.5e-07, digits is "15"
  // and point is 1 - 7 = -6, which gives 0.00000015 with the sign put back in front.
  if (e != std::string::npos) {
    // Plain digits: move the decimal point by the exponent.
    std::string mant = s.substr(0, e);
    const int exp = std::stoi(s.substr(e + 1));
    const bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    const auto dot = mant.find('.');
    std::string digits = dot == std::string::npos ? mant : mant.substr(0, dot) + mant.substr(dot + 1);
    const int point = static_cast<int>(dot == std::string::npos ? mant.size() : dot) + exp;
    std::string out;
    if (point <= 0) out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= static_cast<int>(digits.size()))
      out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    else out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    s = (neg ? "-" : "") + out;
  }
  // A whole float would otherwise read like an integer: 3 becomes 3.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", display_float(v.get<double>()));
    // dump adds the quotes and escapes. The replace handler substitutes invalid UTF-8, where the
    // default one would throw.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Reached by binary and discarded values.
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string expected_variants(const std::vector<std::string>& variants) {
  if (variants.empty()) return "there are no variants";
  if (variants.size() == 1) return "`" + variants[0] + "`";
  if (variants.size() == 2) return "`" + variants[0] + "` or `" + variants[1] + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += "`" + variants[i] + "`";
  }
  return out;
}

}  // namespace holvex::base
