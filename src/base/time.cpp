#include "base/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace holvex::base {

namespace {

std::time_t to_time_t_floor(Clock::time_point tp) {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count());
}

}  // namespace

std::string format_local_rfc3339(Clock::time_point tp) {
  const std::time_t t = to_time_t_floor(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  const long off = tm.tm_gmtoff;
  const long mag = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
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
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

std::string format_iso8601(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto since = tp.time_since_epoch();
  if (since < system_clock::duration::zero()) return "1970-01-01T00:00:00Z";
  const std::int64_t s = duration_cast<seconds>(since).count();
  const std::int64_t days = s / 86400;
  const std::int64_t r = s % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, r / 3600, (r % 3600) / 60,
                     r % 60);
}

std::string now_iso8601() { return format_iso8601(std::chrono::system_clock::now()); }

std::string format_rfc3339(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ns_since = duration_cast<nanoseconds>(tp.time_since_epoch());
  const auto day_start = floor<days>(ns_since);
  const year_month_day ymd{sys_days{day_start}};
  const nanoseconds in_day = ns_since - day_start;
  const auto secs = duration_cast<seconds>(in_day);
  const std::int64_t frac = (in_day - secs).count();  // 0..999'999'999
  const std::int64_t s = secs.count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), s / 3600,
                                (s % 3600) / 60, s % 60);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace holvex::base
