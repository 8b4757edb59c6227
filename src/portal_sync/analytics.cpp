/*
 * Computes one day's figures from the ingest, job and quality-check tables. Each figure is a query
 * for a single value, and a query that fails counts as zero, so a report always comes back and a
 * zero may mean either no data or an error.
 */
#include "portal_sync/analytics.hpp"

#include <chrono>
#include <limits>

namespace holvex::portal_sync {

namespace {

// One statement's single value; nothing on any failure (no row, NULL, another type).
std::optional<db::Value> single_value(db::Connection& c, const char* sql, const std::string& pattern, bool bind) {
  auto st = c.prepare(sql);
  if (!st) return std::nullopt;
  if (bind && !st->bind(1, pattern)) return std::nullopt;
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  const db::Row row = st->row();
  // An SQL NULL ends here too, so callers see only real values.
  if (row.size() != 1 || row.is_null(0)) return std::nullopt;
  return row.at(0);
}

std::int64_t integer(db::Connection& c, const char* sql, const std::string& pattern, std::int64_t min,
                     std::int64_t max) {
  auto v = single_value(c, sql, pattern, true);
  if (!v) return 0;
  const auto* i = std::get_if<std::int64_t>(&*v);
  // Out-of-range values become 0 and are not cut down, which keeps the caller's casts to 32 bits
  // exact.
  if (!i || *i < min || *i > max) return 0;
  return *i;
}

double real(db::Connection& c, const char* sql, const std::string& pattern, bool bind = true) {
  auto v = single_value(c, sql, pattern, bind);
  if (!v) return 0.0;
  // An SQL integer does not match double and would read as 0.0; this is why the queries passed
  // here cast their result to REAL.
  const auto* d = std::get_if<double>(&*v);
  return d ? *d : 0.0;
}

}  // namespace

std::string closed_analytics_day(base::Clock::time_point now) {
  // Taken in UTC: at 00:30 on 1 March 2023 the answer is "2023-02-28".
  return base::format_utc(now - std::chrono::hours(24), "%Y-%m-%d");
}

DailyAnalytics compute_daily_analytics(db::Connection& c, std::string_view day) {
  constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  // Matches by text prefix, so `day` must be written just as the stored timestamps begin.
  const std::string pattern = std::string(day) + "%";
  DailyAnalytics a;
  a.day = std::string(day);
  a.cards_ingested = static_cast<std::int32_t>(
      integer(c, "SELECT COUNT(DISTINCT card_id) FROM ingest_sessions WHERE started_at LIKE ?1", pattern, kI32Min,
              kI32Max));
  a.clips_ingested = static_cast<std::int32_t>(integer(c,
                                                       "SELECT COUNT(*) FROM ingest_clips ic JOIN ingest_sessions s "
                                                       "ON ic.session_id = s.id WHERE s.started_at LIKE ?1",
                                                       pattern, kI32Min, kI32Max));
  a.bytes_ingested = integer(c, "SELECT COALESCE(SUM(total_bytes), 0) FROM ingest_sessions WHERE started_at LIKE ?1",
                             pattern, kI64Min, kI64Max);
  // Julian days carry about 40 us of rounding error at today's dates; each wait is rounded
  // back to the millisecond the timestamps hold, so 10 s and 30 s average to exactly 20.
  a.queue_avg_seconds = real(c,
                             "SELECT COALESCE(CAST(AVG(ROUND((julianday(started_at) - julianday(created_at)) * "
                             "86400000.0) / 1000.0) AS REAL), 0.0) FROM jobs WHERE started_at IS NOT NULL AND "
                             "created_at LIKE ?1",
                             pattern);
  // Counts the jobs queued at the moment of the call, whatever `day` is; the statement has no
  // parameter, hence no bind.
  a.queue_depth_avg = real(c, "SELECT CAST(COUNT(*) AS REAL) FROM jobs WHERE status = 'queued'", pattern, false);
  const double total =
      real(c, "SELECT CAST(COUNT(*) AS REAL) FROM qc_results WHERE completed_at LIKE ?1", pattern);
  const double passes = real(
      c, "SELECT CAST(COUNT(*) AS REAL) FROM qc_results WHERE completed_at LIKE ?1 AND overall_status = 'pass'",
      pattern);
  // Without results both rates keep their initial values and no division by zero occurs. With 8
  // results and 6 passes they are 0.75 and 0.25: each status other than 'pass' counts as a
  // failure.
  if (total > 0) {
    a.qc_pass_rate = passes / total;
    a.qc_fail_rate = 1.0 - passes / total;
  }
  a.storage_bytes = a.bytes_ingested;
  return a;
}

}  // namespace holvex::portal_sync
