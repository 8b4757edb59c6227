#pragma once
// Verified storage delivery ("storage.smb_unc", "storage.nfs"): the sources are copied
// into one folder by the offload's verified copy (hashed while written, flushed, read back
// from the storage and compared) to ".partial" names, and only then renamed into place; a
// JSON manifest goes beside them.
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

// Seams for tests: called with the path of a copy once it is flushed, just before it is
// read back.
struct StorageDeliveryHooks {
  std::function<void(const std::filesystem::path& partial)> before_verify;
};

Result<ConnectorJobResult> deliver_to_storage(std::string_view job_type, std::string_view connector_key,
                                              const json& payload, const IntegrationConnectorConfig* connector,
                                              const StorageDeliveryHooks& hooks = {});

// "Failed to replace existing delivery " / "Failed to read delivered file " + path + ": " +
// the system's text (workflow kind).
AppError map_delivery_replace_error(const std::filesystem::path& path, const std::error_code& error);
AppError map_delivery_error(const std::filesystem::path& path, const std::error_code& error);

}  // namespace holvex::enterprise
