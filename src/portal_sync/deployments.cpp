/*
 * Reads the portal's deployment bundle, applies its configuration items and keeps a record per
 * deployment type. A reply body enters through parse_deployment_bundle; apply_config_deployment
 * then takes one item, looks up its type's rule, checks the payload and writes it to the place the
 * rule names. The outcome goes to record_deployment_state, where a refused item leaves the last
 * known good payload in place and an applied one replaces it. The load, record and meta helpers
 * work on a connection whose lock the caller holds, while the applier takes the lock itself.
 */
#include "portal_sync/deployments.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/time.hpp"
#include "db/record.hpp"
#include "enterprise/db.hpp"
#include "enterprise/records.hpp"

namespace holvex::portal_sync {

namespace {

enum class Shape { Object, ArrayOrObject, Any };

// What a deployment type may carry and where it is stored. `type` is only a view: the table's
// entries point at literals, but a rule made by rule_of for another type points at the caller's
// string and must not outlive it.
struct TypeRule {
  std::string_view type;
  Shape shape;
  enum class Target { RuntimeState, MetadataSchema, Meta } target;
};

// One entry decides both the check and the destination. A "lut_catalog" holding a bare string is
// refused, while the same string under a type not listed here is stored.
constexpr std::array kTypeRules = {
    TypeRule{"editorial_profiles", Shape::ArrayOrObject, TypeRule::Target::RuntimeState},
    TypeRule{"broadcast_profiles", Shape::ArrayOrObject, TypeRule::Target::RuntimeState},
    TypeRule{"integration_profiles", Shape::ArrayOrObject, TypeRule::Target::RuntimeState},
    TypeRule{"integration_mappings", Shape::ArrayOrObject, TypeRule::Target::RuntimeState},
    TypeRule{"integration_connectors", Shape::ArrayOrObject, TypeRule::Target::RuntimeState},
    TypeRule{"identity_runtime_policy", Shape::Object, TypeRule::Target::RuntimeState},
    TypeRule{"metadata_schema", Shape::Object, TypeRule::Target::MetadataSchema},
    TypeRule{"notification_defaults", Shape::Object, TypeRule::Target::Meta},
    TypeRule{"workflow_defaults", Shape::Object, TypeRule::Target::Meta},
    TypeRule{"lut_catalog", Shape::ArrayOrObject, TypeRule::Target::Meta},
};

// Types outside the table accept any value and are kept as meta entries.
TypeRule rule_of(std::string_view type) {
  for (const auto& r : kTypeRules)
    if (r.type == type) return r;
  return {type, Shape::Any, TypeRule::Target::Meta};
}

constexpr const char* kUpsertMeta =
    "INSERT INTO portal_deployment_meta (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

bool is_sendable_bundle_tag(std::string_view tag) {
  // The limit counts bytes, not characters: 1024 pass, 1025 do not.
  if (tag.size() > kMaxBundleTagBytes) return false;
  return std::none_of(tag.begin(), tag.end(), [](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
    // character below 0x20; as unsigned it is 195 and passes.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

Result<DeploymentBundleEnvelope> parse_deployment_bundle(std::string_view body) {
  HOLVEX_TRY(auto envelope, base::read_json_text<DeploymentBundleEnvelope>(body, {AppError::Kind::Cloud}));
  // Stored, the tag goes back in every poll's If-None-Match: one the client cannot send
  // would stop every later poll before a request goes out.
  if (!is_sendable_bundle_tag(envelope.etag)) return fail(AppError::Cloud("etag cannot be sent back in If-None-Match"));
  return envelope;
}

std::string serialize_deployment_ack(const DeploymentAck& ack) { return to_json_text(base::write_fields(ack)); }

// Two payloads that differ only in member order give one text: {"b":1,"a":2} and {"a":2,"b":1}
// both become {"a":2,"b":1}. It throws on invalid UTF-8, so callers must be ready to catch.
std::string canonical_json(const json& value) {
  // Strict: a text that is not UTF-8 is a writer failure, not a silent replacement.
  return value.dump();
}

Result<std::optional<DeploymentState>> load_deployment_state(db::Connection& c, std::string_view deployment_type) {
  // A failed read is an error here, not an empty answer, so the applier stops before it writes on
  // the strength of a state it could not see.
  HOLVEX_TRY(auto row, c.query_opt(db::select_sql<DeploymentState>() + " WHERE deployment_type = ?1",
                                   {deployment_type}));
  if (!row) return std::optional<DeploymentState>();
  HOLVEX_TRY(auto state, db::read_row<DeploymentState>(*row));
  return std::optional<DeploymentState>(std::move(state));
}

Result<void> record_deployment_state(db::Connection& c, std::string_view deployment_type,
                                     const std::string& deployment_id, std::int32_t version,
                                     const std::string& payload_hash, const std::string& payload_json,
                                     std::string_view status, const std::optional<std::string>& last_error,
                                     const std::optional<std::string>& last_known_good_json,
                                     const std::optional<std::string>& last_known_good_hash,
                                     std::optional<std::int32_t> last_known_good_version) {
  // In the update part a bare column name is the stored value and `excluded` the new one. A type
  // applied at 10:00 and refused at 11:00 thus keeps 10:00 in last_applied_at and gets 11:00 in
  // last_failed_at. last_error has no such fallback: an attempt without an error clears the old
  // text.
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO portal_deployment_state (deployment_type, deployment_id, version, payload_hash, payload_json, "
      "status, last_error, last_applied_at, last_failed_at, last_known_good_json, last_known_good_hash, "
      "last_known_good_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "CASE WHEN ?6 = 'applied' THEN ?8 ELSE NULL END, CASE WHEN ?6 = 'failed' THEN ?8 ELSE NULL END, "
      "?9, ?10, ?11) "
      "ON CONFLICT(deployment_type) DO UPDATE SET deployment_id = excluded.deployment_id, "
      "version = excluded.version, payload_hash = excluded.payload_hash, payload_json = excluded.payload_json, "
      "status = excluded.status, last_error = excluded.last_error, "
      "last_applied_at = CASE WHEN excluded.status = 'applied' THEN ?8 ELSE last_applied_at END, "
      "last_failed_at = CASE WHEN excluded.status = 'failed' THEN ?8 ELSE last_failed_at END, "
      "last_known_good_json = COALESCE(excluded.last_known_good_json, last_known_good_json), "
      "last_known_good_hash = COALESCE(excluded.last_known_good_hash, last_known_good_hash), "
      "last_known_good_version = COALESCE(excluded.last_known_good_version, last_known_good_version)",
      {deployment_type, deployment_id, version, payload_hash, payload_json, status, last_error,
       base::now_utc_rfc3339(), last_known_good_json, last_known_good_hash, last_known_good_version}));
  return {};
}

std::optional<std::string> get_deployment_meta(db::Connection& c, std::string_view key) {
  auto row = c.query_opt("SELECT value FROM portal_deployment_meta WHERE key = ?1", {key});
  // A failed query, a missing row and, below, a value that does not read as text all end as
  // nothing, so callers cannot tell them apart.
  if (!row || !*row) return std::nullopt;
  auto v = (*row)->text(0);
  if (!v) return std::nullopt;
  return *v;
}

Result<void> set_deployment_meta(db::Connection& c, std::string_view key, std::string_view value) {
  HOLVEX_TRY_VOID(c.execute(kUpsertMeta, {key, value}));
  return {};
}

bool config_payload_shape_accepted(std::string_view deployment_type, const json& payload) {
  // A null payload is neither object nor array, so types in the table refuse it and others accept
  // it.
  switch (rule_of(deployment_type).shape) {
    case Shape::Object: return payload.is_object();
    case Shape::ArrayOrObject: return payload.is_object() || payload.is_array();
    case Shape::Any: return true;
  }
  return true;
}

Result<void> apply_config_deployment(PortalSyncEngine& engine, const ConfigDeploymentPayload& item) {
  const TypeRule rule = rule_of(item.deployment_type);
  // Only noted here and acted on under the lock, because the refusal has to be recorded in the
  // database.
  const bool accepted = config_payload_shape_accepted(item.deployment_type, item.payload);
  std::string text;
  // Done before the lock and before any write: the text is what each record stores, so without it
  // the item fails with nothing recorded.
  try {
    text = canonical_json(item.payload);
  } catch (const std::exception& e) {
    return fail(AppError::Cloud("Failed to serialize config deployment payload: {}", e.what()));
  }
  const auto& secrets = engine.secret_store();
  return engine.database()->with([&](db::Connection& c) -> Result<void> {
    // Read before anything changes, so that a refusal can write the last known good values back.
    // On a type's first attempt there are none and they stay null.
    HOLVEX_TRY(auto previous, load_deployment_state(c, item.deployment_type));
    // Records the failed attempt, then answers the error: `why` is stored as last_error, `error`
    // goes to the caller. If the record itself cannot be written, that failure is answered
    // instead.
    auto refuse = [&](const std::string& why, AppError error) -> Result<void> {
      HOLVEX_TRY_VOID(record_deployment_state(
          c, item.deployment_type, item.deployment_id, item.version, item.payload_hash, text, kStatusFailed, why,
          previous ? previous->last_known_good_json : std::nullopt,
          previous ? previous->last_known_good_hash : std::nullopt,
          previous ? previous->last_known_good_version : std::nullopt));
      return fail(std::move(error));
    };
    if (!accepted)
      return refuse("invalid deployment payload shape",
                    AppError::Cloud("Invalid payload for deployment type {}", item.deployment_type));
    // Records every action would trip over are refused here, and the last good ones stay in use.
    if (auto why = enterprise::unreadable_deployed_records(item.deployment_type, item.payload))
      return refuse(*why, AppError::Cloud("Invalid payload for deployment type {}: {}", item.deployment_type, *why));
    // From here on the payload has passed its checks. An error in one of these writes returns
    // directly, before the applied record at the end, so the item is not recorded as applied.
    switch (rule.target) {
      case TypeRule::Target::MetadataSchema:
        HOLVEX_TRY_VOID(apply_metadata_schema_deployment(c, item.payload));
        break;
      case TypeRule::Target::RuntimeState: {
        // Runtime state is saved with the field key, so without the secret store the item stops
        // before its write.
        if (!secrets) return fail(AppError::Internal("The field key is not available"));
        HOLVEX_TRY_VOID(enterprise::save_enterprise_runtime_state(c, "deployment:" + item.deployment_type,
                                                                  item.payload, &secrets->key));
        break;
      }
      case TypeRule::Target::Meta:
        // The prefix keeps deployed types apart from the sync's own entries in the same table: a
        // type named "bundle_etag" is stored as "config:bundle_etag" and leaves the saved tag
        // alone.
        HOLVEX_TRY_VOID(set_deployment_meta(c, "config:" + item.deployment_type, text));
        break;
    }
    // The same text, hash and version fill both the latest and the last known good columns, which
    // is what a later refused item falls back on.
    return record_deployment_state(c, item.deployment_type, item.deployment_id, item.version, item.payload_hash,
                                   text, kStatusApplied, std::nullopt, text, item.payload_hash, item.version);
  });
}

}  // namespace holvex::portal_sync
