#include <gtest/gtest.h>

#include <chrono>

#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "render_farm/ingest_lock.hpp"
#include "support/temp_dir.hpp"

namespace holvex::render_farm {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

struct IngestLockTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  IngestLockStore mine{db, "me", "station-a"};

  void put(const std::string& fp, const std::string& instance, const std::string& host,
           std::optional<std::string> expires) {
    ASSERT_TRUE(db->execute("INSERT INTO ingest_locks (card_fingerprint, instance_id, hostname, locked_at, "
                            "card_name, expires_at) VALUES (?1, ?2, ?3, 't', 'card', ?4)",
                            {fp, instance, host, expires}));
  }
  std::optional<std::string> holder(const std::string& fp) {
    auto l = mine.get(fp);
    EXPECT_TRUE(l);
    return *l ? std::optional<std::string>((**l).instance_id) : std::nullopt;
  }
  static std::string at(system_clock::duration from_now) {
    return base::format_iso8601(system_clock::now() + from_now);
  }
};

TEST_F(IngestLockTest, NewLockIsALeaseOfTwoHours) {
  auto got = mine.try_acquire("fp1", "A001");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  auto l = **mine.get("fp1");
  EXPECT_EQ(l.instance_id, "me");
  EXPECT_EQ(l.hostname, "station-a");
  EXPECT_EQ(l.card_name, "A001");
  ASSERT_TRUE(l.expires_at);
  auto lease = *db->query_one("SELECT CAST(ROUND((julianday(?1) - julianday(?2)) * 86400) AS INTEGER)",
                              {*l.expires_at, l.locked_at});
  EXPECT_EQ(*lease.i64(0), kIngestLockLeaseSecs);
  EXPECT_FALSE(*mine.get("unknown"));
}

TEST_F(IngestLockTest, AcquireAgainstExistingRows) {
  struct Case {
    const char* name;
    const char* instance;
    std::optional<std::string> expires;
    bool acquired;
    const char* holder_after;
  };
  const Case cases[] = {
      {"own live row", "me", at(hours(1)), true, "me"},
      {"other station, live", "other", at(hours(1)), false, "other"},
      {"other station, no expiry", "other", std::nullopt, false, "other"},
      {"other station, lease ended", "other", at(-hours(1)), true, "me"},
      {"other station, ended, offset form", "other", std::string("2001-01-01T00:00:00.5+00:00"), true, "me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->execute("DELETE FROM ingest_locks"));
    put("fp", c.instance, "host-x", c.expires);
    auto got = mine.try_acquire("fp", "A001");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.acquired);
    EXPECT_EQ(holder("fp"), c.holder_after);
  }
}

TEST_F(IngestLockTest, DeletionsTouchOnlyTheirRows) {
  auto reset = [&] {
    ASSERT_TRUE(db->execute("DELETE FROM ingest_locks"));
    put("mine-live", "me", "station-a", at(hours(1)));
    put("mine-old-run", "previous-run", "station-a", at(hours(1)));
    put("other-live", "other", "station-b", at(hours(1)));
    put("other-ended", "other", "station-b", at(-hours(1)));
    put("other-no-expiry", "other", "station-b", std::nullopt);
  };
  auto remaining = [&] {
    std::vector<std::string> out;
    auto rows = db->query("SELECT card_fingerprint FROM ingest_locks ORDER BY card_fingerprint");
    for (auto& r : *rows) out.push_back(*r.text(0));
    return out;
  };
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"remove own", [&] { return mine.remove("mine-live"); },
       {"mine-old-run", "other-ended", "other-live", "other-no-expiry"}},
      {"remove other's", [&] { return mine.remove("other-live"); },
       {"mine-live", "mine-old-run", "other-ended", "other-live", "other-no-expiry"}},
      {"remove absent", [&] { return mine.remove("nothing"); },
       {"mine-live", "mine-old-run", "other-ended", "other-live", "other-no-expiry"}},
      {"purge expired", [&] { return mine.purge_expired(); },
       {"mine-live", "mine-old-run", "other-live", "other-no-expiry"}},
      {"release instance", [&] { return mine.release_instance(); },
       {"mine-old-run", "other-ended", "other-live", "other-no-expiry"}},
      {"release host name", [&] { return mine.release_hostname(); },
       {"other-ended", "other-live", "other-no-expiry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_TRUE(c.op());
    EXPECT_EQ(remaining(), c.left);
  }
}

TEST_F(IngestLockTest, StoreOfThisStationUsesThisHostName) {
  auto store = ingest_lock_store(db, "id-1");
  EXPECT_EQ(store.instance_id(), "id-1");
  EXPECT_FALSE(store.hostname().empty());
}

}  // namespace
}  // namespace holvex::render_farm
