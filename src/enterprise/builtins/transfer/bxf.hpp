/*
 * Declares the one call that sends a payload as a BXF message over HTTP, with settings from the
 * profile or, without one, the connector.
 */
#pragma once
// The BXF dispatch ("broadcast.bxf").
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> dispatch_bxf(std::string_view connector_key, const json& payload,
                                        const IntegrationConnectorConfig* connector,
                                        const IntegrationProfileConfig* profile);

}  // namespace holvex::enterprise
