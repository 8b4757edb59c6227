/*
 * Builds the JSON payloads of workflow events and puts finished events in the portal outbox; the
 * builders only read the record they are given, and the caller passes the payload on with its
 * event type and id.
 */
#include "workflow/sync.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "portal_sync/outbox.hpp"

namespace holvex::workflow {

void enqueue_workflow_sync_event(const portal_sync::PortalSyncEngine* sync, std::string_view event_type,
                                 std::string_view event_id, const json& payload) {
  if (!sync || !sync->database()) return;
  // One copy of the settings serves both the check and the insert, so the organisation tested here
  // is the one the event is stored under.
  const auto config = sync->snapshot_config();
  if (config.org_id.empty()) return;
  auto added = portal_sync::enqueue_portal_event(*sync->database(), event_type, event_id, base::now_rfc3339(),
                                                 config.org_id, config.site_id, payload);
  if (!added)
    base::log::logger("holvex_lib::commands::workflow")
        ->warn("Failed to enqueue workflow sync event: {}", added.error().message());
}

json workflow_created_payload(const Workflow& w) {
  // A missing description goes out as null, so the key is present either way.
  return json{{"description", w.description ? json(*w.description) : json(nullptr)},
              {"name", w.name},
              {"status", w.status},
              {"workflow_id", w.id}};
}

json workflow_updated_payload(const Workflow& w) {
  auto p = workflow_created_payload(w);
  p["updated_at"] = w.updated_at;
  return p;
}

// Id "w1" updated at "T1" gives "w1:T1"; two updates with the same updated_at would share an id.
std::string workflow_updated_event_id(const Workflow& w) { return w.id + ":" + w.updated_at; }

json execution_started_payload(const WorkflowExecution& e) {
  // The trigger context is wrapped as it stands, without parsing, or sent as null when there is
  // none.
  return json{{"execution_id", e.id},
              {"status", e.status},
              {"trigger_context", e.trigger_context ? json(*e.trigger_context) : json(nullptr)},
              {"trigger_type", e.trigger_type},
              {"workflow_id", e.workflow_id}};
}

}  // namespace holvex::workflow
