#pragma once
// The records the cloud store, the S3 client, the upload engine and the commands share,
// each declared once by its field table (JSON forms compact, every field, keys in declared
// order; the stored ones name their table).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"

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
inline constexpr auto fields_of(std::type_identity<CloudCredentials>) {
  using R = CloudCredentials;
  return base::fields<R>("CloudCredentials", base::field("access_key", &R::access_key),
                         base::field("secret_key", &R::secret_key), base::field("region", &R::region),
                         base::field("endpoint_url", &R::endpoint_url),
                         base::field("force_path_style", &R::force_path_style));
}

struct CloudProvider {
  std::string id;
  std::string name;
  std::string provider_type;
  std::string credentials_json;  // plain in memory; protected at rest; sent without its secret key
  std::string bucket;
  std::string prefix;
  std::string created_at;
  std::string updated_at;
  bool secret_set = false;  // in replies only: a secret key is stored behind the masked text
};
inline constexpr auto fields_of(std::type_identity<CloudProvider>) {
  using R = CloudProvider;
  return base::fields<R>("CloudProvider", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("provider_type", &R::provider_type),
                         base::field("credentials_json", &R::credentials_json), base::field("bucket", &R::bucket),
                         base::field("prefix", &R::prefix), base::field("created_at", &R::created_at),
                         base::field("updated_at", &R::updated_at), base::json_only_field("secret_set", &R::secret_set));
}
inline constexpr std::string_view db_table(std::type_identity<CloudProvider>) { return "cloud_providers"; }
inline constexpr bool db_rows_as_stored(std::type_identity<CloudProvider>) { return true; }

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
inline constexpr auto fields_of(std::type_identity<CloudUpload>) {
  using R = CloudUpload;
  return base::fields<R>(
      "CloudUpload", base::field("id", &R::id), base::field("provider_id", &R::provider_id),
      base::field("local_path", &R::local_path), base::field("s3_key", &R::s3_key), base::field("bucket", &R::bucket),
      base::field("file_size", &R::file_size), base::field("status", &R::status),
      base::field("upload_id_s3", &R::upload_id_s3), base::field("parts_completed", &R::parts_completed),
      base::field("parts_total", &R::parts_total), base::field("bytes_uploaded", &R::bytes_uploaded),
      base::field("checksum_local", &R::checksum_local), base::field("checksum_remote", &R::checksum_remote),
      base::field("checksum_verified", &R::checksum_verified), base::field("error_message", &R::error_message),
      base::field("created_at", &R::created_at), base::field("started_at", &R::started_at),
      base::field("completed_at", &R::completed_at), base::field("metadata_json", &R::metadata_json),
      base::field("mhl_path", &R::mhl_path), base::field("retry_count", &R::retry_count),
      base::field("job_id", &R::job_id), base::field("session_id", &R::session_id));
}
inline constexpr std::string_view db_table(std::type_identity<CloudUpload>) { return "cloud_uploads"; }
inline constexpr bool db_rows_as_stored(std::type_identity<CloudUpload>) { return true; }

struct UploadProgress {
  std::string upload_id;
  std::int64_t bytes_uploaded = 0;
  std::int64_t bytes_total = 0;
  std::int32_t parts_completed = 0;
  std::int32_t parts_total = 0;
  std::string status;
  double speed_bps = 0.0;
};
inline constexpr auto fields_of(std::type_identity<UploadProgress>) {
  using R = UploadProgress;
  return base::fields<R>("UploadProgress", base::field("upload_id", &R::upload_id),
                         base::field("bytes_uploaded", &R::bytes_uploaded), base::field("bytes_total", &R::bytes_total),
                         base::field("parts_completed", &R::parts_completed),
                         base::field("parts_total", &R::parts_total), base::field("status", &R::status),
                         base::field("speed_bps", &R::speed_bps));
}

struct CompletedPart {
  std::int32_t part_number = 0;
  std::string e_tag;
  bool operator==(const CompletedPart&) const = default;
};
inline constexpr auto fields_of(std::type_identity<CompletedPart>) {
  using R = CompletedPart;
  return base::fields<R>("CompletedPart", base::field("part_number", &R::part_number), base::field("e_tag", &R::e_tag));
}

struct UploadThrottle {
  bool enabled = false;
  double max_mbps = 0.0;
};
inline constexpr auto fields_of(std::type_identity<UploadThrottle>) {
  using R = UploadThrottle;
  return base::fields<R>("UploadThrottle", base::field("enabled", &R::enabled), base::field("max_mbps", &R::max_mbps));
}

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
inline constexpr auto fields_of(std::type_identity<OfflineQueueItem>) {
  using R = OfflineQueueItem;
  return base::fields<R>("OfflineQueueItem", base::field("id", &R::id), base::field("job_type", &R::job_type),
                         base::field("payload_json", &R::payload_json), base::field("priority", &R::priority),
                         base::field("created_at", &R::created_at), base::field("status", &R::status));
}
inline constexpr std::string_view db_table(std::type_identity<OfflineQueueItem>) { return "offline_queue"; }
inline constexpr bool db_rows_as_stored(std::type_identity<OfflineQueueItem>) { return true; }

struct OfflineQueueStats {
  std::uint32_t pending = 0;
  std::uint32_t syncing = 0;
  std::uint32_t failed = 0;
};
inline constexpr auto fields_of(std::type_identity<OfflineQueueStats>) {
  using R = OfflineQueueStats;
  return base::fields<R>("OfflineQueueStats", base::field("pending", &R::pending), base::field("syncing", &R::syncing),
                         base::field("failed", &R::failed));
}

// Whether one provider's storage answered the connectivity monitor's last probe of it.
struct ProviderConnectivity {
  std::string id;  // the provider's id
  bool reachable = true;
  std::optional<std::string> last_error;  // the last probe's failure, when it failed
};
inline constexpr auto fields_of(std::type_identity<ProviderConnectivity>) {
  using R = ProviderConnectivity;
  return base::fields<R>("ProviderConnectivity", base::field("id", &R::id), base::field("reachable", &R::reachable),
                         base::field("last_error", &R::last_error));
}

// What clearing the finished uploads did: how many rows went, and why any was kept.
struct ClearedUploads {
  std::uint32_t cleared = 0;
  std::vector<std::string> warnings;
};
inline constexpr auto fields_of(std::type_identity<ClearedUploads>) {
  using R = ClearedUploads;
  return base::fields<R>("ClearedUploads", base::field("cleared", &R::cleared), base::field("warnings", &R::warnings));
}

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
inline constexpr auto fields_of(std::type_identity<BucketWatch>) {
  using R = BucketWatch;
  return base::fields<R>("BucketWatch", base::field("id", &R::id), base::field("provider_id", &R::provider_id),
                         base::field("bucket", &R::bucket), base::field("prefix", &R::prefix),
                         base::field("auto_workflow_id", &R::auto_workflow_id),
                         base::field("last_seen_key", &R::last_seen_key), base::field("last_poll_at", &R::last_poll_at),
                         base::field("enabled", &R::enabled), base::field("poll_interval_secs", &R::poll_interval_secs),
                         base::field("created_at", &R::created_at));
}
inline constexpr std::string_view db_table(std::type_identity<BucketWatch>) { return "bucket_watches"; }
inline constexpr bool db_rows_as_stored(std::type_identity<BucketWatch>) { return true; }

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
// The provider as the page gets it: its credentials text with the secret key emptied and
// `secret_set` saying whether one is stored; unreadable credentials become "".
CloudProvider provider_for_page(const CloudProvider& p);
// New credentials text whose secret key was left empty keeps the stored secret key.
Result<std::string> credentials_keeping_secret(std::string_view given, std::string_view stored);
ojson cloud_provider_to_json(const CloudProvider& p);  // the page's form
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
