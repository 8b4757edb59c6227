/*
 * Checks how stations lock a card for ingest: who may take, renew, release and purge a lock, and
 * how long it lasts. Each fixture opens a fresh database in a temporary folder, so no rows carry
 * over between tests. Tests write rows for other holders straight into ingest_locks, then call the
 * service as instance "me" and read the outcome back through it or by SQL. The second fixture also
 * shares a peer table with the service, so a lock that exists only in a peer's advertisement can
 * be tested. The last parts cover the fallback fingerprint and the limit on locks held.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "card/fingerprint.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/ingest_lock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::render_farm {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// Member order matters: db needs the path from dir, and mine needs db. The service gets no peer
// table here, so only database rows decide.
struct IngestLockTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  IngestLockService mine{db, "me", "station-a"};

  // Writes the row past the service, which lets a test set up holders and leases that
  // try_acquire_ingest_lock would not produce for "me". Without a value for expires the column is
  // NULL, meaning a lock with no end.
  void put(const std::string& fp, const std::string& instance, const std::string& host,
           std::optional<std::string> expires) {
    ASSERT_TRUE(db->execute("INSERT INTO ingest_locks (card_fingerprint, instance_id, hostname, locked_at, "
                            "card_name, expires_at) VALUES (?1, ?2, ?3, 't', 'card', ?4)",
                            {fp, instance, host, expires}));
  }
  // The outer result tells whether the read worked, the inner optional whether a lock exists, so
  // nullopt stands for a free card.
  std::optional<std::string> holder(const std::string& fp) {
    auto l = mine.get_ingest_lock(fp);
    EXPECT_TRUE(l);
    return *l ? std::optional<std::string>((**l).instance_id) : std::nullopt;
  }
  // A negative duration gives a moment in the past, which is how the cases build a lease that has
  // ended.
  static std::string at(system_clock::duration from_now) {
    return base::format_utc_rfc3339(system_clock::now() + from_now);
  }
};

TEST_F(IngestLockTest, NewLockIsALeaseOfTwoHours) {
  auto got = mine.try_acquire_ingest_lock("fp1", "A001");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  auto l = **mine.get_ingest_lock("fp1");
  EXPECT_EQ(l.instance_id, "me");
  EXPECT_EQ(l.hostname, "station-a");
  EXPECT_EQ(l.card_name, "A001");
  ASSERT_TRUE(l.expires_at);
  // julianday counts in days, so the difference times 86400 is seconds. ROUND comes before the
  // cast because the cast cuts off fractions: 7199.9999 would otherwise become 7199.
  auto lease = *db->query_one("SELECT CAST(ROUND((julianday(?1) - julianday(?2)) * 86400) AS INTEGER)",
                              {*l.expires_at, l.locked_at});
  EXPECT_EQ(*lease.i64(0), kIngestLockLeaseSecs);
  // An unknown card is a successful read with an empty optional, not an error.
  EXPECT_FALSE(*mine.get_ingest_lock("unknown"));
}

TEST_F(IngestLockTest, AcquireAgainstExistingRows) {
  struct Case {
    const char* name;
    const char* instance;
    std::optional<std::string> expires;
    bool acquired;
    const char* holder_after;
  };
  // The hour on either side of now keeps a slow run from changing which leases are live. A row
  // with no expiry counts as held for good, and an ended lease passes to the caller. The last case
  // has a fraction and a numeric offset, so both must be understood when the expiry is judged.
  const Case cases[] = {
      {"own live row", "me", at(hours(1)), true, "me"},
      {"other station, live", "other", at(hours(1)), false, "other"},
      {"other station, no expiry", "other", std::nullopt, false, "other"},
      {"other station, lease ended", "other", at(-hours(1)), true, "me"},
      {"other station, ended, offset form", "other", std::string("2001-01-01T00:00:00.5+00:00"), true, "me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the fingerprint "fp", so the row of the case before has to go first.
    ASSERT_TRUE(db->execute("DELETE FROM ingest_locks"));
    put("fp", c.instance, "host-x", c.expires);
    auto got = mine.try_acquire_ingest_lock("fp", "A001");
    ASSERT_TRUE(got);
    // A refusal is a successful call that answers false; an error would already have stopped at
    // the assertion above.
    EXPECT_EQ(*got, c.acquired);
    EXPECT_EQ(holder("fp"), c.holder_after);
  }
}

TEST_F(IngestLockTest, DeletionsTouchOnlyTheirRows) {
  auto reset = [&] {
    ASSERT_TRUE(db->execute("DELETE FROM ingest_locks"));
    put("mine-live", "me", "station-a", at(hours(1)));
    // Same host as "me" but another instance id: release and delete must go by the instance, so
    // this row outlives both.
    put("mine-old-run", "previous-run", "station-a", at(hours(1)));
    put("other-live", "other", "station-b", at(hours(1)));
    put("other-ended", "other", "station-b", at(-hours(1)));
    put("other-no-expiry", "other", "station-b", std::nullopt);
  };
  // The sorted query lets each case compare the whole list exactly, which catches a row deleted by
  // mistake as well as one left behind.
  auto remaining = [&] {
    std::vector<std::string> out;
    auto rows = db->query("SELECT card_fingerprint FROM ingest_locks ORDER BY card_fingerprint");
    for (auto& r : *rows) out.push_back(*r.text(0));
    return out;
  };
  struct Case {
    const char* name;
    // The bool is whether the call succeeded, not what it removed. Deleting another's lock or an
    // absent one therefore yields true, and only the rows left show the difference.
    std::function<bool()> op;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"remove own", [&] { return bool(mine.delete_ingest_lock("mine-live")); },
       {"mine-old-run", "other-ended", "other-live", "other-no-expiry"}},
      {"remove other's", [&] { return bool(mine.delete_ingest_lock("other-live")); },
       {"mine-live", "mine-old-run", "other-ended", "other-live", "other-no-expiry"}},
      {"remove absent", [&] { return bool(mine.delete_ingest_lock("nothing")); },
       {"mine-live", "mine-old-run", "other-ended", "other-live", "other-no-expiry"}},
      {"purge expired", [&] { return bool(mine.purge_expired_ingest_locks()); },
       {"mine-live", "mine-old-run", "other-live", "other-no-expiry"}},
      {"release instance", [&] { return bool(mine.release_instance_ingest_locks()); },
       {"mine-old-run", "other-ended", "other-live", "other-no-expiry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_TRUE(c.op());
    EXPECT_EQ(remaining(), c.left);
  }
}

TEST_F(IngestLockTest, StoreOfThisStationUsesThisHostName) {
  auto store = ingest_lock_service(db, "id-1");
  EXPECT_EQ(store.instance_id(), "id-1");
  // The host name depends on the machine running the test, so only its presence can be checked.
  EXPECT_FALSE(store.hostname().empty());
}

}  // namespace
}  // namespace holvex::render_farm

namespace holvex::render_farm {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// Accepts UTC written with a numeric offset: "2025-03-14T09:26:53+00:00" passes,
// "2025-03-14T09:26:53Z" does not.
bool station_time(const std::string& t) { return t.ends_with("+00:00") && !t.ends_with("Z"); }

struct IngestLockServiceTest : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  // Shared with the service below, so a peer the test adds or removes here counts at the service's
  // next call.
  std::shared_ptr<LanPeers> peers = std::make_shared<LanPeers>();
  IngestLockService mine{db, "me", "station-a", peers};

  // Unlike the helper of the other fixture, this one takes the lock time and fixes the host,
  // because the list test needs chosen lock times.
  void put(const std::string& fp, const std::string& instance, const std::string& locked_at,
           std::optional<std::string> expires) {
    ASSERT_TRUE(db->execute("INSERT INTO ingest_locks (card_fingerprint, instance_id, hostname, locked_at, "
                            "card_name, expires_at) VALUES (?1, ?2, 'host-x', ?3, 'card', ?4)",
                            {fp, instance, locked_at, expires}));
  }
  static std::string at(system_clock::duration from_now) {
    return base::format_utc_rfc3339(system_clock::now() + from_now);
  }
};

TEST_F(IngestLockServiceTest, TakeRenewAndReleaseInStationTime) {
  ASSERT_TRUE(*mine.try_acquire_ingest_lock("fp", "A001"));
  auto first = **mine.get_ingest_lock("fp");
  EXPECT_TRUE(station_time(first.locked_at)) << first.locked_at;
  EXPECT_TRUE(station_time(*first.expires_at)) << *first.expires_at;
  // Compared without tolerance: the lease end must lie exactly 7200 seconds after the stored lock
  // time.
  EXPECT_EQ(*base::parse_rfc3339(*first.expires_at) - *base::parse_rfc3339(first.locked_at), seconds(7200));
  // Again from the same instance: true, row unchanged even under another name.
  ASSERT_TRUE(*mine.try_acquire_ingest_lock("fp", "B002"));
  auto again = **mine.get_ingest_lock("fp");
  EXPECT_EQ(again.card_name, "A001");
  // Taking a lock again does not lengthen it; only extend_ingest_lock moves the expiry.
  EXPECT_EQ(again.expires_at, first.expires_at);

  struct Case {
    const char* name;
    std::string fp;
    std::string instance;
    std::optional<std::string> expires;
    bool renewed;
  };
  // An own lease that has lapsed can still be renewed as long as its row is there. Another's row
  // and a missing row both answer false.
  const Case cases[] = {
      {"own live lease", "own", "me", at(hours(1)), true},
      {"own lapsed lease", "own-old", "me", at(-hours(1)), true},
      {"another instance", "theirs", "other", at(hours(1)), false},
      {"no row", "none", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty instance marks the case that has no row at all.
    if (!c.instance.empty()) put(c.fp, c.instance, at(seconds(0)), c.expires);
    EXPECT_EQ(*mine.extend_ingest_lock(c.fp), c.renewed);
    auto l = *mine.get_ingest_lock(c.fp);
    if (c.renewed) {
      EXPECT_TRUE(station_time(*l->expires_at));
      // The new lease runs two hours from now, not from the old expiry. The bound of 1 h 59 min
      // leaves a minute for the test itself, yet lies well above the old expiry of one hour.
      EXPECT_GT(*base::parse_rfc3339(*l->expires_at), system_clock::now() + hours(1) + std::chrono::minutes(59));
    } else if (l) {
      // A refused renewal must leave the stored expiry exactly as it was.
      EXPECT_EQ(l->expires_at, c.expires);
    }
  }
  // Releasing another instance's lock answers success and keeps the row.
  ASSERT_TRUE(mine.delete_ingest_lock("theirs"));
  EXPECT_TRUE(*mine.get_ingest_lock("theirs"));
}

TEST_F(IngestLockServiceTest, ListGetAndPurge) {
  put("b", "other", "2025-03-14T09:26:53+00:00", std::nullopt);
  put("a", "other", "2025-03-14T09:26:53.250+00:00", at(-seconds(1)));
  put("c", "other", "2025-03-14T09:26:52+00:00", at(hours(1)));
  // The rows went in as b, a, c; the expected order runs from the latest lock time to the
  // earliest: 53.250, 53, 52 seconds. Plain text comparison agrees, as "." sorts after "+".
  auto list = *mine.list_ingest_locks();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].card_fingerprint, "a");
  EXPECT_EQ(list[1].card_fingerprint, "b");
  EXPECT_EQ(list[2].card_fingerprint, "c");
  // An expired row is answered as it stands; a row from before the lease column has null.
  EXPECT_TRUE((*mine.get_ingest_lock("a"))->expires_at);
  EXPECT_EQ((*mine.get_ingest_lock("b"))->to_json()["expires_at"], nullptr);
  EXPECT_FALSE(*mine.get_ingest_lock("nothing"));

  test::LogCapture log("holvex_lib::render_farm::ingest_lock");
  EXPECT_EQ(*mine.purge_expired_ingest_locks(), 1u);
  EXPECT_TRUE(log.has("Cleaned up 1 expired ingest locks"));
  EXPECT_EQ(*mine.purge_expired_ingest_locks(), 0u);
  // Still one line after two purges: a purge that removes nothing logs nothing.
  EXPECT_EQ(log.lines().size(), 1u);
  // Left are "b", which has no expiry, and "c", whose lease still runs.
  EXPECT_EQ(mine.list_ingest_locks()->size(), 2u);
}

// A row whose host name is no UTF-8 (written by hand or by an older version) was always read as
// it is stored; it stays readable, so the lock keeps guarding its card.
TEST_F(IngestLockServiceTest, ARowWithTextThatIsNoUtf8StaysReadable) {
  // The cast from a blob stores the bytes unchecked, so the column ends in the byte FF, which is
  // never valid in UTF-8. No expires_at is given, so this lock does not lapse.
  ASSERT_TRUE(db->execute("INSERT INTO ingest_locks (card_fingerprint, instance_id, hostname, locked_at, card_name) "
                          "VALUES ('fp', 'other', CAST(X'73746174696f6eff' AS TEXT), '2025-03-14T09:26:53+00:00', "
                          "'A001')"));
  auto l = *mine.get_ingest_lock("fp");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->hostname, "station\xff");
  // The stored bytes stay as they are; only the JSON text gets U+FFFD, the three bytes EF BF BD,
  // in place of the bad one.
  EXPECT_NE(to_json_text(l->to_json()).find("\"station\xEF\xBF\xBD\""), std::string::npos) << "replaced in JSON";
  EXPECT_FALSE(*mine.try_acquire_ingest_lock("fp", "A001")) << "the other station's lock still refuses";
  EXPECT_EQ(mine.list_ingest_locks()->size(), 1u);
}

TEST_F(IngestLockServiceTest, APeersAdvertisedLockRefuses) {
  DiscoveredInstance peer;
  peer.instance_id = "peer-id";
  peer.hostname = "station-b.local.";
  peer.role = "worker";
  // 16 characters and 48 more make 64, the length of a SHA-256 in hex.
  const std::string fp = "0123456789abcdef" + std::string(48, '9');
  peer.active_ingests = {ingest_claim_prefix(fp)};
  peers->resolved("holvex-farm-peer._holvex._tcp.local.", peer);

  EXPECT_FALSE(*mine.try_acquire_ingest_lock(fp, "A001"));
  auto claim = **mine.get_ingest_lock(fp);
  EXPECT_EQ(claim.instance_id, "peer-id");
  EXPECT_EQ(claim.hostname, "station-b.local.");
  // The advertisement carries neither a card name nor an expiry, so both stay empty in the lock
  // made from it.
  EXPECT_EQ(claim.card_name, "");
  EXPECT_FALSE(claim.expires_at);
  EXPECT_TRUE(station_time(claim.locked_at));
  // A claim only refuses: nothing is written, and other cards are free.
  EXPECT_EQ(mine.list_ingest_locks()->size(), 0u);
  EXPECT_TRUE(*mine.try_acquire_ingest_lock("fedcba9876543210", "B001"));
  // The first-seen time stays while the peer keeps advertising the card.
  peers->resolved("holvex-farm-peer._holvex._tcp.local.", peer);
  EXPECT_EQ((**mine.get_ingest_lock(fp)).locked_at, claim.locked_at);
  // Gone from the network: the card can be taken.
  peers->removed("holvex-farm-peer._holvex._tcp.local.");
  EXPECT_TRUE(*mine.try_acquire_ingest_lock(fp, "A001"));
}

TEST(FallbackFingerprintTest, JoinsWithoutSeparator) {
  // Both calls join to "abc" before the number, so they must give the same hash.
  EXPECT_EQ(fallback_card_fingerprint("ab", "c", 1), fallback_card_fingerprint("a", "bc", 1));
  // SHA-256 of eight zero bytes.
  EXPECT_EQ(fallback_card_fingerprint("", "", 0), "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
  // As eight bytes, 1 and 256 hold the same values, one 01 and seven 00, in different places, so
  // the position must count.
  EXPECT_NE(fallback_card_fingerprint("", "", 1), fallback_card_fingerprint("", "", 256));
  // 68719476736 is 2 to the power 36; cut to 32 bits it would be 0, so this shows that the full
  // size is hashed.
  EXPECT_EQ(fallback_card_fingerprint("SN1", "A001", 68719476736ULL), card::sha256_parts("SN1", "A001", 68719476736ULL));
}

}  // namespace
}  // namespace holvex::render_farm

namespace holvex::render_farm {
namespace {

// A station holds no more locks than its advertisement carries: the next is refused by name,
// and one released makes room.
TEST_F(IngestLockTest, NoMoreLocksThanCanBeAdvertised) {
  // Each index is padded to 64 hex digits, giving as many distinct fingerprints as the limit
  // allows.
  for (std::size_t i = 0; i < kMaxIngestLocks; ++i)
    ASSERT_TRUE(*mine.try_acquire_ingest_lock(fmt::format("{:064x}", i), "A")) << i;
  auto refused = mine.try_acquire_ingest_lock(fmt::format("{:064x}", 999), "B");
  // Reaching the limit is an error with a message, unlike the plain false for a card that another
  // station holds.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Render farm error: This station already holds 48 ingest locks, as many as it can advertise to the other "
            "stations; release one before ingesting another card");
  // The limit applies to new cards only: at a full count, asking again for a held one still
  // answers true.
  EXPECT_TRUE(*mine.try_acquire_ingest_lock(fmt::format("{:064x}", 0), "A")) << "one already held is still held";
  ASSERT_TRUE(mine.delete_ingest_lock(fmt::format("{:064x}", 0)));
  EXPECT_TRUE(*mine.try_acquire_ingest_lock(fmt::format("{:064x}", 999), "B"));
}

}  // namespace
}  // namespace holvex::render_farm
