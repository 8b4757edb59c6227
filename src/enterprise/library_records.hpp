#pragma once
// The documents exchanged with integration libraries: the manifest and its capabilities,
// the health, validate and execute answers (read, every required key present), and the
// execute request (written). The capability, health and validate records also travel to
// the front end, written with their keys in declared order.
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

namespace holvex::enterprise {

// One setting a connector reads from its configuration, or one member of the payload its
// actions read, so a screen can offer it as a form field of its kind.
struct IntegrationField {
  std::string name;  // the JSON key; "a.b" is member b of object a
  // "text", "number", "boolean", "secret" (never shown back), "choice" (one of `choices`),
  // "list" (texts), or "connector", "profile", "mapping" (the id of a deployed record)
  std::string kind;
  bool required = false;
  std::optional<std::string> unit;
  std::vector<std::string> choices;
};

struct IntegrationCapability {
  std::string id;  // the connector key
  std::string category;
  std::vector<std::string> actions;
  // Set for a built-in whose program this machine may lack: whether it can run, and why not.
  std::optional<bool> available;
  std::optional<std::string> unavailable_reason;
  // What the connector declares of its configuration and of its actions' payload; absent
  // when it declares nothing (a library whose manifest has no such list).
  std::optional<std::vector<IntegrationField>> config_fields;
  std::optional<std::vector<IntegrationField>> payload_fields;
};

struct IntegrationPluginManifest {
  std::string name;
  std::string version;
  std::string author;
  std::string sdk_version;
  std::vector<IntegrationCapability> capabilities;
};

struct IntegrationHealthResult {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::uint64_t> latency_ms;
};

struct IntegrationValidateResult {
  bool valid = false;
  std::vector<std::string> errors;
};

struct FfiExecutionResult {
  bool success = false;
  std::optional<std::string> output_json;  // JSON text inside a string
  std::vector<std::string> diagnostics;
  std::optional<std::string> external_asset_id;
  std::optional<std::string> error;
};

struct IntegrationExecuteRequest {
  std::string connector_key;
  std::string action;
  json payload;
};

inline auto json_record(std::type_identity<IntegrationField>) {
  using F = IntegrationField;
  return base::json_record_desc("IntegrationField", base::json_field("name", &F::name),
                                base::json_field("kind", &F::kind),
                                base::json_field_or_default("required", &F::required),
                                base::json_field_or_default("unit", &F::unit),
                                base::json_field_or_default("choices", &F::choices));
}
inline auto json_record(std::type_identity<IntegrationCapability>) {
  using C = IntegrationCapability;
  return base::json_record_desc("IntegrationCapability", base::json_field("id", &C::id),
                                base::json_field("category", &C::category), base::json_field("actions", &C::actions),
                                base::json_field_or_default("config_fields", &C::config_fields),
                                base::json_field_or_default("payload_fields", &C::payload_fields));
}
inline auto json_record(std::type_identity<IntegrationPluginManifest>) {
  using M = IntegrationPluginManifest;
  return base::json_record_desc("IntegrationPluginManifest", base::json_field("name", &M::name),
                                base::json_field("version", &M::version), base::json_field("author", &M::author),
                                base::json_field("sdk_version", &M::sdk_version),
                                base::json_field("capabilities", &M::capabilities));
}
inline auto json_record(std::type_identity<IntegrationHealthResult>) {
  using H = IntegrationHealthResult;
  return base::json_record_desc("IntegrationHealthResult", base::json_field("status", &H::status),
                                base::json_field("message", &H::message),
                                base::json_field("latency_ms", &H::latency_ms));
}
inline auto json_record(std::type_identity<IntegrationValidateResult>) {
  using V = IntegrationValidateResult;
  return base::json_record_desc("IntegrationValidateResult", base::json_field("valid", &V::valid),
                                base::json_field("errors", &V::errors));
}
inline auto json_record(std::type_identity<FfiExecutionResult>) {
  using F = FfiExecutionResult;
  return base::json_record_desc(
      "FfiExecutionResult", base::json_field("success", &F::success), base::json_field("output_json", &F::output_json),
      base::json_field("diagnostics", &F::diagnostics), base::json_field("external_asset_id", &F::external_asset_id),
      base::json_field("error", &F::error));
}

inline constexpr auto fields_of(std::type_identity<IntegrationField>) {
  using F = IntegrationField;
  return base::fields<F>("IntegrationField", base::field("name", &F::name), base::field("kind", &F::kind),
                         base::field("required", &F::required), base::field("unit", &F::unit),
                         base::field("choices", &F::choices));
}
inline constexpr auto fields_of(std::type_identity<IntegrationCapability>) {
  using C = IntegrationCapability;
  return base::fields<C>("IntegrationCapability", base::field("id", &C::id), base::field("category", &C::category),
                         base::field("actions", &C::actions), base::omitted_when_empty("available", &C::available),
                         base::omitted_when_empty("unavailable_reason", &C::unavailable_reason),
                         base::omitted_when_empty("config_fields", &C::config_fields),
                         base::omitted_when_empty("payload_fields", &C::payload_fields));
}
inline constexpr auto fields_of(std::type_identity<IntegrationHealthResult>) {
  using H = IntegrationHealthResult;
  return base::fields<H>("IntegrationHealthResult", base::field("status", &H::status),
                         base::field("message", &H::message), base::field("latency_ms", &H::latency_ms));
}
inline constexpr auto fields_of(std::type_identity<IntegrationValidateResult>) {
  using V = IntegrationValidateResult;
  return base::fields<V>("IntegrationValidateResult", base::field("valid", &V::valid),
                         base::field("errors", &V::errors));
}

// Each reads one complete JSON text (white space around it allowed); the error, of the
// plugin kind, is the reader's one-line description with its line and column.
Result<IntegrationPluginManifest> read_plugin_manifest(std::string_view text);
Result<IntegrationHealthResult> read_health_result(std::string_view text);
Result<IntegrationValidateResult> read_validate_result(std::string_view text);
Result<FfiExecutionResult> read_execution_result(std::string_view text);

// Compact, keys connector_key, action, payload; the payload's objects in byte order.
std::string write_execute_request(const IntegrationExecuteRequest& request);

}  // namespace holvex::enterprise
