#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::render_farm {
namespace {

using namespace std::chrono;

TEST(LinkSigningTest, OnlyALineSignedUnderTheKeyOpens) {
  const std::string body = R"({"a":1})";
  const std::string line = sign_line("k1", body);
  EXPECT_TRUE(line.ends_with("\n"));
  auto opened = open_line("k1", line);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["a"], 1);
  // RFC 4231 case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  std::string tampered = line;
  tampered.replace(tampered.find("1"), 1, "2");
  const struct {
    const char* name;
    std::string key;
    std::string line;
  } refused[] = {
      {"wrong key", "k2", line},
      {"tampered body", "k1", tampered},
      {"not JSON", "k1", "hello\n"},
      {"no signature", "k1", R"({"body":{}})"},
      {"empty key, signed under another", "", line},
  };
  for (const auto& r : refused) EXPECT_FALSE(open_line(r.key, r.line)) << r.name;
}

// A message is a signed header, then a body its header signs: every way a header or body can
// be wrong is refused, and one of the earlier protocol is told apart so it can be named.
TEST(LinkMessageTest, HeaderAndBodyAreEachChecked) {
  const std::string key = "a-cluster-key-16";
  const std::string body = R"({"a":1})";
  const std::string message = *seal_message(key, "w1", 7, 3, body);
  const auto nl = message.find('\n');
  const std::string header_line = message.substr(0, nl + 1);
  auto h = open_header(key, header_line);
  ASSERT_TRUE(h) << h.error().error.message();
  EXPECT_EQ(h->from, "w1");
  EXPECT_EQ(h->counter, 7u);
  EXPECT_EQ(h->re, std::optional<std::uint64_t>(3));
  EXPECT_EQ(h->length, body.size());
  auto opened = open_body(key, *h, message.substr(nl + 1));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)["a"], 1);
  EXPECT_FALSE(open_body(key, *h, R"({"a":2})")) << "another body under the same header";
  EXPECT_FALSE(open_body(key, *h, body + " ")) << "a body longer than announced";

  const auto signed_header = [&](json fields) { return sign_line(key, to_json_text(fields)); };
  const json good{{"v", 2}, {"from", "w1"}, {"ctr", 1}, {"len", 2}, {"mac", "00"}};
  const auto with = [&](const char* k, json v) {
    json j = good;
    if (v.is_discarded()) j.erase(k);
    else j[k] = std::move(v);
    return signed_header(j);
  };
  const struct {
    const char* name;
    std::string line;
    const char* error;
    bool older = false;
  } refused[] = {
      {"an empty signature", R"({"body":{"v":2,"from":"w1","ctr":1,"len":2,"mac":"00"},"sig":""})" "\n",
       "Render farm error: Farm message with a bad signature"},
      {"signed under another key", sign_line("another-key-1234", to_json_text(good)),
       "Render farm error: Farm message with a bad signature"},
      {"a body past 16 MiB announced", with("len", 16 * 1024 * 1024 + 1),
       "Render farm error: Farm message of 16777217 bytes is too long"},
      {"no counter", with("ctr", json(json::value_t::discarded)), "Render farm error: Malformed farm message header"},
      {"counter zero", with("ctr", 0), "Render farm error: Malformed farm message header"},
      {"no sender", with("from", ""), "Render farm error: Malformed farm message header"},
      {"a newer version", with("v", 3),
       "Render farm error: The peer runs farm protocol version 3, this station version 2; upgrade every station of "
       "the farm together"},
      {"the earlier protocol's heartbeat", sign_line(key, R"({"ended":[],"sent_at":"x","worker":{}})"),
       "Render farm error: The peer runs an older farm protocol: this station runs farm protocol version 2 and the "
       "other an older one; upgrade every station of the farm together",
       true},
      {"a header line past its bound", sign_line(key, to_json_text(json{{"pad", std::string(5000, 'x')}})),
       "Render farm error: Farm message header too long"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto got = open_header(key, r.line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.message(), r.error);
    EXPECT_EQ(got.error().older_protocol, r.older);
  }
  // A key that is empty still signs nothing an empty signature matches.
  EXPECT_FALSE(open_line("", R"({"body":{},"sig":""})"));

  ReplayGuard seen;
  EXPECT_TRUE(seen.accept("w1", 5));
  EXPECT_FALSE(seen.accept("w1", 5));
  EXPECT_FALSE(seen.accept("w1", 4));
  EXPECT_TRUE(seen.accept("w2", 1));
  EXPECT_TRUE(seen.accept("w1", 6));
}

// A worker follows the first advertised coordinator that answers under the key, stays with it
// through passing failures and looks again after three in a row, trying the one it left last.
TEST(FollowTest, AWorkerFollowsOnlyACoordinatorThatAnswers) {
  const auto coordinator = [](const char* id, const char* host, const char* ip) {
    DiscoveredInstance c;
    c.instance_id = id;
    c.hostname = host;
    c.ip_address = ip;
    c.port = 9847;
    c.role = "coordinator";
    return c;
  };
  // Advertised first in name order, as an intruder's "holvex-farm-00000000" is.
  const auto intruder = coordinator("00000000", "intruder.local.", "10.0.0.9");
  const auto real = coordinator("5f0c1d2e", "studio-a.local.", "10.0.0.5");
  std::map<std::string, bool> answers{{"10.0.0.9", false}, {"10.0.0.5", true}};
  std::vector<std::string> tried;
  const HeartbeatFn beat = [&](const std::string& host, std::uint16_t) -> Result<void> {
    tried.push_back(host);
    if (answers[host]) return {};
    return fail(AppError::RenderFarm("Heartbeat to {}:9847 failed: bad signature", host));
  };
  FollowState state;
  const struct {
    const char* name;
    std::vector<DiscoveredInstance> advertised;
    bool real_answers;
    std::vector<std::string> tried;
    std::optional<std::string> following;
  } steps[] = {
      {"nothing advertised", {}, true, {}, std::nullopt},
      {"the intruder is tried and passed over", {intruder, real}, true, {"10.0.0.9", "10.0.0.5"}, "10.0.0.5"},
      {"the followed one alone is asked", {intruder, real}, true, {"10.0.0.5"}, "10.0.0.5"},
      {"one failure is passed over", {intruder, real}, false, {"10.0.0.5"}, "10.0.0.5"},
      {"two", {intruder, real}, false, {"10.0.0.5"}, "10.0.0.5"},
      {"the third: the others first, the one left last", {intruder, real}, false, {"10.0.0.5", "10.0.0.9", "10.0.0.5"},
       std::nullopt},
      {"searching, it answers again", {intruder, real}, true, {"10.0.0.9", "10.0.0.5"}, "10.0.0.5"},
      {"no longer advertised", {intruder}, true, {"10.0.0.9"}, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    answers["10.0.0.5"] = step.real_answers;
    tried.clear();
    auto now = follow_step(state, step.advertised, beat);
    EXPECT_EQ(tried, step.tried);
    EXPECT_EQ(now ? std::optional(now->ip_address) : std::nullopt, step.following);
  }
  const auto shown = followed_of(real);
  EXPECT_EQ(shown.host, "studio-a");
  EXPECT_EQ(shown.address, "10.0.0.5:9847");
}

struct LinkTest : ::testing::Test {
  ::holvex::test::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  job_queue::testing::WaitingSink sink;
  LinkServerContext ctx;

  LinkTest() {
    ctx.psk = "set-key";
    ctx.heartbeat_timeout_secs = 30;
    ctx.registry = std::make_shared<WorkerRegistry>();
    ctx.coordinator = std::make_shared<FarmCoordinator>(30);
    ctx.db = db;
    ctx.events = &sink;
    ctx.instance_id = "coord-a";
  }
  void job(const std::string& id, const std::string& status, const std::string& to) {
    ASSERT_TRUE(db->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to) VALUES "
                            "(?1, 'backup', ?2, '{}', ?1, ?3)",
                            {id, status, to}));
  }
  std::string status(const std::string& id) {
    return *db->query_one("SELECT status FROM jobs WHERE id = ?1", {id})->text(0);
  }
  static json heartbeat(const std::string& id, system_clock::time_point sent, json ended = json::array(),
                        std::vector<std::string> current = {}, std::string session = "") {
    WorkerInfo w;
    w.instance_id = id;
    w.current_jobs = std::move(current);
    w.hostname = "station-b.local.";
    w.capabilities.max_concurrent_jobs = 2;
    w.last_heartbeat = base::now_utc_rfc3339();
    return json{{"worker", json::parse(to_json_text(worker_info_to_json(w)))},
                {"sent_at", base::format_utc_rfc3339(sent)},
                {"ended", std::move(ended)},
                {"session", std::move(session)}};
  }
};

TEST_F(LinkTest, AHeartbeatRegistersHandsOutAndTakesEnds) {
  job("j-queued", "queued", "wb");
  job("j-other", "queued", "someone-else");
  job("j-running", "running", "wb");
  // Too old or too far ahead: refused, nothing registered.
  for (auto sent : {system_clock::now() - seconds(31), system_clock::now() + seconds(31)}) {
    auto a = handle_heartbeat(ctx, heartbeat("wb", sent), "10.203.0.12");
    EXPECT_TRUE(a.contains("error"));
    EXPECT_TRUE(ctx.registry->copy().empty());
  }
  auto a = handle_heartbeat(ctx, heartbeat("wb", system_clock::now()), "10.203.0.12");
  ASSERT_FALSE(a.contains("error")) << a.dump();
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
  a = handle_heartbeat(ctx, heartbeat("wb", system_clock::now(), ended), "10.203.0.12");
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
  // Once the listener has stopped, a heartbeat still being answered registers nobody.
  ctx.open->store(false);
  {
    std::unique_lock lock(ctx.registry->mu);
    ctx.registry->value.clear();
  }
  a = handle_heartbeat(ctx, heartbeat("wb", system_clock::now()), "10.203.0.12");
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
    auto a = handle_heartbeat(ctx, heartbeat("wb", system_clock::now(), std::move(ended), std::move(current)),
                              "10.203.0.12");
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

// A server of the test's own on loopback that answers one request (its header opened under
// `key` when it can be) with what `reply` makes of it.
struct OneLineServer {
  using Replier = std::function<std::string(const std::optional<MessageHeader>&)>;
  int fd = -1;
  std::uint16_t port = 0;
  std::thread t;
  explicit OneLineServer(std::string fixed) : OneLineServer([fixed](const auto&) { return fixed; }) {}
  explicit OneLineServer(Replier reply, std::string key = "set-key") {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    t = std::thread([this, reply, key] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      std::string got;
      std::optional<MessageHeader> header;
      std::size_t want = std::string::npos;
      while (got.size() < want) {
        auto k = ::read(c, buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, static_cast<std::size_t>(k));
        if (const auto nl = got.find('\n'); want == std::string::npos && nl != std::string::npos) {
          auto h = open_header(key, got.substr(0, nl + 1));
          if (h) header = *h;
          want = header ? nl + 1 + header->length : 0;
        }
      }
      const std::string text = reply(header);
      (void)::write(c, text.data(), text.size());
      ::close(c);
    });
  }
  ~OneLineServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (t.joinable()) t.join();
  }
};

// A coordinator's farm listening under "set-key" on a free loopback port; disabled at the end.
struct ListeningCoordinator {
  std::shared_ptr<base::Runtime> runtime = std::make_shared<base::Runtime>(2, 2);
  std::shared_ptr<RenderFarm> farm;
  std::uint16_t port = 0;
  ListeningCoordinator(std::shared_ptr<db::Database> db, base::EventSink* events,
                       std::chrono::milliseconds header_deadline = FarmContext{}.link_header_deadline) {
    FarmContext fc;
    fc.runtime = runtime.get();
    fc.db = std::move(db);
    fc.events = events;
    fc.link_header_deadline = header_deadline;
    farm = create_render_farm({}, fc);
    {
      OneLineServer probe("");
      port = probe.port;
      ::shutdown(probe.fd, SHUT_RDWR);
    }
    RenderFarmConfig c;
    c.port = port;
    c.psk = "set-key";
    c.auto_discovery = false;
    {
      std::lock_guard lock(farm->mu);
      farm->replace_farm_config(c);
      farm->enable_farm(FarmMode::Coordinator);
      farm->start_coordinator_services();
    }
    update_farm_link(*farm);
  }
  ~ListeningCoordinator() {
    {
      std::lock_guard lock(farm->mu);
      farm->disable_farm();
    }
    update_farm_link(*farm);
  }
};

// A reply to the request under `key`, from a coordinator of the test's own.
OneLineServer::Replier reply_with(json body, std::string key = "set-key") {
  return [body = std::move(body), key](const std::optional<MessageHeader>& h) {
    return *seal_message(key, "coord-test", next_message_counter(), h ? std::optional(h->counter) : std::nullopt,
                         to_json_text(body));
  };
}

// A captured heartbeat sent again, or one sent in another worker's name, gets nothing; the
// real worker's next one does.
TEST_F(LinkTest, AReplayedHeartbeatIsRefused) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  const auto request = [&](const std::string& from, const std::string& worker) {
    return *seal_message(ctx.psk, from, next_message_counter(), std::nullopt,
                         to_json_text(heartbeat(worker, system_clock::now())));
  };
  const std::string first = request("wb", "wb");
  ASSERT_TRUE(answer_request(ctx, first, "10.203.0.12"));
  job("j-queued", "queued", "wb");
  EXPECT_FALSE(answer_request(ctx, first, "10.203.0.66"));
  EXPECT_EQ(status("j-queued"), "queued");
  EXPECT_EQ(ctx.registry->copy().at(0).ip_address, "10.203.0.12");
  EXPECT_TRUE(std::ranges::any_of(log.lines(), [](const std::string& l) {
    return l.starts_with("Refused a farm message from 10.203.0.66: message ") && l.ends_with(" of wb was seen before (a replay)");
  }));
  // Signed by one key holder in another's name: refused with a reply saying so.
  auto in_name = answer_request(ctx, request("wx", "wb"), "10.203.0.66");
  ASSERT_TRUE(in_name);
  EXPECT_EQ(status("j-queued"), "queued");
  // The reply names the request it answers.
  const std::string next = request("wb", "wb");
  auto reply = answer_request(ctx, next, "10.203.0.12");
  ASSERT_TRUE(reply);
  auto h = open_header(ctx.psk, reply->substr(0, reply->find('\n') + 1));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->re, open_header(ctx.psk, next.substr(0, next.find('\n') + 1))->counter);
  EXPECT_EQ(h->from, "coord-a");
  EXPECT_EQ((*open_body(ctx.psk, *h, reply->substr(reply->find('\n') + 1)))["jobs"][0]["id"], "j-queued");
  EXPECT_EQ(status("j-queued"), "running");
}

// A station of the earlier protocol is refused by name on both sides, in a form it reads.
TEST_F(LinkTest, AStationOfTheEarlierProtocolIsToldWhy) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  job("j-queued", "queued", "wb");
  auto old_reply = answer_request(ctx, sign_line(ctx.psk, to_json_text(heartbeat("wb", system_clock::now()))), "10.203.0.12");
  ASSERT_TRUE(old_reply);
  auto opened = open_line(ctx.psk, *old_reply);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["error"], kOlderPeerAnswer);
  EXPECT_TRUE(log.has(std::string("Refused a farm message from 10.203.0.12: The peer runs an older farm protocol: ") +
                      kOlderPeerAnswer));
  EXPECT_EQ(status("j-queued"), "queued");
  EXPECT_TRUE(ctx.registry->copy().empty());
  // The coordinator of the earlier protocol answers our header line, signed, in its form.
  OneLineServer server(sign_line("set-key", R"({"error":"Farm message field `worker`: missing"})"));
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, db, {}, "", {}};
  WorkerLinkState state;
  auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("Render farm error: Heartbeat to 127.0.0.1:{} failed: the coordinator "
                                             "runs an older farm protocol: {}",
                                             server.port, kOlderPeerAnswer));
}

// A signed reply is taken only as the answer to the request just sent, and only once.
TEST_F(LinkTest, AWorkerTakesOnlyTheReplyToItsOwnRequest) {
  const json offer{{"acked", json::array()},
                   {"jobs", json::array({json{{"id", "offered"}, {"job_type", "backup"}, {"payload_json", "{}"}, {"priority", 0}}})},
                   {"sent_at", base::now_utc_rfc3339()}};
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, db, {}, "", {}};
  WorkerLinkState state;
  const std::string to_another = *seal_message("set-key", "coord-test", next_message_counter(), 1, to_json_text(offer));
  {
    OneLineServer server(to_another);
    auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("Render farm error: Heartbeat to 127.0.0.1:{} failed: the reply "
                                               "answers another request", server.port));
  }
  // Right request, but a reply counter already seen from that coordinator.
  const std::uint64_t counter = next_message_counter();
  const auto fixed_counter = [&](const std::optional<MessageHeader>& h) {
    return *seal_message("set-key", "coord-test", counter, h->counter, to_json_text(json{{"acked", json::array()}, {"jobs", json::array()}}));
  };
  {
    OneLineServer server(fixed_counter);
    ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", server.port));
  }
  {
    OneLineServer server(fixed_counter);
    auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("a reply seen before (a replay)"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(*db->query_opt("SELECT id FROM jobs WHERE id = 'offered'"));
}

TEST_F(LinkTest, AWorkerRefusesAForgedReply) {
  const json offer{{"acked", json::array()},
                   {"jobs", json::array({json{{"id", "forged"}, {"job_type", "backup"}, {"payload_json", "{}"}, {"priority", 0}}})},
                   {"sent_at", base::now_utc_rfc3339()}};
  OneLineServer server(reply_with(offer, "not-the-key"));
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, db, {}, "", {}};
  WorkerLinkState state;
  auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("bad signature"), std::string::npos) << r.error().message();
  EXPECT_FALSE(*db->query_opt("SELECT id FROM jobs WHERE id = 'forged'"));
}

// Signed messages from a peer of another version: a field of an unexpected type is a clear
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
      {"sent_at as a number", [] {
         auto b = heartbeat("wb", system_clock::now());
         b["sent_at"] = 5;
         return b;
       }(), "Farm message field `sent_at`: invalid type: integer `5`, expected a string"},
      {"an end's status as a number", heartbeat("wb", system_clock::now(),
                                                 json::array({good_end, json{{"job_id", "j-running"}, {"status", 1}}})),
       "Farm message field `status`: invalid type: integer `1`, expected a string"},
      {"an end's error as a map", heartbeat("wb", system_clock::now(),
                                             json::array({json{{"job_id", "j-running"}, {"error", json{{"a", 1}}}}})),
       "Farm message field `error`: invalid type: map, expected a string"},
  };
  for (const auto& c : coordinator_cases) {
    SCOPED_TRACE(c.name);
    json a;
    ASSERT_NO_THROW(a = handle_heartbeat(ctx, c.body, "10.203.0.12"));
    EXPECT_EQ(a.value("error", json()), json(c.error)) << a.dump();
    EXPECT_EQ(status("j-running"), "running");
  }

  const json job_entry{{"id", "x1"}, {"job_type", "backup"}, {"payload_json", "{}"}, {"priority", 0}};
  const auto with = [&](const char* key, json v) {
    json j = job_entry;
    j[key] = std::move(v);
    return json{{"acked", json::array()}, {"jobs", json::array({job_entry, j})}, {"sent_at", base::now_utc_rfc3339()}};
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
  };
  for (const auto& c : worker_cases) {
    SCOPED_TRACE(c.name);
    OneLineServer server(reply_with(c.reply));
    WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, db, {}, "", {}};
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
  const json offer{{"acked", json::array()},
                   {"jobs", json::array({json{{"id", "deep"}, {"job_type", "proxy"}, {"payload_json", deep}, {"priority", 0}},
                                         json{{"id", "fine"}, {"job_type", "backup"}, {"payload_json", "{}"}, {"priority", 0}}})},
                   {"sent_at", base::now_utc_rfc3339()}};
  OneLineServer server(reply_with(offer));
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, db, {}, "", {}};
  WorkerLinkState state;
  auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*db->query_opt("SELECT id FROM jobs WHERE id = 'deep'"));
  EXPECT_TRUE(*db->query_opt("SELECT id FROM jobs WHERE id = 'fine'"));
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{"fine"});
  std::lock_guard lock(state.mu);
  ASSERT_TRUE(state.jobs.contains("deep") && state.jobs["deep"]);
  const json& end = *state.jobs["deep"];
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"].get<std::string>().rfind("Invalid job payload: parse error: recursion limit exceeded", 0), 0u)
      << end.dump();
}

TEST_F(LinkTest, ACoordinatorAndAWorkerOverLoopback) {
  ListeningCoordinator coordinator(db, &sink);
  auto& farm = coordinator.farm;
  const std::uint16_t port = coordinator.port;
  job("to-b", "queued", "wb");

  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  WorkerLinkState state;
  WorkerLinkParams wrong{"wb", "station-b.local.", 9847, "other-key", 2, worker_db, {}, "", {}};
  EXPECT_FALSE(worker_heartbeat_once(wrong, state, "127.0.0.1", port));
  EXPECT_TRUE(farm->worker_registry->copy().empty());
  EXPECT_EQ(status("to-b"), "queued");

  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, worker_db, {}, "", {}};
  ASSERT_TRUE(worker_heartbeat_once(p, state, "127.0.0.1", port));
  ASSERT_EQ(farm->worker_registry->copy().size(), 1u);
  EXPECT_EQ(farm->worker_registry->copy()[0].ip_address, "127.0.0.1");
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
    return handle_heartbeat(ctx, heartbeat("wb", system_clock::now(), json::array(), std::move(current), session),
                            "10.203.0.12");
  };
  job("handed", "queued", "wb");
  ASSERT_EQ(beat("s1")["jobs"].size(), 1u);
  const auto removed_at = system_clock::now();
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
  heartbeat_tick(*farm->worker_registry, c, db.get(), removed_at + c.heartbeat_timeout);
  EXPECT_EQ(row("handed"), "running/wb");
  heartbeat_tick(*farm->worker_registry, c, db.get(), removed_at + c.heartbeat_timeout + c.grace + seconds(1));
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
  OneLineServer server(reply_with(json{{"error", "removed by the coordinator"}}));
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, db, {}, "", {}};
  std::vector<std::string> stopped;
  p.stop_job = [&](const std::string& id) -> Result<void> {
    stopped.push_back(id);
    return {};
  };
  WorkerLinkState state;
  state.jobs.emplace("held", std::nullopt);
  state.jobs.emplace("ended-already", json{{"job_id", "ended-already"}, {"status", "completed"}});
  auto r = worker_heartbeat_once(p, state, "127.0.0.1", server.port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Render farm error: Heartbeat refused: removed by the coordinator");
  EXPECT_EQ(stopped, std::vector<std::string>{"held"});
  EXPECT_EQ(state.current_jobs(), std::vector<std::string>{});
}

// A worker cut off from its coordinator past the timeout stops the farm jobs it holds, as does
// one whose farm is disabled; the coordinator has queued them again meanwhile, and a late end
// of one is logged and ignored, so the job is applied once.
TEST_F(LinkTest, APartitionedWorkersJobIsNotAppliedTwice) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  job("p1", "queued", "wb");
  const auto now = system_clock::now();
  ASSERT_EQ(handle_heartbeat(ctx, heartbeat("wb", now), "10.203.0.12")["jobs"].size(), 1u);

  std::vector<std::string> stopped;
  WorkerLinkParams p;
  p.db = db;
  p.stop_job = [&](const std::string& id) -> Result<void> {
    stopped.push_back(id);
    return {};
  };
  WorkerLinkState state;
  state.jobs.emplace("p1", std::nullopt);
  const auto t0 = steady_clock::now();
  state.last_accepted = t0;
  EXPECT_FALSE(fence_silent_worker(p, state, t0 + seconds(30), seconds(30)));
  EXPECT_TRUE(stopped.empty());
  EXPECT_TRUE(fence_silent_worker(p, state, t0 + seconds(31), seconds(30)));
  EXPECT_EQ(stopped, std::vector<std::string>{"p1"});
  EXPECT_TRUE(state.jobs.empty());
  EXPECT_FALSE(fence_silent_worker(p, state, t0 + seconds(60), seconds(30)));

  // The coordinator gives the silent worker up and takes the job back.
  heartbeat_tick(*ctx.registry, *ctx.coordinator, db.get(), now + seconds(31));
  EXPECT_EQ(status("p1"), "queued");
  // The worker's end comes after all: acknowledged so that it stops sending it, not applied.
  auto a = handle_heartbeat(ctx, heartbeat("wb", system_clock::now(), json::array({json{{"job_id", "p1"}, {"status", "completed"}}})),
                            "10.203.0.12");
  EXPECT_EQ(a["acked"], json::array({"p1"}));
  EXPECT_EQ(status("p1"), "queued");
  EXPECT_EQ(*db->query_one("SELECT assigned_to FROM jobs WHERE id = 'p1'")->text(0), "local");
  EXPECT_TRUE(log.has("Ignored the end of job p1 from worker wb: the job was queued again and is no longer that worker's"));
  EXPECT_TRUE(sink.named("job-completed").empty());

  // A worker whose farm is disabled stops the farm jobs it holds.
  auto runtime = std::make_shared<base::Runtime>(1, 1);
  FarmContext fc;
  fc.runtime = runtime.get();
  fc.db = db;
  fc.stop_local_job = p.stop_job;
  auto farm = create_render_farm({}, fc);
  RenderFarmConfig c;
  c.psk = "set-key-of-the-farm";
  c.auto_discovery = false;
  {
    std::lock_guard lock(farm->mu);
    farm->replace_farm_config(c);
    farm->enable_farm(FarmMode::Worker);
  }
  update_farm_link(*farm);
  {
    auto held = worker_link_state(*farm);
    std::lock_guard lock(held->mu);
    held->jobs.emplace("w1", std::nullopt);
  }
  stopped.clear();
  {
    std::lock_guard lock(farm->mu);
    farm->disable_farm();
  }
  update_farm_link(*farm);
  EXPECT_EQ(stopped, std::vector<std::string>{"w1"});
  EXPECT_TRUE(worker_link_state(*farm)->current_jobs().empty());

  // Handed out to this worker again later, the job it stopped runs again; one whose earlier
  // copy still runs is left for a later hand-off.
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  for (const auto& [id, st] : {std::pair{"again", "cancelled"}, std::pair{"busy", "running"}})
    ASSERT_TRUE(worker_db->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to, "
                                   "error_message) VALUES (?1, 'backup', ?2, '{}', 'then', 'local', 'stopped')",
                                   {std::string(id), std::string(st)}));
  const json offer{{"acked", json::array()},
                   {"jobs", json::array({json{{"id", "again"}, {"job_type", "backup"}, {"payload_json", "{}"}, {"priority", 0}},
                                         json{{"id", "busy"}, {"job_type", "backup"}, {"payload_json", "{}"}, {"priority", 0}}})},
                   {"sent_at", base::now_utc_rfc3339()}};
  OneLineServer server(reply_with(offer));
  WorkerLinkParams wp;
  wp.instance_id = "wb";
  wp.psk = "set-key";
  wp.db = worker_db;
  WorkerLinkState fresh;
  ASSERT_TRUE(worker_heartbeat_once(wp, fresh, "127.0.0.1", server.port));
  EXPECT_EQ(fresh.current_jobs(), std::vector<std::string>{"again"});
  auto again = *worker_db->query_one("SELECT status, error_message IS NULL FROM jobs WHERE id = 'again'");
  EXPECT_EQ(*again.text(0), "queued");
  EXPECT_EQ(*again.i64(1), 1);
  EXPECT_EQ(*worker_db->query_one("SELECT status FROM jobs WHERE id = 'busy'")->text(0), "running");
}

// Over loopback: a worker that closed before reading its reply gets the job again from its
// next heartbeats; a cancel made on the coordinator stops the job in the worker's own queue and
// comes back as its end.
TEST_F(LinkTest, ALostReplyIsHandedAgainAndACancelStopsTheWorkersJob) {
  ListeningCoordinator coordinator(db, &sink);
  auto& farm = coordinator.farm;
  const std::uint16_t port = coordinator.port;
  job("to-b", "queued", "wb");

  // The worker's heartbeat goes out, and the worker is gone before the reply.
  {
    const std::string message = *seal_message("set-key", "wb", next_message_counter(), std::nullopt,
                                              to_json_text(heartbeat("wb", system_clock::now())));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  ASSERT_TRUE(::holvex::test::eventually([&] { return status("to-b") == "running"; }));

  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  std::vector<std::string> stopped;
  WorkerLinkState state;
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, worker_db, {}, "", {}};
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
  {
    std::lock_guard lock(farm->mu);
    farm->disable_farm();
  }
  update_farm_link(*farm);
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
  auto& farm = coordinator.farm;
  const std::uint16_t port = coordinator.port;

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = saved;
  low.rlim_cur = open_now + 12;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> clients;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int i = 0; i < 12; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    clients.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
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
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, worker_db, {}, "", {}};
  WorkerLinkState state;
  auto r = worker_heartbeat_once(p, state, "127.0.0.1", port);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(status("after"), "running");
  std::lock_guard lock(farm->mu);
  farm->disable_farm();
}

namespace {
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval bound{10, 0};  // a hang fails the test instead of stopping it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

// Closed by the listener: the read ends (0 or a reset) before the receive bound.
bool closed_by_peer(int fd) {
  char b[16];
  const auto n = ::read(fd, b, sizeof b);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}
}  // namespace

// Before a header is verified a peer holds little: a line past the header's bound is cut off
// and a silent connection is closed after its deadline.
TEST_F(LinkTest, TheListenerCutsOffALongOrALateFirstLine) {
  ListeningCoordinator coordinator(db, &sink);
  auto& farm = coordinator.farm;
  {
    const int fd = connect_to(coordinator.port);
    const std::string line(64 * 1024, 'x');
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_peer(fd)) << "a first line past the bound";
    ::close(fd);
  }
  {
    const int fd = connect_to(coordinator.port);
    EXPECT_TRUE(closed_by_peer(fd)) << "a silent connection";
    ::close(fd);
  }
  std::lock_guard lock(farm->mu);
  farm->disable_farm();
}

// One address holds at most 16 connections at once; the seventeenth is refused for the count.
// The header deadline is long here, so the sixteen are surely still open when the seventeenth
// comes, however slow the machine.
TEST_F(LinkTest, OneAddressHoldsAtMostSixteenConnections) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  ListeningCoordinator coordinator(db, &sink, std::chrono::minutes(5));
  auto& farm = coordinator.farm;
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) held.push_back(connect_to(coordinator.port));
  const int extra = connect_to(coordinator.port);
  EXPECT_TRUE(closed_by_peer(extra)) << "the seventeenth from one address";
  ::close(extra);
  EXPECT_TRUE(::holvex::test::eventually([&] {
    return std::ranges::any_of(log.lines(), [](const std::string& l) {
      return l == "Refused a farm connection from 127.0.0.1: too many open connections";
    });
  })) << "the seventeenth was refused for the count";
  // The sixteen are still held: none was closed for the count.
  for (int fd : held) {
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  }
  for (int fd : held) ::close(fd);
  // Once they end, the address is served again.
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, worker_db, {}, "", {}};
  WorkerLinkState state;
  EXPECT_TRUE(::holvex::test::eventually(
      [&] { return worker_heartbeat_once(p, state, "127.0.0.1", coordinator.port).has_value(); }));
  std::lock_guard lock(farm->mu);
  farm->disable_farm();
}

// A connection's deadline and its own read can end it at the same moment, on two of the
// runtime's threads: the listener stays up through many such ends and answers afterwards.
TEST_F(LinkTest, ConnectionsEndingByDeadlineAndByReadAtOnceLeaveTheListenerUp) {
  ListeningCoordinator coordinator(db, &sink, std::chrono::milliseconds(1));
  auto& farm = coordinator.farm;
  const std::string junk(8 * 1024, 'x');
  for (int round = 0; round < 400; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(connect_to(coordinator.port));
    for (int fd : fds) (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    for (int fd : fds) ::close(fd);
  }
  auto worker_db = *db::Database::open(dir.path() / "worker.db");
  WorkerLinkParams p{"wb", "station-b.local.", 9847, "set-key", 2, worker_db, {}, "", {}};
  WorkerLinkState state;
  EXPECT_TRUE(::holvex::test::eventually(
      [&] { return worker_heartbeat_once(p, state, "127.0.0.1", coordinator.port).has_value(); }));
  std::lock_guard lock(farm->mu);
  farm->disable_farm();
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
  WorkerLinkParams p{"wb", "h", 9847, "", 2, db, {}, "", {}};
  WorkerLinkState state;
  EXPECT_FALSE(worker_heartbeat_once(p, state, "127.0.0.1", 9847));
  EXPECT_TRUE(farm->worker_registry->copy().empty());
  std::lock_guard lock(farm->mu);
  farm->disable_farm();
}

}  // namespace
}  // namespace holvex::render_farm
