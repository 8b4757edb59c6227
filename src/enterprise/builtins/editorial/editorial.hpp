#pragma once
// The built-in editorial connectors: every "editorial.*" key of the dispatch comes here
// ("editorial.opatom_mxf" included, whose export takes no mapping).
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> run_editorial_export(std::string_view connector_key, const json& payload,
                                                const IntegrationConnectorConfig* connector,
                                                const IntegrationProfileConfig* profile,
                                                const IntegrationMappingConfig* mapping);

}  // namespace holvex::enterprise
