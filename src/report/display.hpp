#pragma once
// How a report writes values for the people it is handed to: stored times in the station's
// local time, sizes in the units drives are labelled in, durations as a clock. The template
// filters `local_time`, `filesize` and `duration` use them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/util.hpp"

namespace holvex::report {

// "2026-12-19 04:57:19": an RFC 3339 time or SQLite's "YYYY-MM-DD HH:MM:SS" (UTC) in local
// time to the second; nothing for any other text.
std::optional<std::string> local_time_text(std::string_view stamp);

using base::display_size;

// "h:mm:ss", whole seconds (a part second is not shown): "0:00:04", "12:03:09".
std::string clock_duration(double seconds);

}  // namespace holvex::report
