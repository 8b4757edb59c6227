#include "portal_sync/client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/http_status.hpp"

namespace holvex::portal_sync {

namespace {

constexpr std::size_t kMaxReplyBytes = 64u << 20;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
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

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * count > kMaxReplyBytes) return 0;
  body->append(data, size * count);
  return size * count;
}

}  // namespace

std::string portal_base_url(std::string_view admin_api_url) {
  while (!admin_api_url.empty() && admin_api_url.back() == '/') admin_api_url.remove_suffix(1);
  return std::string(admin_api_url);
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : value) {
    if ((ch < 0x80 && std::isalnum(ch)) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::string portal_status_text(long status) { return fmt::format("{} {}", status, base::http_reason_phrase(status)); }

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
  const std::string target = url(path);
  if (auto refused = refuse_insecure_url(target); !refused.empty()) return std::unexpected(refused);

  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> h(global == CURLE_OK ? curl_easy_init() : nullptr);
  if (!h) return std::unexpected(std::string(curl_easy_strerror(global != CURLE_OK ? global : CURLE_OUT_OF_MEMORY)));

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  };
  bool built = true;
  // libcurl drops "Name:" without a value; "Name;" sends it empty.
  for (const auto& [name, value] : headers) built = built && add(value.empty() ? name + ";" : name + ": " + value);
  if (!token_.empty()) built = built && add("authorization: Bearer " + token_);
  // libcurl's own "Expect: 100-continue" is not part of the portal's protocol.
  built = built && add("Expect:");
  std::unique_ptr<curl_slist, ListFree> header_list(list);
  if (!built) return std::unexpected(std::string("out of memory while building the request"));

  PortalResponse reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kPortalRequestTimeoutSecs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK) {
    std::string what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A status that arrived with a body that did not is an answer whose body cannot be read.
    const bool body_failed = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR ||
                             rc == CURLE_BAD_CONTENT_ENCODING;
    if (reply.status == 0 || !body_failed) return std::unexpected(std::move(what));
    reply.body.clear();
    reply.body_error = std::move(what);
  }
  return reply;
}

}  // namespace holvex::portal_sync
