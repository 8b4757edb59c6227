#pragma once
// The MASV transfer ("transfer.masv"): the package is created on the service, every file
// is uploaded to the address the service named for it, and the package status is followed
// until it settles (at most ten status calls).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> run_masv_transfer(std::string_view connector_key, const json& payload,
                                             const IntegrationConnectorConfig* connector,
                                             const IntegrationProfileConfig* profile);
// The same with another pause between status calls (500 ms in service).
Result<ConnectorJobResult> run_masv_transfer(std::string_view connector_key, const json& payload,
                                             const IntegrationConnectorConfig* connector,
                                             const IntegrationProfileConfig* profile, std::chrono::milliseconds pause);

// `api_key`, else `api_token` (each when not blank, used as written), else the value of the
// variable `api_key_secret_ref` names.
std::optional<std::string> resolve_masv_token(const IntegrationConnectorConfig* connector,
                                              const std::optional<std::string>& key_secret_ref);

// One (source path, upload URL) per source in order. Each entry of the create answer serves
// one file: entries named for a file (`source_path`, `path`, `file_name`, `name`) go to it,
// the others by position; a file left without an entry fails before anything is uploaded.
Result<std::vector<std::pair<std::string, std::string>>> match_masv_upload_urls(const json& create_answer,
                                                                                 const std::vector<std::string>& sources);

// The answer's `status_url`, else base + "/packages/" + the package id (percent-encoded as
// one path segment), else none.
std::optional<std::string> masv_status_url(const std::optional<std::string>& status_url,
                                           const std::optional<std::string>& package_id, std::string_view base);

struct MasvStatus {
  json answer;   // the last status answer
  bool settled;  // a success word was seen
};

// At most ten status calls with `pause` after each undecided one; a failure word fails.
Result<MasvStatus> poll_masv_status(const std::string& url, const std::optional<std::string>& token,
                                    std::chrono::milliseconds pause);

// PUTs the file's whole content, read while it is sent; answers the reply's status. The file
// must be a regular one ("<path> is not a regular file").
Result<long> put_masv_upload(const std::string& url, const std::string& path);

std::vector<std::string> lowercase_strings(const std::vector<std::string>& words);

}  // namespace holvex::enterprise
