/*
 * Turns an action's payload into a typed request and checks its source files; parsing accepts a
 * request without sources, and the separate check rejects it.
 */
#include "enterprise/builtins/transfer/request.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/io.hpp"
#include "enterprise/builtins/common.hpp"

namespace holvex::enterprise {

Result<TransferJobRequest> parse_transfer_job_request(const json& payload) {
  TransferJobRequest request;
  // Any other payload, such as null or a string, leaves the request at its defaults and ends up
  // without sources.
  if (payload.is_object() || payload.is_array()) {
    auto read = base::read_json_value<TransferJobRequest>(payload, {AppError::Kind::Workflow, true});
    if (!read) return fail(AppError::Workflow("Invalid transfer request: {}", read.error().detail()));
    request = std::move(*read);
  }
  // Explicit paths win. For an array payload this adds nothing, since the fallback reads objects
  // only.
  if (request.source_paths.empty()) request.source_paths = payload_source_paths(payload);
  return request;
}

Result<std::vector<std::string>> require_sources_or_assets(const TransferJobRequest& request) {
  if (request.source_paths.empty())
    return fail(AppError::Workflow("transfer/archive job requires source_paths or assets"));
  for (const auto& path : request.source_paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return fail(AppError::Workflow("Failed to stat source path {}: {}", path, base::os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(AppError::Workflow("Source path is not a file: {}", path));
  }
  return request.source_paths;
}

}  // namespace holvex::enterprise
