#pragma once
// One UTC day's activity figures for the portal: cards, clips and bytes ingested, queue
// waits and depth, QC pass and fail rates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "db/database.hpp"

namespace holvex::portal_sync {

struct DailyAnalytics {
  std::string day;                     // "%Y-%m-%d", UTC
  std::optional<std::string> site_id;  // always null from a station
  std::int32_t cards_ingested = 0;
  std::int32_t clips_ingested = 0;
  std::int64_t bytes_ingested = 0;
  double queue_avg_seconds = 0;
  double queue_depth_avg = 0;  // jobs queued when the figures are taken, whatever their day
  double qc_pass_rate = 0;
  double qc_fail_rate = 0;
  std::int64_t storage_bytes = 0;  // the same as bytes_ingested
  json per_camera = json::object();
};

inline constexpr auto fields_of(std::type_identity<DailyAnalytics>) {
  using R = DailyAnalytics;
  return base::fields<R>("DailyAnalytics", base::field("day", &R::day), base::field("site_id", &R::site_id),
                         base::field("cards_ingested", &R::cards_ingested),
                         base::field("clips_ingested", &R::clips_ingested),
                         base::field("bytes_ingested", &R::bytes_ingested),
                         base::field("queue_avg_seconds", &R::queue_avg_seconds),
                         base::field("queue_depth_avg", &R::queue_depth_avg),
                         base::field("qc_pass_rate", &R::qc_pass_rate), base::field("qc_fail_rate", &R::qc_fail_rate),
                         base::field("storage_bytes", &R::storage_bytes), base::field("per_camera", &R::per_camera));
}

// The last UTC day that has ended at `now`: the day the upload covers, so that every day is
// reported whole, once.
std::string closed_analytics_day(base::Clock::time_point now);

// The figures of `day` from the rows whose timestamps begin with it. Never fails: a figure
// whose statement fails is 0. The caller holds the Database lock.
DailyAnalytics compute_daily_analytics(db::Connection& c, std::string_view day);

}  // namespace holvex::portal_sync
