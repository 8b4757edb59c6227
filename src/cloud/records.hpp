#pragma once
// The records the cloud store, the S3 client, the upload engine and the commands share,
// with their JSON forms (compact, every field, keys in declared order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace holvex::cloud {

// The S3-interoperability endpoint filled into a GCS provider's credentials.
inline constexpr std::string_view gcs_interop_endpoint = "https://storage.googleapis.com";

struct CloudCredentials {
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> region;
  std::optional<std::string> endpoint_url;
  bool force_path_style = false;
};

struct CloudProvider {
  std::string id;
  std::string name;
  std::string provider_type;
  std::string credentials_json;  // plain in memory and in replies; protected at rest
  std::string bucket;
  std::string prefix;
  std::string created_at;
  std::string updated_at;
};

struct CloudUpload {
  std::string id;
  std::string provider_id;
  std::string local_path;
  std::string s3_key;
  std::string bucket;
  std::int64_t file_size = 0;
  std::string status = "pending";
  std::optional<std::string> upload_id_s3;
  std::int32_t parts_completed = 0;
  std::int32_t parts_total = 0;
  std::int64_t bytes_uploaded = 0;
  std::optional<std::string> checksum_local;
  std::optional<std::string> checksum_remote;
  bool checksum_verified = false;
  std::optional<std::string> error_message;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> metadata_json;
  std::optional<std::string> mhl_path;
  std::int32_t retry_count = 0;
  std::optional<std::string> job_id;
  std::optional<std::string> session_id;
};

struct UploadProgress {
  std::string upload_id;
  std::int64_t bytes_uploaded = 0;
  std::int64_t bytes_total = 0;
  std::int32_t parts_completed = 0;
  std::int32_t parts_total = 0;
  std::string status;
  double speed_bps = 0.0;
};

struct CompletedPart {
  std::int32_t part_number = 0;
  std::string e_tag;
  bool operator==(const CompletedPart&) const = default;
};

struct UploadThrottle {
  bool enabled = false;
  double max_mbps = 0.0;
};

struct UploadCheckpoint {
  std::string upload_id;
  std::string s3_multipart_id;
  std::vector<CompletedPart> completed_parts;
  std::int32_t next_part_number = 1;
  std::int64_t bytes_uploaded = 0;
  std::string updated_at;
};

// Work held while the storage cannot be reached (one row of `offline_queue`).
struct OfflineQueueItem {
  std::string id;
  std::string job_type;
  std::string payload_json;
  std::int32_t priority = 0;
  std::string created_at;
  std::string status = "pending";
};

struct OfflineQueueStats {
  std::uint32_t pending = 0;
  std::uint32_t syncing = 0;
  std::uint32_t failed = 0;
};

// One watched bucket prefix (one row of `bucket_watches`).
struct BucketWatch {
  std::string id;
  std::string provider_id;
  std::string bucket;
  std::string prefix;
  std::optional<std::string> auto_workflow_id;
  std::optional<std::string> last_seen_key;
  std::optional<std::string> last_poll_at;
  bool enabled = true;
  std::int32_t poll_interval_secs = 30;
  std::string created_at;
};

// A fresh "pending" record with a new id and `created_at` now.
CloudUpload new_cloud_upload(std::string_view provider_id, std::string_view local_path, std::string_view s3_key,
                             std::string_view bucket, std::int64_t file_size);

// Strict readers: one JSON value and nothing after it; known keys typed and at most once,
// other keys skipped; missing required fields named in declared order. Their messages name
// fields and JSON types, never the values read (a secret never reaches an error).
Result<CloudCredentials> parse_cloud_credentials(std::string_view text);
Result<std::vector<CompletedPart>> deserialize_completed_parts(std::string_view text);

std::string serialize_cloud_credentials(const CloudCredentials& c);
std::string serialize_completed_parts(const std::vector<CompletedPart>& parts);
ojson cloud_provider_to_json(const CloudProvider& p);
ojson cloud_upload_to_json(const CloudUpload& u);
ojson upload_progress_to_json(const UploadProgress& p);
ojson completed_part_to_json(const CompletedPart& p);
ojson upload_throttle_to_json(const UploadThrottle& t);
ojson offline_queue_item_to_json(const OfflineQueueItem& i);
ojson offline_queue_stats_to_json(const OfflineQueueStats& s);
ojson bucket_watch_to_json(const BucketWatch& w);

// The GCS defaults: the interop endpoint and region "auto" where absent (an empty text stays).
CloudCredentials gcs_endpoint_url(CloudCredentials c);

// Part size of an upload: 8 MiB, larger for files past 10,000 such parts (a whole number of
// MiB), so no upload needs more parts than S3 allows. Derived from the size alone, so a
// resumed run finds the same size.
inline constexpr std::int64_t kBasePartSize = 8 * 1024 * 1024;
inline constexpr std::int64_t kMaxParts = 10000;
std::int64_t part_size_for(std::int64_t file_size);
std::int32_t part_count_for(std::int64_t file_size);

}  // namespace holvex::cloud
