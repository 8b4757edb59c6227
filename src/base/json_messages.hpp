#pragma once
// How the JSON readers name what they did not expect ("invalid type: null, expected a string").
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace holvex::base {

// A float as the reader's messages print it: plain digits, never an exponent, and a
// fraction on whole values (1.0, 18446744073709552000.0).
std::string display_float(double d);
// How the reader names a value it did not expect: "null", "integer `3`", "string \"x\"", "map".
std::string describe_unexpected(const json& v);
std::string invalid_type(const json& v, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(const std::vector<std::string>& variants);

}  // namespace holvex::base
