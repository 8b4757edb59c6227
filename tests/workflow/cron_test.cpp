/*
 * Checks cron schedules in three steps: which texts parse, which parsed schedules can still fire
 * after a given moment, and which instant comes next. Expressions have six fields with the seconds
 * first, plus an optional year from 1970 to 2099, and weekdays count from 1 for Sunday. The
 * occurrence table goes through next(), which parses and then searches, and compares both sides as
 * UTC text. A last test repeats the search under another time zone, since the result must not
 * depend on it.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "support/env_guard.hpp"
#include "workflow/cron.hpp"

namespace holvex::workflow {
namespace {

using namespace std::chrono;

std::string text_of(std::optional<sys_seconds> t) { return t ? base::format_utc_z(*t) : "none"; }

std::optional<sys_seconds> next(std::string_view expr, sys_seconds after) {
  auto s = CronSchedule::parse(expr);
  EXPECT_TRUE(s) << expr;
  // A text that does not parse also gives "none", but the failed expectation above is already
  // recorded, so a row that expects "none" cannot pass by mistake.
  return s ? s->next_after(after) : std::nullopt;
}

// Sets TZ in this process for the life of the object (and back), so local-time use would show.
class TimeZone {
public:
  // env_ is initialised before this body runs, so tzset() reads the new zone.
  explicit TimeZone(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
  ~TimeZone() { ::tzset(); }

private:
  test::EnvGuard env_;
};

TEST(CronParseTest, AcceptsTheFieldForms) {
  const char* accepted[] = {
      "0 * * * * *", "*/10 * * * * *", "0 0 12 * * 1", "0 0 12 * * MON", "0 0 12 * * mon", "0 0 12 * * Mon",
      "0 0 0 13 * 6", "@yearly", "@monthly", "@weekly", "@daily", "@hourly", " \t0 0 12 * * 1\n ",
      "  @daily\n", "0 0 0 ? JAN-Mar *", "0 0 0 * * SUN-SAT", "0 0 0 1 1 * 2030", "0 0 0 1 1 * 1970-2099/3",
      "0 0 9-17/2 * * tues,thurs", "0 0 0 1 january,DECEMBER *", "0 0 0 * * Thursday,saturday",
      "5/15 * * * * *", "00 05 *\t* * ?", "0,15,30,45 * * * * *", "1-1 * * * * *", "*/59 */60 */100 * * *",
  };
  for (const char* e : accepted) EXPECT_TRUE(CronSchedule::parse(e)) << "'" << e << "'";
}

TEST(CronParseTest, RefusesWithTheOneText) {
  // Ranges do not wrap, so FRI-MON, which is 6 to 2, is refused while SUN-SAT, 1 to 7, is
  // accepted. The @ names are matched in lower case only. The numbers of eleven digits do not fit
  // in 32 bits and must be refused, not cut down.
  const char* refused[] = {
      "0 6 * * *",           // five fields, minute first
      "", "   \n",           // nothing
      "0 0 0 1 1 * * *",     // eight fields
      "@YEARLY", "@reboot", "@daily *",
      "60 * * * * *", "* 60 * * * *", "* * 24 * * *", "* * * 0 * *", "* * * 32 * *", "* * * * 0 *",
      "* * * * 13 *", "* * * * * 0", "* * * * * 8", "0 0 0 1 1 * 1969", "0 0 0 1 1 * 2100",
      "*/0 * * * * *", "0 0 0 1/0 * *", "5-3 * * * * *", "0 0 0 * * FRI-MON", "0 0 0 * DEC-JAN *",
      "? * * * * *", "0 0 0 1 ? *", "0 0 0 ?/2 * *",  // "?" only for the two day fields, without a step
      "1,,2 * * * * *", ",1 * * * * *", "a * * * * *", "-1 * * * * *", "1- * * * * *", "-5 * * * * *",
      "*/ * * * * *", "/5 * * * * *", "*/-1 * * * * *", "1-2-3 * * * * *", "0 0 0 L * *", "0 0 0 * * 1#2",
      "0 0 0 * * MO", "0 0 0 * * tuesd", "0 0 0 * ja *", "0 0 0 * * 1-SUNDAY-", "99999999999 * * * * *",
      "0 0 0 * * * */99999999999",
  };
  for (const char* e : refused) {
    auto r = CronSchedule::parse(e);
    ASSERT_FALSE(r) << "'" << e << "'";
    EXPECT_EQ(r.error().kind(), AppError::Kind::Workflow);
    // Whatever is wrong with the text, the detail is the same; it does not say which field failed.
    EXPECT_EQ(r.error().detail(), "Invalid expression: Invalid cron expression.") << e;
  }
}

TEST(CronParseTest, AScheduleThatNeverFiresIsRefusedWhereItParses) {
  // Late in 2026 on purpose: 1 January 2026 has passed, so "1970-2026" has no occurrence left,
  // while 1 January 2027 is still to come.
  const auto dec19 = sys_days{2026y / December / 19} + 10h;
  struct Case {
    const char* expr;
    bool fires;
  };
  const Case cases[] = {
      {"0 0 0 31 2 *", false},            // no 31st of February
      {"0 0 0 30,31 feb *", false},
      {"0 0 0 31 4,6,9,11 *", false},      // the 30-day months
      {"0 0 0 1 1 * 2020", false},         // a year wholly past
      {"0 0 0 1 1 * 1970-2026", false},    // its last 1st of January is behind
      {"0 0 0 29 2 *", true},              // leap days come
      {"0 0 0 13 * 6", true},              // Friday the 13th
      {"0 0 0 31 12 * 2099", true},        // the last day the checker counts
      {"0 0 0 1 1 * 2027", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(CronSchedule::parse(c.expr)) << c.expr;  // well formed either way
    // parse() judges only the form, and parse_firing() also needs an occurrence after the given
    // time. From here the leap day row has to reach 29 February 2028.
    auto r = CronSchedule::parse_firing(c.expr, dec19);
    ASSERT_EQ(static_cast<bool>(r), c.fires) << c.expr;
    if (!r) {
      EXPECT_EQ(r.error().kind(), AppError::Kind::Workflow);
      EXPECT_EQ(r.error().detail(), kCronNeverFires) << c.expr;
    }
  }
  // A malformed text keeps the one refusal text.
  auto bad = CronSchedule::parse_firing("0 6 * * *", dec19);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), kCronRefusal);
}

TEST(CronNextTest, FindsTheFirstLaterOccurrence) {
  const auto may1 = sys_days{2024y / May / 1};  // a Wednesday
  struct Case {
    const char* expr;
    sys_seconds after;
    std::optional<sys_seconds> expected;
  };
  // Day and weekday must both match, so "13 * 6" is a Friday the 13th and not every 13th and every
  // Friday. "9-17/4" gives 9, 13 and 17, so after 17:00 comes 9:00 the next day. "5/15" gives 5,
  // 20, 35 and 50, and as the result is strictly later, second 50 leads to second 5 of the next
  // minute. The extreme times must give an answer without overflow.
  const Case cases[] = {
      {"0 * * * * *", may1 + 10h + 20min + 30s, may1 + 10h + 21min},
      {"0 * * * * *", may1 + 10h + 21min, may1 + 10h + 22min},  // strictly later
      {"*/10 * * * * *", may1 + 10h + 20min + 30s, may1 + 10h + 20min + 40s},
      {"5/15 * * * * *", may1 + 10h + 20min + 50s, may1 + 10h + 21min + 5s},
      {"0 0 9-17/4 * * *", may1 + 13h, may1 + 17h},
      {"0 0 9-17/4 * * *", may1 + 17h, sys_days{2024y / May / 2} + 9h},
      {"0 0 12 * * 1", may1, sys_days{2024y / May / 5} + 12h},  // Sunday
      {"0 0 12 * * MON", may1, sys_days{2024y / May / 6} + 12h},
      {"0 0 0 13 * 6", sys_days{2024y / January / 1}, sys_days{2024y / September / 13}},  // a Friday the 13th
      {"0 0 0 13 * 6", sys_days{2024y / September / 13}, sys_days{2024y / December / 13}},
      {"0 0 0 30 2 *", may1, std::nullopt},
      {"0 0 0 31 4,6,9,11 *", may1, std::nullopt},
      {"0 0 0 29 2 *", sys_days{2024y / March / 1}, sys_days{2028y / February / 29}},
      {"0 0 0 31 * *", sys_days{2024y / January / 31}, sys_days{2024y / March / 31}},
      {"@yearly", may1, sys_days{2025y / January / 1}},
      {"@monthly", may1, sys_days{2024y / June / 1}},
      {"@weekly", may1, sys_days{2024y / May / 5}},
      {"@daily", may1, sys_days{2024y / May / 2}},
      {"@hourly", may1 + 10h + 20min + 30s, may1 + 11h},
      {"0 0 0 1 jan-mar ?", sys_days{2024y / March / 15}, sys_days{2025y / January / 1}},
      {"0 0 0 1 1 * 2030", may1, sys_days{2030y / January / 1}},
      {"0 0 0 1 1 * 2030", sys_days{2030y / January / 1}, std::nullopt},
      {"0 0 0 1 1 * 2020", may1, std::nullopt},  // a year wholly in the past
      {"59 59 23 31 12 * 2099", sys_days{2099y / December / 31} + 23h + 59min + 58s,
       sys_days{2099y / December / 31} + 23h + 59min + 59s},
      {"* * * * * *", sys_days{2099y / December / 31} + 23h + 59min + 59s, std::nullopt},
      {"* * * * * *", sys_days{2150y / January / 1}, std::nullopt},
      {"* * * * * *", sys_seconds::max(), std::nullopt},
      {"* * * * * *", sys_seconds::min(), sys_days{1970y / January / 1}},
      {"0 0 0 1 1 *", sys_days{1960y / June / 1}, sys_days{1970y / January / 1}},  // before 1970
      {"* * * * * *", sys_days{1969y / December / 31} + 23h + 59min + 59s, sys_days{1970y / January / 1}},
  };
  for (const auto& c : cases) {
    // Compared as text, so a mismatch shows two dates, or "none".
    EXPECT_EQ(text_of(next(c.expr, c.after)), text_of(c.expected))
        << c.expr << " after " << base::format_utc_z(c.after);
  }
}

// Occurrences are UTC instants whatever the process's zone (Tokyo is UTC+9, so a local
// reading would land on other days and hours).
TEST(CronNextTest, IgnoresTheLocalTimeZone) {
  TimeZone tokyo("Asia/Tokyo");
  const auto from = sys_days{2024y / May / 1};

  // Collects up to n occurrences, each found time being the start of the next search. That works
  // without adding a second because next_after() is strictly later; the loop ends early when
  // nothing is left.
  auto every = [&](std::string_view expr, int n) {
    std::vector<std::string> out;
    auto s = CronSchedule::parse(expr);
    EXPECT_TRUE(s);
    std::optional<sys_seconds> t = from;
    for (int i = 0; i < n && t; ++i)
      if ((t = s->next_after(*t))) out.push_back(base::format_utc_z(*t));
    return out;
  };

  // Weekday 1 gives Sundays here and MON gives Mondays below, so numbers and names are one apart
  // from a count that starts on Monday.
  EXPECT_EQ(every("0 0 12 * * 1", 3),
            (std::vector<std::string>{"2024-05-05T12:00:00Z", "2024-05-12T12:00:00Z", "2024-05-19T12:00:00Z"}));
  EXPECT_EQ(every("0 0 12 * * MON", 3),
            (std::vector<std::string>{"2024-05-06T12:00:00Z", "2024-05-13T12:00:00Z", "2024-05-20T12:00:00Z"}));
  // February 2026 has 28 days, so the 13th falls on a Friday in March as well.
  EXPECT_EQ(every("0 0 0 13 * 6", 5),
            (std::vector<std::string>{"2024-09-13T00:00:00Z", "2024-12-13T00:00:00Z", "2025-06-13T00:00:00Z",
                                      "2026-02-13T00:00:00Z", "2026-03-13T00:00:00Z"}));
}

}  // namespace
}  // namespace holvex::workflow
