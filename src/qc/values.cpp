/*
 * Reads typed values out of JSON and writes doubles as decimal text. The converters accept the
 * null that member() gives, so lookup and conversion chain without a test between them.
 */
#include "qc/values.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace holvex::qc {

// The pointer leads into `v` and is good only while `v` lives unchanged.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::int64_t> as_integer(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // 2^63 - 1 is the largest value accepted; 2^63 does not fit and counts as absent.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> as_number(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> as_text(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string shortest_fixed(double d) {
  // Fixed notation of the largest doubles needs a little over 300 digits.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace holvex::qc
