/*
 * Runs one HTTP request on a fresh libcurl handle and turns the outcome into a Response or a
 * Failure. `send_request` checks the headers, sets the options and blocks in `curl_easy_perform`;
 * meanwhile libcurl calls the `on_*` functions, which share one Transfer on `send_request`'s
 * stack. A callback that ends the transfer first leaves its reason there, because libcurl's return
 * code alone does not tell a wanted stop from a failure. Those reasons are read after the call in
 * a fixed order, before the code itself. `send` takes the same path and drops the failure's kind.
 */
#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/deadlines.hpp"
#include "base/http_status.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"

namespace holvex::http {

namespace {

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks and `send_request` share during one request. The pointers own nothing:
// handle, request and response must outlive `curl_easy_perform`.
struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
  bool body_refused = false;  // the body was not wanted: the transfer was ended on purpose
  bool too_long = false;
  bool sink_refused = false;
  // When the head of the answer in hand was complete, and its status.
  std::optional<std::chrono::steady_clock::time_point> head_done;
  // Only meaningful while `head_done` is set; a new status line resets that one and leaves this as
  // it was.
  long head_status = 0;
  bool body_late = false;  // a failed answer's body outlasted `failure_body_timeout`
  bool aborted = false;    // the request's `aborted` ended it
  std::string stream_error;  // the body stream's own failure
};

// libcurl takes the count returned as bytes to send, and 0 as the end of the body.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->request->body_stream->read(buffer, size * count);
  if (!n) {
    // The text must not stay empty: `send_request` recognises a stream failure by `stream_error`
    // having content.
    t->stream_error = n.error().empty() ? std::string("the body could not be read") : n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Scheme, host and port (the scheme's default when none is written), lower-cased.
std::optional<std::string> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // `c_str()` below would end at a NUL, so two addresses that differ only after it would compare
  // as equal.
  if (!u || url.find('\0') != std::string_view::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK)
      return std::nullopt;
    out += base::ascii_lower(text);
    out += '\n';
    curl_free(text);
  }
  return out;
}

// Returning `n` accepts the piece; any other count makes libcurl end the transfer with
// CURLE_WRITE_ERROR. The flag set before such a return tells `send_request` which of the three
// cases it was.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  if (t->request->skip_success_body) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (t->request->body_sink) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Only a 2xx body goes to the sink. Any other status falls through to the rules below, so an
  // error's text can still be kept in `body`.
  if (t->request->body_sink && status >= 200 && status <= 299) {
    if (t->request->body_sink(std::string_view(data, n))) return n;
    t->sink_refused = true;
    return 0;
  }
  if (!t->request->read_body || (t->request->skip_success_body && status >= 200 && status <= 299)) {
    t->body_refused = true;
    // The result has to differ from `n` to stop the transfer, so an empty piece is answered with
    // 1: a 0 would count as accepted.
    return n == 0 ? 1 : 0;
  }
  // `body` never grows past the limit, so the subtraction below cannot wrap. With a limit of 10, 8
  // bytes held and a piece of 5, 13 is too long, and `keep_body_start` adds the first 2 bytes of
  // the piece.
  if (t->response->body.size() + n > t->request->max_body_bytes) {
    t->too_long = true;
    if (t->request->keep_body_start)
      t->response->body.append(data, t->request->max_body_bytes - t->response->body.size());
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

std::string_view trim_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Called at least once a second while the transfer runs.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A result other than 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK; `aborted`
  // and `body_late` tell the two reasons apart afterwards.
  auto* t = static_cast<Transfer*>(user);
  // The program's exit ends every request: none holds the exit for its deadline.
  if ((t->request->aborted && t->request->aborted()) || base::program_exiting()) {
    t->aborted = true;
    return 1;
  }
  const auto limit = t->request->failure_body_timeout;
  // The clock runs only after a complete head whose status is neither 2xx nor 1xx. A 2xx body may
  // be long and has the other limits; after a 1xx the real answer is still to come.
  if (limit.count() <= 0 || !t->head_done || (t->head_status >= 200 && t->head_status <= 299) ||
      (t->head_status >= 100 && t->head_status <= 199))
    return 0;
  if (std::chrono::steady_clock::now() - *t->head_done < limit) return 0;
  t->body_late = true;
  return 1;
}

// libcurl hands over one whole header line per call, the status line and the closing empty line
// included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // A new status line (a redirect followed, a 100 Continue) starts the headers afresh.
  if (line.starts_with("HTTP/")) {
    // Without this the headers of a followed redirect would be mixed with those of the final
    // answer, and its `head_done` would start the body's time limit too early.
    t->response->headers.clear();
    t->head_done.reset();
    return n;
  }
  // The empty line closes the head; from here `on_progress` measures `failure_body_timeout`.
  if (line == "\r\n" || line == "\n") {
    t->head_done = std::chrono::steady_clock::now();
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->head_status);
    return n;
  }
  // The split is at the first colon, so a value with colons of its own, such as an address with a
  // port, stays whole.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response->headers.emplace_back(std::string(trim_crlf(line.substr(0, colon))),
                                    std::string(trim_crlf(line.substr(colon + 1))));
  return n;
}

// `too_long` goes first because the stop made by `on_body` arrives as CURLE_WRITE_ERROR, which the
// switch would call Transport.
FailureKind failure_kind(CURLcode rc, bool too_long) {
  if (too_long) return FailureKind::BadReply;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::TimedOut;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT: return FailureKind::Refused;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return FailureKind::BadReply;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR: return FailureKind::Stream;
    default: return FailureKind::Transport;
  }
}

std::string no_proxy_list() {
  const char* own = std::getenv("no_proxy");
  if (!own || !*own) own = std::getenv("NO_PROXY");
  if (!own || !*own) return kLoopbackHosts;
  // "*" alone means every host; it is no pattern within a list.
  if (std::string_view(own) == "*") return "*";
  return std::string(own) + "," + kLoopbackHosts;
}

bool is_bodyless(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

std::string Response::header(std::string_view name) const { return find_header(name).value_or(std::string()); }

// Only the first match is returned; for a header that may come several times, walk `headers`.
std::optional<std::string> Response::find_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto oa = origin_of(a);
  const auto ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

std::string error_body_text(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const auto step = base::decode_utf8_at(body, i);
    // An invalid sequence is counted as 3 bytes, the length of U+FFFD in UTF-8. With 4095 bytes
    // written, a two-byte character would make 4097, over the 4096 allowed, so the text ends at
    // 4095.
    const std::size_t width = step.ok ? step.length : 3;
    if (out.size() + width > kErrorBodyBytes) break;
    if (step.ok) out.append(body.substr(i, step.length));
    else base::append_utf8(out, U'\uFFFD');
    // Moves on by at least one byte, so a step of length 0 cannot loop forever.
    i += std::max<std::size_t>(step.length, 1);
  }
  return out;
}

std::string status_text(long status) { return fmt::format("{} {}", status, base::http_reason_phrase(status)); }

std::expected<Response, std::string> send(const Request& request) {
  auto answer = send_request(request);
  if (!answer) return std::unexpected(std::move(answer.error().text));
  return std::move(*answer);
}

std::expected<Response, Failure> send_request(const Request& request) {
  const auto refused = [](std::string text) { return std::unexpected(Failure{FailureKind::Refused, std::move(text)}); };
  if (request.url.find('\0') != std::string::npos) return refused("URL contains a NUL character");
  // libcurl's global setup runs once per process, and threads arriving meanwhile wait for it. Its
  // result is kept, so a failed setup refuses every later request too.
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> h(global == CURLE_OK ? curl_easy_init() : nullptr);
  if (!h) return refused(curl_easy_strerror(global != CURLE_OK ? global : CURLE_OUT_OF_MEMORY));

  curl_slist* list = nullptr;
  bool built = true;
  auto add = [&](const std::string& line) {
    // On failure the append returns null and leaves the old list intact, so `list` keeps its value
    // and can still be freed, while `built` remembers that a line is missing.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    built = built && next != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    // A line break would start another header line, a colon in the name would move the split
    // between name and value, and a NUL would cut the line at `c_str()`.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      // No owner holds the list yet at this point, so this early return has to free it itself.
      std::unique_ptr<curl_slist, ListFree> drop(list);
      return refused(fmt::format("invalid header {}", base::utf8_lossy(name)));
    }
    // libcurl drops "Name:" without a value; "Name;" sends it empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own "Expect: 100-continue" is part of no peer's protocol here, and its form
  // Content-Type is no caller's.
  add("Expect:");
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& h) { return base::iequals_ascii(h.first, "Content-Type"); });
  if (!typed) add("Content-Type:");
  // libcurl does not copy the list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, ListFree> header_list(list);
  if (!built) return refused("out of memory while building the request");

  Response response;
  CURL* c = h.get();
  Transfer t;
  t.handle = c;
  t.request = &request;
  t.response = &response;
  // Starts empty: if libcurl writes no detail, the error falls back to the general text for the
  // code.
  char errbuf[CURL_ERROR_SIZE] = {};
  // Keeps libcurl from using signals for its timeouts, which do not go well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // OpenSSL's SSL_CERT_FILE names the roots (libcurl itself does not read that variable).
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request to this station itself never goes through a proxy (a proxy variable would
  // otherwise see plain-http loopback traffic, tokens included); the user's own list stays.
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    const bool secure = request.url.size() >= 8 && base::iequals_ascii(std::string_view(request.url).substr(0, 8), "https://");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  }
  // The order of the branches matters: a GET or HEAD is settled first, so a `body_stream` set on
  // one is not looked at.
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.body_stream) {
    // An upload is a PUT by default, so any other method has to be named.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    if (request.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_stream->size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
  } else {
    if (request.method == "POST") curl_easy_setopt(c, CURLOPT_POST, 1L);
    else curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!is_bodyless(request.method)) {
      // libcurl reads the body from the request's own memory without copying it. The explicit size
      // lets it contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // Both values are needed: with either at 0 the stall check stays off.
  if (request.stall_bytes_per_sec > 0 && request.stall_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.stall_bytes_per_sec));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl calls `on_progress` only with this at 0; without it neither a cancel nor
  // `failure_body_timeout` would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(c);
  // The connect and stall limits end with the same timeout code as the total limit, so the time
  // taken decides whether the error may name the request's deadline.
  const auto took = std::chrono::steady_clock::now() - started;
  // Read even after a failure: 0 means that no status arrived, so there is no answer to give.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Here the write error is the expected end of a body nobody wanted, so it must be caught before
  // the failures below.
  if (rc == CURLE_WRITE_ERROR && t.body_refused && response.status != 0) return response;
  if (!t.stream_error.empty()) return std::unexpected(Failure{FailureKind::Stream, t.stream_error});
  if (t.aborted) return std::unexpected(Failure{FailureKind::Aborted, "aborted"});
  if (t.sink_refused) return std::unexpected(Failure{FailureKind::Stream, "the body could not be stored"});
  std::string what;
  if (t.too_long) what = fmt::format("reply body longer than {} bytes", request.max_body_bytes);
  else if (t.body_late)
    what = fmt::format("reply body not complete within {}", base::deadlines::deadline_text(request.failure_body_timeout));
  else if (rc == CURLE_OPERATION_TIMEDOUT && !request.deadline_name.empty() &&
           base::deadlines::reached(took, request.total_timeout))
    what = base::deadlines::expired(request.deadline_name, request.total_timeout);
  else if (rc != CURLE_OK) what = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  else return response;
  // Only these failures count as a broken body. A total timeout in the middle of a body is not
  // among them and stays a failure even with `answer_broken_body`.
  const bool body_failed = t.too_long || t.body_late || rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                           rc == CURLE_BAD_CONTENT_ENCODING;
  // A late body was stopped by `on_progress`, whose code `failure_kind` would report as Stream;
  // hence TimedOut is chosen here.
  if (!request.answer_broken_body || response.status == 0 || !body_failed)
    return std::unexpected(Failure{t.body_late ? FailureKind::TimedOut : failure_kind(rc, t.too_long), std::move(what)});
  // What arrived of a late body is kept: it says why the answer failed.
  if (!t.body_late && !(t.too_long && request.keep_body_start)) response.body.clear();
  response.body_error = std::move(what);
  return response;
}

}  // namespace holvex::http
