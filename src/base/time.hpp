#pragma once
// The time texts, one function per form.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace holvex::base {

using Clock = std::chrono::system_clock;

// UTC, whole seconds, "Z": 2024-05-01T12:03:22Z (leases, card records, clip dates). An
// instant before 1970 gives the epoch.
std::string format_utc_z(Clock::time_point tp);
std::string now_utc_z();

// UTC with "+00:00"; a fraction only when not zero, with 3, 6 or 9 digits:
// 2024-05-01T12:03:22.500+00:00 (job and session stamps, simple hash lists, markers).
std::string format_utc_rfc3339(Clock::time_point tp);
std::string now_utc_rfc3339();

// Local time, whole seconds, numeric offset ("+00:00", never "Z"): 2024-05-01T14:03:22+02:00
// (ASC MHL).
std::string format_local_rfc3339(Clock::time_point tp);

// "Tue, 07 May 2024 12:03:22 +0000": the date of a mail header, in English whatever the
// locale.
std::string format_utc_rfc5322(Clock::time_point tp);

// Reads an RFC 3339 date-time ("2024-05-01T12:03:22.5+02:00", "…Z", lower-case "t"/"z"
// too); nothing for any other text.
std::optional<Clock::time_point> parse_rfc3339(std::string_view text);

// strftime-style pattern applied to the UTC time (file names).
std::string format_utc(Clock::time_point tp, const char* pattern);

}  // namespace holvex::base
