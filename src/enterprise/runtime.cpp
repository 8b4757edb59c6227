/*
 * Carries one integration action from payload to recorded attempt. The names in the payload decide
 * which deployed lists are read, the records found there and the connector key decide whether a
 * built-in adapter or a library does the work, and the outcome is stored through the same
 * database. Reading and recording are separate database calls with the run between them.
 * HOLVEX_TRY returns at the first error, so a failed read or lookup ends the action before any
 * adapter or library starts.
 */
#include "enterprise/runtime.hpp"

#include "base/json_reader.hpp"
#include "enterprise/builtins/dispatch.hpp"
#include "enterprise/db.hpp"
#include "enterprise/records.hpp"

namespace holvex::enterprise {

namespace {

// A payload that is not an object, a missing member and a member of another type all give the same
// empty answer, so "connector_id": 7 counts as no id given. An empty string is still a value.
std::optional<std::string> text_member(const json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The deployed values an action needs: only the lists its payload looks something up in, so
// an action that names no connector, profile or mapping does not depend on what is deployed.
struct Deployed {
  std::optional<json> connectors, profiles, mappings;
};

// The wanted lists are loaded within one database call. A list that was not asked for stays empty,
// which look_up treats just like one that is not deployed.
Result<Deployed> read_deployed(EnterpriseRuntime& rt, bool connectors, bool profiles, bool mappings) {
  const crypto::FieldKey* key = rt.field_key.get();
  return rt.db->with([&](db::Connection& c) -> Result<Deployed> {
    Deployed d;
    if (connectors) {
      HOLVEX_TRY(d.connectors, load_enterprise_runtime_state(c, kConnectorsKey, key));
    }
    if (profiles) {
      // An error under the newer key ends the whole read, so the older keys are tried only after a
      // load that succeeded and found nothing.
      HOLVEX_TRY(d.profiles, load_enterprise_runtime_state(c, kProfilesKey, key));
      // The older profile keys count only while the newer one is absent; their errors are dropped.
      for (auto fallback : {kEditorialProfilesKey, kBroadcastProfilesKey}) {
        // The first value found wins and the lists are not merged: when the editorial key holds
        // profiles, the broadcast key is not read.
        if (d.profiles) break;
        if (auto r = load_enterprise_runtime_state(c, fallback, key)) d.profiles = std::move(*r);
      }
    }
    if (mappings) {
      HOLVEX_TRY(d.mappings, load_enterprise_runtime_state(c, kMappingsKey, key));
    }
    return d;
  });
}

// T stands only in the return type, so callers must name it. No deployed value or no wanted id is
// a success with an empty optional, not an error; errors of the finder pass through.
template <class T, class F>
Result<std::optional<T>> look_up(const std::optional<json>& value, const std::optional<std::string>& wanted, F find) {
  if (!value || !wanted) return std::optional<T>();
  return find(*value, *wanted);
}

// Copies the named members out of the output first and moves the whole output into details last,
// since every earlier step still reads from it.
ConnectorJobResult result_from_outcome(std::string key, std::string_view action, IntegrationExecutionOutcome outcome) {
  ConnectorJobResult r;
  r.success = outcome.success;
  r.connector_key = std::move(key);
  r.job_type = std::string(action);
  r.output_path = text_member(outcome.output, "output_path");
  r.manifest_path = text_member(outcome.output, "manifest_path");
  r.checksum = text_member(outcome.output, "checksum");
  r.external_job_id = text_member(outcome.output, "external_job_id");
  // The output's own job id goes first and the asset id stands in for it. This has to copy,
  // because the asset id is moved into its own field further down.
  if (!r.external_job_id) r.external_job_id = outcome.external_asset_id;
  if (outcome.output.is_object()) {
    auto it = outcome.output.find("checksum_summary");
    // Taken as whatever JSON it is, unlike the text members above; a missing summary becomes an
    // explicit null.
    r.checksum_summary = it == outcome.output.end() ? json(nullptr) : *it;
  }
  r.external_asset_id = std::move(outcome.external_asset_id);
  r.diagnostics = std::move(outcome.diagnostics);
  r.details = std::move(outcome.output);
  return r;
}

// Each readable record of a deployed value that has an id, by `name_of`; the others as problems.
template <class T, class Read, class Name>
std::vector<DeployedRecordName> names_of(const std::optional<json>& value, std::string_view what, Read read,
                                         Name name_of, std::vector<std::string>& problems) {
  std::vector<DeployedRecordName> out;
  if (!value) return out;
  auto take = [&](const json& record, std::optional<std::size_t> index) {
    Result<T> r = read(record);
    if (!r) {
      // Numbers count from 1 for the reader, so index 0 is reported as "number 1".
      problems.push_back(index ? fmt::format("A deployed {} (number {}) cannot be read: {}", what, *index + 1,
                                             r.error().detail())
                               : fmt::format("A deployed {} cannot be read: {}", what, r.error().detail()));
      return;
    }
    // Besides leaving out records that cannot be named, this is what lets the name_of callbacks
    // dereference the id without a check.
    if (!r->id || r->id->empty()) return;
    out.push_back(name_of(*r));
  };
  if (value->is_array()) {
    for (std::size_t i = 0; i < value->size(); ++i) take((*value)[i], i);
  } else {
    // A value that is not an array is read as one single record, and its problem line carries no
    // number.
    take(*value, std::nullopt);
  }
  return out;
}

}  // namespace

// An error while loading a list fails the whole call; only records inside a loaded list turn into
// problem lines, connectors first, then profiles, then mappings.
Result<DeployedRecords> list_deployed_records(EnterpriseRuntime& rt) {
  HOLVEX_TRY(const Deployed deployed, read_deployed(rt, true, true, true));
  DeployedRecords out;
  out.connectors = names_of<IntegrationConnectorConfig>(
      deployed.connectors, "connector", read_connector_config,
      [](const IntegrationConnectorConfig& c) {
        return DeployedRecordName{*c.id, c.display_name, c.connector_key, std::nullopt};
      },
      out.problems);
  out.profiles = names_of<IntegrationProfileConfig>(
      deployed.profiles, "profile", read_profile_config,
      [](const IntegrationProfileConfig& p) { return DeployedRecordName{*p.id, p.name, p.connector_key, p.connector_id}; },
      out.problems);
  out.mappings = names_of<IntegrationMappingConfig>(
      deployed.mappings, "metadata mapping", read_mapping_config,
      [](const IntegrationMappingConfig& m) { return DeployedRecordName{*m.id, m.name, std::nullopt, m.connector_id}; },
      out.problems);
  return out;
}

// Any action not listed falls to the storage key, so no action is refused here. The view points at
// a string literal and stays valid after the call.
std::string_view default_connector_key(std::string_view action) {
  if (action == "editorial_export") return "editorial.edl";
  if (action == "mam_publish") return "mam.mediacentral";
  if (action == "broadcast_dispatch") return "broadcast.vantage";
  if (action == "lto_archive") return "archive.lto";
  if (action == "aspera_transfer") return "transfer.aspera";
  if (action == "masv_transfer") return "transfer.masv";
  return "storage.smb_unc";
}

Result<ConnectorJobResult> execute_connector_action(EnterpriseRuntime& rt, std::string_view action,
                                                    const json& payload, const std::optional<std::string>& job_id) {
  const auto connector_id = text_member(payload, "connector_id");
  const auto connector_key = text_member(payload, "connector_key");
  const auto profile_id = text_member(payload, "profile_id");
  const auto mapping_id = text_member(payload, "mapping_id");
  // A connector id or a connector key is enough to need the connector list. A payload with only
  // "profile_id" reads the profiles and nothing else.
  HOLVEX_TRY(const Deployed deployed,
             read_deployed(rt, connector_id || connector_key, profile_id.has_value(), mapping_id.has_value()));

  HOLVEX_TRY(auto found_connector,
             look_up<IntegrationConnectorConfig>(deployed.connectors, connector_id, find_connector_by_id));
  // The id is the more exact name, so the key is looked up only when the id was not given or
  // matched nothing.
  if (!found_connector) {
    HOLVEX_TRY(found_connector,
               look_up<IntegrationConnectorConfig>(deployed.connectors, connector_key, find_connector_by_key));
  }
  HOLVEX_TRY(const auto found_profile, look_up<IntegrationProfileConfig>(deployed.profiles, profile_id, find_profile));
  HOLVEX_TRY(const auto found_mapping, look_up<IntegrationMappingConfig>(deployed.mappings, mapping_id, find_mapping));
  // These point into the optionals above, which must stay alive and unchanged until the run is
  // over; null means no record was found.
  const IntegrationConnectorConfig* connector = found_connector ? &*found_connector : nullptr;
  const IntegrationProfileConfig* profile = found_profile ? &*found_profile : nullptr;
  const IntegrationMappingConfig* mapping = found_mapping ? &*found_mapping : nullptr;
  // The payload's key beats the key of the connector found by id. With neither, "lto_archive" runs
  // as "archive.lto".
  const std::string key = connector_key   ? *connector_key
                          : connector     ? connector->connector_key
                                          : std::string(default_connector_key(action));

  ConnectorJobResult result;
  if (is_builtin_connector(key)) {
    HOLVEX_TRY(result, execute_builtin(action, key, payload, connector, profile, mapping));
  } else {
    // A library gets just the key, action and payload; a deployed connector can affect this path
    // only by supplying the key, while a built-in adapter is handed all three records.
    HOLVEX_TRY(auto outcome,
               rt.registry.execute_connector_via_plugin(IntegrationExecuteRequest{key, std::string(action), payload}));
    result = result_from_outcome(key, action, std::move(outcome));
  }

  // A run that ended with success false still gets here, is recorded as "failed" and is returned
  // as a normal result. If the recording itself fails, the caller gets that error in place of the
  // result.
  HOLVEX_TRY_VOID(rt.db->with([&](db::Connection& c) {
    return record_delivery_attempt(c, job_id, result.connector_key, action, result.success ? "completed" : "failed",
                                   result.diagnostics, result.details);
  }));
  return result;
}

Result<ConnectorJobResult> execute_integration_action(EnterpriseRuntime& rt, std::string_view connector_key,
                                                      std::string_view action, std::string_view payload_json) {
  // Parsing and running share one lambda so that errors of both leave through the single wrapping
  // step below.
  auto run = [&]() -> Result<ConnectorJobResult> {
    auto parsed = base::parse_json_text(payload_json, AppError::Kind::Workflow);
    if (!parsed) return fail(AppError::Workflow("Invalid integration payload JSON: {}", parsed.error().detail()));
    json payload = std::move(parsed->value);
    // Replaces any key the payload brought, so the argument also beats a deployed connector's key.
    // A payload that is not an object goes on unchanged; no names are found in it and the action's
    // default key applies.
    if (payload.is_object()) payload["connector_key"] = std::string(connector_key);
    // No job stands behind this call, so the attempt is recorded without a job id.
    return execute_connector_action(rt, action, payload, std::nullopt);
  };
  auto r = run();
  if (!r) return fail(AppError::Workflow("Integration execute failed: {}", r.error().message()));
  return r;
}

}  // namespace holvex::enterprise
