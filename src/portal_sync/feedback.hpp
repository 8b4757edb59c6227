#pragma once
// A user's feedback as a support ticket on the portal: one unsigned POST, not queued, not
// retried, nothing stored.
#include <expected>
#include <string>
#include <string_view>

#include "portal_sync/engine.hpp"

namespace holvex::portal_sync {

// The ticket body: compact, keys in byte order; `metadata_json` that is not JSON goes as {}.
std::string feedback_ticket_body(const PortalSyncConfig& config, std::string_view subject,
                                 std::string_view description, std::string_view metadata_json);

// Posts the ticket with a snapshot of the settings; the failure is a plain message (no kind).
std::expected<void, std::string> submit_feedback(const PortalSyncEngine& engine, std::string_view subject,
                                                 std::string_view description, std::string_view metadata_json);

}  // namespace holvex::portal_sync
