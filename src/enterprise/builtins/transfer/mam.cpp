#include "enterprise/builtins/transfer/mam.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> publish_to_mam(std::string_view job_type, std::string_view connector_key,
                                          const json& payload, const IntegrationConnectorConfig* connector,
                                          const IntegrationProfileConfig* profile,
                                          const IntegrationMappingConfig* mapping, std::string_view system_label) {
  (void)job_type, (void)payload, (void)connector, (void)profile, (void)mapping, (void)system_label;
  return fail(AppError::Internal("not implemented yet: {}", connector_key));
}

}  // namespace holvex::enterprise
