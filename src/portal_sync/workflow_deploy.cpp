// Workflow and metadata-schema deployments: each replaces the station's definition in one
// transaction, keeping what the station recorded against it (step executions, clip values).
#include <algorithm>
#include <set>

#include "base/time.hpp"
#include "base/util.hpp"
#include "db/record.hpp"
#include "portal_sync/deployments.hpp"

namespace holvex::portal_sync {

namespace {

// The namespace of deployed step ids (a fixed version-4 UUID of this program's own).
constexpr std::string_view kDeployedStepNamespace = "8b6f3c2e-4d1a-4f7e-9c35-2a9e7d41b0c6";

// The pointer refers into the given object, so it lasts only as long as that JSON does. A value
// that is not an object gives null instead of throwing, so callers may pass array elements
// unchecked. A member holding JSON null is found and gives a non-null pointer.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as absent, so the callers' value_or defaults cover both cases.
std::optional<std::string> string_member(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// `first`, or `second` when `first` is missing; a member found that is not a string gives
// nothing (the second is not consulted then).
std::optional<std::string> string_member_or(const json& object, const char* first, const char* second) {
  const json* v = member(object, first);
  if (!v) v = member(object, second);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

struct StepRow {
  std::string step_type;
  std::string name;
  std::string config_json;
  std::string on_failure;
  bool enabled = true;
};

// Fills defaults instead of refusing a step: one that is not even an object becomes an enabled
// "unknown" step with config "{}". Only a config that cannot be serialized is an error.
Result<StepRow> step_row(const json& step) {
  StepRow r;
  r.step_type = string_member_or(step, "step_type", "type").value_or("unknown");
  r.name = string_member(step, "name").value_or(r.step_type);
  // Presence decides, not content: a "config" of JSON null is still used and "config_json" is not
  // looked at.
  const json* config = member(step, "config");
  if (!config) config = member(step, "config_json");
  try {
    r.config_json = config ? canonical_json(*config) : "{}";
  } catch (const std::exception& e) {
    return fail(AppError::Workflow("Invalid workflow step config: {}", e.what()));
  }
  r.on_failure = string_member(step, "on_failure").value_or("stop");
  const json* enabled = member(step, "enabled");
  // Only a boolean false switches a step off; 0 or the text "false" leaves it enabled.
  r.enabled = enabled && enabled->is_boolean() ? enabled->get<bool>() : true;
  return r;
}

// Must run inside the caller's transaction: an error returns at once from any statement, with the
// rows before it already written.
Result<void> write_workflow(db::Connection& c, const WorkflowDeploymentPayload& item, const std::string& schema_text) {
  const json& schema = item.schema;
  const std::string now = base::now_utc_rfc3339();
  // The conflict branch leaves created_at, auto_trigger and cron_schedule out, so a redeployment
  // keeps the station's values for them, while the status goes back to active. Both timestamps of
  // a new row come from ?4.
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO workflows (id, name, description, status, auto_trigger, cron_schedule, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'active', 0, NULL, ?4, ?4) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
      "updated_at = excluded.updated_at, status = 'active'",
      {item.workflow_id, string_member(schema, "name").value_or(item.workflow_id),
       string_member(schema, "description"), now}));

  // Steps keep their ids by position, so the executions recorded against them stay valid.
  const json* steps = member(schema, "steps");
  // A missing "steps", or one that is not an array, means zero steps: the loop is skipped and the
  // clean-up below then handles every step the workflow had.
  const std::size_t count = steps && steps->is_array() ? steps->size() : 0;
  std::set<std::string> deployed;
  for (std::size_t n = 0; n < count; ++n) {
    HOLVEX_TRY(auto row, step_row((*steps)[n]));
    // The id follows the position, not the content. A step moved from position 2 to position 0 is
    // written over the row of position 0 and goes on with the executions recorded there.
    const std::string id = deployed_step_id(item.workflow_id, n);
    deployed.insert(id);
    HOLVEX_TRY_VOID(c.execute(
        "INSERT INTO workflow_steps (id, workflow_id, step_type, name, sort_order, config_json, on_failure, enabled) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(id) DO UPDATE SET workflow_id = excluded.workflow_id, step_type = excluded.step_type, "
        "name = excluded.name, sort_order = excluded.sort_order, config_json = excluded.config_json, "
        "on_failure = excluded.on_failure, enabled = excluded.enabled",
        {id, item.workflow_id, row.step_type, row.name, static_cast<std::int64_t>(n), row.config_json,
         row.on_failure, row.enabled}));
  }
  // Steps the deployment no longer has go, except those with recorded executions: they stay,
  // switched off, after the deployed ones.
  HOLVEX_TRY(auto rest, c.query("SELECT s.id, EXISTS (SELECT 1 FROM step_executions e WHERE e.step_id = s.id) "
                                "FROM workflow_steps s WHERE s.workflow_id = ?1 ORDER BY s.sort_order, s.id",
                                {item.workflow_id}));
  // The deployed steps hold orders 0 to count - 1, so kept old steps start at count. With 3
  // deployed steps and two old ones that have executions, those two get 3 and 4, in their earlier
  // relative order because the query sorts by sort_order.
  std::int64_t next = static_cast<std::int64_t>(count);
  for (const auto& r : rest) {
    HOLVEX_TRY(auto id, r.strict_text(0));
    if (deployed.contains(id)) continue;
    HOLVEX_TRY(auto executed, r.strict_i64(1));
    // Deleting a step that was executed would leave its step_executions rows without the step they
    // name, so it is only disabled. The counter advances in this branch alone, which leaves no
    // gaps.
    if (executed != 0)
      HOLVEX_TRY_VOID(c.execute("UPDATE workflow_steps SET enabled = 0, sort_order = ?2 WHERE id = ?1", {id, next++}));
    else
      HOLVEX_TRY_VOID(c.execute("DELETE FROM workflow_steps WHERE id = ?1", {id}));
  }

  // Written in the same transaction as the steps, so the recorded version and hash describe the
  // rows that are really there. The conflict on workflow_id keeps one record per workflow, that of
  // the latest deployment.
  const PortalWorkflowDeployment record{item.workflow_id, item.deployment_id, item.version,
                                        schema_text,      item.payload_hash,  item.deployed_at};
  HOLVEX_TRY_VOID(c.execute(db::insert_sql<PortalWorkflowDeployment>() +
                                " ON CONFLICT(workflow_id) DO UPDATE SET deployment_id = excluded.deployment_id, "
                                "version = excluded.version, schema_json = excluded.schema_json, "
                                "payload_hash = excluded.payload_hash, deployed_at = excluded.deployed_at",
                            db::params_of(record)));
  return {};
}

// One field as deployed, not yet tied to a stored row. Without given_id it can only be matched by
// name, and a field that matches nothing gets a fresh id.
struct SchemaFieldRow {
  std::optional<std::string> given_id;
  std::string name;
  std::string field_type;
  bool required = false;
  std::optional<std::string> options_json;
  std::optional<std::string> default_value;
};

// Reads the whole list before any field row is touched. One field without a string "name" fails
// the deployment; other missing or mistyped members fall back to defaults.
Result<std::vector<SchemaFieldRow>> schema_field_rows(const json& payload) {
  std::vector<SchemaFieldRow> out;
  const json* fields = member(payload, "fields");
  // An empty result is not an error, and write_schema_fields then deletes every stored field.
  if (!fields || !fields->is_array()) return out;
  for (const auto& f : *fields) {
    SchemaFieldRow r;
    auto name = string_member(f, "name");
    if (!name) return fail(AppError::Metadata("schema field missing name"));
    r.name = std::move(*name);
    r.field_type = string_member_or(f, "field_type", "type").value_or("text");
    const json* required = member(f, "required");
    // The opposite default to a step's "enabled": anything but a boolean true means not required.
    r.required = required && required->is_boolean() && required->get<bool>();
    if (const json* options = member(f, "options")) {
      try {
        r.options_json = canonical_json(*options);
      } catch (const std::exception& e) {
        return fail(AppError::Metadata("failed to serialize field options: {}", e.what()));
      }
    }
    // Only text is kept; a default given as a number or boolean counts as absent.
    r.default_value = string_member(f, "default_value");
    r.given_id = string_member(f, "id");
    out.push_back(std::move(r));
  }
  return out;
}

// A stored field and whether a deployed one has claimed it. A claim is exclusive, so two deployed
// fields never share a row, and an unclaimed row is deleted.
struct ExistingField {
  std::string id;
  std::string name;
  bool matched = false;
};

// Works in four phases whose order matters: claim stored rows, delete the unclaimed, park the kept
// ones under temporary names, then write the deployed fields. By the last phase no old name is
// left to clash with a new one. Needs the caller's transaction, since stopping midway would leave
// the temporary names behind.
Result<void> write_schema_fields(db::Connection& c, const std::vector<SchemaFieldRow>& rows) {
  std::vector<ExistingField> existing;
  {
    HOLVEX_TRY(auto found, c.query("SELECT id, name FROM schema_fields WHERE schema_id = ?1 ORDER BY sort_order, id",
                                   {kPortalSchemaId}));
    for (const auto& r : found) {
      HOLVEX_TRY(auto id, r.strict_text(0));
      HOLVEX_TRY(auto name, r.strict_text(1));
      existing.push_back({std::move(id), std::move(name)});
    }
  }
  // Each deployed field finds the field it was: by its given id first, then by name.
  std::vector<std::optional<std::size_t>> match(rows.size());
  // All ids are settled before any name is tried, so a name cannot take a row that another field
  // owns by id. Say B is stored as "scene", and the deployment lists "scene" without an id, then
  // id B renamed "title". B goes to the second field, and the first becomes a new row.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].given_id) continue;
    for (std::size_t k = 0; k < existing.size(); ++k)
      if (!existing[k].matched && existing[k].id == *rows[i].given_id) {
        existing[k].matched = true;
        match[i] = k;
        break;
      }
  }
  // With two deployed fields of the same name, the first claims the stored row and the second
  // stays unmatched, so it is inserted.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (match[i]) continue;
    for (std::size_t k = 0; k < existing.size(); ++k)
      if (!existing[k].matched && existing[k].name == rows[i].name) {
        existing[k].matched = true;
        match[i] = k;
        break;
      }
  }
  // Fields no longer deployed go, with their clip values.
  for (const auto& e : existing)
    if (!e.matched) HOLVEX_TRY_VOID(c.execute("DELETE FROM schema_fields WHERE id = ?1", {e.id}));
  // Kept fields step out of each other's names before taking their new ones.
  for (const auto& e : existing)
    if (e.matched)
      HOLVEX_TRY_VOID(c.execute("UPDATE schema_fields SET name = ?2 WHERE id = ?1", {e.id, "\x01" + base::uuid_v4()}));

  constexpr const char* kInsert =
      "INSERT INTO schema_fields (id, schema_id, name, field_type, required, sort_order, options_json, "
      "default_value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto position = static_cast<std::int64_t>(i);
    // No stored row was claimed, so there are no clip values to carry over.
    if (!match[i]) {
      HOLVEX_TRY_VOID(c.execute(kInsert, {r.given_id ? *r.given_id : base::uuid_v4(), kPortalSchemaId, r.name,
                                          r.field_type, r.required, position, r.options_json, r.default_value}));
      continue;
    }
    const std::string& old_id = existing[*match[i]].id;
    // The row keeps its id, so clip values that refer to it need no change.
    if (!r.given_id || *r.given_id == old_id) {
      HOLVEX_TRY_VOID(c.execute(
          "UPDATE schema_fields SET name = ?2, field_type = ?3, required = ?4, sort_order = ?5, options_json = ?6, "
          "default_value = ?7 WHERE id = ?1",
          {old_id, r.name, r.field_type, r.required, position, r.options_json, r.default_value}));
      continue;
    }
    // Found by name under another id: the field takes the given id and its values move along.
    HOLVEX_TRY_VOID(c.execute(kInsert, {*r.given_id, kPortalSchemaId, r.name, r.field_type, r.required, position,
                                        r.options_json, r.default_value}));
    // The new row must exist before the values point to it, and the old row goes last, because
    // deleting a field takes the values still attached to it.
    HOLVEX_TRY_VOID(
        c.execute("UPDATE clip_field_values SET field_id = ?2 WHERE field_id = ?1", {old_id, *r.given_id}));
    HOLVEX_TRY_VOID(c.execute("DELETE FROM schema_fields WHERE id = ?1", {old_id}));
  }
  return {};
}

}  // namespace

// A version 5 UUID is a hash of its namespace and name, so equal arguments give the same id on
// every run; the first step of "wf" hashes "wf/0". Changing the namespace or this format would
// give every step a new id, and the next deployment would treat all stored steps as dropped.
std::string deployed_step_id(std::string_view workflow_id, std::size_t position) {
  return base::uuid_v5(kDeployedStepNamespace, fmt::format("{}/{}", workflow_id, position));
}

// Applies the definition, then records the outcome as deployment state, whether it succeeded or
// not. A schema that cannot be serialized returns before the database is used, so no state is
// recorded for it.
Result<void> apply_workflow_deployment(PortalSyncEngine& engine, const WorkflowDeploymentPayload& item) {
  std::string text;
  try {
    text = canonical_json(item.schema);
  } catch (const std::exception& e) {
    return fail(AppError::Cloud("Failed to serialize workflow schema: {}", e.what()));
  }
  return engine.database()->with([&](db::Connection& c) -> Result<void> {
    // Read before anything is recorded, because a failure has to carry the earlier last-known-good
    // values forward.
    HOLVEX_TRY(auto previous, load_deployment_state(c, kWorkflowDeploymentType));
    // The transaction covers only the definition. The state is recorded after it ends, so a failed
    // write is undone while the record of its failure stays.
    auto applied = [&]() -> Result<void> {
      if (!item.schema.is_object()) return fail(AppError::Cloud("Workflow schema payload must be an object"));
      return c.transaction([&](db::Connection& t) { return write_workflow(t, item, text); });
    }();
    // On success this deployment's own text, hash and version also become the last known good.
    if (applied)
      return record_deployment_state(c, kWorkflowDeploymentType, item.deployment_id, item.version, item.payload_hash,
                                     text, kStatusApplied, std::nullopt, text, item.payload_hash, item.version);
    HOLVEX_TRY_VOID(record_deployment_state(
        c, kWorkflowDeploymentType, item.deployment_id, item.version, item.payload_hash, text, kStatusFailed,
        format_app_error(applied.error()), previous ? previous->last_known_good_json : std::nullopt,
        previous ? previous->last_known_good_hash : std::nullopt,
        previous ? previous->last_known_good_version : std::nullopt));
    // The caller still gets the error of the deployment itself, unless recording the failure
    // failed too; then that error has already been returned.
    return applied;
  });
}

// Writes the single schema row kPortalSchemaId, so each deployment replaces the one before. Unlike
// the workflow path, it records no deployment state here.
Result<void> apply_metadata_schema_deployment(db::Connection& c, const json& payload) {
  if (!payload.is_object()) return fail(AppError::Metadata("metadata_schema payload must be an object"));
  const std::string name = string_member(payload, "name").value_or("Portal Managed Schema");
  const auto description = string_member(payload, "description");
  const std::string now = base::now_utc_rfc3339();
  return c.transaction([&](db::Connection& t) -> Result<void> {
    HOLVEX_TRY_VOID(t.execute(
        "INSERT INTO metadata_schemas (id, name, description, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
        "updated_at = excluded.updated_at",
        {kPortalSchemaId, name, description, now}));
    // A field error here comes after the schema row was written; returning it from inside the
    // transaction takes that write back as well.
    HOLVEX_TRY(auto rows, schema_field_rows(payload));
    return write_schema_fields(t, rows);
  });
}

}  // namespace holvex::portal_sync
