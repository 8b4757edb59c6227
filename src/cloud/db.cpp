/*
 * Reads and writes the cloud tables: providers, uploads, upload checkpoints, the offline queue and
 * bucket watches. Most functions take a Connection and run inside the caller's lock; those that
 * also deal with a provider's secret take the Database and lock only around their SQL, keeping
 * credential store access outside. A provider's secret is replaced on the way in by a reference or
 * encrypted text, and turned back into plain text on the way out. Single-row reads return an empty
 * optional for a missing row, so an error means that the query or the conversion failed.
 */
#include "cloud/db.hpp"

#include <limits>

#include "base/log.hpp"
#include "db/database.hpp"
#include "db/record.hpp"
#include "platform/credential_store.hpp"

namespace holvex::cloud {

namespace {

auto log() { return base::log::logger("holvex_lib::cloud::db"); }

// The stored credentials column becomes the plain text it protects (outside the lock: a
// credential store entry may be read).
void resolve_stored_credentials(const ProviderKeys& keys, CloudProvider& p) {
  p.credentials_json = resolve_cloud_credentials(keys, p.id, p.credentials_json);
}

// The first row of a query of T's select, or nothing.
template <class T>
Result<std::optional<T>> first_of(Result<std::optional<db::Row>> row) {
  // Takes the query's Result unopened, so callers can pass the call straight in: a failure is
  // handed on, while no row is a success holding nothing.
  if (!row) return fail(row.error());
  if (!*row) return std::optional<T>{};
  HOLVEX_TRY(auto v, db::read_row<T>(**row));
  return std::optional<T>(std::move(v));
}

template <class T>
Result<std::vector<T>> all_of(db::Connection& c, std::string_view rest) {
  // rest is joined to the select as raw SQL, so it must be a fixed clause such as an ORDER BY and
  // never carry a value from outside.
  HOLVEX_TRY(auto rows, c.query(db::select_sql<T>() + " " + std::string(rest)));
  return db::read_rows<T>(rows);
}

// The column value that protects a provider's credentials: a reference to the credential
// store's entry, or the encrypted text when the store refuses.
Result<std::string> protected_credentials(const ProviderKeys& keys, const CloudProvider& p) {
  // The store is tried first. For a provider "p1" the column then holds the keychain prefix
  // followed by "p1", and the secret itself stays out of the database.
  auto stored = store_cloud_credential(keys.credentials, p.id, p.credentials_json);
  if (stored) return std::string(crypto::kKeychainPrefix) + p.id;
  log()->warn("Keychain unavailable for provider {}, storing encrypted credentials in DB: {}", p.id,
              stored.error().message());
  // The fallback can fail as well; that error reaches the caller, so the credentials are not
  // written in plain text instead.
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
  // A missing entry becomes an error like a failed read, so callers have one failure to handle and
  // no empty optional.
  if (!*r) return fail(AppError::Cloud("Keychain load error: no entry"));
  return **r;
}

// The prefix of the stored value decides how it is read: a keychain reference is looked up,
// encrypted text is decrypted, and anything else is returned as it stands. Failures are logged and
// not returned, so one unreadable secret does not make a whole provider list fail.
std::string resolve_cloud_credentials(const ProviderKeys& keys, std::string_view provider_id,
                                      std::string_view stored) {
  if (stored.starts_with(crypto::kKeychainPrefix)) {
    // The lookup uses the id written after the prefix; provider_id serves only the log messages.
    auto secret = load_cloud_credential(keys.credentials, stored.substr(crypto::kKeychainPrefix.size()));
    if (secret) return *secret;
    log()->warn("Failed to load credential from keychain for {}: {}", provider_id, secret.error().message());
    // The caller gets the reference itself back, which is not the credentials, so a result is not
    // proof that the secret was read.
    return std::string(stored);
  }
  if (stored.starts_with(crypto::kEncryptedPrefix)) {
    auto plain = crypto::decrypt_field(keys.field_key, stored);
    if (plain) return *plain;
    log()->error("Failed to decrypt credentials for provider {}: {}. Credentials may need to be re-entered.",
                 provider_id, plain.error().message());
    // Unlike a failed keychain lookup, this yields an empty string; the encrypted column itself is
    // not changed.
    return {};
  }
  return std::string(stored);
}

// Returns the row as stored, with the credentials still a reference or encrypted text. For use
// under the lock; get_cloud_provider is the variant that resolves them.
Result<std::optional<CloudProvider>> read_cloud_provider_row(db::Connection& c, std::string_view id) {
  return first_of<CloudProvider>(c.query_opt(db::select_sql<CloudProvider>() + " WHERE id = ?1", {id}));
}

Result<std::optional<CloudProvider>> get_cloud_provider(db::Database& db, const ProviderKeys& keys,
                                                        std::string_view id) {
  HOLVEX_TRY(auto found, db.with([&](db::Connection& c) { return read_cloud_provider_row(c, id); }));
  // The lock is already released here, so a slow credential store does not hold up other database
  // users.
  if (found) resolve_stored_credentials(keys, *found);
  return found;
}

Result<std::vector<CloudProvider>> list_cloud_providers(db::Database& db, const ProviderKeys& keys) {
  HOLVEX_TRY(auto list, db.with([&](db::Connection& c) {
    // Newest first; the connectivity probes keep this order in their results.
    return all_of<CloudProvider>(c, "ORDER BY created_at DESC");
  }));
  for (auto& p : list) resolve_stored_credentials(keys, p);
  return list;
}

Result<void> insert_cloud_provider(db::Database& db, const ProviderKeys& keys, const CloudProvider& p) {
  // The protected value goes into a copy, so the caller's provider keeps its plain credentials.
  CloudProvider stored = p;
  // Done before the insert: a row that refers to the credential store is written only once its
  // entry exists.
  HOLVEX_TRY(stored.credentials_json, protected_credentials(keys, p));
  return db.with([&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY_VOID(c.execute(db::insert_sql<CloudProvider>(), db::params_of(stored)));
    return {};
  });
}

Result<void> update_cloud_provider_row(db::Database& db, const ProviderKeys& keys, const CloudProvider& p) {
  // Protects the credentials anew on each update, so p must carry the real plain text. If the
  // store now refuses, a column that held a reference changes to encrypted text.
  HOLVEX_TRY(auto column, protected_credentials(keys, p));
  HOLVEX_TRY(const int changed, db.with([&](db::Connection& c) {
    return c.execute(
        "UPDATE cloud_providers SET name = ?1, provider_type = ?2, credentials_json = ?3, bucket = ?4, prefix = ?5, "
        "updated_at = ?6 WHERE id = ?7",
        {p.name, p.provider_type, column, p.bucket, p.prefix, p.updated_at, p.id});
  }));
  // An UPDATE that matches nothing is no SQL error; the row count is what reveals an unknown id.
  if (changed == 0) return fail(AppError::Cloud("Provider not found: {}", p.id));
  return {};
}

// Leaves the credentials column and the credential store alone, so a provider whose secret could
// not be read can be renamed without losing what is stored.
Result<void> update_cloud_provider_fields(db::Database& db, const CloudProvider& p) {
  HOLVEX_TRY(const int changed, db.with([&](db::Connection& c) {
    return c.execute(
        "UPDATE cloud_providers SET name = ?1, provider_type = ?2, bucket = ?3, prefix = ?4, updated_at = ?5 "
        "WHERE id = ?6",
        {p.name, p.provider_type, p.bucket, p.prefix, p.updated_at, p.id});
  }));
  if (changed == 0) return fail(AppError::Cloud("Provider not found: {}", p.id));
  return {};
}

Result<void> remove_cloud_provider(db::Database& db, platform::CredentialStore& credentials, std::string_view id) {
  // The row goes first: if the delete fails, the function returns here and the provider still has
  // its secret. An id without a row is not an error, unlike in the updates.
  HOLVEX_TRY_VOID(db.with([&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY_VOID(c.execute("DELETE FROM cloud_providers WHERE id = ?1", {id}));
    return {};
  }));
  // The provider is gone either way; a secret left in the credential store is said.
  if (auto removed = credentials.remove(kCredentialService, id); !removed)
    log()->warn("The credentials of the removed provider {} are still in the credential store: {}", id,
                removed.error().message());
  return {};
}

Result<void> insert_cloud_upload(db::Connection& c, const CloudUpload& u) {
  HOLVEX_TRY_VOID(c.execute(db::insert_sql<CloudUpload>(), db::params_of(u)));
  return {};
}

Result<std::optional<CloudUpload>> find_cloud_upload(db::Connection& c, std::string_view id) {
  return first_of<CloudUpload>(c.query_opt(db::select_sql<CloudUpload>() + " WHERE id = ?1", {id}));
}

Result<std::vector<CloudUpload>> list_cloud_uploads(db::Connection& c) {
  return all_of<CloudUpload>(c, "ORDER BY created_at DESC");
}

// Oldest first, the reverse of the full list. The four statuses here and the three that
// clear_completed_uploads deletes do not overlap, so clearing never takes an upload this returns;
// a new status has to be placed in one of the two.
Result<std::vector<CloudUpload>> list_unfinished_cloud_uploads(db::Connection& c) {
  return all_of<CloudUpload>(c,
                             "WHERE status IN ('pending', 'uploading', 'paused', 'verifying') ORDER BY created_at ASC");
}

// Writes only the columns that change while an upload runs. The values are bound by position, so a
// column added here needs its value at the same place, with the id last. An id without a row still
// returns success, because the row count is not looked at.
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

// Removes failed and cancelled uploads too, not just the completed ones.
Result<void> clear_completed_uploads(db::Connection& c) {
  HOLVEX_TRY_VOID(c.execute("DELETE FROM cloud_uploads WHERE status IN ('completed', 'failed', 'cancelled')"));
  return {};
}

Result<std::optional<UploadCheckpoint>> load_upload_checkpoint(db::Connection& c, std::string_view upload_id) {
  HOLVEX_TRY(auto row, first_of<StoredCheckpoint>(
                           c.query_opt(db::select_sql<StoredCheckpoint>() + " WHERE upload_id = ?1", {upload_id})));
  // No checkpoint is a normal result, kept apart from one whose parts cannot be parsed, which is
  // an error below.
  if (!row) return std::optional<UploadCheckpoint>{};
  auto parts = deserialize_completed_parts(row->completed_parts_json);
  if (!parts) return fail(AppError::Cloud("Failed to deserialize checkpoint parts: {}", parts.error().detail()));
  return std::optional<UploadCheckpoint>(UploadCheckpoint{std::move(row->upload_id), std::move(row->s3_multipart_id),
                                                          std::move(*parts), row->next_part_number, row->bytes_uploaded,
                                                          std::move(row->updated_at)});
}

// The first save inserts the row and later ones update it, found by upload_id. The multipart id is
// not among the updated columns: saved first with "A" and later with "B", the row keeps "A". A
// different multipart upload therefore needs delete_upload_checkpoint first.
Result<void> save_upload_checkpoint(db::Connection& c, const UploadCheckpoint& cp) {
  const StoredCheckpoint row{cp.upload_id,        cp.s3_multipart_id, serialize_completed_parts(cp.completed_parts),
                             cp.next_part_number, cp.bytes_uploaded,  cp.updated_at};
  HOLVEX_TRY_VOID(
      c.execute(db::insert_sql<StoredCheckpoint>() +
                    " ON CONFLICT(upload_id) DO UPDATE SET completed_parts_json = excluded.completed_parts_json, "
                    "next_part_number = excluded.next_part_number, bytes_uploaded = excluded.bytes_uploaded, "
                    "updated_at = excluded.updated_at",
                db::params_of(row)));
  return {};
}

// Deleting a checkpoint that does not exist succeeds, so callers need not look for one beforehand.
Result<void> delete_upload_checkpoint(db::Connection& c, std::string_view upload_id) {
  HOLVEX_TRY_VOID(c.execute("DELETE FROM cloud_upload_checkpoints WHERE upload_id = ?1", {upload_id}));
  return {};
}

Result<std::optional<OfflineQueueItem>> get_offline_queue_item(db::Connection& c, std::string_view id) {
  return first_of<OfflineQueueItem>(c.query_opt(db::select_sql<OfflineQueueItem>() + " WHERE id = ?1", {id}));
}

Result<std::vector<OfflineQueueItem>> list_offline_queue(db::Connection& c) {
  // Priority comes before age: an item of priority 5 queued last precedes one of priority 1 queued
  // first, and equal priorities go oldest first.
  return all_of<OfflineQueueItem>(c, "ORDER BY priority DESC, created_at ASC");
}

Result<OfflineQueueStats> load_offline_queue_stats(db::Connection& c) {
  // A status without items gives no row, so its count keeps the value it has in a fresh
  // OfflineQueueStats.
  HOLVEX_TRY(auto rows, c.query("SELECT status, COUNT(*) FROM offline_queue GROUP BY status"));
  OfflineQueueStats s;
  for (const auto& r : rows) {
    HOLVEX_TRY(auto status, r.text(0));
    HOLVEX_TRY(auto n, r.i64(1));
    // Checked before the cast, which would wrap: 4294967296 would become 0 and make a full queue
    // look empty.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
      return fail(AppError::Database("column 1 holds {}, outside the unsigned 32-bit range", n));
    const auto count = static_cast<std::uint32_t>(n);
    // Rows with another status are passed over, so the three counts need not add up to the size of
    // the table.
    if (status == "pending") s.pending = count;
    else if (status == "syncing") s.syncing = count;
    else if (status == "failed") s.failed = count;
  }
  return s;
}

Result<std::optional<BucketWatch>> get_bucket_watch(db::Connection& c, std::string_view id) {
  return first_of<BucketWatch>(c.query_opt(db::select_sql<BucketWatch>() + " WHERE id = ?1", {id}));
}

// Returns disabled watches as well; whether one is to be polled is for the caller to decide.
Result<std::vector<BucketWatch>> list_bucket_watches(db::Connection& c) {
  return all_of<BucketWatch>(c, "ORDER BY created_at DESC");
}

}  // namespace holvex::cloud
