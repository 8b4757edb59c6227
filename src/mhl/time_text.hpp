#pragma once
// Time texts written into hash lists and their file names.
#include <chrono>
#include <string>

namespace holvex::mhl {

using Clock = std::chrono::system_clock;

// Local time, whole seconds, numeric offset ("+00:00", never "Z"): 2024-05-01T14:03:22+02:00.
std::string format_local_rfc3339(Clock::time_point tp);
// UTC with "+00:00"; a fraction only when not zero, with 3, 6 or 9 digits.
std::string format_utc_rfc3339(Clock::time_point tp);
// strftime-style pattern applied to the UTC time.
std::string format_utc(Clock::time_point tp, const char* pattern);

}  // namespace holvex::mhl
