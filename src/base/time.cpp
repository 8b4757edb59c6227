/*
 * Turns clock instants into date texts and reads one such form back. The fixed UTC forms split the
 * instant by calendar arithmetic in utc_parts, while the local form and the strftime form hand
 * whole seconds to the C library. Both ways round down to the earlier second, which matters for
 * instants before 1970.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <ctime>

namespace holvex::base {

namespace {

using namespace std::chrono;

// The UTC calendar date and time of day of an instant, and its fraction of a second.
struct UtcParts {
  int year;
  unsigned month, day;
  std::int64_t hour, minute, second;
  std::int64_t nanos;
};

// Rounding down keeps the time of day from going negative. One nanosecond before 1970 has
// 1969-12-31 as its day start and 86399.999999999 seconds in that day, so it yields 23:59:59 and
// 999999999 nanoseconds.
UtcParts utc_parts(Clock::time_point tp) {
  const auto since = duration_cast<nanoseconds>(tp.time_since_epoch());
  const auto day_start = floor<days>(since);
  const year_month_day ymd{sys_days{day_start}};
  const nanoseconds in_day = since - day_start;
  const auto secs = floor<seconds>(in_day);
  const std::int64_t s = secs.count();
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          s / 3600, (s % 3600) / 60, s % 60, (in_day - secs).count()};
}

std::string date_and_time(const UtcParts& p) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
}

// A plain cast cuts toward zero and would move half a second before the epoch to 0; the floor
// gives -1.
std::time_t to_time_t_floor(Clock::time_point tp) {
  return static_cast<std::time_t>(floor<seconds>(tp.time_since_epoch()).count());
}

}  // namespace

std::string format_utc_z(Clock::time_point tp) {
  if (tp.time_since_epoch() < Clock::duration::zero()) tp = Clock::time_point{};
  return date_and_time(utc_parts(tp)) + "Z";
}

std::string now_utc_z() { return format_utc_z(Clock::now()); }

std::string format_utc_rfc3339(Clock::time_point tp) {
  const UtcParts p = utc_parts(tp);
  std::string out = date_and_time(p);
  if (p.nanos != 0) {
    // The coarsest width comes first, since a multiple of a million is a multiple of a thousand
    // too. 1'500'000 nanoseconds fail this test and pass the next, giving ".001500".
    if (p.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", p.nanos / 1'000'000);
    else if (p.nanos % 1'000 == 0) out += fmt::format(".{:06}", p.nanos / 1'000);
    else out += fmt::format(".{:09}", p.nanos);
  }
  out += "+00:00";
  return out;
}

std::string now_utc_rfc3339() { return format_utc_rfc3339(Clock::now()); }

std::string format_local_rfc3339(Clock::time_point tp) {
  const std::time_t t = to_time_t_floor(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  const long off = tm.tm_gmtoff;
  // The size is split without its sign, or the minutes of a negative offset would carry a minus of
  // their own: -12600 seconds become 3 and 30, written "-03:30".
  const long mag = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
}

std::string format_utc_rfc5322(Clock::time_point tp) {
  static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const UtcParts p = utc_parts(tp);
  const weekday wd{floor<days>(tp)};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[wd.c_encoding()], p.day, kMonths[p.month - 1],
                     p.year, p.hour, p.minute, p.second);
}

std::string format_utc(Clock::time_point tp, const char* pattern) {
  const std::time_t t = to_time_t_floor(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit, and leaves the buffer's
  // content unspecified. Building the string from the count then gives an empty one.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::optional<Clock::time_point> parse_rfc3339(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto at = [&](std::size_t i, char c) { return i < t.size() && t[i] == c; };
  const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
             s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || !at(4, '-') || !at(7, '-') || !(at(10, 'T') || at(10, 't')) ||
      !at(13, ':') || !at(16, ':'))
    return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Second 60 is let in for leap seconds, and the sum at the end carries it over: 23:59:60 becomes
  // 00:00:00 of the next day. ok() refuses dates such as 30 February.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (at(i, '.')) {
    ++i;
    std::size_t n = 0;
    std::int64_t scale = 100'000'000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // The first digit weighs 100'000'000, so ".5" adds 500'000'000 nanoseconds. Digits after the
      // ninth must still be digits but add nothing.
      if (n < 9) nanos += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at(i, 'Z') || at(i, 'z')) {
    ++i;
  } else if (at(i, '+') || at(i, '-')) {
    const auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || !at(i + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    offset = (at(i, '-') ? -1 : 1) * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // The offset is local time minus UTC, so it is taken away: 14:03:22+02:00 loses 7200 seconds and
  // gives 12:03:22 UTC.
  const auto base = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} - seconds{offset};
  return Clock::time_point{duration_cast<Clock::duration>(base.time_since_epoch() + nanoseconds{nanos})};
}

}  // namespace holvex::base
