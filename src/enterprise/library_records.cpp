/*
 * Turns the JSON answers of integration libraries into records, each type's json_record naming the
 * members to read, and writes the execute request that goes the other way. The readers share
 * kRead, so they fail with the same error kind.
 */
#include "enterprise/library_records.hpp"

namespace holvex::enterprise {

namespace {
constexpr base::JsonReadOptions kRead{AppError::Kind::Plugin, true};
}

Result<IntegrationPluginManifest> read_plugin_manifest(std::string_view text) {
  return base::read_json_text<IntegrationPluginManifest>(text, kRead);
}
Result<IntegrationHealthResult> read_health_result(std::string_view text) {
  return base::read_json_text<IntegrationHealthResult>(text, kRead);
}
Result<IntegrationValidateResult> read_validate_result(std::string_view text) {
  return base::read_json_text<IntegrationValidateResult>(text, kRead);
}
Result<FfiExecutionResult> read_execution_result(std::string_view text) {
  return base::read_json_text<FfiExecutionResult>(text, kRead);
}

std::string write_execute_request(const IntegrationExecuteRequest& request) {
  // An ordered object writes its keys as they were added, so these assignments fix their order.
  ojson o = ojson::object();
  o["connector_key"] = request.connector_key;
  o["action"] = request.action;
  o["payload"] = to_ordered(request.payload);
  return to_json_text(o);
}

}  // namespace holvex::enterprise
