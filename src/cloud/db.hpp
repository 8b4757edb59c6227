#pragma once
// The cloud store: providers (credentials in the credential store, or encrypted in the row
// when it refuses), uploads, resume checkpoints. A provider's functions take the Database and
// hold its lock only for their statements: the credential store, which may be slow to answer,
// is asked outside it. Every other function runs while its caller holds the lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cloud/records.hpp"
#include "crypto/field.hpp"

namespace holvex::db {
class Connection;
class Database;
}
namespace holvex::platform {
class CredentialStore;
}

namespace holvex::cloud {

inline constexpr std::string_view kCredentialService = "holvex-cloud-credentials";

// A checkpoint as its row keeps it: the completed parts as their JSON text.
struct StoredCheckpoint {
  std::string upload_id;
  std::string s3_multipart_id;
  std::string completed_parts_json = "[]";
  std::int32_t next_part_number = 1;
  std::int64_t bytes_uploaded = 0;
  std::string updated_at;
};
inline constexpr auto fields_of(std::type_identity<StoredCheckpoint>) {
  using R = StoredCheckpoint;
  return base::fields<R>("StoredCheckpoint", base::field("upload_id", &R::upload_id),
                         base::field("s3_multipart_id", &R::s3_multipart_id),
                         base::field("completed_parts_json", &R::completed_parts_json),
                         base::field("next_part_number", &R::next_part_number),
                         base::field("bytes_uploaded", &R::bytes_uploaded), base::field("updated_at", &R::updated_at));
}
inline constexpr std::string_view db_table(std::type_identity<StoredCheckpoint>) { return "cloud_upload_checkpoints"; }
inline constexpr bool db_rows_as_stored(std::type_identity<StoredCheckpoint>) { return true; }

// Where a store call keeps and finds provider secrets.
struct ProviderKeys {
  const crypto::FieldKey& field_key;
  platform::CredentialStore& credentials;
};

Result<std::optional<CloudProvider>> get_cloud_provider(db::Database& db, const ProviderKeys& keys,
                                                        std::string_view id);
// The row as stored, under the caller's lock: its credentials column as it is, unread.
Result<std::optional<CloudProvider>> read_cloud_provider_row(db::Connection& c, std::string_view id);
Result<std::vector<CloudProvider>> list_cloud_providers(db::Database& db, const ProviderKeys& keys);
Result<void> insert_cloud_provider(db::Database& db, const ProviderKeys& keys, const CloudProvider& p);
// "Provider not found" when its row is gone.
Result<void> update_cloud_provider_row(db::Database& db, const ProviderKeys& keys, const CloudProvider& p);
// Like the update, but keeps the stored credentials column and entry as they are.
Result<void> update_cloud_provider_fields(db::Database& db, const CloudProvider& p);
// The entry goes only after the row is gone, so a refused delete keeps a readable provider.
Result<void> remove_cloud_provider(db::Database& db, platform::CredentialStore& credentials, std::string_view id);

Result<void> store_cloud_credential(platform::CredentialStore& store, std::string_view provider_id,
                                    std::string_view credentials_json);
Result<std::string> load_cloud_credential(platform::CredentialStore& store, std::string_view user);
std::string resolve_cloud_credentials(const ProviderKeys& keys, std::string_view provider_id,
                                      std::string_view stored);

Result<void> insert_cloud_upload(db::Connection& c, const CloudUpload& u);
Result<std::optional<CloudUpload>> find_cloud_upload(db::Connection& c, std::string_view id);
Result<std::vector<CloudUpload>> list_cloud_uploads(db::Connection& c);
// Rows a run left unfinished ("pending", "uploading", "paused", "verifying"), oldest first.
Result<std::vector<CloudUpload>> list_unfinished_cloud_uploads(db::Connection& c);
Result<void> update_cloud_upload_progress(db::Connection& c, const CloudUpload& u);
Result<void> clear_completed_uploads(db::Connection& c);

Result<std::optional<UploadCheckpoint>> load_upload_checkpoint(db::Connection& c, std::string_view upload_id);
Result<void> save_upload_checkpoint(db::Connection& c, const UploadCheckpoint& cp);
Result<void> delete_upload_checkpoint(db::Connection& c, std::string_view upload_id);

Result<std::optional<OfflineQueueItem>> get_offline_queue_item(db::Connection& c, std::string_view id);
// Highest priority first, then oldest first.
Result<std::vector<OfflineQueueItem>> list_offline_queue(db::Connection& c);
Result<OfflineQueueStats> load_offline_queue_stats(db::Connection& c);

Result<std::optional<BucketWatch>> get_bucket_watch(db::Connection& c, std::string_view id);
// Newest first.
Result<std::vector<BucketWatch>> list_bucket_watches(db::Connection& c);

}  // namespace holvex::cloud
