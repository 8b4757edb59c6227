#pragma once
// The one place that talks to S3-compatible storage: our SigV4 over the general HTTP client. Each function
// sends only the fields its callers rely on and turns every failure into a Cloud error whose
// text is a fixed prefix and one of five categories, never the service's own words.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cloud/records.hpp"
#include "cloud/sigv4.hpp"

namespace holvex::cloud {

enum class S3Failure { Construct, Timeout, Dispatch, Response, Service };
std::string_view s3_failure_text(S3Failure f);

// Transfer settings; the defaults are what the station uses.
struct S3Transport {
  std::chrono::seconds connect_timeout{10};
  long low_speed_bytes = 1024;             // a transfer slower than this…
  std::chrono::seconds low_speed_time{60};  // …for this long is aborted as timed out
  int tries = 3;                           // on 5xx, 429 and transport failures
  std::function<void(std::chrono::milliseconds)> sleep;  // between tries; a real sleep when empty
  // Raised while a request is in flight, it ends the request at once (no further try).
  std::function<bool()> aborted;
  // The longest one try may take, start to end; 0 for none (a part's transfer may be long).
  std::chrono::milliseconds total_timeout{0};
};

struct S3Client {
  SigningCredentials signing;
  std::optional<S3Endpoint> endpoint;  // none: every request fails to construct
  bool path_style = false;
  S3Transport transport;
};

// A bucket name no S3 service holds fails with "Invalid bucket name: " and the name: one
// that could change a request's host or path ("..", "/", "#", "?", ":", "@", a blank, a
// control character or a byte beyond ASCII), and any other that breaks the naming rules: 3
// to 255 letters, digits, ".", "-" and "_", beginning and ending with a letter or a digit,
// no two dots side by side, not an IPv4 address. What S3-compatible stores and older AWS
// buckets allow beyond AWS's rules of today (capitals, "_", up to 255) passes; so does the
// empty name (no bucket: the service itself).
Result<void> check_bucket_name(std::string_view bucket);

// Never fails: an unusable endpoint shows as "failed to construct request" on first use.
Result<S3Client> build_s3_client(const CloudCredentials& credentials);

struct HeadResult {
  std::optional<std::int64_t> content_length;
  std::optional<std::string> e_tag;
};

struct BucketObject {
  std::string key;
  std::int64_t size = 0;
  std::optional<std::string> last_modified;
  std::optional<std::string> e_tag;
};
inline constexpr auto fields_of(std::type_identity<BucketObject>) {
  using R = BucketObject;
  return base::fields<R>("BucketObject", base::field("key", &R::key), base::field("size", &R::size),
                         base::field("last_modified", &R::last_modified), base::field("e_tag", &R::e_tag));
}
ojson bucket_object_to_json(const BucketObject& o);

Result<std::string> create_multipart_upload(const S3Client& c, std::string_view bucket, std::string_view key);
// `content_md5` is the Base64 MD5 of `body`; the service refuses a part that does not match.
Result<std::string> upload_part(const S3Client& c, std::string_view bucket, std::string_view key,
                                std::string_view upload_id, std::int32_t part_number, std::string_view body,
                                std::string_view content_md5);
Result<void> complete_multipart_upload(const S3Client& c, std::string_view bucket, std::string_view key,
                                       std::string_view upload_id, const std::vector<CompletedPart>& parts);
// An upload the service answers 404 for (completed or aborted already) counts as aborted.
Result<void> abort_multipart_upload(const S3Client& c, std::string_view bucket, std::string_view key,
                                    std::string_view upload_id);
Result<HeadResult> head_object(const S3Client& c, std::string_view bucket, std::string_view key);
// Like head_object, but no object under the key (404) is an empty answer, not a failure.
Result<std::optional<HeadResult>> find_object(const S3Client& c, std::string_view bucket, std::string_view key);
// S3's own limits: keys in one listing page, the highest part number of an upload.
inline constexpr std::int32_t kMaxListKeys = 1000;
inline constexpr std::size_t kMaxPartNumber = 10000;
// The most of one ListParts reply kept (a page of 1000 parts is well under 1 MiB).
inline constexpr std::size_t kMaxPartsPageBytes = std::size_t{4} << 20;

// One page of keys; with `start_after` only the keys after it in byte order. At most
// `max_keys` (0 to kMaxListKeys) are asked for and kept: a reply larger than such a page can
// be fails as a response error, whatever it holds.
Result<std::vector<std::string>> list_bucket_objects(const S3Client& c, std::string_view bucket,
                                                     std::string_view prefix, std::int32_t max_keys,
                                                     std::string_view start_after = {});
Result<std::vector<BucketObject>> list_bucket_page(const S3Client& c, std::string_view bucket,
                                                   std::string_view prefix, std::int32_t max_keys);
Result<void> put_object(const S3Client& c, std::string_view bucket, std::string_view key, std::string_view body,
                        std::string_view content_type);
Result<std::vector<CompletedPart>> list_parts(const S3Client& c, std::string_view bucket, std::string_view key,
                                              std::string_view upload_id);
// Like list_parts, but an upload the service no longer knows (404: completed or aborted) is
// an empty answer. The listing stops past `max_parts` (at most kMaxPartNumber): a list longer
// than that has max_parts + 1 parts, and nothing more is read.
Result<std::optional<std::vector<CompletedPart>>> list_open_parts(const S3Client& c, std::string_view bucket,
                                                                  std::string_view key, std::string_view upload_id,
                                                                  std::size_t max_parts);
// Streams the body to `sink` (called only once the service has answered with success); a
// sink error ends the transfer and is returned as it is.
Result<void> get_bucket_object(const S3Client& c, std::string_view bucket, std::string_view key,
                               const std::function<Result<void>(std::string_view chunk)>& sink);

}  // namespace holvex::cloud
