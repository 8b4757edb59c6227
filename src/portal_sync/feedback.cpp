/*
 * Sends a user's feedback to the portal and waits for the answer. The settings are copied from the
 * engine, checked, turned into a JSON body and posted, and every failure comes back as a message.
 */
#include "portal_sync/feedback.hpp"

#include "base/json_reader.hpp"
#include "portal_sync/client.hpp"

namespace holvex::portal_sync {

namespace {

// An empty string is blank too, since the search then finds nothing.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string feedback_ticket_body(const PortalSyncConfig& config, std::string_view subject,
                                 std::string_view description, std::string_view metadata_json) {
  auto metadata = base::parse_json_text(metadata_json, AppError::Kind::Cloud);
  json body = json::object();
  body["subject"] = std::string(subject);
  body["description"] = std::string(description);
  // Only text that fails to parse is replaced. Valid JSON of another shape, such as [1], is passed
  // on unchanged.
  body["metadata"] = metadata ? std::move(metadata->value) : json::object();
  body["org_id"] = config.org_id;
  body["station_id"] = config.station_id;
  return to_json_text(body);
}

std::expected<void, std::string> submit_feedback(const PortalSyncEngine& engine, std::string_view subject,
                                                 std::string_view description, std::string_view metadata_json) {
  // A copy, so the settings lock is not held during the request and a save meanwhile cannot mix
  // old and new values.
  const PortalSyncConfig config = engine.snapshot_config();
  if (!config.enabled || blank(config.admin_api_url))
    return std::unexpected(std::string("Portal sync not configured \u2014 cannot submit feedback"));
  const std::string body = feedback_ticket_body(config, subject, description, metadata_json);
  const PortalClient client(config);
  auto reply = client.send("POST", "/api/v1/support/tickets",
                           {{"X-Station-Id", config.station_id}, {"content-type", "application/json"}}, body);
  // No reply at all is reported apart from a reply with a failing status, which also carries the
  // body's error text.
  if (!reply) return std::unexpected("feedback POST failed: " + reply.error());
  if (reply->ok()) return {};
  return std::unexpected("feedback POST " + portal_status_text(reply->status) + ": " + http::error_body_text(reply->body));
}

}  // namespace holvex::portal_sync
