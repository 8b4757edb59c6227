#pragma once
// Cron schedules of workflows: six or seven fields, seconds first (second, minute, hour,
// day of month, month, day of week 1-7 with 1 = Sunday, optional year 1970-2099), or one of
// "@yearly", "@monthly", "@weekly", "@daily", "@hourly". Occurrences fall on whole seconds
// and are computed in UTC, whatever the process's time zone; day of month and day of week
// must both match.
#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace holvex::workflow {

// The one text every refused expression gets (the schedule command puts
// "Invalid cron expression: " before it).
inline constexpr std::string_view kCronRefusal = "Invalid expression: Invalid cron expression.";

// The text a well-formed expression gets when no instant from now on matches it, such as
// the 31st of February (the schedule command puts "Invalid cron expression: " before it).
inline constexpr std::string_view kCronNeverFires =
    "The schedule never fires: no date and time from now to the end of 2099 matches it.";

class CronSchedule {
public:
  // A Workflow-kind error whose detail is kCronRefusal when the text is not an expression.
  static Result<CronSchedule> parse(std::string_view text);

  // The first occurrence strictly after `after` (callers floor sub-second instants first),
  // or none when the schedule has no occurrence left before the end of 2099.
  std::optional<std::chrono::sys_seconds> next_after(std::chrono::sys_seconds after) const;

  // parse, then a Workflow-kind error whose detail is kCronNeverFires when the schedule has
  // no occurrence after `now`: stored, it would sit in the checker's list and never start.
  static Result<CronSchedule> parse_firing(std::string_view text, std::chrono::sys_seconds now);

private:
  CronSchedule() = default;
  friend struct CronFieldParser;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1-31
  std::bitset<13> months_;         // 1-12
  std::bitset<8> days_of_week_;    // 1-7, 1 = Sunday
  std::bitset<130> years_;         // 1970 + index
};

}  // namespace holvex::workflow
