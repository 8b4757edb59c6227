/*
 * Turns a cron text into one bit set per time field and finds the next matching second by walking
 * the calendar. CronSchedule::parse splits the text on white space, replaces a keyword by its six
 * fields and lets CronFieldParser fill the sets; one bad field refuses the whole text. next_after
 * then only tests bits, so names, ranges and steps play no part in the search. The search leaves
 * the schedule unchanged, so each result can serve as the next `after`.
 */
#include "workflow/cron.hpp"

#include <array>
#include <charconv>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace holvex::workflow {

namespace {

using namespace std::chrono;

constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2099;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of white space count as one separator, so no empty field comes out; a blank text gives an
// empty list, which parse refuses.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Unlike split_fields this keeps empty pieces: "1,,2" gives "1", "" and "2", and the empty one
// makes parse_field refuse the field.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

struct Name {
  std::string_view text;
  int value;
};

constexpr std::array kMonthNames = {
    Name{"jan", 1},      Name{"feb", 2},       Name{"mar", 3},     Name{"apr", 4},      Name{"may", 5},
    Name{"jun", 6},      Name{"jul", 7},       Name{"aug", 8},     Name{"sep", 9},      Name{"oct", 10},
    Name{"nov", 11},     Name{"dec", 12},      Name{"january", 1}, Name{"february", 2}, Name{"march", 3},
    Name{"april", 4},    Name{"june", 6},      Name{"july", 7},    Name{"august", 8},   Name{"september", 9},
    Name{"october", 10}, Name{"november", 11}, Name{"december", 12},
};

constexpr std::array kDayNames = {
    Name{"sun", 1},       Name{"mon", 2},       Name{"tue", 3},      Name{"wed", 4},        Name{"thu", 5},
    Name{"fri", 6},       Name{"sat", 7},       Name{"sunday", 1},   Name{"monday", 2},     Name{"tuesday", 3},
    Name{"wednesday", 4}, Name{"thursday", 5},  Name{"friday", 6},   Name{"saturday", 7},   Name{"tues", 3},
    Name{"thurs", 5},
};

struct FieldRule {
  int lo;
  int hi;
  std::span<const Name> names;  // empty: numbers only
  bool any_mark;                // "?" allowed
};

std::optional<int> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars alone accepts a leading minus sign, so this check is what keeps a step such as "-5"
  // out of parse_field.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Names match whatever their ASCII case, and only in fields whose rule lists them: "MON" gives 2
// for the day of week.
std::optional<int> parse_value(std::string_view s, const FieldRule& rule) {
  if (auto n = parse_number(s)) {
    if (*n < rule.lo || *n > rule.hi) return std::nullopt;
    return n;
  }
  for (const auto& name : rule.names)
    if (base::iequals_ascii(s, name.text)) return name.value;
  return std::nullopt;
}

// Sets bit (value - lo) of `bits` for every value the field names; false when refused.
template <std::size_t N>
bool parse_field(std::string_view field, const FieldRule& rule, std::bitset<N>& bits, int offset) {
  for (std::string_view element : split_on(field, ',')) {
    std::string_view base = element;
    int step = 1;
    bool stepped = false;
    if (const auto slash = element.find('/'); slash != std::string_view::npos) {
      const auto s = parse_number(element.substr(slash + 1));
      // A step of 0 would never advance the loop below.
      if (!s || *s == 0) return false;
      step = *s;
      stepped = true;
      base = element.substr(0, slash);
    }
    int first = 0;
    int last = 0;
    if (base == "*") {
      first = rule.lo;
      last = rule.hi;
    } else if (base == "?") {
      if (!rule.any_mark || stepped) return false;
      first = rule.lo;
      last = rule.hi;
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
      const auto a = parse_value(base.substr(0, dash), rule);
      const auto b = parse_value(base.substr(dash + 1), rule);
      // Ranges do not wrap: "fri-mon" becomes 6 to 2 and is refused, while "fri-sat,sun-mon" names
      // the same days.
      if (!a || !b || *a > *b) return false;
      first = *a;
      last = *b;
    } else {
      const auto v = parse_value(base, rule);
      if (!v) return false;
      first = *v;
      // "5/15": from 5 to the end of the field's range.
      last = stepped ? rule.hi : *v;
    }
    // "10-30/10" sets 10, 20 and 30; "5/15" in the seconds field sets 5, 20, 35 and 50. The
    // counter is a long long because adding a step near the int limit would overflow an int; such
    // a step sets just the first value.
    for (long long v = first; v <= last; v += step) bits.set(static_cast<std::size_t>(v - offset));
  }
  return true;
}

std::string_view keyword_expansion(std::string_view text) {
  if (text == "@yearly") return "0 0 0 1 1 *";
  if (text == "@monthly") return "0 0 0 1 * *";
  if (text == "@weekly") return "0 0 0 * * 1";
  if (text == "@daily") return "0 0 0 * * *";
  if (text == "@hourly") return "0 0 * * * *";
  return {};
}

unsigned days_in_month(int y, int m) {
  return static_cast<unsigned>((year{y} / month{static_cast<unsigned>(m)} / last).day());
}

}  // namespace

// A friend of CronSchedule, whose bit sets are private. With offset 0 the value itself is the bit,
// so bit 0 stays unused where a range starts at 1; years subtract 1970, which makes 2099 bit 129.
// A missing seventh field is read as "*". The caller must pass six or seven fields, since f[0] to
// f[5] are read without a check.
struct CronFieldParser {
  static bool fill(CronSchedule& s, const std::vector<std::string_view>& f) {
    const FieldRule second{0, 59, {}, false};
    const FieldRule minute{0, 59, {}, false};
    const FieldRule hour{0, 23, {}, false};
    const FieldRule dom{1, 31, {}, true};
    const FieldRule mon{1, 12, kMonthNames, false};
    const FieldRule dow{1, 7, kDayNames, true};
    const FieldRule yr{kFirstYear, kLastYear, {}, false};
    return parse_field(f[0], second, s.seconds_, 0) && parse_field(f[1], minute, s.minutes_, 0) &&
           parse_field(f[2], hour, s.hours_, 0) && parse_field(f[3], dom, s.days_of_month_, 0) &&
           parse_field(f[4], mon, s.months_, 0) && parse_field(f[5], dow, s.days_of_week_, 0) &&
           parse_field(f.size() == 7 ? f[6] : std::string_view("*"), yr, s.years_, kFirstYear);
  }
};

Result<CronSchedule> CronSchedule::parse(std::string_view text) {
  const auto refused = [] { return fail(AppError::Workflow(std::string(kCronRefusal))); };
  auto fields = split_fields(text);
  if (fields.size() == 1) {
    const auto expanded = keyword_expansion(fields[0]);
    if (expanded.empty()) return refused();
    fields = split_fields(expanded);
  }
  if (fields.size() != 6 && fields.size() != 7) return refused();
  CronSchedule s;
  if (!CronFieldParser::fill(s, fields)) return refused();
  return s;
}

Result<CronSchedule> CronSchedule::parse_firing(std::string_view text, sys_seconds now) {
  HOLVEX_TRY(auto schedule, parse(text));
  if (!schedule.next_after(now)) return fail(AppError::Workflow(std::string(kCronNeverFires)));
  return schedule;
}

std::optional<sys_seconds> CronSchedule::next_after(sys_seconds after) const {
  constexpr sys_seconds kEpoch{};
  if (after >= sys_days{year{kLastYear + 1} / January / 1}) return std::nullopt;
  // An instant before 1970 starts the search at the epoch itself, which keeps the year index from
  // going negative; otherwise one second is added because the result must lie strictly after
  // `after`.
  const sys_seconds start = after < kEpoch ? kEpoch : after + seconds(1);
  const auto start_day = floor<days>(start);
  const year_month_day ymd{start_day};
  const hh_mm_ss tod{start - start_day};
  int y = static_cast<int>(ymd.year());
  int mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
  int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int h = static_cast<int>(tod.hours().count());
  int mi = static_cast<int>(tod.minutes().count());
  int s = static_cast<int>(tod.seconds().count());

  // Field by field, coarsest first; each miss moves to the start of the next candidate of
  // that field. At most one step per day over the remaining years, so this always ends.
  while (true) {
    // Carries come first, so the month is valid before days_in_month gets it. For "0 30 9 ? * mon"
    // after Friday 2024-01-05 10:00:00, the days step to Monday the 8th at 00:00:00, then the
    // hours to 9 and the minutes to 30, giving 2024-01-08 09:30:00.
    if (s > 59) s = 0, ++mi;
    if (mi > 59) mi = 0, ++h;
    if (h > 23) h = 0, ++d;
    if (mo > 12) mo = 1, ++y;
    if (y > kLastYear) return std::nullopt;
    // Day 31 of April becomes 1 May. The time is already 00:00:00, since d passes the month's end
    // only by a step or carry that cleared it. The loop restarts because mo may now be 13.
    if (d > static_cast<int>(days_in_month(y, mo))) {
      d = 1, ++mo;
      continue;
    }
    if (!years_[static_cast<std::size_t>(y - kFirstYear)]) {
      ++y, mo = 1, d = 1, h = 0, mi = 0, s = 0;
      continue;
    }
    if (!months_[static_cast<std::size_t>(mo)]) {
      ++mo, d = 1, h = 0, mi = 0, s = 0;
      continue;
    }
    const sys_days date{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
    const unsigned dow = weekday{date}.c_encoding() + 1;  // 1 = Sunday
    if (!days_of_month_[static_cast<std::size_t>(d)] || !days_of_week_[dow]) {
      ++d, h = 0, mi = 0, s = 0;
      continue;
    }
    if (!hours_[static_cast<std::size_t>(h)]) {
      ++h, mi = 0, s = 0;
      continue;
    }
    if (!minutes_[static_cast<std::size_t>(mi)]) {
      ++mi, s = 0;
      continue;
    }
    if (!seconds_[static_cast<std::size_t>(s)]) {
      ++s;
      continue;
    }
    return date + hours(h) + minutes(mi) + seconds(s);
  }
}

}  // namespace holvex::workflow
