#pragma once
// Time texts: hash lists and their file names, record stamps, job stamps.
#include <chrono>
#include <string>

namespace holvex::base {

using Clock = std::chrono::system_clock;

// Local time, whole seconds, numeric offset ("+00:00", never "Z"): 2024-05-01T14:03:22+02:00.
std::string format_local_rfc3339(Clock::time_point tp);
// UTC with "+00:00"; a fraction only when not zero, with 3, 6 or 9 digits.
std::string format_utc_rfc3339(Clock::time_point tp);
// strftime-style pattern applied to the UTC time.
std::string format_utc(Clock::time_point tp, const char* pattern);

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, fraction dropped).
std::string now_iso8601();
// The same text for a given instant; an instant before 1970 gives the epoch.
std::string format_iso8601(std::chrono::system_clock::time_point tp);

// Job time stamps: UTC, RFC 3339 with "+00:00", a 3/6/9-digit fraction only when not zero.
std::string format_rfc3339(std::chrono::system_clock::time_point tp);
std::string now_rfc3339();

}  // namespace holvex::base
