#include "cloud/db.hpp"

#include <limits>

#include "base/log.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"

namespace holvex::cloud {

namespace {

auto log() { return base::log::logger("holvex_lib::cloud::db"); }

constexpr const char* kProviderColumns =
    "SELECT id, name, provider_type, credentials_json, bucket, prefix, created_at, updated_at ";

constexpr const char* kUploadColumns =
    "SELECT id, provider_id, local_path, s3_key, bucket, file_size, status, "
    "upload_id_s3, parts_completed, parts_total, bytes_uploaded, checksum_local, checksum_remote, "
    "checksum_verified, error_message, created_at, started_at, completed_at, metadata_json, "
    "mhl_path, retry_count, job_id, session_id ";

Result<std::int32_t> i32(const db::Row& r, std::size_t i) {
  HOLVEX_TRY(auto n, r.i64(i));
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return fail(AppError::Database("column {} holds {}, outside the 32-bit range", i, n));
  return static_cast<std::int32_t>(n);
}

Result<CloudProvider> provider_from_row(const db::Row& r, const ProviderKeys& keys) {
  CloudProvider p;
  HOLVEX_TRY(p.id, r.text(0));
  HOLVEX_TRY(p.name, r.text(1));
  HOLVEX_TRY(p.provider_type, r.text(2));
  HOLVEX_TRY(auto stored, r.text(3));
  HOLVEX_TRY(p.bucket, r.text(4));
  HOLVEX_TRY(p.prefix, r.text(5));
  HOLVEX_TRY(p.created_at, r.text(6));
  HOLVEX_TRY(p.updated_at, r.text(7));
  p.credentials_json = resolve_cloud_credentials(keys, p.id, stored);
  return p;
}

Result<CloudUpload> upload_from_row(const db::Row& r) {
  CloudUpload u;
  HOLVEX_TRY(u.id, r.text(0));
  HOLVEX_TRY(u.provider_id, r.text(1));
  HOLVEX_TRY(u.local_path, r.text(2));
  HOLVEX_TRY(u.s3_key, r.text(3));
  HOLVEX_TRY(u.bucket, r.text(4));
  HOLVEX_TRY(u.file_size, r.i64(5));
  HOLVEX_TRY(u.status, r.text(6));
  HOLVEX_TRY(u.upload_id_s3, r.opt_text(7));
  HOLVEX_TRY(u.parts_completed, i32(r, 8));
  HOLVEX_TRY(u.parts_total, i32(r, 9));
  HOLVEX_TRY(u.bytes_uploaded, r.i64(10));
  HOLVEX_TRY(u.checksum_local, r.opt_text(11));
  HOLVEX_TRY(u.checksum_remote, r.opt_text(12));
  HOLVEX_TRY(auto verified, i32(r, 13));
  u.checksum_verified = verified != 0;
  HOLVEX_TRY(u.error_message, r.opt_text(14));
  HOLVEX_TRY(u.created_at, r.text(15));
  HOLVEX_TRY(u.started_at, r.opt_text(16));
  HOLVEX_TRY(u.completed_at, r.opt_text(17));
  HOLVEX_TRY(u.metadata_json, r.opt_text(18));
  HOLVEX_TRY(u.mhl_path, r.opt_text(19));
  HOLVEX_TRY(u.retry_count, i32(r, 20));
  HOLVEX_TRY(u.job_id, r.opt_text(21));
  HOLVEX_TRY(u.session_id, r.opt_text(22));
  return u;
}

Result<std::vector<CloudUpload>> uploads_of(db::Connection& c, const std::string& sql) {
  HOLVEX_TRY(auto rows, c.query(sql));
  std::vector<CloudUpload> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    HOLVEX_TRY(auto u, upload_from_row(r));
    out.push_back(std::move(u));
  }
  return out;
}

// The column value that protects a provider's credentials: a reference to the credential
// store's entry, or the encrypted text when the store refuses.
Result<std::string> protected_credentials(const ProviderKeys& keys, const CloudProvider& p) {
  auto stored = store_cloud_credential(keys.credentials, p.id, p.credentials_json);
  if (stored) return std::string(crypto::kKeychainPrefix) + p.id;
  log()->warn("Keychain unavailable for provider {}, storing encrypted credentials in DB: {}", p.id,
              stored.error().message());
  return crypto::encrypt_field(keys.field_key, p.credentials_json);
}

}  // namespace

Result<void> store_cloud_credential(platform::CredentialStore& store, std::string_view provider_id,
                                    std::string_view credentials_json) {
  auto r = store.set(kCredentialService, provider_id, credentials_json);
  if (!r) return fail(AppError::Cloud("Keychain store error: {}", r.error().detail()));
  return {};
}

Result<std::string> load_cloud_credential(platform::CredentialStore& store, std::string_view user) {
  auto r = store.get(kCredentialService, user);
  if (!r) return fail(AppError::Cloud("Keychain load error: {}", r.error().detail()));
  if (!*r) return fail(AppError::Cloud("Keychain load error: no entry"));
  return **r;
}

std::string resolve_cloud_credentials(const ProviderKeys& keys, std::string_view provider_id,
                                      std::string_view stored) {
  if (stored.starts_with(crypto::kKeychainPrefix)) {
    auto secret = load_cloud_credential(keys.credentials, stored.substr(crypto::kKeychainPrefix.size()));
    if (secret) return *secret;
    log()->warn("Failed to load credential from keychain for {}: {}", provider_id, secret.error().message());
    return std::string(stored);
  }
  if (stored.starts_with(crypto::kEncryptedPrefix)) {
    auto plain = crypto::decrypt_field(keys.field_key, stored);
    if (plain) return *plain;
    log()->error("Failed to decrypt credentials for provider {}: {}. Credentials may need to be re-entered.",
                 provider_id, plain.error().message());
    return {};
  }
  return std::string(stored);
}

Result<std::optional<CloudProvider>> get_cloud_provider(db::Connection& c, const ProviderKeys& keys,
                                                        std::string_view id) {
  HOLVEX_TRY(auto row, c.query_opt(std::string(kProviderColumns) + "FROM cloud_providers WHERE id = ?1", {id}));
  if (!row) return std::optional<CloudProvider>{};
  HOLVEX_TRY(auto p, provider_from_row(*row, keys));
  return std::optional<CloudProvider>(std::move(p));
}

Result<std::vector<CloudProvider>> list_cloud_providers(db::Connection& c, const ProviderKeys& keys) {
  HOLVEX_TRY(auto rows, c.query(std::string(kProviderColumns) + "FROM cloud_providers ORDER BY created_at DESC"));
  std::vector<CloudProvider> out;
  for (const auto& r : rows) {
    HOLVEX_TRY(auto p, provider_from_row(r, keys));
    out.push_back(std::move(p));
  }
  return out;
}

Result<void> insert_cloud_provider(db::Connection& c, const ProviderKeys& keys, const CloudProvider& p) {
  HOLVEX_TRY(auto column, protected_credentials(keys, p));
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO cloud_providers (id, name, provider_type, credentials_json, bucket, prefix, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {p.id, p.name, p.provider_type, column, p.bucket, p.prefix, p.created_at, p.updated_at}));
  return {};
}

Result<void> update_cloud_provider_row(db::Connection& c, const ProviderKeys& keys, const CloudProvider& p) {
  HOLVEX_TRY(auto column, protected_credentials(keys, p));
  HOLVEX_TRY_VOID(c.execute(
      "UPDATE cloud_providers SET name = ?1, provider_type = ?2, credentials_json = ?3, bucket = ?4, prefix = ?5, "
      "updated_at = ?6 WHERE id = ?7",
      {p.name, p.provider_type, column, p.bucket, p.prefix, p.updated_at, p.id}));
  return {};
}

Result<void> update_cloud_provider_fields(db::Connection& c, const CloudProvider& p) {
  HOLVEX_TRY_VOID(c.execute(
      "UPDATE cloud_providers SET name = ?1, provider_type = ?2, bucket = ?3, prefix = ?4, updated_at = ?5 "
      "WHERE id = ?6",
      {p.name, p.provider_type, p.bucket, p.prefix, p.updated_at, p.id}));
  return {};
}

Result<void> remove_cloud_provider(db::Connection& c, platform::CredentialStore& credentials, std::string_view id) {
  HOLVEX_TRY_VOID(c.execute("DELETE FROM cloud_providers WHERE id = ?1", {id}));
  (void)credentials.remove(kCredentialService, id);
  return {};
}

Result<void> insert_cloud_upload(db::Connection& c, const CloudUpload& u) {
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO cloud_uploads (id, provider_id, local_path, s3_key, bucket, file_size, status, "
      "upload_id_s3, parts_completed, parts_total, bytes_uploaded, checksum_local, checksum_remote, "
      "checksum_verified, error_message, created_at, started_at, completed_at, metadata_json, "
      "mhl_path, retry_count, job_id, session_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23)",
      {u.id, u.provider_id, u.local_path, u.s3_key, u.bucket, u.file_size, u.status, u.upload_id_s3,
       u.parts_completed, u.parts_total, u.bytes_uploaded, u.checksum_local, u.checksum_remote, u.checksum_verified,
       u.error_message, u.created_at, u.started_at, u.completed_at, u.metadata_json, u.mhl_path, u.retry_count,
       u.job_id, u.session_id}));
  return {};
}

Result<std::optional<CloudUpload>> find_cloud_upload(db::Connection& c, std::string_view id) {
  HOLVEX_TRY(auto row, c.query_opt(std::string(kUploadColumns) + "FROM cloud_uploads WHERE id = ?1", {id}));
  if (!row) return std::optional<CloudUpload>{};
  HOLVEX_TRY(auto u, upload_from_row(*row));
  return std::optional<CloudUpload>(std::move(u));
}

Result<std::vector<CloudUpload>> list_cloud_uploads(db::Connection& c) {
  return uploads_of(c, std::string(kUploadColumns) + "FROM cloud_uploads ORDER BY created_at DESC");
}

Result<std::vector<CloudUpload>> list_unfinished_cloud_uploads(db::Connection& c) {
  return uploads_of(c, std::string(kUploadColumns) +
                           "FROM cloud_uploads WHERE status IN ('pending', 'uploading', 'paused', 'verifying') "
                           "ORDER BY created_at ASC");
}

Result<void> update_cloud_upload_progress(db::Connection& c, const CloudUpload& u) {
  HOLVEX_TRY_VOID(c.execute(
      "UPDATE cloud_uploads SET status = ?1, upload_id_s3 = ?2, parts_completed = ?3, "
      "parts_total = ?4, bytes_uploaded = ?5, checksum_local = ?6, checksum_remote = ?7, "
      "checksum_verified = ?8, error_message = ?9, started_at = ?10, completed_at = ?11, "
      "retry_count = ?12 WHERE id = ?13",
      {u.status, u.upload_id_s3, u.parts_completed, u.parts_total, u.bytes_uploaded, u.checksum_local,
       u.checksum_remote, u.checksum_verified, u.error_message, u.started_at, u.completed_at, u.retry_count, u.id}));
  return {};
}

Result<void> clear_completed_uploads(db::Connection& c) {
  HOLVEX_TRY_VOID(c.execute("DELETE FROM cloud_uploads WHERE status IN ('completed', 'failed', 'cancelled')"));
  return {};
}

Result<std::optional<UploadCheckpoint>> load_upload_checkpoint(db::Connection& c, std::string_view upload_id) {
  HOLVEX_TRY(auto row, c.query_opt("SELECT upload_id, s3_multipart_id, completed_parts_json, next_part_number, "
                                   "bytes_uploaded, updated_at FROM cloud_upload_checkpoints WHERE upload_id = ?1",
                                   {upload_id}));
  if (!row) return std::optional<UploadCheckpoint>{};
  UploadCheckpoint cp;
  HOLVEX_TRY(cp.upload_id, row->text(0));
  HOLVEX_TRY(cp.s3_multipart_id, row->text(1));
  HOLVEX_TRY(auto parts_json, row->text(2));
  HOLVEX_TRY(cp.next_part_number, i32(*row, 3));
  HOLVEX_TRY(cp.bytes_uploaded, row->i64(4));
  HOLVEX_TRY(cp.updated_at, row->text(5));
  auto parts = deserialize_completed_parts(parts_json);
  if (!parts) return fail(AppError::Cloud("Failed to deserialize checkpoint parts: {}", parts.error().detail()));
  cp.completed_parts = std::move(*parts);
  return std::optional<UploadCheckpoint>(std::move(cp));
}

Result<void> save_upload_checkpoint(db::Connection& c, const UploadCheckpoint& cp) {
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO cloud_upload_checkpoints (upload_id, s3_multipart_id, completed_parts_json, next_part_number, "
      "bytes_uploaded, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(upload_id) DO UPDATE SET "
      "completed_parts_json = excluded.completed_parts_json, next_part_number = excluded.next_part_number, "
      "bytes_uploaded = excluded.bytes_uploaded, updated_at = excluded.updated_at",
      {cp.upload_id, cp.s3_multipart_id, serialize_completed_parts(cp.completed_parts), cp.next_part_number,
       cp.bytes_uploaded, cp.updated_at}));
  return {};
}

Result<void> delete_upload_checkpoint(db::Connection& c, std::string_view upload_id) {
  HOLVEX_TRY_VOID(c.execute("DELETE FROM cloud_upload_checkpoints WHERE upload_id = ?1", {upload_id}));
  return {};
}

namespace {

constexpr const char* kQueueColumns = "SELECT id, job_type, payload_json, priority, created_at, status ";
constexpr const char* kWatchColumns =
    "SELECT id, provider_id, bucket, prefix, auto_workflow_id, last_seen_key, last_poll_at, enabled, "
    "poll_interval_secs, created_at ";

Result<OfflineQueueItem> queue_item_from_row(const db::Row& r) {
  OfflineQueueItem i;
  HOLVEX_TRY(i.id, r.text(0));
  HOLVEX_TRY(i.job_type, r.text(1));
  HOLVEX_TRY(i.payload_json, r.text(2));
  HOLVEX_TRY(i.priority, i32(r, 3));
  HOLVEX_TRY(i.created_at, r.text(4));
  HOLVEX_TRY(i.status, r.text(5));
  return i;
}

Result<BucketWatch> watch_from_row(const db::Row& r) {
  BucketWatch w;
  HOLVEX_TRY(w.id, r.text(0));
  HOLVEX_TRY(w.provider_id, r.text(1));
  HOLVEX_TRY(w.bucket, r.text(2));
  HOLVEX_TRY(w.prefix, r.text(3));
  HOLVEX_TRY(w.auto_workflow_id, r.opt_text(4));
  HOLVEX_TRY(w.last_seen_key, r.opt_text(5));
  HOLVEX_TRY(w.last_poll_at, r.opt_text(6));
  HOLVEX_TRY(auto enabled, r.i64(7));
  w.enabled = enabled != 0;
  HOLVEX_TRY(w.poll_interval_secs, i32(r, 8));
  HOLVEX_TRY(w.created_at, r.text(9));
  return w;
}

}  // namespace

Result<std::optional<OfflineQueueItem>> get_offline_queue_item(db::Connection& c, std::string_view id) {
  HOLVEX_TRY(auto row, c.query_opt(std::string(kQueueColumns) + "FROM offline_queue WHERE id = ?1", {id}));
  if (!row) return std::optional<OfflineQueueItem>{};
  HOLVEX_TRY(auto i, queue_item_from_row(*row));
  return std::optional<OfflineQueueItem>(std::move(i));
}

Result<std::vector<OfflineQueueItem>> list_offline_queue(db::Connection& c) {
  HOLVEX_TRY(auto rows, c.query(std::string(kQueueColumns) + "FROM offline_queue ORDER BY priority DESC, created_at ASC"));
  std::vector<OfflineQueueItem> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    HOLVEX_TRY(auto i, queue_item_from_row(r));
    out.push_back(std::move(i));
  }
  return out;
}

Result<OfflineQueueStats> load_offline_queue_stats(db::Connection& c) {
  HOLVEX_TRY(auto rows, c.query("SELECT status, COUNT(*) FROM offline_queue GROUP BY status"));
  OfflineQueueStats s;
  for (const auto& r : rows) {
    HOLVEX_TRY(auto status, r.text(0));
    HOLVEX_TRY(auto n, r.i64(1));
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
      return fail(AppError::Database("column 1 holds {}, outside the unsigned 32-bit range", n));
    const auto count = static_cast<std::uint32_t>(n);
    if (status == "pending") s.pending = count;
    else if (status == "syncing") s.syncing = count;
    else if (status == "failed") s.failed = count;
  }
  return s;
}

Result<std::optional<BucketWatch>> get_bucket_watch(db::Connection& c, std::string_view id) {
  HOLVEX_TRY(auto row, c.query_opt(std::string(kWatchColumns) + "FROM bucket_watches WHERE id = ?1", {id}));
  if (!row) return std::optional<BucketWatch>{};
  HOLVEX_TRY(auto w, watch_from_row(*row));
  return std::optional<BucketWatch>(std::move(w));
}

Result<std::vector<BucketWatch>> list_bucket_watches(db::Connection& c) {
  HOLVEX_TRY(auto rows, c.query(std::string(kWatchColumns) + "FROM bucket_watches ORDER BY created_at DESC"));
  std::vector<BucketWatch> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    HOLVEX_TRY(auto w, watch_from_row(r));
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace holvex::cloud
