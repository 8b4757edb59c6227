#pragma once
// The general HTTP client over libcurl: one request, one fresh handle, limits on connect,
// total time and stalls, TLS peers checked against the system roots (or the file that
// SSL_CERT_FILE names), plain http and https only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holvex::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A body read while it is sent (an upload of a large file): `size` bytes, asked of `read`
// piece by piece (it answers how many bytes it put in the buffer, 0 only at the end, or a
// failure that ends the request with that text).
struct BodyStream {
  std::uint64_t size = 0;
  std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t capacity)> read;
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE, ...
  std::string url;
  Headers headers;  // a header with an empty value is sent empty, not left out
  // libcurl adds no Content-Type of its own (no form encoding): a body's type is the caller's.
  std::string body;  // sent for any method but GET and HEAD when not empty, or always for POST/PUT/PATCH
  // Instead of `body`: sent with its size as Content-Length.
  std::optional<BodyStream> body_stream;
  // Zero: no limit of that kind.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
  // The name of the whole request's deadline ("the webhook deadline"): when `total_timeout`
  // ends the request, the error says "<name> of <time> expired" instead of libcurl's text.
  std::string deadline_name;
  // A transfer slower than `stall_bytes_per_sec` for `stall_time` is given up.
  std::size_t stall_bytes_per_sec = 0;
  std::chrono::seconds stall_time{0};
  // False: the transfer ends once the status line and headers are in (the body is not read).
  bool read_body = true;
  // True: a 2xx answer's body is not read (as with `read_body` false); any other status's is.
  bool skip_success_body = false;
  // A longer body fails the request.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Zero: a redirect is answered as it is. Otherwise up to that many are followed; from an
  // https address they lead only to https addresses.
  int max_redirects = 0;
  // True: a status that arrived with a body that broke off (or outgrew the limit) is an
  // answer, its `body` empty and `body_error` saying why, instead of a failed request.
  bool answer_broken_body = false;
  // With `answer_broken_body`: a body that outgrew `max_body_bytes` keeps its first
  // `max_body_bytes` in `body` (a body that broke off is still answered empty).
  bool keep_body_start = false;
  // Zero: none. Once the head of an answer other than 2xx is in, its body may take at most
  // this long; then the request ends. With `answer_broken_body` that answer is given with
  // what of the body arrived (`body_error` saying it is late), else it is a failure.
  std::chrono::milliseconds failure_body_timeout{0};
  // True: the URL's path is sent as given, dot segments included (a signed path must not change).
  bool path_as_is = false;
  // Set: a 2xx answer's body is handed here piece by piece instead of kept in `body`; false
  // from it ends the request (a failure of kind Stream). Other answers' bodies are kept.
  std::function<bool(std::string_view piece)> body_sink;
  // Asked about once a second while the request runs: true ends it at once (a cancel), a
  // failure of kind Aborted with the text "aborted". The program's exit ends every request so.
  std::function<bool()> aborted;
};

struct Response {
  long status = 0;
  Headers headers;  // as received, in order (of the final answer)
  std::string body;
  std::string body_error;  // only with `answer_broken_body`
  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name, compared without regard to ASCII case; empty when none.
  std::string header(std::string_view name) const;
  std::optional<std::string> find_header(std::string_view name) const;
};

// Why a request got no answer.
enum class FailureKind {
  Refused,    // not sent: a URL, header or method the client does not send, or no memory
  TimedOut,   // a limit of time (connect, total, stall) ended it
  Transport,  // name lookup, connection, TLS, or the connection lost
  BadReply,   // an answer that could not be read, or a body longer than allowed
  Stream,     // the body stream or the body sink failed
  Aborted,    // the request's `aborted` said so
};

struct Failure {
  FailureKind kind;
  std::string text;  // as `send` answers it
};

// The most of a reply body an error text carries.
inline constexpr std::size_t kErrorBodyBytes = 4096;

// The first `kErrorBodyBytes` of a reply body as text for an error: cut before a character
// that would not fit, invalid bytes as U+FFFD.
std::string error_body_text(std::string_view body);

// Hosts no proxy is used for: the loopback addresses, as libcurl's no-proxy list spells them.
inline constexpr const char* kLoopbackHosts = "localhost,127.0.0.0/8,::1";

// "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(long status);

// Whether both addresses name the same scheme, host and port (a default port spelled out
// or not); false when either cannot be read as a URL.
bool same_origin(std::string_view a, std::string_view b);

// One request. The error is the transport failure's one-line description (libcurl's own
// text: "Connection refused", "Operation timed out after 5001 milliseconds ...").
std::expected<Response, std::string> send(const Request& request);
// The same, with the kind of the failure.
std::expected<Response, Failure> send_request(const Request& request);

}  // namespace holvex::http
