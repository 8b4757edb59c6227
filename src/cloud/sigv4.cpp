/*
 * Works out where an S3 request goes and signs it with AWS Signature Version 4. s3_endpoint
 * settles the scheme and host, s3_target adds bucket and key, and sign_s3_request canonicalises
 * the query, hashes the body, adds the required headers and calls sign_v4. The path and query that
 * are signed are the very strings put in the URL, so neither may be re-encoded or reordered
 * afterwards. The time is passed in and no state is shared, so equal inputs give equal signatures.
 */
#include "cloud/sigv4.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/utf8.hpp"
#include "base/util.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"

namespace holvex::cloud {

namespace {

using namespace std::chrono;

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "s3";

using Mac = std::array<std::uint8_t, 32>;

Mac hmac_sha256(std::string_view key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// A view of the raw bytes, not hex, valid only while `m` lives. It lets one MAC serve as the key
// of the next.
std::string_view as_text(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

// Leading and trailing blanks dropped, inner runs of blanks as one space.
std::string trim_all(std::string_view v) {
  // A blank is only remembered, and written when a later character follows, so trailing blanks
  // vanish: "  a   b " becomes "a b".
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string yyyymmdd(sys_seconds when) { return base::format_utc(when, "%Y%m%d"); }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  base::MultiHasher h{base::HashAlgorithm::Sha256};
  h.update(bytes);
  return std::move(h).finish().front().hex;
}

// percent_encode's flag has the opposite sense, hence the negation.
std::string uri_encode(std::string_view s, bool encode_slash) { return base::percent_encode(s, !encode_slash); }

std::string canonical_query_string(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(uri_encode(name, true), uri_encode(value, true));
  // Sorting must follow encoding, because encoding changes the order: "a-" sorts before "a/" as
  // raw text, but "a%2F" sorts before "a-".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    // The "=" is written even for an empty value, as SigV4 requires: "uploads" becomes "uploads=".
    out += '=';
    out += value;
  }
  return out;
}

std::string amz_date(sys_seconds when) { return base::format_utc(when, "%Y%m%dT%H%M%SZ"); }

SigV4Signature sign_v4(const SigV4Request& request, const SigningCredentials& credentials, sys_seconds when) {
  // Headers by lower-case name (sorted), repeated names joined with ",".
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    // Values of a repeated name are joined in the order they were given; only the names are
    // sorted.
    auto [it, fresh] = headers.try_emplace(base::ascii_lower(name), trim_all(value));
    if (!fresh) it->second.append(",").append(trim_all(value));
  }
  SigV4Signature s;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    // Each header line ends in a newline, and the format below adds another, which makes the blank
    // line SigV4 expects before the signed names. Both lists come from one walk of the map, so
    // their order agrees.
    canonical_headers += name + ":" + value + "\n";
    if (!s.signed_headers.empty()) s.signed_headers += ';';
    s.signed_headers += name;
  }
  s.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.canonical_uri,
                                    request.canonical_query, canonical_headers, s.signed_headers,
                                    request.payload_sha256);

  // The scope's date and the full timestamp below both come from `when`; they must name the same
  // day for the signature to hold.
  const std::string date = yyyymmdd(when);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, credentials.region, kService);
  s.string_to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date(when), scope, sha256_hex(s.canonical_request));

  // The signing key is a chain of MACs: "AWS4" plus the secret keys the date, and each result keys
  // the next of region, service and "aws4_request". The order is fixed by SigV4.
  std::string secret = "AWS4" + credentials.secret_key;
  Mac key = hmac_sha256(secret, date);
  // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimised away.
  OPENSSL_cleanse(secret.data(), secret.size());
  for (std::string_view part : {std::string_view(credentials.region), kService, std::string_view("aws4_request")})
    key = hmac_sha256(as_text(key), part);
  const Mac signature = hmac_sha256(as_text(key), s.string_to_sign);
  OPENSSL_cleanse(key.data(), key.size());

  s.signature = base::hex_encode(std::span<const std::uint8_t>(signature));
  s.authorization = fmt::format("{} Credential={}/{},SignedHeaders={},Signature={}", kAlgorithm,
                                credentials.access_key, scope, s.signed_headers, s.signature);
  return s;
}

Result<S3Endpoint> s3_endpoint(const std::optional<std::string>& endpoint_url, std::string_view region) {
  if (!endpoint_url) {
    // The region becomes part of a host name, so only lower-case letters, digits and "-" pass; an
    // empty region or one with a dot or slash is refused.
    const bool usable = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!usable) return fail(AppError::Cloud("No S3 endpoint for the region '{}'", region));
    return S3Endpoint{"https", fmt::format("s3.{}.amazonaws.com", region), ""};
  }
  // An endpoint that is set but empty does not fall back to the region; it is refused for having
  // no scheme.
  const std::string_view url = *endpoint_url;
  const auto refuse = [&](std::string_view why) { return fail(AppError::Cloud("Unusable endpoint URL '{}': {}", url, why)); };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("it has no scheme");
  const std::string scheme = base::ascii_lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return refuse("only http and https are supported");
  std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse("it has a query or fragment");
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // User information before the host, marked by "@", is refused with the same message as an empty
  // host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse("it names no host");
  // Trailing slashes go because s3_target adds its own: "/base//" becomes "/base", and a lone "/"
  // becomes "".
  std::string_view base = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return S3Endpoint{scheme, std::string(authority), std::string(base)};
}

S3Target s3_target(const S3Endpoint& endpoint, bool path_style, std::string_view bucket, std::string_view key) {
  S3Target t;
  // Slashes in the key stay as path separators while other reserved bytes are encoded once: "a
  // b/c" becomes "a%20b/c".
  const std::string object = uri_encode(key, false);
  if (path_style) {
    t.host = endpoint.authority;
    t.path = endpoint.base_path + "/" + uri_encode(bucket, true) + (key.empty() ? "" : "/" + object);
  } else {
    t.host = std::string(bucket) + "." + endpoint.authority;
    // With an empty key this leaves "/" after the base path, whereas path style ends at the bucket
    // name.
    t.path = endpoint.base_path + "/" + object;
  }
  t.base_url = endpoint.scheme + "://" + t.host;
  return t;
}

SignedRequest sign_s3_request(const SigningCredentials& credentials, std::string_view method, const S3Target& target,
                              const QueryList& query, const HeaderList& headers, std::string_view body,
                              sys_seconds when) {
  SigV4Request request;
  request.method = std::string(method);
  request.canonical_uri = target.path;
  request.canonical_query = canonical_query_string(query);
  request.payload_sha256 = sha256_hex(body);
  // Host is signed with the same text that base_url is built from, so changing the host afterwards
  // breaks the signature.
  request.headers.emplace_back("Host", target.host);
  for (const auto& h : headers) request.headers.push_back(h);
  request.headers.emplace_back("x-amz-content-sha256", request.payload_sha256);
  request.headers.emplace_back("x-amz-date", amz_date(when));

  SignedRequest out;
  out.url = target.base_url + target.path + (request.canonical_query.empty() ? "" : "?" + request.canonical_query);
  out.headers = request.headers;
  // Authorization is added only to the outgoing headers, after signing, since the signature cannot
  // cover itself.
  out.headers.emplace_back("Authorization", sign_v4(request, credentials, when).authorization);
  return out;
}

}  // namespace holvex::cloud
