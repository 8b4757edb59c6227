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

// One member per distinct `target_field` of the mapping's rules (a later rule replaces an
// earlier one): the value at the rule's dotted `source_field` in the payload, else its
// `default_value` as text, else null, through the rule's transforms.
json map_metadata(const json& payload, const IntegrationMappingConfig& mapping);

}  // namespace holvex::enterprise
