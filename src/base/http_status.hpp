#pragma once
// HTTP status texts as messages write them.
#include <string_view>

namespace holvex::base {

// The standard reason phrase of a status code ("Service Unavailable"), or
// "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(long code);

}  // namespace holvex::base
