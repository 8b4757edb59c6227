/*
 * Checks how the portal sync settings travel between the database row, the record held by the
 * engine and the sync loop. `load_portal_sync_config` turns the row into an engine, falling back
 * to a default record with one warning when the row cannot be read. `save_portal_sync_config`
 * replaces the row and the engine's record together, or neither. The last test covers starting the
 * loop and the wait computed from a record. Tests that need storage make their own `Stored`, so no
 * rows or keys carry over.
 */
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/util.hpp"
#include "crypto/field.hpp"
#include "portal_sync/engine.hpp"
#include "portal_sync/portal_fixture.hpp"
#include "portal_sync/sync.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::portal_sync {
namespace {

// The error's own message follows this prefix on the same log line.
constexpr const char* kWarning = "Portal sync config load failed, using defaults: ";

// `dir` must stay declared before `db`: members are built in order and destroyed in reverse, so
// the directory exists before the file is opened and outlives this reference to the database.
struct Stored {
  test::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  std::shared_ptr<crypto::SecretStore> secrets = testing::random_secret_store();
  // Writes the text exactly as given, with no encryption, so tests can plant plain, broken or
  // foreign values. A failed ASSERT here returns from `put` only, and the calling test goes on.
  void put(const std::string& value) {
    ASSERT_TRUE(db->execute("INSERT OR REPLACE INTO portal_sync_config (key, value) VALUES ('config', ?1)", {value}));
  }
  // Needs an existing row, because the query result is dereferenced unchecked. Call it after `put`
  // or a successful save.
  std::string stored() { return *db->query_one("SELECT value FROM portal_sync_config WHERE key = 'config'")->text(0); }
};

TEST(PortalSyncConfigTest, DefaultsAreTheRecordOfANeverConfiguredStation) {
  const PortalSyncConfig d;
  EXPECT_EQ(serialize_portal_sync_config(d),
            R"({"enabled":false,"admin_api_url":"","station_id":"","station_secret":"","auth_token":"","org_id":"",)"
            R"("site_id":null,"max_batch_size":100,"poll_interval_secs":10,"backoff_initial_secs":5,)"
            R"("backoff_max_secs":300,"deployment_poll_interval_secs":30,"telemetry_enabled":true})");
  PortalSyncConfig full;
  full.site_id = "s";
  // The largest unsigned 64-bit value must come back exactly, which it would not if it passed
  // through a signed integer or a double.
  full.max_batch_size = 18446744073709551615ull;
  auto back = read_portal_sync_config_text(serialize_portal_sync_config(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

// One bad field discards the whole record: `{"enabled":true,"auth_token":null}` loads with
// `enabled` false, not with just the token defaulted. Number forms are strict too: `1e1` is
// refused although it equals 10.
TEST(PortalSyncConfigTest, StoredTextIsReadByTheRules) {
  PortalSyncConfig partial;
  partial.enabled = true;
  partial.org_id = "o";
  PortalSyncConfig sited;
  sited.site_id = "s1";
  const struct {
    const char* name;
    std::optional<std::string> stored;  // nothing: no row
    PortalSyncConfig expected;
    bool warns;
  } cases[] = {
      {"no row", std::nullopt, {}, false},
      {"plain JSON, missing keys take defaults", R"({"enabled":true,"org_id":"o"})", partial, false},
      {"extra keys are ignored", R"({"org_id":"o","enabled":true,"colour":[1,{}]} )", partial, false},
      {"site given", R"({"site_id":"s1"})", sited, false},
      {"site null", R"({"site_id":null})", {}, false},
      {"auth_token null", R"({"enabled":true,"auth_token":null})", {}, true},
      {"negative batch size", R"({"enabled":true,"max_batch_size":-1})", {}, true},
      {"fraction", R"({"enabled":true,"poll_interval_secs":10.5})", {}, true},
      {"exponent", R"({"enabled":true,"poll_interval_secs":1e1})", {}, true},
      {"string for a boolean", R"({"enabled":"true"})", {}, true},
      {"key given twice", R"({"enabled":true,"enabled":true})", {}, true},
      {"a second value after", R"({"enabled":true} {})", {}, true},
      {"empty value", "", {}, true},
      {"not decryptable", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}, true},
  };
  for (const auto& c : cases) {
    Stored s;
    if (c.stored) s.put(*c.stored);
    // Capturing has to begin before the load, since the warning is written during it.
    test::LogCapture logs("holvex_lib::portal_sync");
    auto engine = load_portal_sync_config(s.db, s.secrets);
    EXPECT_EQ(engine->snapshot_config(), c.expected) << c.name;
    const auto lines = logs.lines();
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with(std::string(kWarning) + "Cloud error: Invalid portal sync config JSON: ") ||
             l.starts_with(std::string(kWarning) + "Internal error: ");
    });
    EXPECT_EQ(warned, c.warns) << c.name;
    // Counting the lines also shows that a good or absent row loads without logging anything to
    // this target.
    EXPECT_EQ(lines.size(), c.warns ? 1u : 0u) << c.name;
    if (c.stored) EXPECT_EQ(s.stored(), *c.stored) << c.name << ": the row stays as it is";
  }
}

TEST(PortalSyncConfigTest, AValueUnderAnotherKeyDoesNotLoad) {
  Stored s;
  PortalSyncConfig c;
  c.enabled = true;
  c.station_secret = "sekrit";
  // A second random store supplies the key, so the value is properly encrypted but does not match
  // the key in `s.secrets`.
  s.put(*crypto::encrypt_field(testing::random_secret_store()->key, serialize_portal_sync_config(c)));
  test::LogCapture logs("holvex_lib::portal_sync");
  EXPECT_EQ(load_portal_sync_config(s.db, s.secrets)->snapshot_config(), PortalSyncConfig{});
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].starts_with(kWarning)) << logs.lines()[0];
  // The warning must not carry the station secret into the log.
  EXPECT_EQ(logs.lines()[0].find("sekrit"), std::string::npos);
}

TEST(PortalSyncConfigTest, SavingProtectsTheWholeRecordAndReplacesItWhole) {
  Stored s;
  s.put(R"({"enabled":true,"admin_api_url":"https://portal.example","station_secret":"sekrit","org_id":"o"})");
  auto engine = load_portal_sync_config(s.db, s.secrets);
  EXPECT_EQ(engine->snapshot_config().station_secret, "sekrit");

  // Only `enabled` is set, so the loaded address, secret and organisation must vanish. If saving
  // merged records, the comparison below would fail.
  PortalSyncConfig only_enabled;
  only_enabled.enabled = true;
  ASSERT_TRUE(save_portal_sync_config(*engine, only_enabled));
  EXPECT_EQ(engine->snapshot_config(), only_enabled) << "fields left out take their defaults";
  // A token that cannot go in the authorization header (pasted with its line break) is
  // refused, the record kept; spaces and tabs are the token's own and are sent as they are.
  const std::string before = s.stored();
  // The last value needs its explicit length of 5, because a plain C string would end at the NUL
  // and become a harmless "tok".
  for (const std::string bad : {std::string("tok-9\n"), std::string("tok\r\nX-Injected: 1"), std::string("tok\0x", 5)}) {
    PortalSyncConfig pasted = only_enabled;
    pasted.auth_token = bad;
    auto refused = save_portal_sync_config(*engine, pasted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Cloud error: Invalid auth_token: a line break or NUL cannot be sent in the authorization header");
    EXPECT_EQ(engine->snapshot_config(), only_enabled);
    EXPECT_EQ(s.stored(), before);
  }
  PortalSyncConfig spaced = only_enabled;
  spaced.auth_token = " tok\t9 ";
  ASSERT_TRUE(save_portal_sync_config(*engine, spaced));
  // Puts `only_enabled` back, since the checks below compare both the row and the memory with it.
  ASSERT_TRUE(save_portal_sync_config(*engine, only_enabled));

  const std::string stored = s.stored();
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  // The decrypted text is the full serialised record, so all fields are protected and not just the
  // secret ones.
  EXPECT_EQ(*crypto::decrypt_field(s.secrets->key, stored), serialize_portal_sync_config(only_enabled));
  EXPECT_EQ(load_portal_sync_config(s.db, s.secrets)->snapshot_config(), only_enabled);

  // A store that cannot write leaves the row and the record in memory as they were.
  ASSERT_TRUE(
      s.db->exec_batch("CREATE TRIGGER no_config BEFORE UPDATE ON portal_sync_config "
                       "BEGIN SELECT RAISE(ABORT, 'read-only'); END"));
  // The trigger fires on UPDATE, so the save must update the existing row to meet it. An INSERT OR
  // REPLACE, as in `put`, would not fire it.
  PortalSyncConfig other = only_enabled;
  other.org_id = "changed";
  auto saved = save_portal_sync_config(*engine, other);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Database error: read-only");
  EXPECT_EQ(engine->snapshot_config(), only_enabled);
  EXPECT_EQ(s.stored(), stored);
}

TEST(PortalSyncConfigTest, TheLoopStartsOnceAndWaitsAtLeastTwoSeconds) {
  Stored s;
  auto engine = load_portal_sync_config(s.db, s.secrets);
  base::Runtime runtime(1, 1);
  EXPECT_TRUE(start_sync_loop(engine, runtime));
  EXPECT_FALSE(start_sync_loop(engine, runtime));
  runtime.shutdown();
  // Each pair is the configured poll interval and the expected wait while enabled. Below 2 the
  // floor applies, so 0 cannot make the loop spin. While disabled the wait is 5 seconds, whatever
  // the interval.
  const std::pair<std::uint64_t, long> waits[] = {{0, 2}, {1, 2}, {2, 2}, {60, 60}};
  for (auto [poll, secs] : waits) {
    PortalSyncConfig c;
    c.enabled = true;
    c.poll_interval_secs = poll;
    EXPECT_EQ(sync_loop_wait(c).count(), secs) << poll;
    c.enabled = false;
    EXPECT_EQ(sync_loop_wait(c).count(), 5) << poll;
  }
  PortalSyncConfig huge;
  huge.enabled = true;
  huge.poll_interval_secs = 18446744073709551615ull;
  // Turned into a signed 64-bit count, this interval would wrap to -1. The bound is 99 years,
  // 3122064000 seconds, which exceeds a 32-bit int, hence the `LL`.
  EXPECT_GT(sync_loop_wait(huge).count(), 86400LL * 365 * 99) << "clamped, not wrapped";
}

}  // namespace
}  // namespace holvex::portal_sync
