/*
 * Checks the key and value store behind the sync settings: a second write to a key replaces the
 * first, and a failing table gives no value on read and an error on write. A separate test fixes
 * which keys count as plain status entries.
 */
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "portal_sync/config_store.hpp"
#include "support/temp_dir.hpp"

namespace holvex::portal_sync {
namespace {

TEST(PortalSyncConfigStoreTest, ValuesAreWrittenAndReadAsStored) {
  test::TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  EXPECT_FALSE(get_portal_sync_value(*db, "session_active"));
  ASSERT_TRUE(set_portal_sync_value(*db, "session_active", "1"));
  ASSERT_TRUE(set_portal_sync_value(*db, "session_active", "0"));
  EXPECT_EQ(get_portal_sync_value(*db, "session_active"), "0");
  // Two writes to the same key leave one row.
  EXPECT_EQ(*db->query_one("SELECT COUNT(*) FROM portal_sync_config")->i64(0), 1);
  // A read that fails counts as no value.
  ASSERT_TRUE(db->exec_batch("DROP TABLE portal_sync_config"));
  EXPECT_FALSE(get_portal_sync_value(*db, "session_active"));
  EXPECT_FALSE(set_portal_sync_value(*db, "session_active", "1"));
}

TEST(PortalSyncConfigStoreTest, OnlyTheStatusEntriesStayPlain) {
  // The match is exact: another letter case or an empty key is not a status entry, and neither is
  // the configuration itself.
  const std::pair<const char*, bool> cases[] = {
      {"session_active", true}, {"session_instance_id", true}, {"last_error", true}, {"last_success_at", true},
      {"config", false},        {"Session_active", false}, {"", false},
  };
  for (auto [key, plain] : cases) EXPECT_EQ(is_plaintext_status_key(key), plain) << key;
}

}  // namespace
}  // namespace holvex::portal_sync
