#pragma once
// The MASV transfer ("transfer.masv").
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> run_masv_transfer(std::string_view connector_key, const json& payload,
                                             const IntegrationConnectorConfig* connector,
                                             const IntegrationProfileConfig* profile);

}  // namespace holvex::enterprise
