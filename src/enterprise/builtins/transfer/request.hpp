#pragma once
// The request of a transfer or archive action, read from the action's payload, and the check
// of its source files.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace holvex::enterprise {

struct TransferJobRequest {
  std::optional<std::string> connector_id;
  std::optional<std::string> connector_key;
  std::optional<std::string> profile_id;
  std::optional<std::string> mapping_id;
  std::vector<std::string> source_paths;
  std::optional<std::string> package_label;
  std::optional<std::string> archive_label;
  json metadata;  // copied unchanged into the manifests
};

// Every member may be missing, in the object form and at the end of the array form.
inline auto json_record(std::type_identity<TransferJobRequest>) {
  return base::json_record_desc("TransferJobRequest",
                                base::json_field_or_default("connector_id", &TransferJobRequest::connector_id),
                                base::json_field_or_default("connector_key", &TransferJobRequest::connector_key),
                                base::json_field_or_default("profile_id", &TransferJobRequest::profile_id),
                                base::json_field_or_default("mapping_id", &TransferJobRequest::mapping_id),
                                base::json_field_or_default("source_paths", &TransferJobRequest::source_paths),
                                base::json_field_or_default("package_label", &TransferJobRequest::package_label),
                                base::json_field_or_default("archive_label", &TransferJobRequest::archive_label),
                                base::json_field_or_default("metadata", &TransferJobRequest::metadata));
}

// Reads the payload (an object by name, an array by position). A payload that does not read
// as a request fails with "Invalid transfer request: " and the reader's message, so a
// mistyped label or metadata never runs under a default label. Without `source_paths` the
// sources come from the payload rule (`assets`).
Result<TransferJobRequest> parse_transfer_job_request(const json& payload);

// The request's source paths, unchanged and in order, once every one is a regular file
// (links followed); the first that is not ends the check.
Result<std::vector<std::string>> require_sources_or_assets(const TransferJobRequest& request);

}  // namespace holvex::enterprise
