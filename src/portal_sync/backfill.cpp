/*
 * Turns rows already in the station's database into portal events and counts the new ones per
 * source. run_portal_manual_backfill takes one copy of the configuration, then hands queue_source
 * a SELECT and a callback for sessions, reports, workflow executions and jobs in turn. The
 * callback reads the columns by position, builds the payload and passes it to
 * enqueue_portal_event, whose answer says whether the event was added. The sources run in
 * sequence, each in its own transaction, so a failure in one stops those after it but leaves what
 * earlier ones committed.
 */
#include "portal_sync/backfill.hpp"

#include "portal_sync/outbox.hpp"

namespace holvex::portal_sync {

namespace {

constexpr const char* kSource = "manual_backfill";

// A missing value becomes an explicit JSON null, so the key stays in the payload.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Steps through one source's rows, queuing the event `make` builds of each; the transaction
// is committed whether or not a row fails, and the first failure is answered.
template <class Make>
Result<std::uint32_t> queue_source(db::Database& db, const char* sql, Make&& make) {
  // `make` must write through the connection it is handed, so that its events fall inside the
  // transaction opened here.
  return db.with([&](db::Connection& c) -> Result<std::uint32_t> {
    HOLVEX_TRY_VOID(c.exec_batch("BEGIN DEFERRED"));
    std::uint32_t added = 0;
    // A lambda of its own, so that an early return from the macros ends only the walk and still
    // reaches the COMMIT below. Leaving it also destroys the statement before the transaction is
    // closed.
    auto walk = [&]() -> Result<void> {
      HOLVEX_TRY(auto st, c.prepare(sql));
      while (true) {
        HOLVEX_TRY(bool more, st.step());
        if (!more) return {};
        HOLVEX_TRY(bool fresh, make(c, st.row()));
        // Only events that `make` reports as added are counted: 5 rows of which 2 were queued
        // earlier give 3.
        if (fresh) ++added;
      }
    };
    auto walked = walk();
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then be refused; the rollback closes it.
    if (auto commit = c.exec_batch("COMMIT"); !commit) {
      c.rollback_quietly();
      // When both the walk and the commit failed, the walk's error is answered, as it came first.
      return fail(walked ? commit.error() : walked.error());
    }
    // The count is dropped here although the events before the failing row are committed.
    if (!walked) return fail(walked.error());
    return added;
  });
}

}  // namespace

Result<BackfillResult> run_portal_manual_backfill(PortalSyncEngine& engine) {
  const PortalSyncConfig config = engine.snapshot_config();
  // Checked before a source is touched: the configured organisation is the fallback for sessions
  // and reports and the only one used for executions and jobs.
  if (config.org_id.empty()) return fail(AppError::Cloud("Portal sync org_id is required before running backfill"));
  auto& db = *engine.database();
  // Answers a reference to its argument or to `config`, so the argument must outlive the use. The
  // callbacks pass a local that lives until enqueue_portal_event returns.
  const auto org_of = [&](const std::string& row_org) -> const std::string& {
    return row_org.empty() ? config.org_id : row_org;
  };
  BackfillResult out;

  // A null completed_at falls back to started_at as the event's time. A null org_id is read as an
  // empty string, which org_of replaces with the configured organisation.
  HOLVEX_TRY(
      out.ingest_sessions_enqueued,
      queue_source(db,
                   "SELECT id, card_name, operator_name, total_clips, total_bytes, status, "
                   "COALESCE(completed_at, started_at) as occurred_at, COALESCE(org_id, '') "
                   "FROM ingest_sessions",
                   [&](db::Connection& c, const db::Row& r) -> Result<bool> {
                     // The indexes follow the order of the SELECT list, so a column added or moved
                     // there must be moved here too. A column that cannot be read ends the walk at
                     // this row.
                     HOLVEX_TRY(auto id, r.strict_text(0));
                     HOLVEX_TRY(auto card, r.strict_text(1));
                     HOLVEX_TRY(auto op, r.strict_text(2));
                     HOLVEX_TRY(auto clips, r.strict_i32(3));
                     HOLVEX_TRY(auto bytes, r.strict_i64(4));
                     HOLVEX_TRY(auto status, r.strict_text(5));
                     HOLVEX_TRY(auto at, r.strict_text(6));
                     HOLVEX_TRY(auto org, r.strict_text(7));
                     json p = {{"session_id", id}, {"card_name", card}, {"operator_name", op}, {"clip_count", clips},
                               {"bytes", bytes},   {"status", status},  {"source", kSource}};
                     return enqueue_portal_event(c, "ingest.session.completed", id, at, org_of(org), config.site_id, p);
                   }));

  // The LEFT JOIN keeps a report whose session row is gone; an inner join would drop it without an
  // error.
  HOLVEX_TRY(out.reports_enqueued,
             queue_source(db,
                          "SELECT r.id, r.session_id, r.generated_at, r.file_path, s.card_name, s.operator_name, "
                          "s.status, COALESCE(s.org_id, '') FROM reports r "
                          "LEFT JOIN ingest_sessions s ON s.id = r.session_id",
                          [&](db::Connection& c, const db::Row& r) -> Result<bool> {
                            HOLVEX_TRY(auto id, r.strict_text(0));
                            HOLVEX_TRY(auto session, r.strict_text(1));
                            HOLVEX_TRY(auto at, r.strict_text(2));
                            HOLVEX_TRY(auto path, r.strict_text(3));
                            // The three session columns are null when the join found no session,
                            // hence the optional reads; the payload then holds nulls for them.
                            HOLVEX_TRY(auto card, r.strict_opt_text(4));
                            HOLVEX_TRY(auto op, r.strict_opt_text(5));
                            HOLVEX_TRY(auto status, r.strict_opt_text(6));
                            HOLVEX_TRY(auto org, r.strict_text(7));
                            json p = {{"report_id", id},
                                      {"session_id", session},
                                      {"report_url", path},
                                      {"card_name", opt_json(card)},
                                      {"operator_name", opt_json(op)},
                                      {"status", opt_json(status)},
                                      {"source", kSource}};
                            return enqueue_portal_event(c, "report.generated", id, at, org_of(org), config.site_id, p);
                          }));

  // No organisation is selected for executions, so the configured one is sent with each.
  HOLVEX_TRY(out.workflow_events_enqueued,
             queue_source(db,
                          "SELECT id, workflow_id, status, trigger_type, "
                          "COALESCE(completed_at, started_at) as occurred_at FROM workflow_executions",
                          [&](db::Connection& c, const db::Row& r) -> Result<bool> {
                            HOLVEX_TRY(auto id, r.strict_text(0));
                            HOLVEX_TRY(auto workflow, r.strict_text(1));
                            HOLVEX_TRY(auto status, r.strict_text(2));
                            HOLVEX_TRY(auto trigger, r.strict_text(3));
                            HOLVEX_TRY(auto at, r.strict_text(4));
                            json p = {{"execution_id", id},
                                      {"workflow_id", workflow},
                                      {"status", status},
                                      {"trigger_type", trigger},
                                      {"source", kSource}};
                            return enqueue_portal_event(c, "workflow.execution.state", id, at, config.org_id,
                                                        config.site_id, p);
                          }));

  // The event's time is the job's creation, whatever state the job has reached by now.
  HOLVEX_TRY(out.activity_enqueued,
             queue_source(db, "SELECT id, job_type, status, created_at FROM jobs",
                          [&](db::Connection& c, const db::Row& r) -> Result<bool> {
                            HOLVEX_TRY(auto id, r.strict_text(0));
                            HOLVEX_TRY(auto type, r.strict_text(1));
                            HOLVEX_TRY(auto status, r.strict_text(2));
                            HOLVEX_TRY(auto at, r.strict_text(3));
                            json p = {{"job_id", id}, {"job_type", type}, {"status", status}, {"source", kSource}};
                            return enqueue_portal_event(c, "activity.job.state", id, at, config.org_id, config.site_id,
                                                        p);
                          }));
  return out;
}

ojson backfill_result_to_json(const BackfillResult& r) { return base::write_fields(r); }

}  // namespace holvex::portal_sync
