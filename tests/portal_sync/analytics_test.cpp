// One day's figures from the sessions, jobs and QC results of that day.
#include <gtest/gtest.h>

#include "portal_sync/analytics.hpp"
#include "portal_sync/portal_fixture.hpp"

namespace holvex::portal_sync {
namespace {

using testing::Station;

// The day under test; the seeded times lie on it or just around its two midnights.
constexpr const char* kDay = "2025-03-04";

// Adds one session and its clips, with clip ids made from the session id and a counter, such as
// s1-0 and s1-1. A failed ASSERT in a helper like this leaves only the helper; the calling test is
// marked failed but runs on.
void session(Station& s, const char* id, const char* card, const char* started_at, std::int64_t bytes, int clips) {
  ASSERT_TRUE(s.db->execute("INSERT INTO ingest_sessions (id, card_id, card_name, card_format, started_at, "
                            "source_path, total_bytes) VALUES (?1, ?2, 'A001', 'arri', ?3, '/card', ?4)",
                            {id, card, started_at, bytes}));
  for (int i = 0; i < clips; ++i)
    ASSERT_TRUE(s.db->execute("INSERT INTO ingest_clips (id, session_id, clip_id, clip_name, file_path) "
                              "VALUES (?1, ?2, 'c', 'c', '/f')",
                              {std::string(id) + "-" + std::to_string(i), id}));
}

// An empty started leaves started_at NULL, which is how a job that is still waiting looks.
void job(Station& s, const char* id, const char* status, const char* created, const std::optional<std::string>& started) {
  ASSERT_TRUE(s.db->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, started_at) "
                            "VALUES (?1, 'backup', ?2, '{}', ?3, ?4)",
                            {id, status, created, started}));
}

// The same time is bound to started_at and completed_at, so these rows cannot tell which of the
// two the day is taken from.
void qc(Station& s, const char* id, const char* status, const char* completed) {
  ASSERT_TRUE(s.db->execute("INSERT INTO qc_results (id, clip_id, card_id, profile_id, overall_status, results_json, "
                            "started_at, completed_at) VALUES (?1, 'c', 'k', 'p', ?2, '[]', ?3, ?3)",
                            {id, status, completed}));
}

void seed(Station& s) {
  // The day before, its last second included, and the day after count for neither.
  session(s, "s-before", "card-old", "2025-03-03T23:59:59Z", 1000, 4);
  session(s, "s1", "card-1", "2025-03-04T08:00:00Z", 100, 2);
  // The same card as s1, with a time written with fractional seconds and a numeric offset: both
  // spellings of UTC must fall on the day.
  session(s, "s2", "card-1", "2025-03-04T09:00:00.250+00:00", 50, 1);
  session(s, "s3", "card-2", "2025-03-04T23:00:00Z", 7, 0);
  session(s, "s-after", "card-3", "2025-03-05T00:00:00Z", 9, 3);
  // Waits 10 s between creation and start; the next job waits 30 s, which gives the average of 20.
  job(s, "j-10", "completed", "2025-03-04T10:00:00Z", "2025-03-04T10:00:10Z");
  job(s, "j-30", "completed", "2025-03-04T11:00:00Z", "2025-03-04T11:00:30Z");
  job(s, "j-waiting", "queued", "2025-03-04T12:00:00Z", std::nullopt);
  // Started on the day but created the day before. Its wait of two hours would lift the average
  // far above 20, so the creation time decides which jobs count.
  job(s, "j-older", "completed", "2025-03-03T23:00:00Z", "2025-03-04T01:00:00Z");
  // Queued weeks earlier; with j-waiting they make the queue depth of 3.
  for (const char* id : {"q-old-1", "q-old-2"}) job(s, id, "queued", "2025-02-20T00:00:00Z", std::nullopt);
  qc(s, "qc-1", "pass", "2025-03-04T10:00:00Z");
  qc(s, "qc-2", "pass", "2025-03-04T11:00:00Z");
  qc(s, "qc-3", "warn", "2025-03-04T12:00:00Z");
  qc(s, "qc-other-day", "fail", "2025-03-05T01:00:00Z");
}

TEST(DailyAnalyticsTest, TheFiguresOfOneDay) {
  Station s;
  seed(s);
  const DailyAnalytics a = s.db->with([](db::Connection& c) { return compute_daily_analytics(c, kDay); });
  EXPECT_EQ(a.day, kDay);
  EXPECT_EQ(a.site_id, std::nullopt);
  // s1 and s2 share card-1 and s3 brings card-2.
  EXPECT_EQ(a.cards_ingested, 2) << "one card twice counts once";
  EXPECT_EQ(a.clips_ingested, 3);
  // 100 + 50 + 7 from the three sessions of the day; the 1000 and 9 bytes of its neighbours stay
  // out.
  EXPECT_EQ(a.bytes_ingested, 157);
  EXPECT_EQ(a.storage_bytes, 157);
  EXPECT_EQ(a.queue_avg_seconds, 20.0) << "waits of 10 and 30 s";
  EXPECT_EQ(a.queue_depth_avg, 3.0) << "queued now, whatever the day";
  EXPECT_EQ(a.qc_pass_rate, 2.0 / 3.0);
  // The rate is one minus the pass rate, so the warn result counts here although nothing failed
  // that day. The expectation repeats the same subtraction because it gives 0.33333333333333337 in
  // doubles, not the nearest value to 1/3.
  EXPECT_EQ(a.qc_fail_rate, 1.0 - 2.0 / 3.0);
  EXPECT_EQ(to_json_text(base::write_fields(a)),
            R"({"day":"2025-03-04","site_id":null,"cards_ingested":2,"clips_ingested":3,"bytes_ingested":157,)"
            R"("queue_avg_seconds":20.0,"queue_depth_avg":3.0,)"
            R"("qc_pass_rate":0.6666666666666666,"qc_fail_rate":0.33333333333333337,)"
                R"("storage_bytes":157,"per_camera":{}})");
}

TEST(DailyAnalyticsTest, EachFigureFallsBackToZeroOnItsOwn) {
  Station s;
  // Without rows, averages and rates are 0.0, not null and not the result of a division by zero.
  const DailyAnalytics empty = s.db->with([](db::Connection& c) { return compute_daily_analytics(c, kDay); });
  EXPECT_EQ(to_json_text(base::write_fields(empty)),
            R"({"day":"2025-03-04","site_id":null,"cards_ingested":0,"clips_ingested":0,"bytes_ingested":0,)"
            R"("queue_avg_seconds":0.0,"queue_depth_avg":0.0,"qc_pass_rate":0.0,"qc_fail_rate":0.0,)"
            R"("storage_bytes":0,"per_camera":{}})");

  seed(s);
  // Makes the QC query fail while the tables behind the other figures stay intact.
  ASSERT_TRUE(s.db->execute("DROP TABLE qc_results"));
  const DailyAnalytics a = s.db->with([](db::Connection& c) { return compute_daily_analytics(c, kDay); });
  EXPECT_EQ(a.qc_pass_rate, 0.0);
  EXPECT_EQ(a.qc_fail_rate, 0.0);
  EXPECT_EQ(a.cards_ingested, 2);
  EXPECT_EQ(a.bytes_ingested, 157);
  EXPECT_EQ(a.queue_depth_avg, 3.0);
  // A sum beyond 64 bits is no figure either.
  ASSERT_TRUE(s.db->execute("UPDATE ingest_sessions SET total_bytes = 9223372036854775807"));
  // Three sessions of the day now hold the largest 64-bit value each, so their sum overflows and
  // the figure falls back to 0.
  EXPECT_EQ(s.db->with([](db::Connection& c) { return compute_daily_analytics(c, kDay); }).bytes_ingested, 0);
}

TEST(DailyAnalyticsTest, TheUploadCoversTheLastClosedDay) {
  using namespace std::chrono;
  const auto at = [](const char* text) { return *base::parse_rfc3339(text); };
  // At midnight exactly, the day that has just ended is already closed.
  EXPECT_EQ(closed_analytics_day(at("2025-03-05T00:00:00Z")), "2025-03-04");
  EXPECT_EQ(closed_analytics_day(at("2025-03-05T23:59:59.900+00:00")), "2025-03-04");
  // Crossing a month start needs the real calendar: February ends on the 28th in 2025 and on the
  // 29th in 2024.
  EXPECT_EQ(closed_analytics_day(at("2025-03-01T00:00:01Z")), "2025-02-28");
  EXPECT_EQ(closed_analytics_day(at("2024-03-01T12:00:00Z")), "2024-02-29");
}

}  // namespace
}  // namespace holvex::portal_sync
