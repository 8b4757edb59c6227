#include "cloud/s3_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/util.hpp"
#include "cloud/s3_xml.hpp"

namespace holvex::cloud {

namespace {

using std::chrono::sys_seconds;

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; the last of a repeated name
  std::string body;
};

struct Failure {
  S3Failure kind;
  std::optional<AppError> sink_error;
};

using Sink = std::function<Result<void>(std::string_view)>;

struct Transfer {
  CURL* handle = nullptr;
  Reply reply;
  const Sink* sink = nullptr;
  bool sunk = false;
  std::optional<AppError> sink_error;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->reply.headers.clear();  // a new response (after 100 Continue)
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t->reply.headers[lower(line.substr(0, colon))] = std::string(value);
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (t->sink && status >= 200 && status < 300) {
    t->sunk = true;
    if (auto r = (*t->sink)(std::string_view(data, len)); !r) {
      t->sink_error = r.error();
      return 0;  // aborts the transfer
    }
    return len;
  }
  t->reply.body.append(data, len);
  return len;
}

CURL* curl_handle() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return global == CURLE_OK ? curl_easy_init() : nullptr;
}

S3Failure transport_failure(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return S3Failure::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT: return S3Failure::Construct;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return S3Failure::Response;
    default: return S3Failure::Dispatch;
  }
}

// One try of one request. `body` is sent as it is (no form encoding, no Content-Type of
// curl's own, no Expect).
std::expected<Reply, Failure> send_once(const S3Client& c, std::string_view method, std::string_view bucket,
                                        std::string_view key, const QueryList& query, const HeaderList& headers,
                                        std::string_view body, const Sink* sink) {
  if (!c.endpoint) return std::unexpected(Failure{S3Failure::Construct, {}});
  const auto target = s3_target(*c.endpoint, c.path_style, bucket, key);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto signed_req = sign_s3_request(c.signing, method, target, query, headers, body, sys_seconds(now));

  std::unique_ptr<CURL, CurlFree> h(curl_handle());
  if (!h) return std::unexpected(Failure{S3Failure::Construct, {}});
  CURL* e = h.get();
  curl_slist* list = nullptr;
  for (const auto& [name, value] : signed_req.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  if (std::none_of(headers.begin(), headers.end(), [](const auto& p) { return lower(p.first) == "content-type"; }))
    list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  std::unique_ptr<curl_slist, CurlFree> header_list(list);

  Transfer t;
  t.handle = e;
  t.sink = sink;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, signed_req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.transport.connect_timeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, c.transport.low_speed_bytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(c.transport.low_speed_time.count()));
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    if (method != "DELETE" || !body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
  }
  const CURLcode code = curl_easy_perform(e);
  if (t.sink_error) return std::unexpected(Failure{S3Failure::Response, t.sink_error});
  if (code != CURLE_OK) return std::unexpected(Failure{transport_failure(code), {}});
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.reply.status);
  (void)t.sunk;
  return std::move(t.reply);
}

bool retryable(const std::expected<Reply, Failure>& r) {
  if (!r) return !r.error().sink_error && (r.error().kind == S3Failure::Dispatch || r.error().kind == S3Failure::Timeout);
  return r->status >= 500 || r->status == 429;
}

// Sends with the client's tries; a reply of 300 or more, or an <Error> document under 200,
// is a service error.
std::expected<Reply, Failure> send(const S3Client& c, std::string_view method, std::string_view bucket,
                                   std::string_view key, const QueryList& query, const HeaderList& headers = {},
                                   std::string_view body = {}, const Sink* sink = nullptr) {
  std::expected<Reply, Failure> r = std::unexpected(Failure{S3Failure::Construct, {}});
  const int tries = std::max(1, c.transport.tries);
  bool sunk_any = false;
  for (int attempt = 0; attempt < tries; ++attempt) {
    bool sunk = false;
    Sink tracking;
    if (sink) tracking = [&](std::string_view chunk) {
      sunk = true;
      return (*sink)(chunk);
    };
    r = send_once(c, method, bucket, key, query, headers, body, sink ? &tracking : nullptr);
    sunk_any = sunk_any || sunk;
    // A body already handed on cannot be taken back, so such a transfer is not tried again.
    if (attempt + 1 == tries || !retryable(r) || sunk_any) break;
    const auto wait = std::chrono::milliseconds(200 << attempt);
    if (c.transport.sleep) c.transport.sleep(wait);
    else std::this_thread::sleep_for(wait);
  }
  if (!r) return r;
  if (r->status >= 300) return std::unexpected(Failure{S3Failure::Service, {}});
  if (!sink && !r->body.empty() && is_error_document(r->body)) return std::unexpected(Failure{S3Failure::Service, {}});
  return r;
}

AppError failed(std::string_view prefix, const Failure& f) {
  if (f.sink_error) return *f.sink_error;
  return AppError::Cloud("{}{}", prefix, s3_failure_text(f.kind));
}

std::optional<std::string> header(const Reply& r, const char* name) {
  const auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string_view s3_failure_text(S3Failure f) {
  switch (f) {
    case S3Failure::Construct: return "failed to construct request";
    case S3Failure::Timeout: return "request has timed out";
    case S3Failure::Dispatch: return "dispatch failure";
    case S3Failure::Response: return "response error";
    case S3Failure::Service: return "service error";
  }
  return "service error";
}

Result<S3Client> build_s3_client(const CloudCredentials& credentials) {
  S3Client c;
  c.signing.access_key = credentials.access_key;
  c.signing.secret_key = credentials.secret_key;
  c.signing.region = credentials.region.value_or("us-east-1");
  c.path_style = credentials.force_path_style;
  if (auto ep = s3_endpoint(credentials.endpoint_url, c.signing.region)) c.endpoint = *ep;
  return c;
}

ojson bucket_object_to_json(const BucketObject& o) { return base::write_fields(o); }

Result<std::string> create_multipart_upload(const S3Client& c, std::string_view bucket, std::string_view key) {
  constexpr std::string_view prefix = "Failed to create multipart upload: ";
  auto r = send(c, "POST", bucket, key, {{"uploads", ""}});
  if (!r) return fail(failed(prefix, r.error()));
  auto id = read_upload_id(r->body);
  if (!id) return fail(AppError::Cloud("{}{}", prefix, s3_failure_text(S3Failure::Response)));
  if (!*id) return fail(AppError::Cloud("No upload ID returned"));
  return **id;
}

Result<std::string> upload_part(const S3Client& c, std::string_view bucket, std::string_view key,
                                std::string_view upload_id, std::int32_t part_number, std::string_view body,
                                std::string_view content_md5) {
  HeaderList headers;
  if (!content_md5.empty()) headers.emplace_back("Content-MD5", std::string(content_md5));
  auto r = send(c, "PUT", bucket, key, {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}},
                headers, body);
  if (!r) return fail(failed(fmt::format("Failed to upload part {}: ", part_number), r.error()));
  auto etag = header(*r, "etag");
  if (!etag) return fail(AppError::Cloud("No ETag returned for part {}", part_number));
  return *etag;
}

Result<void> complete_multipart_upload(const S3Client& c, std::string_view bucket, std::string_view key,
                                       std::string_view upload_id, const std::vector<CompletedPart>& parts) {
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& p : parts)
    xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", p.part_number, base::xml_escape(p.e_tag));
  xml += "</CompleteMultipartUpload>";
  auto r = send(c, "POST", bucket, key, {{"uploadId", std::string(upload_id)}}, {}, xml);
  if (!r) return fail(failed("Failed to complete multipart upload: ", r.error()));
  return {};
}

Result<void> abort_multipart_upload(const S3Client& c, std::string_view bucket, std::string_view key,
                                    std::string_view upload_id) {
  auto r = send(c, "DELETE", bucket, key, {{"uploadId", std::string(upload_id)}});
  if (!r) return fail(failed("Failed to abort multipart upload: ", r.error()));
  return {};
}

Result<HeadResult> head_object(const S3Client& c, std::string_view bucket, std::string_view key) {
  auto r = send(c, "HEAD", bucket, key, {});
  if (!r) return fail(failed("Failed to head object: ", r.error()));
  HeadResult out;
  if (auto len = header(*r, "content-length")) {
    char* end = nullptr;
    const long long n = std::strtoll(len->c_str(), &end, 10);
    if (end && *end == '\0' && !len->empty() && n >= 0) out.content_length = n;
  }
  out.e_tag = header(*r, "etag");
  return out;
}

Result<std::vector<BucketObject>> list_bucket_page(const S3Client& c, std::string_view bucket,
                                                   std::string_view prefix, std::int32_t max_keys) {
  constexpr std::string_view message = "Failed to list objects: ";
  auto r = send(c, "GET", bucket, "",
                {{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}, {"prefix", std::string(prefix)}});
  if (!r) return fail(failed(message, r.error()));
  auto listed = read_list_objects_v2(r->body);
  if (!listed) return fail(AppError::Cloud("{}{}", message, s3_failure_text(S3Failure::Response)));
  std::vector<BucketObject> out;
  out.reserve(listed->size());
  for (auto& e : *listed) {
    BucketObject o;
    o.key = e.key.value_or("");
    o.size = e.size.value_or(0);
    if (e.last_modified) o.last_modified = format_bucket_time(*e.last_modified);
    o.e_tag = e.e_tag;
    out.push_back(std::move(o));
  }
  return out;
}

Result<std::vector<std::string>> list_bucket_objects(const S3Client& c, std::string_view bucket,
                                                     std::string_view prefix, std::int32_t max_keys,
                                                     std::string_view start_after) {
  constexpr std::string_view message = "Failed to list objects: ";
  QueryList query{{"list-type", "2"}, {"max-keys", std::to_string(max_keys)}, {"prefix", std::string(prefix)}};
  if (!start_after.empty()) query.emplace_back("start-after", std::string(start_after));
  auto r = send(c, "GET", bucket, "", query);
  if (!r) return fail(failed(message, r.error()));
  auto listed = read_list_objects_v2(r->body);
  if (!listed) return fail(AppError::Cloud("{}{}", message, s3_failure_text(S3Failure::Response)));
  std::vector<std::string> keys;
  for (auto& e : *listed)
    if (e.key) keys.push_back(std::move(*e.key));
  return keys;
}

Result<void> put_object(const S3Client& c, std::string_view bucket, std::string_view key, std::string_view body,
                        std::string_view content_type) {
  HeaderList headers;
  if (!content_type.empty()) headers.emplace_back("Content-Type", std::string(content_type));
  auto r = send(c, "PUT", bucket, key, {}, headers, body);
  if (!r) return fail(failed("Failed to put object: ", r.error()));
  return {};
}

Result<std::vector<CompletedPart>> list_parts(const S3Client& c, std::string_view bucket, std::string_view key,
                                              std::string_view upload_id) {
  constexpr std::string_view message = "Failed to list parts: ";
  std::vector<CompletedPart> out;
  std::optional<std::int32_t> marker;
  // A truncated reply without a marker, or one that does not move on, ends the listing.
  for (int page = 0; page < 100000; ++page) {
    QueryList q{{"uploadId", std::string(upload_id)}};
    if (marker) q.emplace_back("part-number-marker", std::to_string(*marker));
    auto r = send(c, "GET", bucket, key, q);
    if (!r) return fail(failed(message, r.error()));
    auto listed = read_list_parts(r->body);
    if (!listed) return fail(AppError::Cloud("{}{}", message, s3_failure_text(S3Failure::Response)));
    for (auto& p : listed->parts)
      if (p.e_tag) out.push_back(CompletedPart{p.part_number.value_or(0), std::move(*p.e_tag)});
    if (!listed->is_truncated || !listed->next_part_number_marker) break;
    if (marker && *listed->next_part_number_marker <= *marker) break;
    marker = listed->next_part_number_marker;
  }
  return out;
}

Result<void> get_bucket_object(const S3Client& c, std::string_view bucket, std::string_view key,
                               const std::function<Result<void>(std::string_view chunk)>& sink) {
  auto r = send(c, "GET", bucket, key, {}, {}, {}, &sink);
  if (!r) return fail(failed("Failed to get object: ", r.error()));
  return {};
}

}  // namespace holvex::cloud
