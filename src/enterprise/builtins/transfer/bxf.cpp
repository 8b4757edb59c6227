#include "enterprise/builtins/transfer/bxf.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> dispatch_bxf(std::string_view connector_key, const json& payload,
                                        const IntegrationConnectorConfig* connector,
                                        const IntegrationProfileConfig* profile) {
  (void)payload, (void)connector, (void)profile;
  return fail(AppError::Internal("not implemented yet: {}", connector_key));
}

}  // namespace holvex::enterprise
