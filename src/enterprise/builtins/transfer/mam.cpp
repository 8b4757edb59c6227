/*
 * Posts one JSON description of a media job to the connector's endpoint and turns the HTTP reply
 * into a ConnectorJobResult. The payload is sent whole; when a mapping is given, a reshaped copy
 * built from dotted source paths goes beside it. Trouble comes out in two ways: missing
 * configuration or a failed exchange returns an error, while a status outside 200 to 299 returns a
 * result whose success is false.
 */
#include "enterprise/builtins/transfer/mam.hpp"

#include "enterprise/builtins/common.hpp"
#include "enterprise/builtins/transfer/connector_http.hpp"
#include "http/client.hpp"

namespace holvex::enterprise {

namespace {

// The member the dotted path names, walking objects from the payload down; nothing when a
// part names no member (arrays are not indexed).
const json* find_dotted(const json& payload, std::string_view path) {
  // The returned pointer aims into the payload, so it is valid only while the payload lives and is
  // not changed. For "a.b" the first round finds the dot at 1, steps into member "a" and sets
  // start to 2; the second finds no dot and returns member "b".
  const json* at = &payload;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    const std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

}  // namespace

json map_metadata(const json& payload, const IntegrationMappingConfig& mapping) {
  json mapped = json::object();
  for (const auto& rule : mapping.rules) {
    const json* found = find_dotted(payload, rule.source_field);
    // A member that is present but null counts as found, so the default does not replace it. The
    // transforms run on defaults and nulls too, not just on values taken from the payload.
    json value = found ? *found : (rule.default_value ? json(*rule.default_value) : json(nullptr));
    // The target is a plain key, not a path: "a.b" makes one member with a dot in its name.
    mapped[rule.target_field] = apply_transform_rules(value, rule.transforms);
  }
  return mapped;
}

Result<ConnectorJobResult> publish_to_mam(std::string_view job_type, std::string_view connector_key,
                                          const json& payload, const IntegrationConnectorConfig* connector,
                                          const IntegrationProfileConfig* profile,
                                          const IntegrationMappingConfig* mapping, std::string_view system_label) {
  if (!connector) return fail(AppError::Workflow("{} requires a deployed connector configuration", connector_key));
  const json& config = connector->config;
  auto url = config.is_object() ? config.find("endpoint_url") : config.end();
  // The object test has to come first, since only an object has members for the iterator to refer
  // to.
  if (!config.is_object() || url == config.end() || !url->is_string())
    return fail(AppError::Workflow("{} endpoint_url is required", connector_key));
  const std::string endpoint = url->get<std::string>();

  json body = {{"adapter", system_label}, {"connector_key", connector_key}, {"job_type", job_type}, {"payload", payload}};
  if (profile) body["profile"] = profile->payload;
  if (mapping) body["mapped_metadata"] = map_metadata(payload, *mapping);
  std::optional<std::string> token;
  // A token that is missing or not a string is no error; the request then goes out without an
  // Authorization header.
  if (auto t = config.find("api_token"); t != config.end() && t->is_string()) token = t->get<std::string>();

  http::Request post = connector_request("POST", endpoint);
  post.headers.emplace_back("Content-Type", "application/json");
  if (token) post.headers.emplace_back("Authorization", "Bearer " + *token);
  post.body = to_json_text(body);
  HOLVEX_TRY(const ConnectorAnswer sent, send_connector_request(post));
  if (sent.status < 200 || sent.status > 299) {
    // A refusal is the job's result, kept with the peer's answer as the BXF form keeps it;
    // the job fails with it.
    ConnectorJobResult refused;
    refused.success = false;
    refused.connector_key = std::string(connector_key);
    refused.job_type = std::string(job_type);
    refused.diagnostics = {fmt::format("{} refused by {}: {}", connector_key, endpoint, http::status_text(sent.status))};
    refused.details = {{"endpoint_url", endpoint},
                       {"response", {{"status", sent.status}, {"body", http::error_body_text(sent.body)}}}};
    return refused;
  }
  HOLVEX_TRY(json answer, read_connector_answer(sent));
  std::optional<std::string> job_id, asset_id;
  if (answer.is_object()) {
    asset_id = connector_reply_text(answer, "external_asset_id");
    // Presence of external_job_id decides, even if no text can be taken from it. An answer that
    // holds just external_asset_id gives its value to both ids.
    if (answer.contains("external_job_id")) job_id = connector_reply_text(answer, "external_job_id");
    else job_id = asset_id;
  }

  ConnectorJobResult r;
  r.success = true;
  r.connector_key = std::string(connector_key);
  r.job_type = std::string(job_type);
  r.external_job_id = std::move(job_id);
  r.external_asset_id = std::move(asset_id);
  r.diagnostics = {fmt::format("Posted {} request to {}", connector_key, endpoint)};
  r.details = {{"endpoint_url", endpoint}, {"response", connector_reply_for_result(answer)}};
  return r;
}

}  // namespace holvex::enterprise
