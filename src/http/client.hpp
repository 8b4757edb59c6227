#pragma once
// The general HTTP client over libcurl: one request, one fresh handle, limits on connect,
// total time and stalls, TLS peers checked against the system roots (or the file that
// SSL_CERT_FILE names), plain http and https only.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holvex::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE, ...
  std::string url;
  Headers headers;  // a header with an empty value is sent empty, not left out
  std::string body;  // sent for any method but GET and HEAD when not empty, or always for POST/PUT/PATCH
  // Zero: no limit of that kind.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
  // A transfer slower than `stall_bytes_per_sec` for `stall_time` is given up.
  std::size_t stall_bytes_per_sec = 0;
  std::chrono::seconds stall_time{0};
  // False: the transfer ends once the status line and headers are in (the body is not read).
  bool read_body = true;
  // A longer body fails the request.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Zero: a redirect is answered as it is. Otherwise up to that many are followed; from an
  // https address they lead only to https addresses.
  int max_redirects = 0;
  // True: a status that arrived with a body that broke off (or outgrew the limit) is an
  // answer, its `body` empty and `body_error` saying why, instead of a failed request.
  bool answer_broken_body = false;
};

struct Response {
  long status = 0;
  Headers headers;  // as received, in order (of the final answer)
  std::string body;
  std::string body_error;  // only with `answer_broken_body`
  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name, compared without regard to ASCII case; empty when none.
  std::string header(std::string_view name) const;
};

// "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(long status);

// One request. The error is the transport failure's one-line description (libcurl's own
// text: "Connection refused", "Operation timed out after 5001 milliseconds ...").
std::expected<Response, std::string> send(const Request& request);

}  // namespace holvex::http
