/*
 * Exposes the enterprise integration functions as commands. Each handler first gets the
 * EnterpriseRuntime through runtime_of, then calls one enterprise function with the string
 * arguments it needs and turns the result into JSON. An error at either step ends the command.
 * Payloads and configurations arrive as JSON text and are passed on unparsed.
 */
#include "base/fields.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "enterprise/health.hpp"
#include "enterprise/runtime.hpp"

namespace holvex::commands {

namespace {

using enterprise::EnterpriseRuntime;

// Turns a null service pointer into an Internal error, so handlers can dereference the result
// without a check of their own. The shared_ptr they hold keeps the runtime alive until the command
// ends.
Result<std::shared_ptr<EnterpriseRuntime>> runtime_of(bridge::CallContext& c) {
  auto rt = c.service_ptr<EnterpriseRuntime>();
  if (!rt) return fail(AppError::Internal("The integration runtime is not running"));
  return rt;
}

}  // namespace

void register_integration_commands(bridge::Dispatcher& d) {
  d.set_handler("execute_integration_action", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto rt, runtime_of(c));
    HOLVEX_TRY(auto result, enterprise::execute_integration_action(*rt, c.get<std::string>("connectorKey"),
                                                                    c.get<std::string>("action"),
                                                                    c.get<std::string>("payloadJson")));
    return enterprise::to_json(result);
  });
  d.set_handler("run_integration_health_check", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto rt, runtime_of(c));
    HOLVEX_TRY(auto result, enterprise::run_integration_health_check(*rt, c.get<std::string>("connectorKey"),
                                                                      c.get<std::string>("configJson")));
    return base::write_fields(result);
  });
  d.set_handler("validate_integration_connector", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto rt, runtime_of(c));
    HOLVEX_TRY(auto result, enterprise::validate_integration_connector(*rt, c.get<std::string>("connectorKey"),
                                                                        c.get<std::string>("configJson")));
    return base::write_fields(result);
  });
  d.set_handler("list_deployed_records", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto rt, runtime_of(c));
    HOLVEX_TRY(auto records, enterprise::list_deployed_records(*rt));
    return base::write_fields(records);
  });
  d.set_handler("list_integration_capabilities", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto rt, runtime_of(c));
    // Nothing is unwrapped here, unlike in the other handlers: the capability list is written as
    // returned.
    return base::write_field_value(enterprise::list_integration_capabilities(*rt));
  });
}

}  // namespace holvex::commands
