#pragma once
// Queues the station's past activity (sessions, reports, workflow runs, jobs) for the portal,
// once: the events' keys make a second run add only what the first did not.
#include <cstdint>
#include <type_traits>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "portal_sync/engine.hpp"

namespace holvex::portal_sync {

struct BackfillResult {
  std::uint32_t ingest_sessions_enqueued = 0;
  std::uint32_t reports_enqueued = 0;
  std::uint32_t workflow_events_enqueued = 0;
  std::uint32_t activity_enqueued = 0;
};

inline constexpr auto fields_of(std::type_identity<BackfillResult>) {
  using R = BackfillResult;
  return base::fields<R>("BackfillResult", base::field("ingest_sessions_enqueued", &R::ingest_sessions_enqueued),
                         base::field("reports_enqueued", &R::reports_enqueued),
                         base::field("workflow_events_enqueued", &R::workflow_events_enqueued),
                         base::field("activity_enqueued", &R::activity_enqueued));
}

// Each source is read and queued in one transaction on the held connection, committed also
// when a row fails, so the events before it stay queued.
Result<BackfillResult> run_portal_manual_backfill(PortalSyncEngine& engine);
ojson backfill_result_to_json(const BackfillResult& r);

}  // namespace holvex::portal_sync
