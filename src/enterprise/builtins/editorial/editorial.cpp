#include "enterprise/builtins/editorial/editorial.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> run_editorial_export(std::string_view connector_key, const json& payload,
                                                const IntegrationConnectorConfig* connector,
                                                const IntegrationProfileConfig* profile,
                                                const IntegrationMappingConfig* mapping) {
  (void)payload, (void)connector, (void)profile, (void)mapping;
  return fail(AppError::Internal("not implemented yet: {}", connector_key));
}

}  // namespace holvex::enterprise
