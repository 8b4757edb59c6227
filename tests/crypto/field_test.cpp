/*
 * Checks the path of a secret value through base64, encryption and decryption, the start-up choice
 * of the key, and the pass that encrypts plain values already stored. Key tests run
 * init_encryption_key on a real database in a temporary directory, with FakeStore in place of a
 * keyring, then look at the store's entries, the key file and encryption_meta. Calling it again on
 * the same KeyEnv plays a later start, whose result depends on what the first left behind. Pass
 * tests insert rows with SQL, run the pass inside Database::with and read the rows back.
 */
#include <gtest/gtest.h>

#include <future>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/protected_columns.hpp"
#include "base/util.hpp"
#include "crypto/base64.hpp"
#include "crypto/field.hpp"
#include "crypto/key_setup.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::crypto {
namespace {

FieldKey key_of(std::uint8_t fill) {
  FieldKey k;
  k.fill(fill);
  return k;
}

TEST(Base64Test, EncodesAndDecodesCanonicalTextOnly) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [plain, text] : good) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  // Zh== has the length and padding of Zg== but is refused: h is 33, binary 100001, and its low
  // four bits belong to no byte, so they must be zero. Zm9= fails the same way, as 9 is 61, binary
  // 111101, with two spare bits. The others break the padding rules or hold a newline, a space or
  // a hyphen.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "=Zg=", "Zg==Zg==", "Zm9v\n", "Zm-v", "Zm9v Zg=="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(FieldEncryptionTest, RoundTripsAndUsesAFreshNonceEachTime) {
  const auto key = key_of(7);
  const std::string texts[] = {"", "1", "{\"secret\":\"s3cr3t\"}", "blåbærsyltetøy ✓ 日本", std::string(100000, 'x')};
  for (const auto& t : texts) {
    auto a = encrypt_field(key, t);
    auto b = encrypt_field(key, t);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("enc:v1:"));
    EXPECT_NE(*a, *b);
    // Encryption adds 28 bytes, and base64 turns each started group of three bytes into four
    // characters after the 7-character prefix. For the text "1" that is 29 bytes, (29 + 2) / 3 =
    // 10 groups, so 7 + 40 = 47 characters.
    EXPECT_EQ(a->size(), 7 + 4 * ((t.size() + 28 + 2) / 3));
    auto back = decrypt_field(key, *a);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
  }
  auto empty = *encrypt_field(key, "");
  EXPECT_EQ(empty.size(), 47u);
  EXPECT_TRUE(empty.ends_with("=="));
}

TEST(FieldEncryptionTest, DecryptRefusesWhatItCannotTrust) {
  const auto key = key_of(7);
  const std::string good = *encrypt_field(key, "credentials");
  std::string altered = good;
  // Index 20 lies behind the 7-character prefix, and A and B are both base64 characters. The
  // altered value thus still decodes, and the refusal has to come from decryption itself.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  // The byte 0xff occurs in no UTF-8 text. encrypt_field takes the bytes as they are;
  // decrypt_field refuses them after the decryption itself has succeeded.
  const std::vector<std::uint8_t> bad_utf8_plain = {0xff, 0x41};
  // Encrypt raw bytes that are not UTF-8 by hand, through the same format.
  const std::string bad_utf8 = *encrypt_field(key, std::string(bad_utf8_plain.begin(), bad_utf8_plain.end()));
  const std::vector<std::uint8_t> twenty(20, 1);

  const std::string failed = "Internal error: Decryption failed \u2014 wrong key or corrupted data";
  struct Case {
    std::string value;
    FieldKey key;
    std::string error;  // a prefix of the display text
  };
  // The errors show the order of the checks: first the prefix, then base64, then the length, then
  // decryption, and UTF-8 last. A cut prefix and another version number both count as not
  // encrypted.
  const Case cases[] = {
      {"enc:v1:", key, "Internal error: Encrypted data too short"},
      {"enc:v1:" + base64_encode(std::vector<std::uint8_t>(11, 0)), key, "Internal error: Encrypted data too short"},
      {"enc:v1:" + base64_encode(twenty), key, failed},
      {"enc:v", key, "Internal error: Not an encrypted value"},
      {"enc:v2:AAAA", key, "Internal error: Not an encrypted value"},
      {"{\"a\":1}", key, "Internal error: Not an encrypted value"},
      {"enc:v1:@@@@", key, "Internal error: Base64 decode failed: "},
      {"enc:v1:AAA", key, "Internal error: Base64 decode failed: "},
      {good, key_of(8), failed},
      {altered, key, failed},
      {bad_utf8, key, "Internal error: Decrypted data is not valid UTF-8: "},
  };
  for (const auto& c : cases) {
    auto r = decrypt_field(c.key, c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.value << " -> " << r.error().message();
  }
}

// A credential store whose behaviour the test sets.
class FakeStore : public platform::CredentialStore {
public:
  // While false, get and set return an error, which differs from an empty store: there get
  // succeeds with an empty optional.
  bool usable = true;
  bool writable = true;
  // Keyed by the two name arguments joined with a slash, the same form as KeyEnv::entry, so a test
  // can look at or replace a secret directly.
  std::map<std::string, std::string> entries;
  // Set: each call checks that the database is free meanwhile (a keyring may be slow).
  db::Database* unlocked = nullptr;
  int asked_under_the_lock = 0;

  void check_unlocked() {
    if (!unlocked) return;
    auto other = std::async(std::launch::async, [db = unlocked] { return db->query_opt("SELECT 1"); });
    if (other.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ++asked_under_the_lock;
  }

  Result<std::optional<std::string>> get(std::string_view s, std::string_view u) override {
    check_unlocked();
    if (!usable) return fail(AppError::Internal("no store"));
    auto it = entries.find(std::string(s) + "/" + std::string(u));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> set(std::string_view s, std::string_view u, std::string_view secret) override {
    check_unlocked();
    if (!usable || !writable) return fail(AppError::Internal("cannot write"));
    entries[std::string(s) + "/" + std::string(u)] = std::string(secret);
    return {};
  }
  Result<void> remove(std::string_view s, std::string_view u) override {
    entries.erase(std::string(s) + "/" + std::string(u));
    return {};
  }
};

// What one start works with. It is apart from the test fixture so that a table of cases can make a
// new one per case. The order of the members matters: config and db need dir to exist first, and
// db is released before dir on destruction.
struct KeyEnv {
  test::TempDir dir;
  std::filesystem::path config = dir.path() / "config";
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  FakeStore store;

  Result<FieldKey> init() {
    return init_encryption_key(*db, store, config);
  }
  std::optional<std::string> meta(const char* key) {
    auto r = db->query_opt("SELECT value FROM encryption_meta WHERE key = ?1", {key});
    return *r ? std::optional<std::string>(*(*r)->text(0)) : std::nullopt;
  }
  const std::string entry = std::string(kKeyService) + "/" + kKeyUser;
};

struct KeySetupTest : ::testing::Test, KeyEnv {};

TEST_F(KeySetupTest, CredentialStoreKeepsTheKey) {
  store.unlocked = db.get();
  auto first = init();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(store.entries.count(entry), 1u);
  EXPECT_EQ(store.entries[entry], base::hex_encode(std::span<const std::uint8_t>(*first)));
  EXPECT_FALSE(std::filesystem::exists(config / kKeyFileName));
  // The database keeps a check value computed from the key, with which a later start can tell
  // whether it was given the right one.
  EXPECT_EQ(meta("key_check"), key_check_value(*first));
  auto again = init();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store.asked_under_the_lock, 0) << "the store was asked while the database was locked";
}

TEST_F(KeySetupTest, WithoutCredentialStoreTheKeyLivesInAPrivateFile) {
  // The database is new here, so an unreachable store leads to a new key in the file. Once the
  // store holds the key of the database, the same failure ends the start, as
  // AKeyKeptInAStoreThatCannotBeReadEndsTheStartWithTheStoresReason shows.
  store.usable = false;
  test::LogCapture log("holvex_lib::crypto");
  auto first = init();
  ASSERT_TRUE(first) << first.error().message();
  const auto file = config / kKeyFileName;
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(meta("encryption_salt"));
  EXPECT_EQ(meta("encryption_salt")->size(), 64u);
  // The key is not derivable from the database: nothing in it equals the key.
  const auto hex = base::hex_encode(std::span<const std::uint8_t>(*first));
  auto rows = *db->query("SELECT value FROM encryption_meta");
  for (auto& r : rows) EXPECT_NE(*r.text(0), hex);
  EXPECT_EQ(log.lines().size(), 1u);

  const auto salt = meta("encryption_salt");
  auto again = init();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(meta("encryption_salt"), salt) << "a stored salt is never replaced";
}

TEST_F(KeySetupTest, FallsBackToTheFileWhenTheStoreRefusesTheNewKey) {
  // get still answers that there is no entry, so a new key is made first and the refusal comes
  // when it is to be stored.
  store.writable = false;
  auto k = init();
  ASSERT_TRUE(k);
  EXPECT_TRUE(std::filesystem::exists(config / kKeyFileName));
  // Later the store works again but is empty: the file key is still the key.
  store.writable = true;
  auto again = init();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *k);
  EXPECT_TRUE(store.entries.empty()) << "nothing new is written";
}

// A key kept in a credential store that cannot be read now (a keyring that does not answer)
// is no reason for a new key: the start ends, saying why the store could not be read.
TEST_F(KeySetupTest, AKeyKeptInAStoreThatCannotBeReadEndsTheStartWithTheStoresReason) {
  ASSERT_TRUE(init());
  // The first init left its key in the store and key_check in the database, so the database is
  // known to have a key and no new one may take its place.
  store.usable = false;
  const auto r = init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Internal error: The encryption key of this database was not found (neither in the credential store nor in " +
                (config / kKeyFileName).string() +
                "); refusing to create a new one; the credential store could not be read: no store");
  EXPECT_FALSE(std::filesystem::exists(config / kKeyFileName)) << "no key of its own was made";
}

TEST_F(KeySetupTest, KeysThatCannotBeTrustedEndTheStart) {
  struct Case {
    const char* name;
    // Brings a fresh KeyEnv into the state of the case. Some cases run init first, to have a key
    // recorded in the database before it is lost or swapped.
    std::function<void(KeyEnv&)> arrange;
    std::string error;
  };
  const auto hex_of = [](FieldKey k) { return base::hex_encode(std::span<const std::uint8_t>(k)); };
  // The bad values fail at different checks: zz has an even length but no hex digits, abcd is hex
  // but two bytes long, and the three characters of xyz already fail on the odd length.
  const Case cases[] = {
      {"stored key is not hex", [](KeyEnv& t) { t.store.entries[t.entry] = "zz"; },
       "Internal error: Hex decode error"},
      {"stored key too short", [](KeyEnv& t) { t.store.entries[t.entry] = "abcd"; },
       "Internal error: Stored encryption key has wrong length"},
      {"store holds another key than the database's",
       [&](KeyEnv& t) {
         // Records key_check for the real key, so that the swapped key, well formed as it is,
         // fails against it.
         ASSERT_TRUE(t.init());
         t.store.entries[t.entry] = hex_of(key_of(9));
       },
       "Internal error: The encryption key does not match this database (key check failed)"},
      {"store lost its key",
       [](KeyEnv& t) {
         ASSERT_TRUE(t.init());
         t.store.entries.clear();
       },
       "Internal error: The encryption key of this database was not found"},
      {"database copied without its key file",
       [](KeyEnv& t) {
         t.store.usable = false;
         ASSERT_TRUE(t.init());
         std::filesystem::remove(t.config / kKeyFileName);
       },
       "Internal error: The encryption key of this database was not found"},
      {"damaged key file",
       [](KeyEnv& t) {
         t.store.usable = false;
         std::filesystem::create_directories(t.config);
         std::ofstream(t.config / kKeyFileName) << "0123";
       },
       "Internal error: Stored encryption key has wrong length"},
      {"damaged salt",
       [](KeyEnv& t) {
         t.store.usable = false;
         ASSERT_TRUE(t.db->execute("INSERT INTO encryption_meta (key, value) VALUES ('encryption_salt', 'xyz')"));
       },
       "Internal error: Invalid hex length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyEnv t;
    c.arrange(t);
    const auto before = t.store.entries;
    auto r = t.init();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(t.store.entries, before) << "a stored key is never replaced";
  }
}

struct EncryptionPassTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  FieldKey key = key_of(3);

  void provider(const std::string& id, const std::string& creds) {
    ASSERT_TRUE(db->execute("INSERT INTO cloud_providers (id, name, provider_type, credentials_json, bucket, "
                            "created_at, updated_at) VALUES (?1, 'n', 's3', ?2, 'b', 't', 't')",
                            {id, creds}));
  }
  std::string value(const std::string& sql, const std::string& k) { return *db->query_one(sql, {k})->text(0); }
};

TEST_F(EncryptionPassTest, ConvertsOnlyPlainValues) {
  // Encrypted with a key the pass does not have, so it must be recognised by its form and not by a
  // trial decryption.
  const std::string already = *encrypt_field(key_of(99), "other key");
  provider("empty", "");
  provider("enc", already);
  provider("ref", "keychain:p1");
  provider("plain", "1");
  test::LogCapture log("holvex_lib::crypto");
  db->with([&](db::Connection& c) { app::encrypt_all_plaintext_columns(c, key); });
  const std::string q = "SELECT credentials_json FROM cloud_providers WHERE id = ?1";
  EXPECT_EQ(value(q, "empty"), "");
  EXPECT_EQ(value(q, "enc"), already);
  EXPECT_EQ(value(q, "ref"), "keychain:p1");
  EXPECT_EQ(*decrypt_field(key, value(q, "plain")), "1");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Encrypted 1 plaintext values in cloud_providers.credentials_json"});

  test::LogCapture second("holvex_lib::crypto");
  // Each encryption gives a different text, so a value encrypted again in the second pass would
  // not equal this copy.
  const std::string converted = value(q, "plain");
  db->with([&](db::Connection& c) { app::encrypt_all_plaintext_columns(c, key); });
  EXPECT_TRUE(second.lines().empty());
  EXPECT_EQ(value(q, "plain"), converted);
}

TEST_F(EncryptionPassTest, CoversEveryProtectedColumnAndLeavesStatusEntriesReadable) {
  ASSERT_TRUE(db->exec_batch(R"(
    INSERT INTO notification_channels (id, name, channel_type, config_json, created_at)
      VALUES ('n1', 'slack', 'slack', '{"url":"https://hooks"}', 't');
    INSERT INTO portal_sync_config (key, value) VALUES
      ('config', '{"api_key":"k"}'), ('session_active', '1'), ('last_error', 'timeout'),
      ('last_success_at', '2026-01-01T00:00:00Z');
    INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES ('conn', '{"token":"t"}', 't');
  )"));
  db->with([&](db::Connection& c) { app::encrypt_all_plaintext_columns(c, key); });
  EXPECT_EQ(*decrypt_field(key, value("SELECT config_json FROM notification_channels WHERE id = ?1", "n1")),
            R"({"url":"https://hooks"})");
  // In this table the row decides: config is encrypted, the three status rows stay as text.
  const std::string psc = "SELECT value FROM portal_sync_config WHERE key = ?1";
  EXPECT_EQ(*decrypt_field(key, value(psc, "config")), R"({"api_key":"k"})");
  EXPECT_EQ(value(psc, "session_active"), "1");
  EXPECT_EQ(value(psc, "last_error"), "timeout");
  EXPECT_EQ(value(psc, "last_success_at"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(*decrypt_field(key, value("SELECT value_json FROM enterprise_runtime_state WHERE key = ?1", "conn")),
            R"({"token":"t"})");
}

TEST_F(EncryptionPassTest, AMissingTableIsLoggedNotFatal) {
  ASSERT_TRUE(db->exec_batch("DROP TABLE enterprise_runtime_state"));
  test::LogCapture log("holvex_lib::crypto");
  db->with([&](db::Connection& c) {
    encrypt_plaintext_column(c, key, "enterprise_runtime_state", "value_json", "key");
    // A table name that carries a second statement. It must end in a log line and not run: jobs is
    // still there at the end of the test.
    encrypt_plaintext_column(c, key, "cloud_providers; DROP TABLE jobs", "credentials_json", "id");
    // A pass that gave up must not leave a transaction open on the connection, where later writes
    // would become part of it.
    EXPECT_FALSE(c.in_transaction());
  });
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Encrypt migration: cannot query enterprise_runtime_state.value_json: no such table: "
                      "enterprise_runtime_state");
  EXPECT_TRUE(db->query("SELECT COUNT(*) FROM jobs"));
}

}  // namespace
}  // namespace holvex::crypto
