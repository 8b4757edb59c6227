#include "portal_sync/client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "http/client.hpp"

namespace holvex::portal_sync {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

bool is_loopback_host(std::string host) {
  for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (host == "localhost" || host == "[::1]") return true;
  // A dotted IPv4 address whose first part is 127.
  int parts = 0;
  std::size_t pos = 0;
  int first = -1;
  while (pos <= host.size()) {
    const auto dot = host.find('.', pos);
    const std::string_view part =
        std::string_view(host).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const int n = std::atoi(std::string(part).c_str());
    if (n > 255) return false;
    if (first < 0) first = n;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::string portal_base_url(std::string_view admin_api_url) {
  while (!admin_api_url.empty() && admin_api_url.back() == '/') admin_api_url.remove_suffix(1);
  return std::string(admin_api_url);
}

std::string refuse_insecure_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  bool allowed = false;
  if (u && url.find('\0') == std::string::npos &&
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string s(scheme);
      allowed = s == "https" || (s == "http" && is_loopback_host(host));
    }
    curl_free(scheme);
    curl_free(host);
  }
  return allowed ? std::string() : "Portal URL must use https: " + url;
}

PortalClient::PortalClient(const PortalSyncConfig& config)
    : base_(portal_base_url(config.admin_api_url)), token_(is_blank(config.auth_token) ? "" : config.auth_token) {}

std::expected<PortalResponse, std::string> PortalClient::send(
    std::string_view method, std::string_view path, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body) const {
  // Each endpoint's path goes after the address: behind a "?" or a "#" of its own it would
  // be no path, and every request, the token with it, would go to the address's one page.
  if (base_.find_first_of("?#") != std::string::npos)
    return std::unexpected("Portal URL must have no query or fragment: " + base_);
  const std::string target = url(path);
  if (auto refused = refuse_insecure_url(target); !refused.empty()) return std::unexpected(refused);

  http::Request request;
  request.method = method == "POST" ? "POST" : "GET";
  request.url = target;
  request.headers = headers;
  if (!token_.empty()) request.headers.emplace_back("authorization", "Bearer " + token_);
  if (request.method == "POST") request.body = std::string(body);
  // One limit on the whole request, the connection included.
  request.connect_timeout = std::chrono::milliseconds(0);
  request.total_timeout = std::chrono::seconds(kPortalRequestTimeoutSecs);
  request.answer_broken_body = true;
  // A failed answer's body only explains the status: a stalled one is not waited for.
  request.failure_body_timeout = std::chrono::seconds(kPortalFailureBodySecs);
  return http::send(request);
}

}  // namespace holvex::portal_sync
