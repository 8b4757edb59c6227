/*
 * Posts a request as a BXF XML message to the configured endpoint and reports the reply. The
 * payload has to read as a request, while settings that do not read fall back to their defaults. A
 * reply outside the 2xx range still gives a result, marked unsuccessful; errors are kept for a bad
 * request, a blank endpoint or a failed send.
 */
#include "enterprise/builtins/transfer/bxf.hpp"

#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"
#include "base/util.hpp"
#include "enterprise/builtins/transfer/bxf_message.hpp"
#include "enterprise/builtins/transfer/connector_http.hpp"
#include "http/client.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> dispatch_bxf(std::string_view connector_key, const json& payload,
                                        const IntegrationConnectorConfig* connector,
                                        const IntegrationProfileConfig* profile) {
  // A request that does not read is refused: a made-up document must not reach playout.
  auto read = base::read_json_value<BxfDispatchRequest>(payload, {AppError::Kind::Workflow, true});
  if (!read) return fail(AppError::Workflow("Invalid BXF request: {}", read.error().detail()));
  const BxfDispatchRequest& request = *read;

  // The profile replaces the connector's config whole: a field missing from the profile is not
  // looked up in the connector.
  const json* source = profile ? &profile->payload : connector ? &connector->config : nullptr;
  BxfProfileSettings settings;
  if (source) {
    // Settings that do not read are no error here; the endpoint check below then judges the
    // defaults.
    if (auto s = base::read_json_value<BxfProfileSettings>(*source, {AppError::Kind::Workflow})) settings = std::move(*s);
  }
  if (is_blank(settings.endpoint_url))
    return fail(AppError::Workflow("BXF dispatch requires endpoint_url"));

  http::Request post = connector_request("POST", settings.endpoint_url);
  post.headers.emplace_back("Content-Type", "application/xml");
  if (settings.auth_token) post.headers.emplace_back("Authorization", "Bearer " + *settings.auth_token);
  post.body = build_bxf_message(request, settings);
  HOLVEX_TRY(const ConnectorAnswer answer, send_connector_request(post));
  const std::string& body = answer.body;
  std::optional<std::string> found = find_bxf_external_id(body);
  // An id longer than the limit is dropped as if none had been found, and a generated one takes
  // its place.
  if (found && found->size() > kConnectorReplyTextBytes) found.reset();
  const std::string id = found.value_or("bxf-" + base::uuid_v4());
  json response = connector_reply_body(body, answer.cut, answer.size);
  response["status"] = answer.status;

  ConnectorJobResult r;
  // 204 is a success and 302 is not. Either way the caller gets the id and the response details.
  r.success = answer.status >= 200 && answer.status <= 299;
  r.connector_key = std::string(connector_key);
  r.job_type = "broadcast_dispatch";
  // The reply is searched for a single id, so job and asset share it.
  r.external_job_id = id;
  r.external_asset_id = id;
  r.diagnostics = {r.success ? fmt::format("BXF {} dispatched to {}", request.message_type, settings.endpoint_url)
                              : fmt::format("BXF {} refused by {}: {}", request.message_type, settings.endpoint_url,
                                            http::status_text(answer.status))};
  r.details = {{"message_type", request.message_type},
               {"bxf_origin", settings.bxf_origin_id},
               {"bxf_destination", settings.bxf_destination_id},
               {"response", std::move(response)}};
  return r;
}

}  // namespace holvex::enterprise
