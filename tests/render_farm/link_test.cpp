#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/runtime.hpp"
#include "base/time.hpp"
#include "db/database.hpp"
#include "job_queue/fixture.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/link.hpp"
#include "render_farm/link_peers.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::render_farm {
namespace {

using namespace std::chrono;
using namespace ::holvex::render_farm::testing;

constexpr const char* kKey = "set-key-of-the-farm";

// ---- Following a coordinator ----

DiscoveredInstance advertised(const char* id, const char* host, const char* ip) {
  DiscoveredInstance c;
  c.instance_id = id;
  c.hostname = host;
  c.ip_address = ip;
  c.port = 9847;
  c.role = "coordinator";
  return c;
}

// A worker follows the first advertised coordinator whose handshake succeeds (all are tried
// side by side), stays with it through passing failures and while it answers, looks again after
// three failures in a row, the one it left last; the one followed before a restart of its link
// comes first.
TEST(FollowTest, AWorkerFollowsOnlyACoordinatorThatAnswers) {
  // Advertised first in name order, as an intruder's "holvex-farm-00000000" is.
  const auto intruder = advertised("00000000", "intruder.local.", "10.0.0.9");
  const auto real = advertised("5f0c1d2e", "studio-a.local.", "10.0.0.5");
  const auto other = advertised("7a7a7a7a", "studio-c.local.", "10.0.0.7");
  std::map<std::string, bool> answers{{"10.0.0.9", false}, {"10.0.0.5", true}, {"10.0.0.7", true}};
  std::vector<std::string> beats;
  std::vector<std::vector<std::string>> probed;
  const HeartbeatFn beat = [&](const std::string& host, std::uint16_t) -> Result<void> {
    beats.push_back(host);
    if (answers[host]) return {};
    return fail(AppError::RenderFarm("Heartbeat to {}:9847 failed: no reply in time", host));
  };
  std::vector<bool> waited;
  const ProbeFn probe = [&](const std::vector<DiscoveredInstance>& order, bool first) -> std::optional<std::size_t> {
    std::vector<std::string> ips;
    for (const auto& c : order) ips.push_back(c.ip_address);
    probed.push_back(ips);
    waited.push_back(first);
    for (std::size_t i = 0; i < order.size(); ++i)
      if (answers[order[i].ip_address]) return i;
    return std::nullopt;
  };
  FollowState state;
  std::optional<DiscoveredInstance> last;
  using Ips = std::vector<std::string>;
  const struct {
    const char* name;
    std::vector<DiscoveredInstance> advertised;
    bool real_answers;
    std::vector<Ips> probed;
    Ips beats;
    std::optional<std::string> following;
  } steps[] = {
      {"nothing advertised", {}, true, {}, {}, std::nullopt},
      {"the intruder fails its handshake", {intruder, real}, true, {{"10.0.0.9", "10.0.0.5"}}, {"10.0.0.5"}, "10.0.0.5"},
      {"the followed one alone is asked", {intruder, real}, true, {}, {"10.0.0.5"}, "10.0.0.5"},
      {"one failure is passed over", {intruder, real}, false, {}, {"10.0.0.5"}, "10.0.0.5"},
      {"two", {intruder, real}, false, {}, {"10.0.0.5"}, "10.0.0.5"},
      {"the third: looking again, the one left last", {intruder, real}, false, {{"10.0.0.9", "10.0.0.5"}},
       {"10.0.0.5"}, std::nullopt},
      {"it answers again: the one followed last first", {intruder, real}, true, {{"10.0.0.5", "10.0.0.9"}},
       {"10.0.0.5"}, "10.0.0.5"},
      // Its advertisement gone (a keyless host may have spoofed it away), it is followed while
      // it answers, and left at its first failure.
      {"no longer advertised, still answering", {intruder}, true, {}, {"10.0.0.5"}, "10.0.0.5"},
      {"no longer advertised, failing", {intruder}, false, {{"10.0.0.9"}}, {"10.0.0.5"}, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    answers["10.0.0.5"] = step.real_answers;
    beats.clear();
    probed.clear();
    auto now = follow_step(state, step.advertised, beat, probe, &last);
    EXPECT_EQ(probed, step.probed);
    EXPECT_EQ(beats, step.beats);
    EXPECT_EQ(now ? std::optional(now->ip_address) : std::nullopt, step.following);
  }
  // Started again (a new state), the one followed last is tried first, before one that sorts
  // earlier and answers too.
  FollowState again;
  answers["10.0.0.5"] = true;
  probed.clear();
  waited.clear();
  auto now = follow_step(again, {other, real}, beat, probe, &last);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->ip_address, "10.0.0.5");
  EXPECT_EQ(probed, (std::vector<Ips>{{"10.0.0.5", "10.0.0.7"}}));
  EXPECT_EQ(waited, std::vector<bool>{true}) << "the one followed last is waited for";
  const auto shown = followed_of(real);
  EXPECT_EQ(shown.host, "studio-a");
  EXPECT_EQ(shown.address, "10.0.0.5:9847");
  // A worker beats at its own interval, but at least three times within the lease.
  EXPECT_EQ(heartbeat_period(10, std::nullopt), seconds(10));
  EXPECT_EQ(heartbeat_period(10, seconds(30)), seconds(10));
  EXPECT_EQ(heartbeat_period(120, seconds(3)), seconds(1));
  EXPECT_EQ(heartbeat_period(0, std::nullopt), seconds(1));
}

// ---- The coordinator's answers ----

struct LinkTest : ::testing::Test {
  ::holvex::test::TempDir dir;
  std::filesystem::path share = dir.path() / "share";
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  job_queue::testing::WaitingSink sink;
  LinkServerContext ctx;

  LinkTest() {
    std::filesystem::create_directories(share);
    ctx.heartbeat_timeout_secs = 30;
    ctx.registry = std::make_shared<WorkerRegistry>();
    ctx.coordinator = std::make_shared<FarmCoordinator>(30);
    ctx.db = db;
    ctx.events = &sink;
    ctx.instance_id = "coord-a";
    ctx.session = "coord-session-1";
  }
  // A backup between folders of the share the test's worker reports.
  std::string payload(const std::string& card = "A001") const {
    return to_json_text(json{{"source_root", (share / card).string()}, {"dest_dirs", json::array({(share / "out").string()})}});
  }
  void job(const std::string& id, const std::string& status, const std::string& to, std::string body = "") {
    ASSERT_TRUE(db->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to) VALUES "
                            "(?1, 'backup', ?2, ?4, ?1, ?3)",
                            {id, status, to, body.empty() ? payload() : body}));
  }
  std::string status(const std::string& id, db::Database* in = nullptr) {
    return *(in ? in : db.get())->query_one("SELECT status FROM jobs WHERE id = ?1", {id})->text(0);
  }
  std::string assigned(const std::string& id) {
    return *db->query_one("SELECT assigned_to FROM jobs WHERE id = ?1", {id})->text(0);
  }
  static json heartbeat(const std::string& id, json ended = json::array(), std::vector<std::string> current = {},
                        std::string session = "s1", std::uint64_t request = 1, json refused = json::array()) {
    WorkerInfo w;
    w.instance_id = id;
    w.current_jobs = std::move(current);
    w.hostname = "station-b.local.";
    w.capabilities.max_concurrent_jobs = 2;
    w.last_heartbeat = base::now_utc_rfc3339();
    return json{{"worker", json::parse(to_json_text(worker_info_to_json(w)))},
                {"sent_at", base::now_utc_rfc3339()},
                {"ended", std::move(ended)},
                {"refused", std::move(refused)},
                {"request", request},
                {"session", std::move(session)}};
  }
  WorkerLinkParams worker(std::shared_ptr<db::Database> on, std::shared_ptr<const LinkTls> tls = tls_of(kKey)) const {
    WorkerLinkParams p;
    p.instance_id = "wb";
    p.hostname = "station-b.local.";
    p.port = 9847;
    p.tls = std::move(tls);
    p.db = std::move(on);
    p.volume_mount_points = [s = share.string()] { return std::vector<std::string>{s}; };
    p.session = "ws-1";
    return p;
  }
  // A worker whose stops of its farm jobs are only recorded.
  WorkerLinkParams stopping_worker(std::shared_ptr<db::Database> on, std::vector<std::string>& stopped) const {
    auto p = worker(std::move(on));
    p.stop_job = [&stopped](const std::string& id) -> Result<void> {
      stopped.push_back(id);
      return {};
    };
    return p;
  }
  // A reply to `request` from a coordinator of the test's own.
  static std::string answer_to(const json& request, json body, std::string session = "coord-test",
                               std::uint32_t lease = 30) {
    body["re"] = json{{"request", request.value("request", json())}, {"session", request.value("session", json())}};
    body["session"] = std::move(session);
    body["lease_secs"] = lease;
    return to_json_text(body);
  }
  // A coordinator of the test's own that answers the first request with `first` and each later
  // one with `then`, keeping the latest request in `last`.
  static std::unique_ptr<KeyHolderServer> answering(json first, json then, json& last) {
    auto round = std::make_shared<int>(0);
    return std::make_unique<KeyHolderServer>(
        [=, &last](const json& r) {
          if ((*round)++ == 0) return answer_to(r, first);
          last = r;
          return answer_to(r, then);
        },
        tls_of(kKey));
  }
  json handed(const std::vector<std::pair<std::string, std::string>>& jobs) const {
    json out = json::array();
    for (const auto& [id, p] : jobs)
      out.push_back(json{{"id", id}, {"job_type", "backup"}, {"payload_json", p.empty() ? payload() : p}, {"priority", 0}});
    return json{{"acked", json::array()}, {"cancel", json::array()}, {"jobs", out}, {"sent_at", base::now_utc_rfc3339()}};
  }
};

// A farm of this process enabled as a worker with the cluster key, its link started.
std::shared_ptr<RenderFarm> worker_farm(FarmContext fc) {
  auto farm = create_render_farm({}, std::move(fc));
  RenderFarmConfig c;
  c.psk = kKey;
  c.auto_discovery = false;
  {
    std::lock_guard lock(farm->mu);
    farm->replace_farm_config(c);
    farm->enable_farm(FarmMode::Worker);
  }
  update_farm_link(*farm);
  return farm;
}

TEST_F(LinkTest, AHeartbeatRegistersHandsOutAndTakesEnds) {
  job("j-queued", "queued", "wb");
  job("j-other", "queued", "someone-else");
  job("j-running", "running", "wb");
  auto a = handle_heartbeat(ctx, heartbeat("wb", json::array(), {}, "s1", 41), "10.203.0.12");
  ASSERT_FALSE(a.contains("error")) << a.dump();
  // Every reply names the request it answers, the coordinator's session and its lease.
  EXPECT_EQ(a["re"], (json{{"request", 41}, {"session", "s1"}}));
  EXPECT_EQ(a["session"], "coord-session-1");
  EXPECT_EQ(a["lease_secs"], 30);
  auto reg = ctx.registry->copy();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].ip_address, "10.203.0.12");
  EXPECT_TRUE(reg[0].last_heartbeat.ends_with("+00:00"));
  ASSERT_EQ(a["jobs"].size(), 1u);
  EXPECT_EQ(a["jobs"][0]["id"], "j-queued");
  EXPECT_EQ(status("j-queued"), "running");
  EXPECT_EQ(status("j-other"), "queued");
  {
    std::shared_lock lock(ctx.coordinator->job_assignments.mu);
    EXPECT_EQ(ctx.coordinator->job_assignments.value.at("j-queued"), "wb");
  }
  // The ends come back: recorded with their events, acknowledged, forgotten.
  json ended = json::array({json{{"job_id", "j-queued"}, {"status", "completed"}, {"result_json", R"({"ok":true})"}},
                            json{{"job_id", "j-running"}, {"status", "failed"}, {"error", "disk full"}}});
  a = handle_heartbeat(ctx, heartbeat("wb", ended), "10.203.0.12");
  EXPECT_EQ(a["acked"], json::array({"j-queued", "j-running"}));
  EXPECT_EQ(status("j-queued"), "completed");
  EXPECT_EQ(status("j-running"), "failed");
  EXPECT_TRUE(sink.wait("job-completed", [](const json& p) { return p["job_id"] == "j-queued"; }));
  EXPECT_TRUE(sink.wait("job-failed", [](const json& p) { return p["error"] == "disk full"; }));
  {
    std::shared_lock lock(ctx.coordinator->job_assignments.mu);
    EXPECT_TRUE(ctx.coordinator->job_assignments.value.empty());
  }
  EXPECT_EQ(ctx.registry->copy().size(), 1u);
  // A refusal names the request and gives the lease too.
  a = handle_heartbeat(ctx, json{{"request", 7}, {"session", "s1"}, {"worker", 3}}, "10.203.0.12");
  EXPECT_EQ(a["re"], (json{{"request", 7}, {"session", "s1"}}));
  EXPECT_EQ(a["lease_secs"], 30);
  EXPECT_TRUE(a.contains("error"));
  // Once the listener has stopped, a heartbeat still being answered registers nobody.
  ctx.open->store(false);
  {
    std::unique_lock lock(ctx.registry->mu);
    ctx.registry->value.clear();
  }
  a = handle_heartbeat(ctx, heartbeat("wb"), "10.203.0.12");
  EXPECT_EQ(a["error"], "this station is no longer a coordinator");
  EXPECT_TRUE(ctx.registry->copy().empty());
}

// A hand-off counts once a heartbeat of the worker lists the job; one that two heartbeats in a
// row leave out never reached it and is handed out again. A cancel made here is named in each
// reply until the worker's end comes back; a cancelled job the worker never took ends here.
TEST_F(LinkTest, AHandOffCountsOnceListedAndACancelReachesTheWorker) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  job("taken", "queued", "wb");
  job("lost", "queued", "wb");
  const auto beat = [&](std::vector<std::string> current, json ended = json::array()) {
    auto a = handle_heartbeat(ctx, heartbeat("wb", std::move(ended), std::move(current)), "10.203.0.12");
    EXPECT_FALSE(a.contains("error")) << a.dump();
    std::vector<std::string> handed;
    for (const auto& j : a["jobs"]) handed.push_back(j["id"]);
    return std::pair{handed, a};
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(beat({}).first, (Ids{"lost", "taken"}));
  // The reply carrying "lost" never arrived: one heartbeat without it is not yet enough.
  EXPECT_EQ(beat({"taken"}).first, Ids{});
  EXPECT_EQ(status("lost"), "running");
  EXPECT_EQ(beat({"taken"}).first, Ids{"lost"});
  EXPECT_EQ(status("lost"), "running");
  EXPECT_EQ(status("taken"), "running");
  EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& l) {
    return l == "Job lost was handed to worker wb but 2 heartbeats in a row did not list it; queued again";
  }));
  // Listed from then on, it stays the worker's.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(beat({"lost", "taken"}).first, Ids{});
  EXPECT_EQ(status("lost"), "running");

  {
    std::unique_lock lock(ctx.cancels->mu);
    ctx.cancels->value = {"taken"};
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(beat({"lost", "taken"}).second["cancel"], json::array({"taken"}));
  auto [none, ended] = beat({"lost"}, json::array({json{{"job_id", "taken"}, {"status", "cancelled"}, {"error", "Job cancelled"}}}));
  EXPECT_EQ(ended["acked"], json::array({"taken"}));
  EXPECT_EQ(ended["cancel"], json::array());
  EXPECT_EQ(status("taken"), "cancelled");
  EXPECT_TRUE(ctx.cancels->copy().empty());
  auto event = sink.wait_for_job("job-cancelled", "taken");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (json{{"job_id", "taken"}, {"message", "Job cancelled"}}));

  // Cancelled while its hand-off was lost: it ends here instead of being handed again.
  job("never", "queued", "wb");
  EXPECT_EQ(beat({"lost"}).first, Ids{"never"});
  {
    std::unique_lock lock(ctx.cancels->mu);
    ctx.cancels->value = {"never"};
  }
  EXPECT_EQ(beat({"lost"}).first, Ids{});
  EXPECT_EQ(beat({"lost"}).first, Ids{});
  EXPECT_EQ(status("never"), "cancelled");
  EXPECT_TRUE(sink.wait_for_job("job-cancelled", "never"));
  EXPECT_TRUE(ctx.cancels->copy().empty());
  EXPECT_EQ(status("lost"), "running");
}

// A coordinator's farm listening under the test's key on a free loopback port; disabled at the
// end.
struct ListeningCoordinator {
  std::shared_ptr<base::Runtime> runtime = std::make_shared<base::Runtime>(2, 2);
  std::shared_ptr<RenderFarm> farm;
  std::uint16_t port = 0;
  ListeningCoordinator(std::shared_ptr<db::Database> db, base::EventSink* events, ListenerOptions options = {},
                       std::uint32_t timeout_secs = 30, std::uint32_t interval_secs = 10,
                       std::function<std::vector<std::string>()> here = {}) {
    FarmContext fc;
    fc.runtime = runtime.get();
    fc.db = std::move(db);
    fc.events = events;
    fc.listener = options;
    fc.volume_mount_points = std::move(here);
    farm = create_render_farm({}, fc);
    // Port 0: the listener takes a free one (one picked here could be taken meanwhile).
    RenderFarmConfig c;
    c.port = 0;
    c.psk = kKey;
    c.auto_discovery = false;
    c.heartbeat_timeout_secs = timeout_secs;
    c.heartbeat_interval_secs = interval_secs;
    {
      std::lock_guard lock(farm->mu);
      farm->replace_farm_config(c);
      farm->enable_farm(FarmMode::Coordinator);
      farm->start_coordinator_services();
    }
    update_farm_link(*farm);
    if (auto l = listener()) port = l->port();
  }
  std::shared_ptr<Listener> listener() { return farm_listener(*farm); }
  ~ListeningCoordinator() {
    {
      std::lock_guard lock(farm->mu);
      farm->disable_farm();
    }
    update_farm_link(*farm);
  }
};

TEST_F(LinkTest, ACoordinatorAndAWorkerOverLoopback) {
  ListeningCoordinator coordinator(db, &sink);
  auto& farm = coordinator.farm;
  const std::uint16_t port = coordinator.port;
  job("to-b", "queued", "wb");

  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  WorkerLinkState state;
  auto wrong = worker(worker_db, tls_of("other-key-of-the-farm"));
  EXPECT_FALSE(worker_heartbeat_once(wrong, state, "127.0.0.1", port));
  EXPECT_TRUE(farm->worker_registry->copy().empty());
  EXPECT_EQ(status("to-b"), "queued");

  auto p = worker(worker_db);
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", port));
  ASSERT_EQ(farm->worker_registry->copy().size(), 1u);
  EXPECT_EQ(farm->worker_registry->copy()[0].ip_address, "127.0.0.1");
  EXPECT_EQ(farm->worker_registry->copy()[0].capabilities.accessible_paths, std::vector<std::string>{share.string()});
  {
    std::lock_guard lock(state.mu);
    EXPECT_EQ(state.lease, seconds(30)) << "the coordinator's timeout is the worker's lease";
  }
  // The job now waits in the worker's own queue under the same id.
  auto mine = *worker_db->query_one("SELECT status, assigned_to FROM jobs WHERE id = 'to-b'");
  EXPECT_EQ(*mine.text(0), "queued");
  EXPECT_EQ(*mine.text(1), "local");
  EXPECT_EQ(status("to-b"), "running");
  // It ends here; the next heartbeat reports it until acknowledged.
  ASSERT_TRUE(worker_db->execute("UPDATE jobs SET status = 'completed', result_json = '{}' WHERE id = 'to-b'"));
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", port));
  EXPECT_EQ(status("to-b"), "completed");
  EXPECT_TRUE(state.jobs.empty());
  {
    std::lock_guard lock(farm->mu);
    farm->disable_farm();
  }
  update_farm_link(*farm);
  EXPECT_FALSE(worker_heartbeat_once(p, state, "127.0.0.1", port));
}

// A signed reply is taken only as the answer to the request just sent, of this session, with
// the coordinator's session and lease.
TEST_F(LinkTest, AWorkerTakesOnlyTheReplyToItsOwnRequest) {
  auto p = worker(db);
  const json offer = handed({{"offered", ""}});
  const struct {
    const char* name;
    std::function<std::string(const json&)> reply;
    const char* error;
  } cases[] = {
      {"another request", [&](const json& r) {
         json other = r;
         other["request"] = r["request"].get<std::uint64_t>() + 1;
         return answer_to(other, offer);
       }, "the reply answers another request"},
      {"another session", [&](const json& r) {
         json other = r;
         other["session"] = "ws-0";
         return answer_to(other, offer);
       }, "the reply answers another request"},
      {"no lease", [&](const json& r) {
         json a = json::parse(answer_to(r, offer));
         a.erase("lease_secs");
         return to_json_text(a);
       }, "the reply gives no session or lease"},
      {"no session", [&](const json& r) { return answer_to(r, offer, ""); }, "the reply gives no session or lease"},
      {"not JSON", [&](const json&) { return std::string("hello"); }, "a malformed reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyHolderServer server(c.reply, tls_of(kKey));
    WorkerLinkState state;
    auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("Render farm error: Heartbeat to 127.0.0.1:{} failed: {}", server.port, c.error));
    std::lock_guard lock(state.mu);
    EXPECT_FALSE(state.lease) << "a reply not taken gives no lease";
  }
  EXPECT_FALSE(*db->query_opt("SELECT id FROM jobs WHERE id = 'offered'"));
  // Requests are numbered in one sequence per worker; each carries its session.
  KeyHolderServer server([&](const json& r) { return answer_to(r, json{{"acked", json::array()}}); }, tls_of(kKey));
  WorkerLinkState state;
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", server.port));
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", server.port));
  const auto got = server.recorded();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["request"], 1);
  EXPECT_EQ(got[1]["request"], 2);
  EXPECT_EQ(got[1]["session"], "ws-1");
}

// Messages from a key holder of another version: a field of an unexpected type is a clear
// error, nothing is recorded or queued from that message, and nothing throws.
TEST_F(LinkTest, FieldsOfTheWrongTypeAreRefusedAsAWhole) {
  job("j-running", "running", "wb");
  const json good_end{{"job_id", "j-running"}, {"status", "failed"}, {"error", "disk full"}};
  const struct {
    const char* name;
    json body;
    const char* error;
  } coordinator_cases[] = {
      {"a body that is no map", json::array({1, 2}), "Farm message sequence: expected a map"},
      {"an end's status as a number", heartbeat("wb", json::array({good_end, json{{"job_id", "j-running"}, {"status", 1}}})),
       "Farm message field `status`: invalid type: integer `1`, expected a string"},
      {"an end's error as a map", heartbeat("wb", json::array({json{{"job_id", "j-running"}, {"error", json{{"a", 1}}}}})),
       "Farm message field `error`: invalid type: map, expected a string"},
      {"a refusal's reason as a number",
       heartbeat("wb", json::array(), {}, "s1", 1, json::array({json{{"job_id", "j-running"}, {"error", 5}}})),
       "Farm message field `error`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : coordinator_cases) {
    SCOPED_TRACE(c.name);
    json a;
    ASSERT_NO_THROW(a = handle_heartbeat(ctx, c.body, "10.203.0.12"));
    EXPECT_EQ(a.value("error", json()), json(c.error)) << a.dump();
    EXPECT_EQ(status("j-running"), "running");
  }

  const json entry{{"id", "x1"}, {"job_type", "backup"}, {"payload_json", payload()}, {"priority", 0}};
  const auto with = [&](const char* key, json v) {
    json j = entry;
    j[key] = std::move(v);
    return json{{"acked", json::array()}, {"jobs", json::array({entry, j})}, {"sent_at", base::now_utc_rfc3339()}};
  };
  const struct {
    const char* name;
    json reply;
    const char* error;
  } worker_cases[] = {
      {"priority as text", with("priority", "high"),
       "Render farm error: Farm message field `priority`: invalid type: string \"high\", expected i64"},
      {"job type as a number", with("job_type", 3),
       "Render farm error: Farm message field `job_type`: invalid type: integer `3`, expected a string"},
      {"payload as a map", with("payload_json", json::object()),
       "Render farm error: Farm message field `payload_json`: invalid type: map, expected a string"},
      {"an error that is no text", json{{"error", 7}}, "Render farm error: Heartbeat refused: 7"},
      {"a lease as text", json{{"lease_secs", "30"}},
       "Render farm error: Farm message field `lease_secs`: invalid type: string \"30\", expected u32"},
  };
  for (const auto& c : worker_cases) {
    SCOPED_TRACE(c.name);
    KeyHolderServer server(
        [&](const json& r) {
          json a = json::parse(answer_to(r, c.reply));
          if (c.reply.contains("lease_secs")) a["lease_secs"] = c.reply["lease_secs"];
          return to_json_text(a);
        },
        tls_of(kKey));
    auto p = worker(db);
    WorkerLinkState state;
    Result<void> r;
    ASSERT_NO_THROW(r = worker_heartbeat_once(p, state, "127.0.0.1", server.port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(*db->query_opt("SELECT id FROM jobs WHERE id = 'x1'")) << "no job of that reply is queued";
  }
}

// A handed job whose payload nests past the reader's bound is never queued: it goes back
// as a failed end; the other jobs of the same answer are queued.
TEST_F(LinkTest, AWorkerRefusesAHandedJobWithADeepPayload) {
  const std::string deep = R"({"config":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  json offer = handed({{"fine", ""}});
  offer["jobs"].insert(offer["jobs"].begin(),
                       json{{"id", "deep"}, {"job_type", "proxy"}, {"payload_json", deep}, {"priority", 0}});
  KeyHolderServer server([&](const json& r) { return answer_to(r, offer); }, tls_of(kKey));
  auto p = worker(db);
  WorkerLinkState state;
  auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*db->query_opt("SELECT id FROM jobs WHERE id = 'deep'"));
  EXPECT_TRUE(*db->query_opt("SELECT id FROM jobs WHERE id = 'fine'"));
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{"fine"});
  std::lock_guard lock(state.mu);
  ASSERT_TRUE(state.jobs.contains("deep") && state.jobs["deep"].end);
  const json& end = *state.jobs["deep"].end;
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"].get<std::string>().rfind("Invalid job payload: parse error: recursion limit exceeded", 0), 0u)
      << end.dump();
}

// A job that already ended on the worker is never run again because it is handed again: its
// end is sent instead. Only one this station stopped because its coordinator took it back runs
// again when handed again.
TEST_F(LinkTest, AFinishedJobIsAnsweredWithItsEndOnAHandOff) {
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  for (const auto& [id, st, result, error] :
       {std::tuple{"done", "completed", R"({"files":3})", ""}, std::tuple{"gave-up", "failed", "", "disk full"},
        std::tuple{"user-stopped", "cancelled", "", "Job cancelled"}, std::tuple{"taken", "cancelled", "", "Job cancelled"},
        std::tuple{"busy", "running", "", ""}})
    ASSERT_TRUE(worker_db->execute(
        "INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to, result_json, error_message) "
        "VALUES (?1, 'backup', ?2, ?3, 'then', 'local', NULLIF(?4, ''), NULLIF(?5, ''))",
        {std::string(id), std::string(st), payload(), std::string(result), std::string(error)}));
  json second;
  auto server = answering(handed({{"done", ""}, {"gave-up", ""}, {"user-stopped", ""}, {"taken", ""}, {"busy", ""}}),
                          json{{"acked", json::array()}}, second);
  auto p = worker(worker_db);
  WorkerLinkState state;
  state.taken_back.insert("taken");
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", server->port));
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{"taken"});
  EXPECT_EQ(status("done", worker_db.get()), "completed");
  EXPECT_EQ(status("gave-up", worker_db.get()), "failed");
  EXPECT_EQ(status("user-stopped", worker_db.get()), "cancelled");
  EXPECT_EQ(status("taken", worker_db.get()), "queued");
  EXPECT_EQ(status("busy", worker_db.get()), "running");
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", server->port));
  std::map<std::string, json> ends;
  for (const auto& e : second["ended"]) ends[e["job_id"]] = e;
  ASSERT_EQ(ends.size(), 3u) << second.dump();
  EXPECT_EQ(ends["done"], (json{{"job_id", "done"}, {"status", "completed"}, {"result_json", R"({"files":3})"}}));
  EXPECT_EQ(ends["gave-up"], (json{{"job_id", "gave-up"}, {"status", "failed"}, {"error", "disk full"}}));
  EXPECT_EQ(ends["user-stopped"]["status"], "cancelled");
  EXPECT_EQ(second["worker"]["current_jobs"], json::array({"taken"}));
}

// A worker runs a handed job only where every folder of it is among those it reports; a refusal
// says which folder, and the coordinator routes the job as a new one would go: to another worker
// that reaches it, or here, and a card mounted here stays here.
TEST_F(LinkTest, AWorkerRunsOnlyJobsWhoseFoldersItReports) {
  const std::string elsewhere = to_json_text(
      json{{"source_root", "/srv/elsewhere/A001"}, {"dest_dirs", json::array({(share / "out").string()})}});
  json second;
  auto server = answering(handed({{"fine", ""}, {"outside", elsewhere}, {"no-folders", "{}"}}),
                          json{{"acked", json::array({"outside", "no-folders"})}}, second);
  auto p = worker(db);
  WorkerLinkState state;
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", server->port));
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{"fine"});
  EXPECT_FALSE(*db->query_opt("SELECT id FROM jobs WHERE id = 'outside'"));
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", server->port));
  EXPECT_EQ(second["refused"],
            json::array({json{{"error", "no folder of this job is known to this station"}, {"job_id", "no-folders"}},
                         json{{"error", "/srv/elsewhere/A001 is not reachable from this station"},
                              {"job_id", "outside"}}}));
  EXPECT_TRUE(state.refused.empty()) << "acknowledged refusals are forgotten";

  // The coordinator's side: routed again, the refusing worker aside.
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  WorkerInfo wc;
  wc.instance_id = "wc";
  wc.status = WorkerStatus::Online;
  wc.capabilities.max_concurrent_jobs = 2;
  wc.capabilities.accessible_paths = {"/srv/elsewhere", share.string()};
  wc.last_heartbeat = base::now_utc_rfc3339();
  {
    std::unique_lock lock(ctx.registry->mu);
    ctx.registry->value.push_back(wc);
  }
  job("r1", "running", "wb", elsewhere);
  job("r2", "running", "wb", payload("CARD"));
  std::vector<std::string> here;
  ctx.here = [&] { return here; };
  auto refusal = [](const char* id) { return json{{"job_id", id}, {"error", "… is not reachable from this station"}}; };
  auto a = handle_heartbeat(ctx, heartbeat("wb", json::array(), {}, "s1", 1, json::array({refusal("r1")})), "10.0.0.2");
  EXPECT_EQ(a["acked"], json::array({"r1"}));
  EXPECT_EQ(status("r1"), "queued");
  EXPECT_EQ(assigned("r1"), "wc");
  EXPECT_TRUE(log.has("Job r1 refused by worker wb: … is not reachable from this station; it goes to wc"));
  // Its card is mounted here: it stays here, whoever else reaches it.
  here = {(share / "CARD").string()};
  a = handle_heartbeat(ctx, heartbeat("wb", json::array(), {}, "s1", 2, json::array({refusal("r2")})), "10.0.0.2");
  EXPECT_EQ(status("r2"), "queued");
  EXPECT_EQ(assigned("r2"), "local");
}

// Before a handshake a connection holds little: a first line in clear text is refused unread, a
// silent connection is closed after its deadline, and a key holder's header line past its bound
// is cut off.
TEST_F(LinkTest, TheListenerCutsOffALongOrALateFirstLine) {
  ListeningCoordinator coordinator(db, &sink);
  {
    const int fd = connect_from("127.0.0.1", coordinator.port);
    const std::string line(64 * 1024, 'x');
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_peer(fd)) << "a first line in clear text";
    ::close(fd);
  }
  {
    const int fd = connect_from("127.0.0.1", coordinator.port);
    EXPECT_TRUE(closed_by_peer(fd)) << "a silent connection";
    ::close(fd);
  }
  {
    HeldTlsClient c(*tls_of(kKey), coordinator.port);
    ASSERT_TRUE(c.ok);
    c.send(std::string(1024, ' '));
    EXPECT_TRUE(closed_by_peer(c.fd())) << "a key holder's header line past its bound";
  }
}

// One address holds at most 16 connections at once; the seventeenth is refused for the count.
// The first-line deadline is long here, so the sixteen are surely still open when the
// seventeenth comes, however slow the machine.
TEST_F(LinkTest, OneAddressHoldsAtMostSixteenConnections) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  ListenerOptions o;
  o.first_line_deadline = minutes(5);
  ListeningCoordinator coordinator(db, &sink, o);
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) held.push_back(connect_from("127.0.0.1", coordinator.port));
  const int extra = connect_from("127.0.0.1", coordinator.port);
  EXPECT_TRUE(closed_by_peer(extra)) << "the seventeenth from one address";
  ::close(extra);
  EXPECT_TRUE(::holvex::test::eventually([&] {
    return log.has("Refused a farm connection from 127.0.0.1: too many open connections from it");
  })) << "the seventeenth was refused for the count";
  // The sixteen are still held: none was closed for the count.
  for (int fd : held) EXPECT_TRUE(still_open(fd));
  for (int fd : held) ::close(fd);
  // Once they end, the address is served again.
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  auto p = worker(worker_db);
  WorkerLinkState state;
  EXPECT_TRUE(::holvex::test::eventually(
      [&] { return worker_heartbeat_once(p, state, "127.0.0.1", coordinator.port).has_value(); }));
}

// Sixteen addresses holding sixteen idle connections each, and a thousand bad lines from them,
// neither starve a real worker nor wipe the log: unverified connections hold at most a quarter
// of the slots (the oldest of the busiest address makes way for a new one), every heartbeat of
// the worker is answered meanwhile, and each address is named once in the window with a count
// of the refusals not logged.
TEST_F(LinkTest, KeylessHostsNeitherStarveNorBlindTheListener) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  // The test holds some 1400 connections of its own, and the listener's ends of them.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit more = saved;
  more.rlim_cur = std::min<rlim_t>(saved.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};
  ASSERT_GE(more.rlim_cur, 4096u) << "too few descriptors for the flood";
  ListenerOptions o;
  o.first_line_deadline = minutes(5);
  ListeningCoordinator coordinator(db, &sink, o);
  auto listener = coordinator.listener();
  ASSERT_TRUE(listener);
  std::vector<int> idle;
  for (int a = 0; a < 16; ++a)
    for (int i = 0; i < 16; ++i)
      if (int fd = connect_from(fmt::format("127.0.0.{}", a + 2), coordinator.port); fd >= 0) idle.push_back(fd);
  ASSERT_EQ(idle.size(), 256u);
  ASSERT_TRUE(::holvex::test::eventually([&] { return listener->unverified() == 64; }));
  EXPECT_EQ(listener->connections(), 64u);
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  auto p = worker(worker_db);
  WorkerLinkState state;
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    // Each heartbeat meets a listener full of the keyless host's connections, made anew.
    for (int a = 0; a < 4; ++a) idle.push_back(connect_from(fmt::format("127.0.0.{}", 2 + (i + a) % 16), coordinator.port));
    if (auto r = worker_heartbeat_once(p, state, "127.0.0.1", coordinator.port)) ++answered;
    else ADD_FAILURE() << r.error().message();
  }
  EXPECT_EQ(answered, 30);
  EXPECT_LE(listener->unverified(), 64u);
  // Each bad line is refused (or makes way for a newer one) and closed by the listener.
  int closed = 0;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_from(fmt::format("127.0.0.{}", 2 + i % 16), coordinator.port);
    const std::string bad = i % 2 ? "GET / HTTP/1.0\r\n\r\n" : "{\"body\":{},\"sig\":\"00\"}\n";
    (void)::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
    closed += closed_by_peer(fd) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(closed, 1000);
  for (int fd : idle) ::close(fd);
  const auto refusal_lines = [&] {
    std::map<std::string, int> per;
    for (const auto& l : log.lines())
      if (l.starts_with("Refused a farm connection from 127.0.0.")) ++per[l.substr(31, l.find(':') - 31)];
    return per;
  };
  // The worker's own address is never refused, and each of the others once in the window.
  const auto per = refusal_lines();
  EXPECT_EQ(per.size(), 16u);
  for (const auto& [ip, n] : per) EXPECT_EQ(n, 1) << ip;
  EXPECT_FALSE(per.contains("127.0.0.1"));
  // At the stop, the counts of those left out.
  listener->stop();
  EXPECT_TRUE(::holvex::test::eventually([&] {
    std::size_t counted = 0;
    for (const auto& l : log.lines())
      if (l.starts_with("Refused ") && l.ends_with(" that were not logged")) ++counted;
    return counted == 16;
  }));
  std::size_t left_out = 0;
  for (const auto& l : log.lines())
    if (l.starts_with("Refused ") && l.ends_with(" that were not logged"))
      left_out += std::stoul(l.substr(8, l.find(' ', 8) - 8));
  EXPECT_GE(left_out + 16, 1000u + 192u) << "every bad line and every connection made way for another is counted";
}

// A host of many addresses (aliases on the LAN) is not named once per address: sixteen are
// named in the window, the others share a line and a count, and every refusal is counted.
TEST_F(LinkTest, AHostOfManyAddressesWritesAFewRefusalLines) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  ListeningCoordinator coordinator(db, &sink);
  auto listener = coordinator.listener();
  ASSERT_TRUE(listener);
  for (int i = 0; i < 400; ++i) {
    const int fd = connect_from(fmt::format("127.0.{}.{}", 2 + i / 200, 1 + i % 200), coordinator.port);
    (void)::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  listener->stop();
  const auto lines = [&](std::string_view end) {
    return std::ranges::count_if(log.lines(), [&](const std::string& l) {
      return l.starts_with("Refused ") && (end.empty() ? !l.ends_with(" that were not logged") : l.ends_with(end));
    });
  };
  ASSERT_TRUE(::holvex::test::eventually([&] { return lines(" that were not logged") > 0; }));
  EXPECT_EQ(lines(""), 17) << "sixteen addresses named, one line for the others";
  EXPECT_LE(lines(" that were not logged"), 17);
  std::size_t left_out = 0;
  for (const auto& l : log.lines())
    if (l.starts_with("Refused ") && l.ends_with(" that were not logged"))
      left_out += std::stoul(l.substr(8, l.find(' ', 8) - 8));
  EXPECT_EQ(left_out + 17, 400u);
}

// An established key holder's connection is never closed or refused for an unverified one:
// only unverified connections make way, and a listener full of key holders refuses a new one.
TEST_F(LinkTest, AKeyHolderIsNeverRefusedForAnUnverifiedConnection) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  ListenerOptions o;
  o.first_line_deadline = minutes(5);
  o.max_connections = 16;
  ListeningCoordinator coordinator(db, &sink, o);
  auto listener = coordinator.listener();
  std::vector<std::unique_ptr<HeldTlsClient>> holders;
  for (int i = 0; i < 12; ++i) {
    holders.push_back(std::make_unique<HeldTlsClient>(*tls_of(kKey), coordinator.port, fmt::format("127.0.1.{}", i + 1)));
    ASSERT_TRUE(holders.back()->ok);
  }
  // Established once the listener has the client's last handshake message too.
  ASSERT_TRUE(::holvex::test::eventually([&] { return listener->connections() == 12 && listener->unverified() == 0; }));
  std::vector<int> unverified;
  for (int i = 0; i < 50; ++i) unverified.push_back(connect_from(fmt::format("127.0.2.{}", 1 + i % 10), coordinator.port));
  ASSERT_TRUE(::holvex::test::eventually([&] { return listener->connections() == 16 && listener->unverified() == 4; }));
  for (auto& h : holders) EXPECT_TRUE(still_open(h->fd()));
  // A worker's heartbeat comes in unverified too: an unverified one makes way for it.
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  auto p = worker(worker_db);
  WorkerLinkState state;
  EXPECT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", coordinator.port));
  for (int fd : unverified) ::close(fd);
  ASSERT_TRUE(::holvex::test::eventually([&] { return listener->unverified() == 0; }));
  for (int i = 12; i < 16; ++i) {
    holders.push_back(std::make_unique<HeldTlsClient>(*tls_of(kKey), coordinator.port, fmt::format("127.0.1.{}", i + 1)));
    ASSERT_TRUE(holders.back()->ok);
  }
  ASSERT_TRUE(::holvex::test::eventually([&] { return listener->connections() == 16 && listener->unverified() == 0; }));
  const int late = connect_from("127.0.3.1", coordinator.port);
  EXPECT_TRUE(closed_by_peer(late)) << "full of key holders";
  ::close(late);
  EXPECT_TRUE(::holvex::test::eventually(
      [&] { return log.has("Refused a farm connection from 127.0.3.1: too many open connections"); }));
  for (auto& h : holders) EXPECT_TRUE(still_open(h->fd()));
}

// A keyless host spread over many addresses, one unverified connection on each: when a new one
// comes, the oldest of them makes way, never the worker's that came last and has its handshake
// still to finish, whatever its address.
TEST_F(LinkTest, AWorkersHandshakeIsNotPushedOutByAHostOfManyAddresses) {
  ListenerOptions o;
  o.first_line_deadline = minutes(5);
  o.max_connections = 16;  // four unverified at most
  ListeningCoordinator coordinator(db, &sink, o);
  auto listener = coordinator.listener();
  std::vector<int> keyless;
  for (int i = 1; i <= 4; ++i) keyless.push_back(connect_from(fmt::format("127.0.1.{}", i), coordinator.port));
  ASSERT_TRUE(::holvex::test::eventually([&] { return listener->unverified() == 4; }));
  // The worker's connection is made; its first handshake bytes are still on their way.
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> worker(io, *tls_of(kKey)->client);
  std::error_code ec;
  worker.next_layer().connect({asio::ip::make_address("127.0.0.1"), coordinator.port}, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(closed_by_peer(keyless[0])) << "the oldest made way for the worker's";
  keyless.push_back(connect_from("127.0.1.5", coordinator.port));
  EXPECT_TRUE(closed_by_peer(keyless[1])) << "the oldest made way for the newest";
  worker.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_FALSE(ec) << "the worker's connection was closed: " << ec.message();
  for (int fd : keyless) ::close(fd);
}

// What key holders can pin is bounded: headers announcing 16 MiB take nothing until bytes come,
// the bodies being read take the budget together, and the one that would pass it is closed.
TEST_F(LinkTest, BodiesBeingReadAreBoundedTogether) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  ListenerOptions o;
  o.first_line_deadline = minutes(5);
  o.body_deadline = minutes(5);
  o.body_budget = 1024 * 1024;
  ListeningCoordinator coordinator(db, &sink, o);
  auto listener = coordinator.listener();
  std::vector<std::unique_ptr<HeldTlsClient>> senders;
  for (int i = 0; i < 48; ++i) {
    senders.push_back(std::make_unique<HeldTlsClient>(*tls_of(kKey), coordinator.port, fmt::format("127.0.4.{}", i + 1)));
    ASSERT_TRUE(senders.back()->ok);
    ASSERT_TRUE(senders.back()->send("{\"v\":3,\"len\":16777216}\n"));
  }
  ASSERT_TRUE(::holvex::test::eventually([&] { return listener->connections() == 48 && listener->unverified() == 0; }));
  EXPECT_EQ(listener->body_bytes(), 0u) << "48 announced bodies of 16 MiB pin nothing";
  const std::string piece(64 * 1024, 'x');
  for (auto& s : senders) (void)s->send(piece);
  ASSERT_TRUE(::holvex::test::eventually([&] {
    return std::ranges::any_of(log.lines(), [](const std::string& l) {
      return l.starts_with("Refused a farm connection from 127.0.4.") &&
             l.ends_with(": a key holder sent a message while those being read take all of their 1 MiB");
    });
  }));
  EXPECT_LE(listener->body_bytes(), 1024u * 1024u);
  std::size_t open = 0;
  for (auto& s : senders) open += still_open(s->fd()) ? 1 : 0;
  EXPECT_LT(open, 48u);
  EXPECT_GE(open, 8u) << "those within the budget are read on";
  senders.clear();
  EXPECT_TRUE(::holvex::test::eventually([&] { return listener->body_bytes() == 0; }));
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  auto p = worker(worker_db);
  WorkerLinkState state;
  EXPECT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", coordinator.port));
}

// A byte-for-byte relay between a worker and the coordinator that keeps what passed each way.
struct Recorder {
  std::uint16_t target = 0;
  std::mutex mu;
  std::string from_worker, from_coordinator;
  std::unique_ptr<RawServer> server;
  explicit Recorder(std::uint16_t to) : target(to) {
    server = std::make_unique<RawServer>([this](int fd) {
      std::thread([this, fd] {
        const int up = connect_from("127.0.0.1", target);
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        char b[65536];
        for (;;) {
          if (::poll(p, 2, 10000) <= 0) break;
          bool ended = false;
          for (int k = 0; k < 2; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP))) continue;
            const auto n = ::read(p[k].fd, b, sizeof b);
            if (n <= 0) {
              ended = true;
              break;
            }
            {
              std::lock_guard lock(mu);
              (k == 0 ? from_worker : from_coordinator).append(b, static_cast<std::size_t>(n));
            }
            (void)::send(p[1 - k].fd, b, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          }
          if (ended) break;
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(up);
      }).detach();
    });
  }
};

// What a keyless host recorded while a worker completed a routed job is worth nothing after the
// worker restarts: played back as a coordinator it completes no handshake (the worker never
// follows it), played to the coordinator it is answered with nothing, and the job runs once.
// The recording holds no job payload in clear text.
TEST_F(LinkTest, ARecordedExchangeReplaysIntoNothing) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  ListeningCoordinator coordinator(db, &sink);
  job("routed", "queued", "wb");
  Recorder recorder(coordinator.port);
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  auto p = worker(worker_db);
  WorkerLinkState state;
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", recorder.server->port));
  ASSERT_EQ(status("routed", worker_db.get()), "queued");
  ASSERT_TRUE(worker_db->execute("UPDATE jobs SET status = 'completed', result_json = '{}' WHERE id = 'routed'"));
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", recorder.server->port));
  ASSERT_EQ(status("routed"), "completed");
  std::string sent, answered;
  {
    std::lock_guard lock(recorder.mu);
    sent = recorder.from_worker;
    answered = recorder.from_coordinator;
  }
  ASSERT_FALSE(answered.empty());
  EXPECT_EQ(answered.find("A001"), std::string::npos) << "the job's payload in clear text";
  EXPECT_EQ(answered.find("routed"), std::string::npos) << "the job's id in clear text";
  EXPECT_EQ(sent.find("station-b"), std::string::npos) << "the worker's name in clear text";
  EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x16) << "a TLS handshake record";

  // The worker restarts: a new state and session, its database kept. A keyless host plays back
  // what the coordinator sent, as a coordinator advertised first.
  RawServer replayer([&](int fd) { (void)::send(fd, answered.data(), answered.size(), MSG_NOSIGNAL); });
  WorkerLinkState restarted;
  auto again = worker(worker_db);
  again.session = "ws-2";
  const auto replayed = advertised("00000000", "intruder.local.", "127.0.0.1");
  auto real = advertised("5f0c1d2e", "studio-a.local.", "127.0.0.1");
  auto fake = replayed;
  fake.port = replayer.port;
  real.port = coordinator.port;
  auto r = worker_heartbeat_once(again, restarted, "127.0.0.1", replayer.port);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("the handshake failed"), std::string::npos) << r.error().message();
  EXPECT_TRUE(restarted.jobs.empty());
  EXPECT_EQ(*worker_db->query_one("SELECT COUNT(*) FROM jobs")->i64(0), 1);
  EXPECT_EQ(status("routed", worker_db.get()), "completed");
  FollowState follow;
  const HeartbeatFn beat = [&](const std::string& host, std::uint16_t port) {
    return worker_heartbeat_once(again, restarted, host, port);
  };
  const ProbeFn probe = [&](const std::vector<DiscoveredInstance>& order, bool) {
    std::vector<ProbeTarget> targets;
    for (const auto& c : order) targets.push_back({address_of(c), c.port});
    return probe_side_by_side(*again.tls, targets, seconds(2));
  };
  auto followed = follow_step(follow, {fake, real}, beat, probe);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->port, coordinator.port) << "the worker follows the real coordinator, never the replayer";

  // Played to the coordinator, what the worker sent is refused at the handshake: no registry
  // change, no hand-off, no answer.
  job("later", "queued", "wb");
  const auto before = coordinator.farm->worker_registry->copy();
  const int fd = connect_from("127.0.0.3", coordinator.port);
  (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
  std::string back;
  char b[4096];
  for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) back.append(b, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(::holvex::test::eventually([&] {
    return std::ranges::any_of(log.lines(), [](const std::string& l) {
      return l.starts_with("Refused a farm connection from 127.0.0.3: the handshake failed");
    });
  }));
  EXPECT_EQ(back.find("later"), std::string::npos);
  EXPECT_EQ(status("later"), "queued");
  EXPECT_EQ(coordinator.farm->worker_registry->copy().size(), before.size());
  EXPECT_EQ(status("routed"), "completed");
  EXPECT_EQ(sink.named("job-completed").size(), 1u) << "the job ran once in all";
}

// A coordinator at a 3 s lease and a worker whose own timeout is 120 s: cut off, the worker
// stops its farm jobs at the coordinator's lease, before the coordinator takes them back at the
// lease and one more heartbeat interval, so two copies never write at once.
TEST_F(LinkTest, ACutOffWorkerStopsItsJobsBeforeTheCoordinatorTakesThemBack) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  ListeningCoordinator coordinator(db, &sink, {}, 3, 1);
  auto& farm = coordinator.farm;
  job("p1", "queued", "wb");
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  std::vector<std::string> stopped;
  auto p = stopping_worker(worker_db, stopped);
  WorkerLinkState state;
  const auto sent = steady_clock::now();
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", coordinator.port));
  ASSERT_EQ(farm->worker_registry->copy().size(), 1u);
  const auto answered_at = *base::parse_rfc3339(farm->worker_registry->copy()[0].last_heartbeat);
  ASSERT_EQ(state.current_jobs(), std::vector<std::string>{"p1"});
  {
    std::lock_guard lock(state.mu);
    ASSERT_EQ(state.lease, seconds(3));
    ASSERT_GE(state.last_accepted, sent);
  }
  // Cut off from here on: no heartbeat reaches the coordinator.
  const auto t0 = state.last_accepted;
  EXPECT_FALSE(fence_silent_worker(p, state, t0 + seconds(3)));
  EXPECT_TRUE(stopped.empty());
  EXPECT_TRUE(fence_silent_worker(p, state, t0 + seconds(3) + milliseconds(1)));
  EXPECT_EQ(stopped, std::vector<std::string>{"p1"});
  EXPECT_TRUE(state.jobs.empty());
  EXPECT_TRUE(log.has("No reply from the coordinator within its lease of 3 s: this worker stops its farm jobs before "
                      "the coordinator takes them back"));
  // The coordinator keeps the job through the lease and the grace of one interval, also when
  // its wall clock is set forward meanwhile.
  auto& c = *farm->current_coordinator;
  EXPECT_EQ(c.grace, seconds(1));
  const auto heard_at = c.heard.copy().at("wb");
  const auto tick = [&](system_clock::duration wall, steady_clock::duration steady) {
    heartbeat_tick(*farm->worker_registry, c, db.get(), answered_at + wall, heard_at + steady);
  };
  tick(seconds(3) + milliseconds(900), seconds(3) + milliseconds(900));
  EXPECT_EQ(status("p1"), "running");
  tick(minutes(10), seconds(3) + milliseconds(900));
  EXPECT_EQ(status("p1"), "running") << "a wall clock stepped forward";
  tick(seconds(4) + milliseconds(100), seconds(4) + milliseconds(100));
  EXPECT_EQ(status("p1"), "queued");
  EXPECT_EQ(assigned("p1"), "local");
  // The worker's late end is acknowledged so that it stops sending it, not applied.
  auto a = handle_heartbeat(ctx, heartbeat("wb", json::array({json{{"job_id", "p1"}, {"status", "completed"}}})),
                            "10.203.0.12");
  EXPECT_EQ(a["acked"], json::array({"p1"}));
  EXPECT_EQ(status("p1"), "queued");
  EXPECT_TRUE(sink.named("job-completed").empty());
  // Handed again later, the job this station stopped runs again.
  ASSERT_TRUE(worker_db->execute("UPDATE jobs SET status = 'cancelled' WHERE id = 'p1'"));
  ASSERT_TRUE(db->execute("UPDATE jobs SET assigned_to = 'wb' WHERE id = 'p1'"));
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", coordinator.port));
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{"p1"});
  EXPECT_EQ(status("p1", worker_db.get()), "queued");
}

// Jobs handed by an earlier session of a coordinator (it started again) are stopped at the
// first reply of its new session; a worker whose farm is disabled stops the farm jobs it holds.
TEST_F(LinkTest, AWorkerKeepsNoJobOfAnEndedCoordinatorSession) {
  std::vector<std::string> stopped;
  auto p = stopping_worker(db, stopped);
  WorkerLinkState state;
  state.jobs.emplace("old", WorkerLinkState::Held{"coord-before", std::nullopt});
  state.jobs.emplace("current", WorkerLinkState::Held{"coord-now", std::nullopt});
  KeyHolderServer server([&](const json& r) { return answer_to(r, json{{"acked", json::array()}}, "coord-now"); },
                         tls_of(kKey));
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", server.port));
  EXPECT_EQ(stopped, std::vector<std::string>{"old"});
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{"current"});

  auto runtime = std::make_shared<base::Runtime>(1, 1);
  FarmContext fc;
  fc.runtime = runtime.get();
  fc.db = db;
  fc.stop_local_job = p.stop_job;
  auto farm = worker_farm(fc);
  {
    auto held = worker_link_state(*farm);
    std::lock_guard lock(held->mu);
    held->jobs.emplace("w1", WorkerLinkState::Held{"coord-now", std::nullopt});
  }
  stopped.clear();
  {
    std::lock_guard lock(farm->mu);
    farm->disable_farm();
  }
  update_farm_link(*farm);
  EXPECT_EQ(stopped, std::vector<std::string>{"w1"});
  EXPECT_TRUE(worker_link_state(*farm)->current_jobs().empty());
}

// The cluster key changed on the worker alone while it runs a farm job: its link starts again
// and can no longer reach the coordinator, which takes the job back after the lease. The lease
// the worker was given still holds across the restart of its link, so it stops the job first.
TEST_F(LinkTest, AWorkerWhoseKeyChangesStillStopsItsJobsAtTheLease) {
  ListeningCoordinator coordinator(db, &sink, {}, 3, 1);
  job("p1", "queued", "wb");
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  std::mutex mu;
  std::vector<std::string> stopped;
  auto runtime = std::make_shared<base::Runtime>(1, 1);
  FarmContext fc;
  fc.runtime = runtime.get();
  fc.db = worker_db;
  fc.stop_local_job = [&](const std::string& id) -> Result<void> {
    std::lock_guard lock(mu);
    stopped.push_back(id);
    return {};
  };
  auto farm = worker_farm(fc);
  auto state = worker_link_state(*farm);
  auto p = worker(worker_db);
  ASSERT_TRUE(worker_heartbeat_once(p, *state, "127.0.0.1", coordinator.port));
  ASSERT_EQ(state->current_jobs(), std::vector<std::string>{"p1"});
  auto c = farm->get_farm_config_snapshot();
  c.psk = "a-key-typed-on-this-station-only";
  c.enabled = true;
  c.mode = FarmMode::Worker;
  {
    std::lock_guard lock(farm->mu);
    farm->replace_farm_config(c);
  }
  update_farm_link(*farm);
  EXPECT_TRUE(::holvex::test::eventually([&] {
    std::lock_guard lock(mu);
    return stopped == std::vector<std::string>{"p1"};
  })) << "the job runs on past the lease the coordinator gave";
  EXPECT_TRUE(state->current_jobs().empty());
  {
    std::lock_guard lock(farm->mu);
    farm->disable_farm();
  }
  update_farm_link(*farm);
}

// Twelve keyless coordinators advertised beside the real one do not delay a worker: they are
// tried side by side (each silent one connected before the answer), and the worker attaches to
// the real one.
TEST_F(LinkTest, KeylessAdvertsDoNotDelayAWorkersAttach) {
  ListeningCoordinator coordinator(db, &sink);
  std::vector<std::unique_ptr<RawServer>> silent;
  std::vector<std::unique_ptr<KeyHolderServer>> other_key;
  std::vector<DiscoveredInstance> candidates;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(std::make_unique<RawServer>([](int) {}));
    auto c = advertised("0000000a", "silent.local.", "127.0.0.1");
    c.port = silent.back()->port;
    candidates.push_back(c);
  }
  for (int i = 0; i < 6; ++i) {
    other_key.push_back(std::make_unique<KeyHolderServer>([](const json&) { return std::string("{}"); },
                                                          tls_of("not-the-key-of-this-farm")));
    auto c = advertised("0000000b", "other.local.", "127.0.0.1");
    c.port = other_key.back()->port;
    candidates.push_back(c);
  }
  auto real = advertised("5f0c1d2e", "studio-a.local.", "127.0.0.1");
  real.port = coordinator.port;
  candidates.push_back(real);
  std::vector<ProbeTarget> targets;
  for (const auto& c : candidates) targets.push_back({address_of(c), c.port});
  // A deadline far past any wait: answered by the real one while the silent ones still hold.
  const auto answered = probe_side_by_side(*tls_of(kKey), targets, minutes(5));
  ASSERT_EQ(answered, std::optional<std::size_t>(12));
  // Each silent one was connected too (its accept may come after the answer).
  for (auto& s : silent) EXPECT_TRUE(::holvex::test::eventually([&] { return s->accepted() == 1; }));

  // A worker's farm with those adverts attaches to the real coordinator.
  auto runtime = std::make_shared<base::Runtime>(1, 1);
  FarmContext fc;
  fc.runtime = runtime.get();
  fc.db = *db::Database::open(dir.path() / "worker.db");
  auto farm = create_render_farm({}, fc);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto c = candidates[i];
    c.cluster_name = "holvex-farm";
    c.farm_protocol = "3";
    c.instance_id = fmt::format("{:08x}", i);
    farm->peers->resolved(fmt::format("holvex-farm-{:08x}._holvex._tcp.local.", i), c);
  }
  RenderFarmConfig c;
  c.psk = kKey;
  c.auto_discovery = false;
  c.heartbeat_interval_secs = 1;
  {
    std::lock_guard lock(farm->mu);
    farm->replace_farm_config(c);
    farm->enable_farm(FarmMode::Worker);
  }
  update_farm_link(*farm);
  EXPECT_TRUE(::holvex::test::eventually([&] {
    const auto f = farm->followed->copy();
    return f && f->address == fmt::format("127.0.0.1:{}", coordinator.port);
  }));
  EXPECT_TRUE(::holvex::test::eventually([&] { return coordinator.farm->worker_registry->copy().size() == 1; }));
  EXPECT_TRUE(farm->peers->proven("127.0.0.1")) << "the coordinator's address proved the key";
  {
    std::lock_guard lock(farm->mu);
    farm->disable_farm();
  }
  update_farm_link(*farm);
}

// A removed worker stays removed while its farm runs on: its heartbeats are refused, its queued
// jobs go back to the queue at once and its running ones once its lease has passed. Its next
// farm session, or the coordinator's farm enabled again, takes it back. A worker told so stops
// the farm jobs it holds.
TEST_F(LinkTest, ARemovedWorkerStaysRemovedUntilAFarmStartsAgain) {
  FarmContext fc;
  fc.db = db;
  auto farm = create_render_farm({}, fc);
  {
    std::lock_guard lock(farm->mu);
    farm->enable_farm(FarmMode::Coordinator);
    farm->start_coordinator_services();
  }
  ctx.registry = farm->worker_registry;
  ctx.removed = farm->removed_workers;
  ctx.coordinator = farm->current_coordinator;
  const auto beat = [&](const std::string& session, std::vector<std::string> current = {}) {
    return handle_heartbeat(ctx, heartbeat("wb", json::array(), std::move(current), session), "10.203.0.12");
  };
  job("handed", "queued", "wb");
  ASSERT_EQ(beat("s1")["jobs"].size(), 1u);
  const auto removed_at = system_clock::now();
  const auto removed_steady = steady_clock::now();
  job("waiting", "queued", "wb");
  ASSERT_TRUE(farm->remove_worker("wb"));
  EXPECT_TRUE(farm->worker_registry->copy().empty());
  const auto row = [&](const char* id) {
    auto r = *db->query_one("SELECT status, assigned_to FROM jobs WHERE id = ?1", {id});
    return *r.text(0) + "/" + *r.text(1);
  };
  EXPECT_EQ(row("waiting"), "queued/local");
  EXPECT_EQ(row("handed"), "running/wb") << "still the worker's until it has stopped it";
  auto& c = *farm->current_coordinator;
  heartbeat_tick(*farm->worker_registry, c, db.get(), removed_at + c.heartbeat_timeout,
                 removed_steady + c.heartbeat_timeout);
  EXPECT_EQ(row("handed"), "running/wb");
  heartbeat_tick(*farm->worker_registry, c, db.get(), removed_at + c.heartbeat_timeout + c.grace + seconds(1),
                 removed_steady + c.heartbeat_timeout + c.grace + seconds(1));
  EXPECT_EQ(row("handed"), "queued/local");
  struct Step {
    const char* name;
    std::function<void()> before;
    std::string session;
    bool admitted;
  } steps[] = {
      {"the same session", [] {}, "s1", false},
      {"again", [] {}, "s1", false},
      {"the worker started its farm again", [] {}, "s2", true},
      {"removed once more", [&] { ASSERT_TRUE(farm->remove_worker("wb")); }, "s2", false},
      {"the coordinator's farm enabled again",
       [&] {
         std::lock_guard lock(farm->mu);
         farm->enable_farm(FarmMode::Coordinator);
       },
       "s2", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    auto a = beat(step.session, {"handed"});
    EXPECT_EQ(!a.contains("error"), step.admitted) << a.dump();
    if (!step.admitted) {
      EXPECT_EQ(a["error"], "removed by the coordinator");
    }
    EXPECT_EQ(farm->worker_registry->copy().size(), step.admitted ? 1u : 0u);
  }

  // The worker's side: told it was removed, it stops what it holds of the farm's.
  KeyHolderServer server([&](const json& r) { return answer_to(r, json{{"error", "removed by the coordinator"}}); },
                         tls_of(kKey));
  std::vector<std::string> stopped;
  auto p = stopping_worker(db, stopped);
  WorkerLinkState state;
  state.jobs.emplace("held", WorkerLinkState::Held{"coord-test", std::nullopt});
  state.jobs.emplace("ended-already",
                     WorkerLinkState::Held{"coord-test", json{{"job_id", "ended-already"}, {"status", "completed"}}});
  auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Render farm error: Heartbeat refused: removed by the coordinator");
  EXPECT_EQ(stopped, std::vector<std::string>{"held"});
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{});
}

// A connection to the coordinator that closes before reading its reply: the worker gets the
// job again from its next heartbeats; a cancel made on the coordinator stops the job in the
// worker's own queue and comes back as its end.
TEST_F(LinkTest, ALostReplyIsHandedAgainAndACancelStopsTheWorkersJob) {
  ListeningCoordinator coordinator(db, &sink);
  auto& farm = coordinator.farm;
  const std::uint16_t port = coordinator.port;
  job("to-b", "queued", "wb");

  // The worker's heartbeat goes out, and the worker is gone before the reply.
  {
    HeldTlsClient c(*tls_of(kKey), port);
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(c.send(frame_message(to_json_text(heartbeat("wb", json::array(), {}, "ws-1", 99)))));
  }
  ASSERT_TRUE(::holvex::test::eventually([&] { return status("to-b") == "running"; }));

  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  std::vector<std::string> stopped;
  WorkerLinkState state;
  auto p = worker(worker_db);
  p.stop_job = [&](const std::string& id) -> Result<void> {
    stopped.push_back(id);
    HOLVEX_TRY_VOID(worker_db->execute("UPDATE jobs SET status = 'cancelled' WHERE id = ?1", {id}));
    return {};
  };
  const auto on_worker = [&] { return worker_db->query_opt("SELECT status FROM jobs WHERE id = 'to-b'"); };
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", port));
  EXPECT_FALSE(*on_worker());
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", port));
  ASSERT_TRUE(*on_worker());
  EXPECT_EQ(*(**on_worker()).text(0), "queued");
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{"to-b"});
  EXPECT_EQ(status("to-b"), "running");

  {
    std::unique_lock lock(farm->remote_cancels->mu);
    farm->remote_cancels->value.insert("to-b");
  }
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", port));
  EXPECT_EQ(stopped, std::vector<std::string>{"to-b"});
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", port));
  EXPECT_EQ(status("to-b"), "cancelled");
  EXPECT_TRUE(sink.wait_for_job("job-cancelled", "to-b"));
  EXPECT_TRUE(state.jobs.empty());
  EXPECT_TRUE(farm->remote_cancels->copy().empty());
}

// Out of descriptors, the listener pauses and goes on: once connections end, a worker's
// heartbeat is answered again.
TEST_F(LinkTest, TheListenerOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime probes memory through a pipe of its own: with every descriptor
  // taken it takes sound objects for bad ones. The release build runs this test.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own, and this test takes them all";
#endif
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  ListeningCoordinator coordinator(db, &sink);
  const std::uint16_t port = coordinator.port;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = saved;
  low.rlim_cur = open_now + 12;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> clients;
  for (int i = 0; i < 12; ++i) {
    const int fd = connect_from("127.0.0.1", port);
    if (fd < 0) break;
    clients.push_back(fd);
  }
  const bool hit = ::holvex::test::eventually([&] {
    return std::ranges::any_of(log.lines(), [](const std::string& l) {
      return l.starts_with("Farm link cannot accept a connection: ") && l.ends_with("; accepting again in 100 ms");
    });
  });
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(hit) << "the listener never ran out of descriptors";

  job("after", "queued", "wb");
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  auto p = worker(worker_db);
  WorkerLinkState state;
  EXPECT_TRUE(::holvex::test::eventually(
      [&] { return worker_heartbeat_once(p, state, "127.0.0.1", port).has_value(); }));
  EXPECT_EQ(status("after"), "running");
}

// A connection's deadline and its own read can end it at the same moment, on two of the
// runtime's threads: the listener stays up through many such ends and answers afterwards.
TEST_F(LinkTest, ConnectionsEndingByDeadlineAndByReadAtOnceLeaveTheListenerUp) {
  ListenerOptions o;
  o.first_line_deadline = milliseconds(1);
  ListeningCoordinator coordinator(db, &sink, o);
  const std::string junk = "\x16\x03\x01" + std::string(8 * 1024, 'x');
  for (int round = 0; round < 400; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(connect_from("127.0.0.1", coordinator.port));
    for (int fd : fds) (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    for (int fd : fds) ::close(fd);
  }
  // Still accepting (and closing at its deadline) afterwards.
  const int fd = connect_from("127.0.0.1", coordinator.port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closed_by_peer(fd));
  ::close(fd);
  EXPECT_TRUE(::holvex::test::eventually([&] { return coordinator.listener()->connections() == 0; }));
}

TEST_F(LinkTest, WithoutAKeyNothingListens) {
  auto runtime = std::make_shared<base::Runtime>(1, 1);
  FarmContext fc;
  fc.runtime = runtime.get();
  fc.db = db;
  auto farm = create_render_farm({}, fc);
  {
    std::lock_guard lock(farm->mu);
    farm->enable_farm(FarmMode::Coordinator);
    farm->start_coordinator_services();
  }
  update_farm_link(*farm);
  EXPECT_FALSE(farm_listener(*farm));
  auto p = worker(db, nullptr);
  WorkerLinkState state;
  EXPECT_FALSE(worker_heartbeat_once(p, state, "127.0.0.1", 9847));
  EXPECT_TRUE(farm->worker_registry->copy().empty());
  std::lock_guard lock(farm->mu);
  farm->disable_farm();
}

}  // namespace
}  // namespace holvex::render_farm
