#include "enterprise/builtins/transfer/aspera.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> run_aspera_transfer(std::string_view connector_key, const json& payload,
                                               const IntegrationConnectorConfig* connector,
                                               const IntegrationProfileConfig* profile) {
  (void)payload, (void)connector, (void)profile;
  return fail(AppError::Internal("not implemented yet: {}", connector_key));
}

}  // namespace holvex::enterprise
