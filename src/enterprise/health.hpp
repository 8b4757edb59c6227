#pragma once
// Connector health checks and configuration validation: the built-in connectors' own
// checks and required settings, every other key asked of the library that serves it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/library_records.hpp"

namespace holvex::enterprise {

struct EnterpriseRuntime;

// One GET with a 5 s limit for the whole request; 2xx "healthy", else "degraded", with
// "HTTP <code> <reason>" and the elapsed milliseconds. A transport failure is
// "HTTP request failed: " (internal kind).
Result<IntegrationHealthResult> probe_http_endpoint(std::string_view endpoint);

// Nothing when the key is not built in.
std::optional<Result<IntegrationHealthResult>> check_builtin_health(std::string_view connector_key, const json& config);

// A result is stored as the key's latest health.
Result<IntegrationHealthResult> check_connector_health(EnterpriseRuntime& runtime, std::string_view connector_key,
                                                       const json& config);

// Appends name + " is required" when config[name] is missing, not a string or blank.
void require_config_key(const json& config, const char* name, std::vector<std::string>& errors);
// Nothing when the key is not built in.
std::optional<IntegrationValidateResult> validate_builtin_config(std::string_view connector_key, const json& config);

// The command forms: the configuration text parsed ("Invalid integration config JSON for
// health: " / "... for validate: "), the runtime locked for the whole check.
Result<IntegrationHealthResult> run_integration_health_check(EnterpriseRuntime& runtime,
                                                             std::string_view connector_key,
                                                             std::string_view config_json);
Result<IntegrationValidateResult> validate_integration_connector(EnterpriseRuntime& runtime,
                                                                 std::string_view connector_key,
                                                                 std::string_view config_json);
std::vector<IntegrationCapability> list_integration_capabilities(EnterpriseRuntime& runtime);

}  // namespace holvex::enterprise
