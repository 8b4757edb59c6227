#pragma once
// AWS Signature Version 4 for S3 requests, and the request addressing (path style or the
// bucket in the host name) that the signature covers. Header-based signing with a signed
// payload: `x-amz-content-sha256` is the hex SHA-256 of the body.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace holvex::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using QueryList = std::vector<std::pair<std::string, std::string>>;  // names and values unencoded

struct SigningCredentials {
  std::string access_key;
  std::string secret_key;
  std::string region;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// SigV4's encoding: A-Z a-z 0-9 - . _ ~ kept, every other byte as %XX (upper-case hex);
// "/" kept too unless `encode_slash`.
std::string uri_encode(std::string_view s, bool encode_slash);

// Names and values encoded, pairs sorted by name then value, "name=value" joined by "&".
// The same text goes on the wire, so what is sent is what is signed.
std::string canonical_query_string(const QueryList& query);

// "20130524T000000Z".
std::string amz_date(std::chrono::sys_seconds when);

// What is signed. `canonical_uri` is the request path exactly as sent (S3 paths are encoded
// once, see `s3_target`); `headers` are every header to sign, Host among them.
struct SigV4Request {
  std::string method;
  std::string canonical_uri;
  std::string canonical_query;
  HeaderList headers;
  std::string payload_sha256;
};

// Every step of the signature, so each can be compared with a published example.
struct SigV4Signature {
  std::string canonical_request;
  std::string signed_headers;  // "host;range;x-amz-content-sha256;x-amz-date"
  std::string string_to_sign;
  std::string signature;       // hex
  std::string authorization;   // the Authorization header's value
};

// Signs for the service "s3" in the credentials' region at `when`.
SigV4Signature sign_v4(const SigV4Request& request, const SigningCredentials& credentials,
                       std::chrono::sys_seconds when);

// Where requests go: a custom endpoint ("http://127.0.0.1:9000", "https://s3.example.com/base")
// or, without one, the region's standard S3 endpoint.
struct S3Endpoint {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host, with ":port" when given
  std::string base_path;  // "" or "/base" (no trailing "/")
};

// An endpoint that cannot be used (not http or https, no host, a query part; no endpoint
// and a region that names none) is a Cloud error, before anything is sent.
Result<S3Endpoint> s3_endpoint(const std::optional<std::string>& endpoint_url, std::string_view region);

// One request's address: the bucket as the first path segment (path style) or in front of
// the host name. An empty key addresses the bucket itself.
struct S3Target {
  std::string base_url;  // scheme://host[:port]
  std::string host;      // the Host header
  std::string path;      // encoded, and the canonical URI
};
S3Target s3_target(const S3Endpoint& endpoint, bool path_style, std::string_view bucket, std::string_view key);

struct SignedRequest {
  std::string url;     // base_url + path + "?" + the canonical query (when there is one)
  HeaderList headers;  // Host, the given headers, x-amz-content-sha256, x-amz-date, Authorization
};

// Signs one S3 request whose body is `body`. `headers` are extra headers to send and sign
// (Content-Type, Content-MD5, Range…), never Host, x-amz-date or x-amz-content-sha256.
SignedRequest sign_s3_request(const SigningCredentials& credentials, std::string_view method, const S3Target& target,
                              const QueryList& query, const HeaderList& headers, std::string_view body,
                              std::chrono::sys_seconds when);

}  // namespace holvex::cloud
