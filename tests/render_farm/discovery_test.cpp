/*
 * Checks how stations of a farm find one another over mDNS and tell each other which ingests they
 * have locked. Pure functions build and parse the advertised TXT items, and the discovery loop
 * runs on its own thread against a fake responder whose queue the tests fill with browse events.
 * The loop writes peers to a database table, sends events to a sink and keeps the peers' claims in
 * a shared LanPeers, which the ingest lock service consults before granting a lock. Events are
 * handled in queue order, so waiting for the last one pushed shows that the earlier ones are done.
 * The remaining tests cover LanPeers and the listing of stored rows by themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <thread>

#include "db/database.hpp"
#include "job_queue/fixture.hpp"
#include "platform/hostname.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/fake_backend.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/ingest_lock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::render_farm {
namespace {

using ::holvex::test::eventually;
using ::holvex::test::LogCapture;

// Pins the exact text a station puts on the network. Peers parse these names and items, so a
// change here affects stations that run other builds.
TEST(DiscoveryNamesTest, HostNamesAndTheAdvertisement) {
  struct Case {
    const char* computer;
    const char* host;
  };
  // Surrounding blanks and trailing dots go first, then one ".local" ending, and ".local." is
  // added back. The ending is matched by case, so "studio-7.LOCAL" keeps its own. A name with
  // nothing left becomes localhost, and a byte that is not UTF-8 is replaced by U+FFFD, the three
  // bytes EF BF BD.
  const Case cases[] = {
      {"studio-7", "studio-7.local."},       {"  studio-7\t", "studio-7.local."},
      {"studio-7.local", "studio-7.local."}, {"studio-7...", "studio-7.local."},
      {"studio-7.local..", "studio-7.local."}, {"", "localhost.local."},
      {"   ", "localhost.local."},           {"studio-7.LOCAL", "studio-7.LOCAL.local."},
      {"bad\xff", "bad\xEF\xBF\xBD.local."},
  };
  for (const auto& c : cases) EXPECT_EQ(mdns_host_name(c.computer), c.host) << c.computer;
  EXPECT_EQ(farm_instance_name("holvex-farm", "1a2b3c4d-0000-4000-8000-000000000000"), "holvex-farm-1a2b3c4d");
  const TxtList txt = farm_txt("1a2b3c4d-x", "set-a", 9847, "worker", {"aaaa", "bbbb"});
  // The plain active_ingests item is always sent empty and the claims go into numbered items after
  // it. The protocol number is in the list too, because peers decide by it whether to follow this
  // station.
  const TxtList expected = {{"instance_id", "1a2b3c4d-x"}, {"cluster_name", "set-a"}, {"port", "9847"},
                            {"role", "worker"}, {"farm_protocol", "3"}, {"active_ingests", ""},
                            {"active_ingests_1", "aaaa,bbbb"}};
  EXPECT_EQ(txt, expected);
  // A claim is the first 16 characters of a fingerprint, which keeps the record small; comparisons
  // between stations work on that prefix.
  EXPECT_EQ(ingest_claim_prefix("0123456789abcdef0123"), "0123456789abcdef");
}

// However many locks a station holds up to the maximum, each is advertised, in items of at
// most 255 bytes and a record under 1 300, and read back whole by a peer.
TEST(DiscoveryNamesTest, ManyLocksFitTheAdvertisement) {
  std::vector<std::string> prefixes;
  // One more prefix than the maximum is made, for the case that goes past it. Zero padding gives
  // each one exactly 16 digits.
  for (std::size_t i = 0; i < kMaxIngestLocks + 1; ++i) prefixes.push_back(fmt::format("{:016x}", 0xabc000 + i));
  const std::string id = "1a2b3c4d-0000-4000-8000-000000000000";
  // 15 is the first count that can't fit in one item: 14 prefixes with commas take 237 bytes, and
  // "active_ingests_1=" brings that to 254, while a fifteenth would make 271. The last two counts
  // stand at the maximum and one past it.
  for (std::size_t n : {std::size_t{15}, std::size_t{40}, kMaxIngestLocks, kMaxIngestLocks + 1}) {
    SCOPED_TRACE(n);
    const std::vector<std::string> held(prefixes.begin(), prefixes.begin() + static_cast<std::ptrdiff_t>(n));
    const TxtList txt = farm_txt(id, "holvex-farm-of-a-long-production-name", 9847, "coordinator", held);
    EXPECT_LT(txt_record_bytes(txt), kMaxTxtRecordBytes);
    // A string in a DNS TXT record has a one-byte length, so key, equals sign and value together
    // may not exceed 255 bytes.
    for (const auto& [k, v] : txt) EXPECT_LE(k.size() + 1 + v.size(), 255u) << k;
    // Passes the items through the parser as a peer would receive them, so splitting and joining
    // are checked against each other and not against a copied layout.
    BrowseEvent e;
    e.kind = BrowseEvent::Kind::Resolved;
    for (const auto& [k, v] : txt) e.txt.emplace_back(k, v);
    auto d = parse_resolved_instance(e);
    ASSERT_TRUE(d);
    // Past the maximum the first ones stay advertised (the lock service refuses more).
    const std::vector<std::string> want(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(std::min(n, kMaxIngestLocks)));
    EXPECT_EQ(d->active_ingests, want);
  }
}

// A worker follows only coordinators that advertise its farm protocol, and says once of each
// other one why it does not.
TEST(DiscoveryNamesTest, OnlyCoordinatorsOfThisProtocolAreFollowed) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::discovery");
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Resolved;
  e.host_name = "studio-a.local.";
  for (const auto& [k, v] : farm_txt("a-id", "holvex-farm", 9847, "coordinator", {})) e.txt.emplace_back(k, v);
  const auto ours = *parse_resolved_instance(e);
  EXPECT_EQ(ours.farm_protocol, "3");
  auto older = ours;
  older.instance_id = "old-id";
  older.hostname = "studio-old.local.";
  // A station without the protocol item is taken to speak an earlier protocol. This differs from
  // one that names another version, and the two get different log texts.
  older.farm_protocol.reset();
  auto newer = ours;
  newer.instance_id = "new-id";
  newer.hostname = "studio-new.local.";
  newer.farm_protocol = "4";
  // The set outlives both rounds and remembers who was reported. The second round filters the same
  // two stations out again but adds no lines, which is why exactly two are expected.
  std::set<std::string> warned;
  for (int round = 0; round < 2; ++round) {
    const auto kept = same_protocol({older, ours, newer}, warned);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].instance_id, "a-id");
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Not following studio-old.local. (coordinator) speaks an earlier farm protocol, this "
                             "station version 3; upgrade every station of the farm together",
                             "Not following studio-new.local. (coordinator) speaks farm protocol version \"4\", this "
                             "station version 3; upgrade every station of the farm together"}));
}

// An instance is kept when its id, cluster and role items are present, even if they are empty or
// have no value; a missing one discards it. A faulty list of ingests doesn't discard the peer, it
// only leaves the list empty.
TEST(DiscoveryNamesTest, ResolvedInstances) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> txt;
    bool kept;
    std::vector<std::string> ingests;
  };
  using T = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const T base = {{"instance_id", "p"}, {"cluster_name", "c"}, {"role", "worker"}};
  // Adds one item to a copy of the smallest valid set, so each such case differs from "complete"
  // only in its ingests.
  auto plus = [&](std::pair<std::string, std::optional<std::string>> kv) {
    T t = base;
    t.push_back(std::move(kv));
    return t;
  };
  const Case cases[] = {
      {"complete", base, true, {}},
      {"no role", {{"instance_id", "p"}, {"cluster_name", "c"}}, false, {}},
      {"no instance id", {{"cluster_name", "c"}, {"role", "worker"}}, false, {}},
      {"no cluster", {{"instance_id", "p"}, {"role", "worker"}}, false, {}},
      {"empty values", {{"instance_id", ""}, {"cluster_name", ""}, {"role", std::nullopt}}, true, {}},
      {"a,,b", plus({"active_ingests", "a,,b"}), true, {"a", "b"}},
      {"empty ingests", plus({"active_ingests", ""}), true, {}},
      {"not UTF-8", plus({"active_ingests", std::string("\xff")}), true, {}},
      {"numbered items after the earlier single one, each once",
       [&] {
         // Reads "a" from the single item, then "b" from item 1, where the second "a" is a repeat,
         // then "c" from item 2. Item 3 is absent, so reading stops and item 4 is ignored.
         T t = plus({"active_ingests", "a"});
         t.push_back({"active_ingests_1", "b,a"});
         t.push_back({"active_ingests_2", "c"});
         t.push_back({"active_ingests_4", "not read past a gap"});
         return t;
       }(),
       true, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowseEvent e;
    e.kind = BrowseEvent::Kind::Resolved;
    e.txt = c.txt;
    e.host_name = "peer.local.";
    auto d = parse_resolved_instance(e);
    ASSERT_EQ(d.has_value(), c.kept);
    if (d) {
      EXPECT_EQ(d->active_ingests, c.ingests);
      // No address was resolved, which gives an empty string and does not reject the peer.
      EXPECT_EQ(d->ip_address, "");
    }
  }
}

// One loop over the fake responder, recording into a real database.
class DiscoveryLoopTest : public ::testing::Test {
protected:
  DiscoveryLoopTest() {
    db_ = *db::Database::open(dir_.path() / "holvex.db");
    params_.instance_id = "1a2b3c4d-self";
    params_.cluster_name = "holvex-farm";
    params_.role = "worker";
    params_.port = 9847;
    params_.discovery_role = std::make_shared<Guarded<std::optional<std::string>>>();
    params_.advertise_error = std::make_shared<Guarded<std::optional<std::string>>>();
    params_.discovery_role->value = "worker";
    params_.discovery_stop = std::make_shared<std::atomic<bool>>(false);
    // Set by whoever starts the loop, before the thread exists; the loop itself clears it when it
    // ends.
    params_.discovery_running = std::make_shared<std::atomic<bool>>(true);
    params_.db = db_;
    params_.events = &sink_;
    params_.backend = std::make_shared<test::FakeBackend>(responder_);
    params_.peers = peers_;
  }
  ~DiscoveryLoopTest() override { stop(); }

  // Returns once the loop has a browse queue. Tests may then push events at once and look at the
  // registration, which the loop makes before it browses.
  void start() {
    thread_ = std::thread([p = params_] { run_lan_discovery(p); });
    ASSERT_TRUE(eventually([&] { return responder_->current_queue() != nullptr; }));
  }
  // May be called twice: a test can end the loop early and the destructor then finds nothing to
  // join. Destroying a std::thread that is still joinable would terminate the whole test program.
  void stop() {
    params_.discovery_stop->store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Reads the table and not the in-memory peers, so it shows what was really recorded. One entry
  // comes back for each row, including rows that share a host name.
  std::vector<std::string> hosts() {
    std::vector<std::string> out;
    auto rows = db_->query("SELECT hostname FROM lan_instances ORDER BY hostname");
    for (auto& r : *rows) out.push_back(*r.text(0));
    return out;
  }

  ::holvex::test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<test::FakeResponder> responder_ = std::make_shared<test::FakeResponder>();
  std::shared_ptr<LanPeers> peers_ = std::make_shared<LanPeers>();
  job_queue::testing::WaitingSink sink_;
  DiscoveryParams params_;
  std::thread thread_;
};

// Follows peers through the whole loop: this station's own advertisement and one without a role
// are ignored, one from another cluster is recorded, and one from this cluster is recorded,
// announced and checked for its protocol. Then one peer leaves and the loop is stopped.
TEST_F(DiscoveryLoopTest, RecordsAndAnnouncesPeers) {
  LogCapture log("holvex_lib::render_farm");
  start();
  {
    std::lock_guard lock(responder_->mu);
    ASSERT_EQ(responder_->registered.size(), 1u);
    const auto& r = responder_->registered[0];
    EXPECT_EQ(r.instance_name, "holvex-farm-1a2b3c4d");
    EXPECT_EQ(r.host_name, mdns_host_name(platform::host_name()));
    EXPECT_EQ(r.port, 9847);
    EXPECT_EQ(test::txt_value(r.txt, "active_ingests"), "");
    EXPECT_EQ(test::txt_value(r.txt, "farm_protocol"), "3");
    // Six items means that no numbered ingest item is sent while no lock is held.
    EXPECT_EQ(r.txt.size(), 6u);
  }
  auto q = responder_->current_queue();
  q->push(test::resolved_peer("self._holvex._tcp.local.", "1a2b3c4d-self", "worker"));
  auto no_role = test::resolved_peer("norole._holvex._tcp.local.", "p0", "worker");
  // Removes the item by position, so this relies on the role being the fourth item that
  // resolved_peer writes.
  no_role.txt.erase(no_role.txt.begin() + 3);
  q->push(no_role);
  // Carries an empty entry in its claims and, below, no address, so that the stored row shows how
  // both are written: ["a","b"] and an empty string.
  auto other_cluster = test::resolved_peer("x-1._holvex._tcp.local.", "p1", "coordinator", "a,,b", "other-set");
  other_cluster.host_name = "peer-c.local.";
  other_cluster.addresses.clear();
  q->push(other_cluster);
  q->push(test::resolved_peer("holvex-farm-p2._holvex._tcp.local.", "p2", "worker"));
  // p2 was pushed last, so once its event arrives the three before it have been handled and the
  // table can be read without further waiting.
  auto found = sink_.wait("lan-instance-discovered", [](const json& j) { return j["instance_id"] == "p2"; });
  ASSERT_TRUE(found);
  EXPECT_EQ(to_json_text(*found),
            R"({"hostname":"peer-b.local.","instance_id":"p2","ip_address":"10.0.0.2","port":9847,"role":"worker"})");
  EXPECT_EQ(hosts(), (std::vector<std::string>{"peer-b.local.", "peer-c.local."}));
  auto c = *db_->query_one("SELECT ip_address, active_ingests_json, status, capabilities_json, last_seen FROM "
                           "lan_instances WHERE instance_id = 'p1'");
  EXPECT_EQ(*c.text(0), "");
  EXPECT_EQ(*c.text(1), R"(["a","b"])");
  EXPECT_EQ(*c.text(2), "online");
  EXPECT_EQ(*c.text(3), "{}");
  EXPECT_TRUE(c.text(4)->ends_with("+00:00"));
  EXPECT_TRUE(log.has("Discovered LAN instance: peer-b.local. (worker) at 10.0.0.2:9847"));
  // A farm station of this cluster without the protocol item is of the earlier protocol; one of
  // another cluster is not this farm's concern.
  EXPECT_TRUE(log.has("Station peer-b.local. (worker) speaks an earlier farm protocol, this station version 3; "
                      "upgrade every station of the farm together"));
  // The absence of a line can be checked here because the loop handled peer-c before the peer-b
  // line that was just found.
  EXPECT_FALSE(std::ranges::any_of(log.lines(), [](const std::string& l) { return l.starts_with("Station peer-c"); }));

  // A removal carries only the full service name, so the event sent on has that name and no
  // instance id.
  BrowseEvent gone;
  gone.kind = BrowseEvent::Kind::Removed;
  gone.fullname = "holvex-farm-p2._holvex._tcp.local.";
  q->push(gone);
  auto lost = sink_.wait("lan-instance-lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ(to_json_text(*lost), R"({"fullname":"holvex-farm-p2._holvex._tcp.local."})");
  EXPECT_EQ(hosts().size(), 2u);  // the row stays
  EXPECT_TRUE(log.has("LAN instance lost: holvex-farm-p2._holvex._tcp.local."));

  // Stopping during a wait ends the loop within about a second, flags cleared in order.
  const auto t0 = std::chrono::steady_clock::now();
  // Both flags end up cleared: a stop flag left set would end the next loop as soon as it started.
  // The role is emptied as well, and the responder is shut down exactly once.
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_FALSE(params_.discovery_running->load());
  EXPECT_FALSE(params_.discovery_stop->load());
  EXPECT_FALSE(params_.discovery_role->copy());
  EXPECT_EQ(responder_->shutdowns, 1);
}

// Shows both directions of the lock exchange. Locks taken here appear in the running advertisement
// without a restart, and a claim advertised by a peer makes the local service refuse a matching
// fingerprint.
TEST_F(DiscoveryLoopTest, OwnLocksAreAdvertisedAndPeersClaimsRefuse) {
  start();
  // Uses the same database and peers object as the loop. That sharing is the link between them:
  // the test never tells the loop about a lock, it only waits for the advertisement to change.
  auto mine = IngestLockService(db_, params_.instance_id, "here", peers_);
  const std::string fp = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(*mine.try_acquire_ingest_lock(fp, "A001"));
  // The claim is the first half of this 32-digit fingerprint. The update comes from the loop's
  // thread, so it has to be polled for.
  ASSERT_TRUE(eventually([&] { return test::txt_value(responder_->last_txt(), "active_ingests_1") == "0011223344556677"; }));
  EXPECT_EQ(test::txt_value(responder_->last_txt(), "active_ingests"), "");
  // A change the responder refuses: the last good advertisement stays and the failure is kept
  // for the farm screen until a change is taken.
  responder_->set_fail_update("Invalid record");
  const std::string fp2 = "ffeeddccbbaa99887766554433221100";
  ASSERT_TRUE(*mine.try_acquire_ingest_lock(fp2, "A002"));
  ASSERT_TRUE(eventually([&] { return params_.advertise_error->copy() == std::optional<std::string>("Invalid record"); }));
  EXPECT_EQ(test::txt_value(responder_->last_txt(), "active_ingests_1"), "0011223344556677");
  responder_->set_fail_update(std::nullopt);
  // The refused change is tried again without a new lock being taken. Both orders of the two
  // prefixes are accepted, since the order carries no meaning for a peer.
  ASSERT_TRUE(eventually([&] {
    return test::txt_value(responder_->last_txt(), "active_ingests_1") == "0011223344556677,ffeeddccbbaa9988" ||
           test::txt_value(responder_->last_txt(), "active_ingests_1") == "ffeeddccbbaa9988,0011223344556677";
  }));
  EXPECT_TRUE(eventually([&] { return !params_.advertise_error->copy(); }));
  ASSERT_TRUE(mine.delete_ingest_lock(fp2));
  ASSERT_TRUE(mine.delete_ingest_lock(fp));
  // With the last lock gone the numbered item disappears altogether instead of staying behind
  // empty.
  ASSERT_TRUE(eventually([&] { return test::txt_value(responder_->last_txt(), "active_ingests_1") == "<missing>"; }));

  responder_->current_queue()->push(
      test::resolved_peer("holvex-farm-p9._holvex._tcp.local.", "p9", "worker", "aabbccddeeff0011"));
  ASSERT_TRUE(sink_.wait("lan-instance-discovered"));
  // The prefix plus 48 zeros makes a fingerprint of 64 digits, of which only the first 16 match
  // the peer's claim. The call itself succeeds and answers false, so a refusal is a normal result
  // and not an error.
  EXPECT_FALSE(*mine.try_acquire_ingest_lock("aabbccddeeff0011" + std::string(48, '0'), "B001"));
  // A TXT change arrives as a new resolution and lifts the claim.
  responder_->current_queue()->push(test::resolved_peer("holvex-farm-p9._holvex._tcp.local.", "p9", "worker", ""));
  ASSERT_TRUE(eventually([&] { return !peers_->claim_for("aabbccddeeff0011"); }));
}

TEST_F(DiscoveryLoopTest, FailuresEndTheLoopAfterOneLine) {
  struct Case {
    // Pointer to the member of the fake responder that makes one step fail, so a single loop body
    // covers starting, registering and browsing.
    std::optional<std::string> test::FakeResponder::*what;
    const char* line;
  };
  const Case cases[] = {
      {&test::FakeResponder::fail_start,
       "Failed to start mDNS advertising: Internal error: Failed to create mDNS daemon: Daemon not running"},
      {&test::FakeResponder::fail_register,
       "Failed to start mDNS advertising: Internal error: Failed to register mDNS service: Local name collision"},
      {&test::FakeResponder::fail_browse, "Failed to start mDNS browsing: Internal error: Failed to browse mDNS: Bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log("holvex_lib::render_farm");
    auto r = std::make_shared<test::FakeResponder>();
    // The injected message is the part of the expected line after its last ": ", for example "Bad
    // state". The text before it must be added by the code under test.
    const std::string msg = std::string(c.line).substr(std::string(c.line).rfind(": ") + 2);
    (*r).*(c.what) = msg;
    auto p = params_;
    p.backend = std::make_shared<test::FakeBackend>(r);
    // The copy shares its flags with params_, and the previous case left this one cleared, so it
    // is set again for each run.
    p.discovery_running->store(true);
    // Runs on the test's own thread, with nobody to stop it: the call returns only because the
    // failure ends the loop.
    run_lan_discovery(p);
    EXPECT_TRUE(log.has(c.line));
    EXPECT_FALSE(p.discovery_running->load());
  }
}

TEST_F(DiscoveryLoopTest, WarnsWhenTheResponderAnswersForAnotherName) {
  LogCapture log("holvex_lib::render_farm::discovery");
  // Set before start(), since the names are compared while the loop is starting up. The warning is
  // already in the log when start() returns.
  responder_->daemon_host = "elsewhere.local.";
  start();
  EXPECT_TRUE(log.has(fmt::format("mDNS host name {} differs from the responder's elsewhere.local.",
                                  mdns_host_name(platform::host_name()))));
  // The loop logs until it ends: end it while the capture's sink is still on the logger.
  stop();
}

// A flood of advertisements from a host that never completed a handshake neither fills the
// table nor the log: at most 64 of such hosts' instances are kept (those of a flooding address
// make way for one another, not for another host's), and each host is named a few times a minute.
TEST_F(DiscoveryLoopTest, AFloodOfAdvertsIsBounded) {
  LogCapture log("holvex_lib::render_farm");
  start();
  auto q = responder_->current_queue();
  // A genuine coordinator is put in before the flood, so it is the oldest entry. Dropping simply
  // the oldest would lose it first.
  auto real = test::resolved_peer("holvex-farm-real._holvex._tcp.local.", "real", "coordinator");
  real.addresses = {"10.0.0.5"};
  real.host_name = "studio-a.local.";
  q->push(real);
  for (int i = 0; i < 300; ++i) {
    auto e = test::resolved_peer(fmt::format("flood-{}._holvex._tcp.local.", i), fmt::format("flood-{}", i), "coordinator");
    e.addresses = {"10.0.0.9"};
    e.host_name = "intruder.local.";
    q->push(e);
  }
  q->push(test::resolved_peer("holvex-farm-last._holvex._tcp.local.", "last", "worker"));
  // "last" also needs a place in the full table and gets it from the flooding address. Its event
  // shows that all 300 adverts before it have been handled.
  ASSERT_TRUE(sink_.wait("lan-instance-discovered", [](const json& j) { return j["instance_id"] == "last"; }));
  const auto count = [&](const char* ip) {
    return *db_->query_one("SELECT COUNT(*) FROM lan_instances WHERE ip_address = ?1", {std::string(ip)})->i64(0);
  };
  EXPECT_EQ(count("10.0.0.5"), 1);
  // 64 places less the real coordinator and the last worker leave 62. The table in the database is
  // checked, so an instance that is pushed out must lose its row as well.
  EXPECT_EQ(count("10.0.0.9"), 62) << "64 kept, the real coordinator and the last worker among them";
  EXPECT_TRUE(std::ranges::any_of(peers_->coordinators_of("holvex-farm"),
                                  [](const DiscoveredInstance& d) { return d.instance_id == "real"; }));
  const auto named = std::ranges::count_if(log.lines(), [](const std::string& l) {
    return l.starts_with("Discovered LAN instance: intruder.local.");
  });
  // 300 adverts from one host give eight lines; the rest fall under the limit for each host.
  EXPECT_EQ(named, 8);
  // Advertised and withdrawn again and again, `n` times under names starting `prefix`.
  const auto churn = [&](const std::string& prefix, int n, const std::function<std::string(int)>& address_of) {
    for (int i = 0; i < n; ++i) {
      auto e = test::resolved_peer(fmt::format("{}-{}._holvex._tcp.local.", prefix, i), fmt::format("{}-{}", prefix, i),
                                   "worker");
      e.addresses = {address_of(i)};
      e.host_name = prefix + ".local.";
      q->push(e);
      BrowseEvent gone;
      gone.kind = BrowseEvent::Kind::Removed;
      gone.fullname = e.fullname;
      q->push(gone);
    }
  };
  // The rows those adverts leave stay bounded too.
  churn("churn", 200, [](int) { return std::string("10.0.0.8"); });
  q->push(test::resolved_peer("holvex-farm-end._holvex._tcp.local.", "end", "worker"));
  ASSERT_TRUE(sink_.wait("lan-instance-discovered", [](const json& j) { return j["instance_id"] == "end"; }));
  // A withdrawn instance keeps its row, so these need a bound of their own: up to 64 for
  // advertised instances and 64 for those already gone.
  EXPECT_LE(*db_->query_one("SELECT COUNT(*) FROM lan_instances")->i64(0), 64 + 64);
  EXPECT_EQ(count("10.0.0.5"), 1) << "a host still advertised keeps its row";
  // Adverts name any address they like: churned under a new one each time, they still write a
  // few lines a minute in all (sixteen addresses named, the others sharing a budget).
  const auto churn_lines = [&] {
    return std::ranges::count_if(log.lines(), [](const std::string& l) {
      return l.starts_with("Discovered LAN instance: spoof.local.") ||
             l.starts_with("LAN instance lost: spoof-");
    });
  };
  churn("spoof", 300, [](int i) { return fmt::format("10.1.{}.{}", i / 250, 1 + i % 250); });
  q->push(test::resolved_peer("holvex-farm-after._holvex._tcp.local.", "after", "worker"));
  ASSERT_TRUE(sink_.wait("lan-instance-discovered", [](const json& j) { return j["instance_id"] == "after"; }));
  // Sixteen named addresses and one shared budget, with eight lines each, allow 136 lines. Without
  // a limit the 300 rounds would write up to 600.
  EXPECT_LE(churn_lines(), 17 * 8);
  stop();
}

// Works on LanPeers directly, so it can see which entry gives way. The limit of 64 covers
// instances from addresses that have not completed a handshake; when it is reached, an entry is
// pushed out and its name returned, so the caller can clean up after it.
TEST(LanPeersTest, InstancesOfHostsThatNeverProvedTheKeyAreBounded) {
  LanPeers peers;
  const auto at = [](const std::string& id, const std::string& ip) {
    DiscoveredInstance d;
    d.instance_id = id;
    d.ip_address = ip;
    d.role = "coordinator";
    d.cluster_name = "holvex-farm";
    return d;
  };
  const auto ids = [&] {
    std::set<std::string> out;
    for (const auto& p : peers.peers()) out.insert(p.instance.instance_id);
    return out;
  };
  // Fills the table exactly, with 64 entries from 64 addresses; none of them is refused.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(peers.resolved(fmt::format("a{}", i), at(fmt::format("a{}", i), fmt::format("10.0.1.{}", i))).kept);
  // Every address holds one: the oldest makes way.
  auto t = peers.resolved("b0", at("b0", "10.0.2.1"));
  EXPECT_TRUE(t.kept);
  EXPECT_EQ(t.pushed_out, std::vector<std::string>{"a0"});
  // One address floods: its own oldest make way, never another host's.
  for (int i = 0; i < 100; ++i) peers.resolved(fmt::format("f{}", i), at(fmt::format("f{}", i), "10.0.9.9"));
  EXPECT_EQ(peers.peers().size(), 64u);
  EXPECT_TRUE(ids().contains("b0"));
  EXPECT_TRUE(ids().contains("a63"));
  // A resolution again of a kept one is no new one.
  EXPECT_TRUE(peers.resolved("a63", at("a63", "10.0.1.63")).pushed_out.empty());
  // A host that proved the key is not counted.
  peers.handshake_completed("10.0.7.7");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(peers.resolved(fmt::format("k{}", i), at(fmt::format("k{}", i), "10.0.7.7")).pushed_out.empty());
  EXPECT_EQ(peers.peers().size(), 74u);
  // The answer tells whether the name was known, so a removal for an instance that was never kept
  // can be told apart from a real one.
  EXPECT_TRUE(peers.removed("k3"));
  EXPECT_FALSE(peers.removed("never-kept"));
}

TEST(LanPeersTest, OnlyTheCurrentLoopsEndForgetsThePeers) {
  LanPeers peers;
  auto old_loop = std::make_shared<BrowseQueue>();
  auto new_loop = std::make_shared<BrowseQueue>();
  // The most recently attached queue marks the current loop. Detaching any other queue must leave
  // the peers alone, or a late end of the old loop would lift claims that the new loop has just
  // learned.
  peers.attach(old_loop);
  peers.attach(new_loop);  // a restart: the new loop is running before the old one has ended
  DiscoveredInstance d;
  d.instance_id = "p";
  d.active_ingests = {"0123456789abcdef"};
  peers.resolved("holvex-farm-p._holvex._tcp.local.", d);
  peers.detach(old_loop);
  // Asked with a full fingerprint of 64 digits, the claim is found by its first 16.
  EXPECT_TRUE(peers.claim_for("0123456789abcdef" + std::string(48, '1')));
  peers.detach(new_loop);
  EXPECT_FALSE(peers.claim_for("0123456789abcdef" + std::string(48, '1')));
}

// Rows come back latest first, and a row whose port doesn't fit 16 bits is skipped without failing
// the list.
TEST(LanInstancesTest, ListsReadableRowsLatestFirst) {
  ::holvex::test::TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  EXPECT_TRUE(list_lan_instances(*db)->empty());
  // Leaves out the status column, so the "online" expected at the end comes from the table's
  // default.
  auto put = [&](const char* id, int port, const char* seen) {
    ASSERT_TRUE(db->execute("INSERT INTO lan_instances (instance_id, hostname, ip_address, port, role, last_seen) "
                            "VALUES (?1, 'h.local.', '10.0.0.1', ?2, 'worker', ?3)",
                            {id, port, seen}));
  };
  put("old", 9847, "2025-03-14T09:26:53+00:00");
  // Only a quarter of a second later than "old", so the order has to take the fraction into
  // account.
  put("new", 9847, "2025-03-14T09:26:53.250+00:00");
  // The two rows with impossible ports have the latest dates. If they were kept they would stand
  // at the top of the list, where the checks below would notice them.
  put("bad-port", 70000, "2025-03-15T00:00:00+00:00");
  put("negative-port", -1, "2025-03-16T00:00:00+00:00");
  auto l = *list_lan_instances(*db);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].instance_id, "new");
  EXPECT_EQ(l[1].instance_id, "old");
  EXPECT_EQ(to_json_text(lan_instance_to_json(l[1])),
            R"({"instance_id":"old","hostname":"h.local.","ip_address":"10.0.0.1","port":9847,"role":"worker",)"
            R"("status":"online","last_seen":"2025-03-14T09:26:53+00:00"})");
}

}  // namespace
}  // namespace holvex::render_farm
