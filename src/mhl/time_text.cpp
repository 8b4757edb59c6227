/*
 * Turns clock times into text from whole seconds rounded down, so the fraction that the UTC form
 * adds is never negative.
 */
#include "mhl/time_text.hpp"

#include <fmt/format.h>

#include <ctime>

namespace holvex::mhl {

namespace {

// Rounds down, not towards zero: half a second before the epoch gives -1, leaving a fraction of
// +500 ms.
std::time_t to_time_t_floor(Clock::time_point tp) {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count());
}

}  // namespace

std::string format_local_rfc3339(Clock::time_point tp) {
  const std::time_t t = to_time_t_floor(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  const long off = tm.tm_gmtoff;
  // The sign is kept apart so that both divisions work on a positive number: -12600 gives
  // "-03:30", and -1800 keeps its minus although the hours are 0.
  const long mag = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', mag / 3600,
                     (mag % 3600) / 60);
}

std::string format_utc_rfc3339(Clock::time_point tp) {
  const std::time_t t = to_time_t_floor(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      tp.time_since_epoch() - std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()))
                      .count();
  std::string frac;
  if (ns != 0) {
    // The shortest exact width is used: 250000000 ns gives ".250", 1500000 ns ".001500" and 1 ns
    // ".000000001".
    if (ns % 1000000 == 0) frac = fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0) frac = fmt::format(".{:06}", ns / 1000);
    else frac = fmt::format(".{:09}", ns);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_utc(Clock::time_point tp, const char* pattern) {
  const std::time_t t = to_time_t_floor(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit, so an overlong expansion gives
  // an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace holvex::mhl
