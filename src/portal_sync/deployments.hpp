#pragma once
// Deployments the portal pushes to the station: the bundle as read (all or nothing), the
// acknowledgement sent for each item, the per-type apply record with its last known good
// payload, the sync run's meta entries, and the appliers of configuration, workflow and
// metadata-schema items.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "db/database.hpp"
#include "portal_sync/engine.hpp"

namespace holvex::portal_sync {

// ---- The bundle ----

struct ConfigDeploymentPayload {
  std::string deployment_id;
  std::optional<std::string> site_id;  // kept; acknowledgements carry the station's own site
  std::string deployment_type;
  std::int32_t version = 0;
  json payload;  // null when the portal sends null
  std::string payload_hash;
  std::string deployed_at;
};

struct WorkflowDeploymentPayload {
  std::string deployment_id;
  std::optional<std::string> site_id;
  std::string workflow_id;
  std::int32_t version = 0;
  json schema;
  std::string deployed_at;  // before payload_hash here, after it in the config item
  std::string payload_hash;
};

struct DeploymentBundle {
  std::vector<WorkflowDeploymentPayload> workflow_deployments;
  std::vector<ConfigDeploymentPayload> config_deployments;
};

struct DeploymentBundleEnvelope {
  std::string etag;  // without quotes; the empty tag is a tag
  std::string generated_at;
  DeploymentBundle bundle;
};

// Unknown members are skipped however deep they nest; everything else counts towards the
// document's nesting limit.
inline auto json_record(std::type_identity<ConfigDeploymentPayload>) {
  using R = ConfigDeploymentPayload;
  auto r = base::json_record_desc(
      "ConfigDeploymentPayload", base::json_field("deployment_id", &R::deployment_id),
      base::json_field("site_id", &R::site_id), base::json_field("deployment_type", &R::deployment_type),
      base::json_field("version", &R::version), base::json_field("payload", &R::payload),
      base::json_field("payload_hash", &R::payload_hash), base::json_field("deployed_at", &R::deployed_at));
  r.unknown = base::UnknownFields::Skip;
  return r;
}
inline auto json_record(std::type_identity<WorkflowDeploymentPayload>) {
  using R = WorkflowDeploymentPayload;
  auto r = base::json_record_desc(
      "WorkflowDeploymentPayload", base::json_field("deployment_id", &R::deployment_id),
      base::json_field("site_id", &R::site_id), base::json_field("workflow_id", &R::workflow_id),
      base::json_field("version", &R::version), base::json_field("schema", &R::schema),
      base::json_field("deployed_at", &R::deployed_at), base::json_field("payload_hash", &R::payload_hash));
  r.unknown = base::UnknownFields::Skip;
  return r;
}
inline auto json_record(std::type_identity<DeploymentBundle>) {
  using R = DeploymentBundle;
  auto r = base::json_record_desc("DeploymentBundle",
                                  base::json_field("workflow_deployments", &R::workflow_deployments),
                                  base::json_field("config_deployments", &R::config_deployments));
  r.unknown = base::UnknownFields::Skip;
  return r;
}
inline auto json_record(std::type_identity<DeploymentBundleEnvelope>) {
  using R = DeploymentBundleEnvelope;
  auto r = base::json_record_desc("DeploymentBundleEnvelope", base::json_field("etag", &R::etag),
                                  base::json_field("generated_at", &R::generated_at),
                                  base::json_field("bundle", &R::bundle));
  r.unknown = base::UnknownFields::Skip;
  return r;
}

// Whether a bundle's tag can go back, wrapped in double quotes, in an If-None-Match header:
// no control character (a line break would end the header, and the client refuses it), at
// most kMaxBundleTagBytes. The empty tag is one; a tag that carries quotes itself is wrapped
// again, as portals that send them expect.
inline constexpr std::size_t kMaxBundleTagBytes = 1024;
bool is_sendable_bundle_tag(std::string_view tag);

// The whole body of a latest-bundle reply; the error's detail is the reader's message, or
// "etag cannot be sent back in If-None-Match" for a tag is_sendable_bundle_tag refuses.
Result<DeploymentBundleEnvelope> parse_deployment_bundle(std::string_view body);

// ---- The acknowledgement ----

struct DeploymentAck {
  std::string station_id;
  std::optional<std::string> site_id;
  std::string deployment_type;  // "workflow" for a workflow item
  std::optional<std::string> deployment_id;
  std::optional<std::int32_t> version;
  std::string status;  // "applied" or "failed"
  std::optional<std::string> payload_hash;
  std::optional<std::string> error_text;  // the apply error's display text
};

inline constexpr auto fields_of(std::type_identity<DeploymentAck>) {
  using R = DeploymentAck;
  return base::fields<R>("DeploymentAck", base::field("station_id", &R::station_id),
                         base::field("site_id", &R::site_id), base::field("deployment_type", &R::deployment_type),
                         base::field("deployment_id", &R::deployment_id), base::field("version", &R::version),
                         base::field("status", &R::status), base::field("payload_hash", &R::payload_hash),
                         base::field("error_text", &R::error_text));
}

// Compact, the eight keys always present in field order, empty fields null.
std::string serialize_deployment_ack(const DeploymentAck& ack);

// ---- Stored state ----

// A value as stored: compact, object members in byte order of their keys.
std::string canonical_json(const json& value);

// One row of `portal_deployment_state`: the latest attempt of a type and its latest applied
// payload.
struct DeploymentState {
  std::string deployment_type;
  std::optional<std::string> deployment_id;
  std::optional<std::int32_t> version;
  std::optional<std::string> payload_hash;
  std::string payload_json;
  std::string status;
  std::optional<std::string> last_error;
  std::optional<std::string> last_applied_at;
  std::optional<std::string> last_failed_at;
  std::optional<std::string> last_known_good_json;
  std::optional<std::string> last_known_good_hash;
  std::optional<std::int32_t> last_known_good_version;

  bool operator==(const DeploymentState&) const = default;
};

inline constexpr auto fields_of(std::type_identity<DeploymentState>) {
  using R = DeploymentState;
  return base::fields<R>(
      "DeploymentState", base::field("deployment_type", &R::deployment_type),
      base::field("deployment_id", &R::deployment_id), base::field("version", &R::version),
      base::field("payload_hash", &R::payload_hash), base::field("payload_json", &R::payload_json),
      base::field("status", &R::status), base::field("last_error", &R::last_error),
      base::field("last_applied_at", &R::last_applied_at), base::field("last_failed_at", &R::last_failed_at),
      base::field("last_known_good_json", &R::last_known_good_json),
      base::field("last_known_good_hash", &R::last_known_good_hash),
      base::field("last_known_good_version", &R::last_known_good_version));
}
inline constexpr std::string_view db_table(std::type_identity<DeploymentState>) { return "portal_deployment_state"; }

// The latest applied deployment of one workflow.
struct PortalWorkflowDeployment {
  std::string workflow_id;
  std::optional<std::string> deployment_id;
  std::int32_t version = 0;
  std::string schema_json;
  std::optional<std::string> payload_hash;
  std::optional<std::string> deployed_at;

  bool operator==(const PortalWorkflowDeployment&) const = default;
};

inline constexpr auto fields_of(std::type_identity<PortalWorkflowDeployment>) {
  using R = PortalWorkflowDeployment;
  return base::fields<R>("PortalWorkflowDeployment", base::field("workflow_id", &R::workflow_id),
                         base::field("deployment_id", &R::deployment_id), base::field("version", &R::version),
                         base::field("schema_json", &R::schema_json), base::field("payload_hash", &R::payload_hash),
                         base::field("deployed_at", &R::deployed_at));
}
inline constexpr std::string_view db_table(std::type_identity<PortalWorkflowDeployment>) {
  return "portal_workflow_deployments";
}

inline constexpr const char* kStatusApplied = "applied";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kWorkflowDeploymentType = "workflow";
inline constexpr const char* kBundleEtagKey = "bundle_etag";
inline constexpr const char* kLastDeploymentPollKey = "last_deployment_poll_at";
// The one schema deployments write.
inline constexpr const char* kPortalSchemaId = "portal-managed";

// The type's row, or nothing when it has none. Callers hold the Database lock.
Result<std::optional<DeploymentState>> load_deployment_state(db::Connection& c, std::string_view deployment_type);
// Upserts the type's row: an applied attempt keeps last_failed_at, a failed one
// last_applied_at, and last-known-good values left empty keep the stored ones.
Result<void> record_deployment_state(db::Connection& c, std::string_view deployment_type,
                                     const std::string& deployment_id, std::int32_t version,
                                     const std::string& payload_hash, const std::string& payload_json,
                                     std::string_view status, const std::optional<std::string>& last_error,
                                     const std::optional<std::string>& last_known_good_json,
                                     const std::optional<std::string>& last_known_good_hash,
                                     std::optional<std::int32_t> last_known_good_version);

// `portal_deployment_meta`: a missing row and a failed read are both nothing.
std::optional<std::string> get_deployment_meta(db::Connection& c, std::string_view key);
Result<void> set_deployment_meta(db::Connection& c, std::string_view key, std::string_view value);

// ---- Appliers (each takes the Database lock for its whole run) ----

// Whether `payload` has a shape the type accepts (any value for a type outside the table).
bool config_payload_shape_accepted(std::string_view deployment_type, const json& payload);

Result<void> apply_config_deployment(PortalSyncEngine& engine, const ConfigDeploymentPayload& item);
Result<void> apply_workflow_deployment(PortalSyncEngine& engine, const WorkflowDeploymentPayload& item);
// Under a lock the caller holds, in one transaction.
Result<void> apply_metadata_schema_deployment(db::Connection& c, const json& payload);

// The id a deployed workflow's step has at `position`, the same at every deployment.
std::string deployed_step_id(std::string_view workflow_id, std::size_t position);

}  // namespace holvex::portal_sync
