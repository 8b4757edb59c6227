/*
 * Checks the manual backfill, which turns stored sessions, reports, workflow executions and jobs
 * into events in the portal outbox. The tests seed the tables, save a configuration that names the
 * organisation, run the backfill and read the outbox rows back. An event is known by its type and
 * id, so a repeated run adds only what is not queued yet. This is also what lets a run that
 * stopped on a bad row be continued after the row is repaired.
 */
#include <gtest/gtest.h>

#include "portal_sync/backfill.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/portal_fixture.hpp"

namespace holvex::portal_sync {
namespace {

using testing::json;
using testing::Station;

// Seeds the edge cases along with the plain rows: s1 has neither a completion time nor an
// organisation, s2 has both and a byte count beyond 32 bits, and report r2 names a session that
// does not exist. That last row can only be inserted while foreign keys are off, and they are
// switched on again at once so that the tests run with them enforced.
void seed(Station& s) {
  ASSERT_TRUE(s.db->exec_batch(R"sql(
    INSERT INTO ingest_sessions (id, card_id, card_name, card_format, operator_name, started_at, completed_at, status,
                                 source_path, total_bytes, total_clips, org_id)
      VALUES ('s1', 'c1', 'A001', 'arri', 'Ana', '2025-01-01T10:00:00Z', NULL, 'in_progress', '/m', 4096, 3, NULL),
             ('s2', 'c2', 'B001', 'red', 'Ben', '2025-01-02T10:00:00Z', '2025-01-02T11:00:00Z', 'completed', '/n',
              5000000000, 12, 'org-own');
    INSERT INTO reports (id, session_id, format, generated_at, file_path) VALUES
      ('r1', 's2', 'pdf', '2025-01-02T12:00:00Z', '/reports/r1.pdf');
    PRAGMA foreign_keys=OFF;
    INSERT INTO reports (id, session_id, format, generated_at, file_path) VALUES
      ('r2', 'gone', 'csv', '2025-01-03T12:00:00Z', '/reports/r2.csv');
    PRAGMA foreign_keys=ON;
    INSERT INTO workflows (id, name, created_at, updated_at) VALUES ('w', 'W', 'x', 'x');
    INSERT INTO workflow_executions (id, workflow_id, status, trigger_type, started_at, completed_at) VALUES
      ('e1', 'w', 'completed', 'manual', '2025-01-04T00:00:00Z', '2025-01-04T00:01:00Z');
    INSERT INTO jobs (id, job_type, status, payload_json, created_at) VALUES
      ('j1', 'backup', 'completed', '{}', '2025-01-05T00:00:00Z'),
      ('j2', 'qc', 'failed', '{}', '2025-01-05T00:00:01Z');
  )sql"));
}

// Gives the queued event as one JSON object, or JSON null when no such row is found. A missing
// event then shows up as a failed comparison at the caller, and not as a crash on an empty result.
json event(Station& s, const std::string& type, const std::string& id) {
  auto r = s.db->query_one(
      "SELECT org_id, site_id, occurred_at, payload_json FROM portal_sync_outbox "
      "WHERE event_type = ?1 AND event_id = ?2",
      {type, id});
  if (!r) return nullptr;
  return json{{"org", *r->text(0)},
              {"site", r->is_null(1) ? json(nullptr) : json(*r->text(1))},
              {"at", *r->text(2)},
              {"payload", json::parse(*r->text(3))}};
}

TEST(PortalBackfillTest, PastActivityIsQueuedOnce) {
  Station s;
  seed(s);
  auto config = s.config_for("https://portal.example");
  config.enabled = false;  // the backfill only needs the organisation
  config.site_id = "site-9";
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  // Uses the id of job j1 under another event type. It must not keep the backfill from queueing
  // its own event for j1, so both jobs are still counted below.
  ASSERT_TRUE(enqueue_portal_event(*s.db, "activity.job.completed", "j1", "x", "org-1", "site-9", json::object()));

  auto first = run_portal_manual_backfill(*s.engine);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(
      to_json_text(backfill_result_to_json(*first)),
      R"({"ingest_sessions_enqueued":2,"reports_enqueued":2,"workflow_events_enqueued":1,"activity_enqueued":2})");
  // The events are already in the outbox under the same types and ids, so each count is 0 and the
  // run still succeeds.
  auto again = run_portal_manual_backfill(*s.engine);
  ASSERT_TRUE(again);
  EXPECT_EQ(
      to_json_text(backfill_result_to_json(*again)),
      R"({"ingest_sessions_enqueued":0,"reports_enqueued":0,"workflow_events_enqueued":0,"activity_enqueued":0})");
  // 2 + 2 + 1 + 2 events from the backfill and the one queued by hand.
  EXPECT_EQ(*s.db->query_one("SELECT COUNT(*) FROM portal_sync_outbox")->i64(0), 8);

  // s1 has no organisation of its own and takes the configured one. It has no completion time
  // either, so the event carries its start time. The event type says completed for a session in
  // progress too; the real state is in the payload.
  EXPECT_EQ(event(s, "ingest.session.completed", "s1"), (json{{"org", "org-1"},
                                                              {"site", "site-9"},
                                                              {"at", "2025-01-01T10:00:00Z"},
                                                              {"payload",
                                                               {{"session_id", "s1"},
                                                                {"card_name", "A001"},
                                                                {"operator_name", "Ana"},
                                                                {"clip_count", 3},
                                                                {"bytes", 4096},
                                                                {"status", "in_progress"},
                                                                {"source", "manual_backfill"}}}}));
  // An organisation stored with the session wins over the configured one.
  EXPECT_EQ(event(s, "ingest.session.completed", "s2")["org"], "org-own");
  // With a completion time present, that is used and not the start time.
  EXPECT_EQ(event(s, "ingest.session.completed", "s2")["at"], "2025-01-02T11:00:00Z");
  // The byte count must pass through as 64 bits; 5000000000 does not fit 32.
  EXPECT_EQ(event(s, "ingest.session.completed", "s2")["payload"]["bytes"], 5000000000LL);
  // A report row is seeded without an organisation, so r1 takes that of its session s2.
  EXPECT_EQ(event(s, "report.generated", "r1")["org"], "org-own");
  // The session of r2 is missing, yet the report is queued: the organisation comes from the
  // configuration and the fields that the session would supply are null.
  EXPECT_EQ(event(s, "report.generated", "r2"), (json{{"org", "org-1"},
                                                      {"site", "site-9"},
                                                      {"at", "2025-01-03T12:00:00Z"},
                                                      {"payload",
                                                       {{"report_id", "r2"},
                                                        {"session_id", "gone"},
                                                        {"report_url", "/reports/r2.csv"},
                                                        {"card_name", nullptr},
                                                        {"operator_name", nullptr},
                                                        {"status", nullptr},
                                                        {"source", "manual_backfill"}}}}));
  EXPECT_EQ(event(s, "workflow.execution.state", "e1")["payload"], (json{{"execution_id", "e1"},
                                                                         {"workflow_id", "w"},
                                                                         {"status", "completed"},
                                                                         {"trigger_type", "manual"},
                                                                         {"source", "manual_backfill"}}));
  // The completion time, one minute after the start, is the time of the event.
  EXPECT_EQ(event(s, "workflow.execution.state", "e1")["at"], "2025-01-04T00:01:00Z");
  // A failed job is queued like a completed one, with its status in the payload.
  EXPECT_EQ(event(s, "activity.job.state", "j2")["payload"],
            (json{{"job_id", "j2"}, {"job_type", "qc"}, {"status", "failed"}, {"source", "manual_backfill"}}));
}

TEST(PortalBackfillTest, NeedsAnOrganisationAndKeepsWhatItQueuedBeforeAFault) {
  Station s;
  seed(s);
  // No configuration has been saved yet, so there is no organisation, and the run is refused
  // before it queues anything.
  auto none = run_portal_manual_backfill(*s.engine);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Cloud error: Portal sync org_id is required before running backfill");
  EXPECT_EQ(*s.db->query_one("SELECT COUNT(*) FROM portal_sync_outbox")->i64(0), 0);

  ASSERT_TRUE(save_portal_sync_config(*s.engine, s.config_for("https://portal.example")));
  // A third session whose clip count does not fit 32 bits stops the backfill after the others.
  ASSERT_TRUE(s.db->exec_batch(
      "INSERT INTO ingest_sessions (id, card_id, card_name, card_format, started_at, source_path, total_clips) "
      "VALUES ('s3', 'c3', 'C001', 'sony', '2025-01-09T00:00:00Z', '/o', 3000000000)"));
  // 3000000000 is above 2147483647, the largest signed 32-bit value. The session s3 is the latest
  // of the three, so s1 and s2 are queued before it is reached.
  auto broken = run_portal_manual_backfill(*s.engine);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Database error: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("out of the 32-bit range"), std::string::npos);
  const auto queued = *s.db->query_one("SELECT COUNT(*) FROM portal_sync_outbox")->i64(0);
  // Only s1 and s2: the reports, executions and jobs come after the sessions and were not reached.
  EXPECT_EQ(queued, 2) << "the sessions before it stay queued";
  // The failed run must not leave a transaction open on the shared connection, or the statements
  // that follow would run inside it.
  EXPECT_FALSE(s.db->with([](db::Connection& c) { return c.in_transaction(); }));
  ASSERT_TRUE(s.db->execute("UPDATE ingest_sessions SET total_clips = 1 WHERE id = 's3'"));
  // Goes over the same rows again: s1 and s2 are already queued, so s3 is the only new session,
  // and both jobs follow now.
  auto rest = run_portal_manual_backfill(*s.engine);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->ingest_sessions_enqueued, 1u);
  EXPECT_EQ(rest->activity_enqueued, 2u);
}

}  // namespace
}  // namespace holvex::portal_sync
