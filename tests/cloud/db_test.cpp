// The cloud store: providers' credentials in the credential store or encrypted in the row,
// never in the clear; uploads, checkpoints and the rows that guard them.
#include <gtest/gtest.h>

#include <map>

#include "cloud/db.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::cloud {
namespace {

// Runs the provider, upload and checkpoint functions against a real SQLite file, with an in-memory
// credential store that can be told to refuse. Provider calls take the database plus a key and
// store pair, while upload and checkpoint calls run on a connection lent by the fixture. Results
// are checked through the read functions, through raw columns and file bytes, and through the
// store's own map. Steps inside a test depend on their order, because flipping the refusal flag,
// clearing the map or refilling the key changes what later calls see.
constexpr const char* kSecret = "wJalrXUtnFEMI-secret-7f3a";

// Stands in for the system's credential store. Its refusal text is matched word for word in the
// log checks below, so changing it breaks them.
class MemoryStore : public platform::CredentialStore {
public:
  // Checked before the map is touched, so a refused call leaves the entries as they were.
  bool refuse = false;
  // Keyed by service, a slash and the user: provider "a" is found under
  // "holvex-cloud-credentials/a".
  std::map<std::string, std::string> entries;
  Result<std::optional<std::string>> get(std::string_view service, std::string_view user) override {
    if (refuse) return fail(AppError::Internal("no session bus"));
    const auto it = entries.find(std::string(service) + "/" + std::string(user));
    // A missing entry is a success holding an empty optional, which callers can tell apart from a
    // store that refuses.
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Result<void> set(std::string_view service, std::string_view user, std::string_view secret) override {
    if (refuse) return fail(AppError::Internal("no session bus"));
    entries[std::string(service) + "/" + std::string(user)] = std::string(secret);
    return {};
  }
  Result<void> remove(std::string_view service, std::string_view user) override {
    if (refuse) return fail(AppError::Internal("no session bus"));
    entries.erase(std::string(service) + "/" + std::string(user));
    return {};
  }
};

class CloudStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A file on disk, not an in-memory database, because secret_at_rest() searches the bytes
    // SQLite wrote.
    auto opened = db::Database::open(dir_.path() / "holvex.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    // Any fixed key will do as long as writes and reads share it; one test refills it to make an
    // encrypted row unreadable.
    key_.fill(7);
  }
  // Returns whatever the callable returns, so tests can pass generic lambdas and still get the
  // store function's own result type.
  template <class F>
  auto with(F&& f) {
    return db_->with([&](db::Connection& c) { return f(c); });
  }
  // Built anew for each call, so a test that changes key_ halfway gets the new key from the next
  // call on.
  ProviderKeys keys() { return ProviderKeys{key_, store_}; }
  // The created argument fills both timestamps. The credentials embed kSecret, which is what the
  // search of the database files looks for.
  CloudProvider provider(std::string id, std::string created) {
    return CloudProvider{id, "Lab " + id, "AwsS3",
                         std::string(R"({"access_key":"AK","secret_key":")") + kSecret + R"(","force_path_style":true})",
                         "bucket", "media/", created, created};
  }
  // Reads the stored text directly, without the lookup or decryption of the provider functions.
  // The result is dereferenced unchecked, so the row must exist.
  std::string column(const std::string& id) {
    return *db_->query_one("SELECT credentials_json FROM cloud_providers WHERE id = ?1", {id})->text(0);
  }
  bool secret_at_rest() {
    // Recently committed pages may still be only in the write-ahead log, so searching the main
    // file alone could miss a leaked secret.
    const std::string bytes = test::read_file(dir_.path() / "holvex.db") + test::read_file(dir_.path() / "holvex.db-wal");
    return bytes.find(kSecret) != std::string::npos;
  }

  test::TempDir dir_;
  // Declared after dir_, so the fixture lets go of the database before the directory object is
  // destroyed.
  std::shared_ptr<db::Database> db_;
  crypto::FieldKey key_{};
  MemoryStore store_;
};

TEST_F(CloudStoreTest, CredentialsLiveInTheCredentialStoreOrEncryptedNeverInTheClear) {
  test::LogCapture log("holvex_lib::cloud::db");
  const auto a = provider("a", "2024-01-01T10:00:00+00:00");
  ASSERT_TRUE(insert_cloud_provider(*db_, keys(), a));
  // The row holds only a reference made of "keychain:" and the provider id; the JSON itself is in
  // the store.
  EXPECT_EQ(column("a"), "keychain:a");
  EXPECT_EQ(store_.entries.at("holvex-cloud-credentials/a"), a.credentials_json);

  // From here the insert cannot use the store and must fall back to encrypting into the row, yet
  // still succeed.
  store_.refuse = true;
  const auto b = provider("b", "2024-01-02T10:00:00+00:00");
  ASSERT_TRUE(insert_cloud_provider(*db_, keys(), b));
  // Only the prefix is compared, as it is what tells an encrypted value from a "keychain:"
  // reference.
  EXPECT_TRUE(column("b").starts_with("enc:v1:"));
  EXPECT_TRUE(log.has("Keychain unavailable for provider b, storing encrypted credentials in DB: "
                      "Cloud error: Keychain store error: no session bus"))
      << testing::PrintToString(log.lines());
  store_.refuse = false;
  // Both kinds of row exist by now, one by reference and one encrypted, so a single search covers
  // both ways of storing.
  EXPECT_FALSE(secret_at_rest());

  auto listed = list_cloud_providers(*db_, keys());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Provider b was created a day after a, so it comes first although it was inserted second.
  EXPECT_EQ((*listed)[0].id, "b") << "newest first";
  EXPECT_EQ((*listed)[0].credentials_json, b.credentials_json);
  EXPECT_EQ((*listed)[1].credentials_json, a.credentials_json);

  // A missing entry reads back as the reference; a value that no longer decrypts as "".
  store_.entries.clear();
  EXPECT_EQ((*get_cloud_provider(*db_, keys(), "a"))->credentials_json, "keychain:a");
  // Row b was encrypted under the key of sevens; with nines it no longer decrypts, and the read
  // still succeeds.
  key_.fill(9);
  EXPECT_EQ((*get_cloud_provider(*db_, keys(), "b"))->credentials_json, "");
  // The outer result is a success and the optional inside it is empty: an unknown id is not an
  // error.
  EXPECT_FALSE(*get_cloud_provider(*db_, keys(), "nope"));
}

TEST_F(CloudStoreTest, AFieldUpdateKeepsTheStoredCredentialsAndUpdatesRewriteThem) {
  auto a = provider("a", "2024-01-01T10:00:00+00:00");
  ASSERT_TRUE(insert_cloud_provider(*db_, keys(), a));
  a.name = "Renamed";
  a.updated_at = "2024-02-01T00:00:00+00:00";
  // With the entry unreadable a field-only update must not write the reference back as secret.
  store_.refuse = true;
  // This call gets neither key nor store, so it has no means to rewrite the credentials.
  ASSERT_TRUE(update_cloud_provider_fields(*db_, a));
  store_.refuse = false;
  EXPECT_EQ(column("a"), "keychain:a");
  EXPECT_EQ(store_.entries.at("holvex-cloud-credentials/a"), a.credentials_json);
  a.credentials_json = R"({"access_key":"NEW","secret_key":"S2","force_path_style":false})";
  // The row update does get the keys, so the new JSON replaces the old secret and reads back in
  // full.
  ASSERT_TRUE(update_cloud_provider_row(*db_, keys(), a));
  auto read = *get_cloud_provider(*db_, keys(), "a");
  EXPECT_EQ(read->credentials_json, a.credentials_json);
  EXPECT_EQ(read->name, "Renamed");
  EXPECT_EQ(read->created_at, "2024-01-01T10:00:00+00:00");
}

TEST_F(CloudStoreTest, UploadsAndCheckpointsRoundTripAndGuardTheirProvider) {
  ASSERT_TRUE(insert_cloud_provider(*db_, keys(), provider("a", "2024-01-01T00:00:00Z")));
  auto u = new_cloud_upload("a", "/x/A001.mov", "media/A001.mov", "bucket", 20000000);
  u.metadata_json = "{}";
  ASSERT_TRUE(with([&](auto& c) { return insert_cloud_upload(c, u); }));
  u.status = "uploading";
  u.parts_completed = 2;
  u.checksum_verified = true;
  u.upload_id_s3 = "mp";
  // Saves the fields changed above; the reads below fetch the row again instead of trusting the
  // local copy.
  ASSERT_TRUE(with([&](auto& c) { return update_cloud_upload_progress(c, u); }));
  auto found = *with([&](auto& c) { return find_cloud_upload(c, u.id); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, "uploading");
  EXPECT_EQ(found->parts_completed, 2);
  EXPECT_TRUE(found->checksum_verified);
  EXPECT_EQ(found->metadata_json, "{}");
  EXPECT_EQ(with([&](auto& c) { return list_unfinished_cloud_uploads(c); })->size(), 1u);

  // The quotes are part of the ETag text and must survive the round trip through the stored part
  // list.
  UploadCheckpoint cp{u.id, "first", {{1, "\"e1\""}, {2, "\"e2\""}}, 3, 16777216, "t1"};
  ASSERT_TRUE(with([&](auto& c) { return save_upload_checkpoint(c, cp); }));
  cp.s3_multipart_id = "second";
  cp.next_part_number = 4;
  // A second save for the same upload updates its checkpoint: the next part moves from 3 to 4
  // while the multipart id stays "first".
  ASSERT_TRUE(with([&](auto& c) { return save_upload_checkpoint(c, cp); }));
  auto loaded = *with([&](auto& c) { return load_upload_checkpoint(c, u.id); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->s3_multipart_id, "first") << "the first multipart id stays";
  EXPECT_EQ(loaded->next_part_number, 4);
  EXPECT_EQ(loaded->completed_parts, cp.completed_parts);

  // The upload row still points at provider a, so the foreign key refuses the delete. The secret
  // must not be removed before that is known.
  auto refused = remove_cloud_provider(*db_, store_, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Database error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(store_.entries.contains("holvex-cloud-credentials/a")) << "a refused delete keeps a readable provider";

  // Clearing takes failed uploads as well as completed ones, so this makes the row eligible.
  ASSERT_TRUE(db_->execute("UPDATE cloud_uploads SET status = 'failed' WHERE id = ?1", {u.id}));
  ASSERT_TRUE(with([&](auto& c) { return clear_completed_uploads(c); }));
  EXPECT_FALSE(*with([&](auto& c) { return load_upload_checkpoint(c, u.id); })) << "gone with its upload";
  // With the upload gone nothing refers to the provider, so its row and its store entry can both
  // go.
  ASSERT_TRUE(remove_cloud_provider(*db_, store_, "a"));
  EXPECT_TRUE(store_.entries.empty());

  // A secret the store will not let go of is said: the provider is gone, its secret is not.
  ASSERT_TRUE(insert_cloud_provider(*db_, keys(), provider("b", "2024-01-02T00:00:00+00:00")));
  test::LogCapture log("holvex_lib::cloud::db");
  // Set after the insert, so b's secret is already in the store when the removal is refused.
  store_.refuse = true;
  ASSERT_TRUE(remove_cloud_provider(*db_, store_, "b"));
  EXPECT_FALSE(*get_cloud_provider(*db_, keys(), "b"));
  EXPECT_TRUE(log.has("The credentials of the removed provider b are still in the credential store: "
                      "Internal error: no session bus"))
      << testing::PrintToString(log.lines());
}

// Rows as older versions (or a hand edit) left them: a real in an integer column, text that is
// no UTF-8. The cloud rows were always read as SQLite converts them; they stay readable.
TEST_F(CloudStoreTest, RowsAreReadAsStored) {
  ASSERT_TRUE(insert_cloud_provider(*db_, keys(), provider("a", "2024-01-01T00:00:00Z")));
  auto u = new_cloud_upload("a", "/x/A001.mov", "media/A001.mov", "bucket", 20000000);
  ASSERT_TRUE(with([&](auto& c) { return insert_cloud_upload(c, u); }));
  // SQLite keeps 2.5 as a real even under integer affinity, because converting it would lose the
  // fraction. The byte ff is never valid in UTF-8.
  ASSERT_TRUE(db_->execute("UPDATE cloud_uploads SET parts_completed = 2.5, local_path = CAST(X'2f782f41ff' AS TEXT), "
                           "checksum_verified = 1.0 WHERE id = ?1",
                           {u.id}));
  ASSERT_TRUE(db_->execute("UPDATE cloud_providers SET name = CAST(X'4c6162ff' AS TEXT) WHERE id = 'a'"));
  UploadCheckpoint cp{u.id, "mp", {}, 3, 0, "t1"};
  ASSERT_TRUE(with([&](auto& c) { return save_upload_checkpoint(c, cp); }));
  ASSERT_TRUE(db_->execute("UPDATE cloud_upload_checkpoints SET next_part_number = 3.5 WHERE upload_id = ?1", {u.id}));

  auto found = with([&](auto& c) { return find_cloud_upload(c, u.id); });
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  // The fraction is cut off: 2.5 reads as 2, and 3.5 in the checkpoint below as 3.
  EXPECT_EQ((*found)->parts_completed, 2);
  EXPECT_EQ((*found)->local_path, "/x/A\xff");
  EXPECT_TRUE((*found)->checksum_verified);
  EXPECT_EQ(with([&](auto& c) { return list_cloud_uploads(c); })->size(), 1u);
  auto providers = list_cloud_providers(*db_, keys());
  ASSERT_TRUE(providers) << providers.error().message();
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ((*providers)[0].name, "Lab\xff");
  auto loaded = with([&](auto& c) { return load_upload_checkpoint(c, u.id); });
  // Separates a failed read from a missing row, so the message shows which of the two happened.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().message());
  EXPECT_EQ((*loaded)->next_part_number, 3);
  // A value no conversion makes an integer is still a clear error naming its column.
  ASSERT_TRUE(db_->execute("UPDATE cloud_uploads SET parts_total = X'00' WHERE id = ?1", {u.id}));
  auto refused = with([&](auto& c) { return find_cloud_upload(c, u.id); });
  ASSERT_FALSE(refused);
  // The message gives the column by its position in the result, so reordering the selected columns
  // changes this text.
  EXPECT_EQ(refused.error().message(), "Database error: column 9 is not an integer");
}

}  // namespace
}  // namespace holvex::cloud
