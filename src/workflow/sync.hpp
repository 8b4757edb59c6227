#pragma once
// Workflow activity for the web portal: one event in the portal-sync outbox when the station
// belongs to an organisation.
#include <string_view>

#include "base/json.hpp"
#include "workflow/db.hpp"

namespace holvex::portal_sync {
class PortalSyncEngine;
}

namespace holvex::workflow {

// Queues one event; never fails its caller (a failed insert is logged). Nothing happens
// without the sync service or without an organisation. Call it without the Database lock.
void enqueue_workflow_sync_event(const portal_sync::PortalSyncEngine* sync, std::string_view event_type,
                                 std::string_view event_id, const json& payload);

// The payloads of the definition events.
json workflow_created_payload(const Workflow& w);
json workflow_updated_payload(const Workflow& w);
// Each update is its own event: the id carries the update's time, so the outbox does not
// drop a later update as a repeat of the first.
std::string workflow_updated_event_id(const Workflow& w);
json execution_started_payload(const WorkflowExecution& e);

}  // namespace holvex::workflow
