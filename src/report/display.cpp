#include "report/display.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/time.hpp"

namespace holvex::report {

namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// SQLite's CURRENT_TIMESTAMP form, which is UTC.
std::optional<base::Clock::time_point> parse_sqlite_utc(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  std::string text(s);
  text[10] = 'T';
  return base::parse_rfc3339(text + "Z");
}

}  // namespace

std::optional<std::string> local_time_text(std::string_view stamp) {
  // No stored time is longer; anything else is not looked at.
  if (stamp.size() > 64 || stamp.size() < 19 || !digits(stamp.substr(0, 4))) return std::nullopt;
  auto tp = base::parse_rfc3339(stamp);
  if (!tp) tp = parse_sqlite_utc(stamp);
  if (!tp) return std::nullopt;
  // "YYYY-MM-DDTHH:MM:SS±hh:mm": the date, a space, the time.
  const std::string local = base::format_local_rfc3339(*tp);
  return local.substr(0, 10) + " " + local.substr(11, 8);
}

std::string clock_duration(double seconds) {
  // Beyond a century of footage a count is not a duration any more; it is held there.
  constexpr double kMax = 100.0 * 366 * 24 * 3600;
  const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, kMax) : 0.0;
  const auto whole = static_cast<std::uint64_t>(std::floor(s));
  return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

}  // namespace holvex::report
