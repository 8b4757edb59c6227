/*
 * Signs requests to S3-compatible storage, sends them with retries and reads the replies into
 * upload ids, ETags, sizes, parts and keys. A request function picks method, query and body and
 * hands them to send, which checks the bucket name and runs send_once until a reply stands or the
 * tries run out. Trouble travels inside as a Failure, which failed turns into the caller's error,
 * except where a 404 is itself an answer. Nothing is remembered between calls: the caller keeps
 * the id from create_multipart_upload and the ETags from upload_part, and passes them on to
 * complete_multipart_upload.
 */
#include "cloud/s3_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "base/util.hpp"
#include "cloud/s3_xml.hpp"
#include "http/client.hpp"

namespace holvex::cloud {

namespace {

using std::chrono::sys_seconds;
using Reply = http::Response;

// When sink_error is set it outranks kind: failed returns it unchanged, without a prefix. Besides
// errors from a sink it carries the bucket name error from send. A status of 0 means that no HTTP
// status of 300 or more lies behind the failure.
struct Failure {
  S3Failure kind;
  std::optional<AppError> sink_error;
  int status = 0;  // the service's HTTP status, for a service error
};

using Sink = std::function<Result<void>(std::string_view)>;

// The choice also decides about retries, since retryable accepts only Dispatch and Timeout: a
// refused request or a bad reply ends the tries at once, while a broken stream may be tried again.
S3Failure transport_failure(http::FailureKind kind) {
  switch (kind) {
    case http::FailureKind::TimedOut: return S3Failure::Timeout;
    case http::FailureKind::Refused: return S3Failure::Construct;
    case http::FailureKind::BadReply: return S3Failure::Response;
    case http::FailureKind::Transport:
    case http::FailureKind::Stream:
    case http::FailureKind::Aborted: return S3Failure::Dispatch;
  }
  return S3Failure::Dispatch;
}

// One try of one request. `body` is sent as it is (no form encoding, no Expect), and the
// path exactly as signed: a key's dot segments stay, or another object would be written.
std::expected<Reply, Failure> send_once(const S3Client& c, std::string_view method, std::string_view bucket,
                                        std::string_view key, const QueryList& query, const HeaderList& headers,
                                        std::string_view body, const Sink* sink, std::size_t max_body) {
  if (!c.endpoint) return std::unexpected(Failure{S3Failure::Construct, {}});
  const auto target = s3_target(*c.endpoint, c.path_style, bucket, key);
  // Read anew for each try, because the SigV4 signature covers the time, in whole seconds, and a
  // service turns down one that is too old.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto signed_req = sign_s3_request(c.signing, method, target, query, headers, body, sys_seconds(now));

  http::Request r;
  r.method = std::string(method);
  // URL and headers both come from the signer. Changing either after signing would make the
  // signature wrong.
  r.url = signed_req.url;
  r.path_as_is = true;
  r.headers.assign(signed_req.headers.begin(), signed_req.headers.end());
  r.body = std::string(body);
  r.connect_timeout = c.transport.connect_timeout;
  r.total_timeout = c.transport.total_timeout;
  // A negative limit becomes 0 here; cast directly to size_t it would turn into an enormous
  // minimum speed.
  r.stall_bytes_per_sec = static_cast<std::size_t>(std::max(0L, c.transport.low_speed_bytes));
  r.stall_time = c.transport.low_speed_time;
  r.max_body_bytes = max_body;
  std::optional<AppError> sink_error;
  if (sink) {
    // Returning false stops the transfer, and the sink's reason is kept outside the callback
    // because the HTTP client only learns that it should stop.
    r.body_sink = [&](std::string_view piece) {
      auto stored = (*sink)(piece);
      if (!stored) sink_error = stored.error();
      return stored.has_value();
    };
  }
  r.aborted = c.transport.aborted;
  auto reply = http::send_request(r);
  // Checked before the reply: a transfer stopped by the sink would otherwise be reported as a
  // transport failure and the sink's own error lost.
  if (sink_error) return std::unexpected(Failure{S3Failure::Response, sink_error});
  if (!reply) return std::unexpected(Failure{transport_failure(reply.error().kind), {}});
  return std::move(*reply);
}

// Other 4xx replies and redirects are final, as the same request would get the same answer. An
// error document under 200 is not tried again either, since only the status is looked at here.
bool retryable(const std::expected<Reply, Failure>& r) {
  if (!r) return !r.error().sink_error && (r.error().kind == S3Failure::Dispatch || r.error().kind == S3Failure::Timeout);
  return r->status >= 500 || r->status == 429;
}

// Sends with the client's tries; a reply of 300 or more, or an <Error> document under 200,
// is a service error.
// The most of a reply body kept in memory; the listings ask for less.
constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// Returns a reply only when its status is below 300. With a sink the body goes there piece by
// piece; without one it is collected in the reply, up to max_body.
std::expected<Reply, Failure> send(const S3Client& c, std::string_view method, std::string_view bucket,
                                   std::string_view key, const QueryList& query, const HeaderList& headers = {},
                                   std::string_view body = {}, const Sink* sink = nullptr,
                                   std::size_t max_body = kMaxReplyBytes) {
  // A stored row may hold a name saved before names were checked: it is never sent.
  if (auto named = check_bucket_name(bucket); !named) return std::unexpected(Failure{S3Failure::Construct, named.error()});
  std::expected<Reply, Failure> r = std::unexpected(Failure{S3Failure::Construct, {}});
  // Zero or negative tries still send the request once, so the placeholder failure in r is always
  // replaced.
  const int tries = std::max(1, c.transport.tries);
  bool sunk_any = false;
  for (int attempt = 0; attempt < tries; ++attempt) {
    bool sunk = false;
    Sink tracking;
    // The mark is set before the sink runs, so even a chunk that the sink refuses counts as handed
    // on.
    if (sink) tracking = [&](std::string_view chunk) {
      sunk = true;
      return (*sink)(chunk);
    };
    r = send_once(c, method, bucket, key, query, headers, body, sink ? &tracking : nullptr, max_body);
    sunk_any = sunk_any || sunk;
    // A body already handed on cannot be taken back, so such a transfer is not tried again.
    if (attempt + 1 == tries || !retryable(r) || sunk_any) break;
    // An aborted request comes back as Dispatch, which retryable accepts, so the flag is asked
    // here to keep an abort from leading to a wait and another try.
    if (c.transport.aborted && c.transport.aborted()) break;
    // The wait doubles: with three tries it is 200 ms after the first and 400 ms after the second;
    // the last try is not followed by a wait.
    const auto wait = std::chrono::milliseconds(200 << attempt);
    if (c.transport.sleep) c.transport.sleep(wait);
    else std::this_thread::sleep_for(wait);
  }
  if (!r) return r;
  // The status is kept so that callers can tell a 404 from other service errors.
  if (r->status >= 300) return std::unexpected(Failure{S3Failure::Service, {}, static_cast<int>(r->status)});
  // S3 can answer 200 and still report an error in the body, notably when completing an upload.
  // The check is left out with a sink, whose bytes have already gone to the caller.
  if (!sink && !r->body.empty() && is_error_document(r->body)) return std::unexpected(Failure{S3Failure::Service, {}});
  return r;
}

// A timeout under the prefix "Failed to put object: " reads "Failed to put object: request has
// timed out".
AppError failed(std::string_view prefix, const Failure& f) {
  if (f.sink_error) return *f.sink_error;
  return AppError::Cloud("{}{}", prefix, s3_failure_text(f.kind));
}

std::optional<std::string> header(const Reply& r, const char* name) { return r.find_header(name); }

HeadResult head_of(const Reply& r) {
  HeadResult out;
  if (auto len = header(r, "content-length")) {
    char* end = nullptr;
    const long long n = std::strtoll(len->c_str(), &end, 10);
    // The whole header must be a number of 0 or more: "12x", "-1" or an empty value leaves the
    // length unset instead of failing the call.
    if (end && *end == '\0' && !len->empty() && n >= 0) out.content_length = n;
  }
  out.e_tag = header(r, "etag");
  return out;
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

Result<void> check_bucket_name(std::string_view bucket) {
  if (bucket.empty()) return {};
  // Plain ASCII ranges keep the answer independent of the locale, and bytes beyond ASCII match
  // none of them.
  const auto alnum = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  };
  bool ok = bucket.size() >= 3 && bucket.size() <= 255 && alnum(bucket.front()) && alnum(bucket.back()) &&
            bucket.find("..") == std::string_view::npos;
  for (const char ch : bucket) ok = ok && (alnum(ch) || ch == '.' || ch == '-' || ch == '_');
  // Four dot-separated runs of digits: an address, which a host name built from it would be.
  std::size_t dots = 0;
  bool digits_only = true;
  for (const char ch : bucket) {
    if (ch == '.') ++dots;
    else digits_only = digits_only && ch >= '0' && ch <= '9';
  }
  if (dots == 3 && digits_only) ok = false;
  if (!ok) return fail(AppError::Cloud("Invalid bucket name: {}", bucket));
  return {};
}

Result<S3Client> build_s3_client(const CloudCredentials& credentials) {
  S3Client c;
  c.signing.access_key = credentials.access_key;
  c.signing.secret_key = credentials.secret_key;
  c.signing.region = credentials.region.value_or("us-east-1");
  c.path_style = credentials.force_path_style;
  // The region must be settled before this call, which takes it. Without a usable endpoint the
  // field stays empty, and send_once answers Construct.
  if (auto ep = s3_endpoint(credentials.endpoint_url, c.signing.region)) c.endpoint = *ep;
  return c;
}

ojson bucket_object_to_json(const BucketObject& o) { return base::write_fields(o); }

Result<std::string> create_multipart_upload(const S3Client& c, std::string_view bucket, std::string_view key) {
  constexpr std::string_view prefix = "Failed to create multipart upload: ";
  auto r = send(c, "POST", bucket, key, {{"uploads", ""}});
  if (!r) return fail(failed(prefix, r.error()));
  // Two layers: an empty outer value means the reply could not be read, an empty inner one that it
  // was read but held no id.
  auto id = read_upload_id(r->body);
  if (!id) return fail(AppError::Cloud("{}{}", prefix, s3_failure_text(S3Failure::Response)));
  if (!*id) return fail(AppError::Cloud("No upload ID returned"));
  return **id;
}

// A part sent again under the same number replaces the earlier one, so send may repeat it. The
// returned ETag must be kept with its part number, as completing the upload needs both.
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

// Parts are written in the order given, without sorting, and S3 wants them by ascending part
// number, so the caller must pass them that way.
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
  // An upload the service no longer knows holds no parts: there is nothing left to abort.
  if (!r && !(r.error().kind == S3Failure::Service && r.error().status == 404))
    return fail(failed("Failed to abort multipart upload: ", r.error()));
  return {};
}

Result<HeadResult> head_object(const S3Client& c, std::string_view bucket, std::string_view key) {
  auto r = send(c, "HEAD", bucket, key, {});
  if (!r) return fail(failed("Failed to head object: ", r.error()));
  return head_of(*r);
}

Result<std::optional<HeadResult>> find_object(const S3Client& c, std::string_view bucket, std::string_view key) {
  auto r = send(c, "HEAD", bucket, key, {});
  // Tested before the general failure below, which would turn a missing object into an error.
  // Other statuses, such as 403, still fail.
  if (!r && r.error().kind == S3Failure::Service && r.error().status == 404) return std::optional<HeadResult>();
  if (!r) return fail(failed("Failed to head object: ", r.error()));
  return std::optional<HeadResult>(head_of(*r));
}


namespace {

// What a listing of `max_keys` keys may take: S3 answers at most 1000 keys a page, each entry
// under a few KiB (a key of 1024 bytes, escaped, and its fields); a reply beyond that is not a
// listing of what was asked, and is not kept.
std::int32_t asked_keys(std::int32_t max_keys) { return std::clamp(max_keys, 0, kMaxListKeys); }
// For 10 keys this is 64 KiB + 10 * 8 KiB = 144 KiB; for 1000 it is 8,257,536 bytes. The count is
// clamped before the cast, since a negative one would become a huge size.
std::size_t listing_bytes(std::int32_t max_keys) {
  return (std::size_t{64} << 10) + static_cast<std::size_t>(asked_keys(max_keys)) * (std::size_t{8} << 10);
}

// Fetches a single page and does not follow a truncated listing; to go on, a caller passes the
// last key it got as start_after. The empty key addresses the bucket itself.
Result<std::vector<ListedObject>> list_page(const S3Client& c, std::string_view bucket, std::string_view prefix,
                                            std::int32_t max_keys, std::string_view start_after) {
  constexpr std::string_view message = "Failed to list objects: ";
  // One clamped count serves the query, the size limit and the reader, so they cannot disagree:
  // 5000 becomes 1000 and -3 becomes 0.
  const std::int32_t asked = asked_keys(max_keys);
  QueryList query{{"list-type", "2"}, {"max-keys", std::to_string(asked)}, {"prefix", std::string(prefix)}};
  if (!start_after.empty()) query.emplace_back("start-after", std::string(start_after));
  auto r = send(c, "GET", bucket, "", query, {}, {}, nullptr, listing_bytes(asked));
  if (!r) return fail(failed(message, r.error()));
  auto listed = read_list_objects_v2(r->body, static_cast<std::size_t>(asked));
  if (!listed) return fail(AppError::Cloud("{}{}", message, s3_failure_text(S3Failure::Response)));
  return std::move(*listed);
}

}  // namespace

Result<std::vector<BucketObject>> list_bucket_page(const S3Client& c, std::string_view bucket,
                                                   std::string_view prefix, std::int32_t max_keys) {
  HOLVEX_TRY(auto listed, list_page(c, bucket, prefix, max_keys, {}));
  std::vector<BucketObject> out;
  out.reserve(listed.size());
  for (auto& e : listed) {
    BucketObject o;
    // An entry without a key or size stays in the list as "" or 0, whereas list_bucket_objects
    // drops entries without a key.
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
  HOLVEX_TRY(auto listed, list_page(c, bucket, prefix, max_keys, start_after));
  std::vector<std::string> keys;
  for (auto& e : listed)
    if (e.key) keys.push_back(std::move(*e.key));
  return keys;
}

// The body is held in memory and copied for each try. A repeated PUT writes the same whole object
// again, and an empty content_type sends no such header.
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
  HOLVEX_TRY(auto parts, list_open_parts(c, bucket, key, upload_id, kMaxPartNumber));
  // Here an unknown upload is an error, worded like any other service error.
  if (!parts) return fail(AppError::Cloud("Failed to list parts: {}", s3_failure_text(S3Failure::Service)));
  return std::move(*parts);
}

Result<std::optional<std::vector<CompletedPart>>> list_open_parts(const S3Client& c, std::string_view bucket,
                                                                  std::string_view key, std::string_view upload_id,
                                                                  std::size_t max_parts) {
  constexpr std::string_view message = "Failed to list parts: ";
  // Besides holding to S3's limit, this keeps max_parts + 1 from wrapping around when a caller
  // passes the largest size_t.
  max_parts = std::min<std::size_t>(max_parts, kMaxPartNumber);
  std::vector<CompletedPart> out;
  std::optional<std::int32_t> marker;
  // A truncated reply without a marker, or one that does not move on, ends the listing; so
  // does a list past `max_parts`, one part more than that kept to say so. Each page moves the
  // marker on, and no part number is above kMaxPartNumber.
  for (std::size_t page = 0; page <= max_parts + 1; ++page) {
    QueryList q{{"uploadId", std::string(upload_id)}};
    if (marker) q.emplace_back("part-number-marker", std::to_string(*marker));
    auto r = send(c, "GET", bucket, key, q, {}, {}, nullptr, kMaxPartsPageBytes);
    // A 404 on a later page gives the empty answer too, and the parts gathered so far are dropped.
    if (!r && r.error().kind == S3Failure::Service && r.error().status == 404)
      return std::optional<std::vector<CompletedPart>>();
    if (!r) return fail(failed(message, r.error()));
    // The limit is at least 1, because the loop ends once out holds more than max_parts. With
    // max_parts 1500 and a first page of 1000 parts, the second page is read with a limit of 501.
    auto listed = read_list_parts(r->body, max_parts + 1 - out.size());
    if (!listed) return fail(AppError::Cloud("{}{}", message, s3_failure_text(S3Failure::Response)));
    // Parts without an ETag are left out, since they could not be named when completing the
    // upload.
    for (auto& p : listed->parts)
      if (p.e_tag) out.push_back(CompletedPart{p.part_number.value_or(0), std::move(*p.e_tag)});
    if (out.size() > max_parts) break;
    if (!listed->is_truncated || !listed->next_part_number_marker) break;
    // A page that says more follow but lists none would be asked for again and again.
    if (listed->parts.empty()) return fail(AppError::Cloud("{}{}", message, s3_failure_text(S3Failure::Response)));
    if (marker && *listed->next_part_number_marker <= *marker) break;
    // No part number lies above the limit, so a marker that has reached it leaves nothing to ask
    // for.
    if (*listed->next_part_number_marker >= static_cast<std::int32_t>(kMaxPartNumber)) break;
    marker = listed->next_part_number_marker;
  }
  return std::optional<std::vector<CompletedPart>>(std::move(out));
}

// A failure before the first chunk may be tried again, but after it there is no second try: the
// sink may then have received only the beginning of the object, and the caller must discard it
// when this returns an error.
Result<void> get_bucket_object(const S3Client& c, std::string_view bucket, std::string_view key,
                               const std::function<Result<void>(std::string_view chunk)>& sink) {
  auto r = send(c, "GET", bucket, key, {}, {}, {}, &sink);
  if (!r) return fail(failed("Failed to get object: ", r.error()));
  return {};
}

}  // namespace holvex::cloud
