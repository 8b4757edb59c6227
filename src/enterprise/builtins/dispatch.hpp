#pragma once
// The one entry to the adapters built into the program, chosen by connector key (exact,
// case-sensitive): editorial exports, storage delivery, archive, transfer, broadcast and
// asset-management adapters.
#include <array>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

// The sixteen built-in connector keys.
inline constexpr std::array<std::string_view, 16> kBuiltinConnectorKeys = {
    "editorial.edl",     "editorial.ale",        "editorial.fcpxml",  "editorial.premiere_xml",
    "editorial.aaf",     "editorial.opatom_mxf", "editorial.resolve", "mam.mediacentral",
    "broadcast.vantage", "broadcast.bxf",        "broadcast.mos",     "storage.smb_unc",
    "storage.nfs",       "transfer.aspera",      "transfer.masv",     "archive.lto"};

bool is_builtin_connector(std::string_view key);

// The adapter's result or error, unchanged. "broadcast.mos" and keys outside the table are
// refused (workflow kind) before anything is read or written.
Result<ConnectorJobResult> execute_builtin(std::string_view job_type, std::string_view connector_key,
                                           const json& payload, const IntegrationConnectorConfig* connector,
                                           const IntegrationProfileConfig* profile,
                                           const IntegrationMappingConfig* mapping);

}  // namespace holvex::enterprise
