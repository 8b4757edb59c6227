#pragma once
// The media-asset publish ("mam.mediacentral", "broadcast.vantage"), told apart by the
// system label "mediacentral" or "vantage".
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> publish_to_mam(std::string_view job_type, std::string_view connector_key,
                                          const json& payload, const IntegrationConnectorConfig* connector,
                                          const IntegrationProfileConfig* profile,
                                          const IntegrationMappingConfig* mapping, std::string_view system_label);

}  // namespace holvex::enterprise
