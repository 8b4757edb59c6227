#pragma once
// The portal link's use of the general HTTP client: the base address, the bearer rule, one
// time-out on every request and plain HTTP only to this machine.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "portal_sync/engine.hpp"

namespace holvex::portal_sync {

inline constexpr long kPortalRequestTimeoutSecs = 30;
// Once a status other than 2xx is in, its body may take this long; what arrived is kept.
inline constexpr long kPortalFailureBodySecs = 5;

// `admin_api_url` with every trailing "/" removed.
std::string portal_base_url(std::string_view admin_api_url);
// "503 Service Unavailable", "599 <unknown status code>".
inline std::string portal_status_text(long status) { return http::status_text(status); }
// Empty when the address may carry the token: https, or http to 127.0.0.0/8, ::1 or localhost.
std::string refuse_insecure_url(const std::string& url);

// The status, the body, and `body_error` when the status arrived but the body broke off.
using PortalResponse = http::Response;

class PortalClient {
public:
  explicit PortalClient(const PortalSyncConfig& config);

  std::string url(std::string_view path) const { return base_ + std::string(path); }
  // One request; the error is the transport failure's one-line description. A header with an
  // empty value is sent empty, not left out. An address with a query or a fragment is refused.
  std::expected<PortalResponse, std::string> send(std::string_view method, std::string_view path,
                                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                                  std::string_view body) const;

private:
  std::string base_;
  std::string token_;  // as stored; empty when blank
};

}  // namespace holvex::portal_sync
