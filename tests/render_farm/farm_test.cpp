/*
 * Drives the render farm through its commands, as the page would, and checks replies, stored
 * config, log lines and what the fake responder recorded. Each test gets its own App, database and
 * farm, and the discovery loop runs beside the test, so registrations are awaited with eventually
 * and read under the responder's lock. Some tests also write straight into the farm's shared
 * state, such as the worker registry or the discovery flags, to set up a situation no command here
 * produces. The cases cover config parsing, the cluster key, discovery restarts, replacing a
 * coordinator and routing jobs.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "db/database.hpp"
#include "job_queue/fixture.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/farm.hpp"
#include "render_farm/fake_backend.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::render_farm {
namespace {

using ::holvex::test::eventually;

// The farm's commands over a private App, with the test's responder.
class FarmCommandsTest : public ::testing::Test {
protected:
  // Initialisers run in declaration order, so the directory and the runtime exist before the App
  // built from them, and the App before its dispatcher. The farm is made in the body because its
  // context needs the opened database and the App's events.
  FarmCommandsTest()
      : runtime_(std::make_shared<base::Runtime>(2, 2)),
        app_(base::AppPaths::under(dir_.path().string()), runtime_),
        d_(app_) {
    commands::register_render_farm_commands(d_);
    db_ = *db::Database::open(dir_.path() / "holvex.db");
    app_.services().manage(db_);
    FarmContext ctx;
    ctx.runtime = runtime_.get();
    ctx.db = db_;
    ctx.events = &app_.events();
    // The lambda holds its own reference to the responder, so each backend the farm makes, also
    // after a restart of discovery, reports to the same record.
    ctx.make_backend = [r = responder_] { return std::make_shared<test::FakeBackend>(r); };
    farm_ = create_render_farm(RenderFarmConfig{}, std::move(ctx));
    app_.services().manage(farm_);
    app_.events().attach(sink_);
  }
  // Asks the discovery loop to stop and waits for it, at most five seconds, before the members it
  // uses are destroyed. The running flag is cleared after that, and the sink is detached while the
  // App still exists.
  ~FarmCommandsTest() override {
    farm_->discovery_stop->store(true);
    eventually([&] { return !farm_->discovery_running->load(); }, std::chrono::seconds(5));
    farm_->running->store(false);
    app_.events().detach(sink_);
  }

  // Turns the callback reply into a plain return value: the callback fulfils the promise and get
  // blocks until it has. Capturing the promise by reference works because this frame stays alive
  // during that wait.
  bridge::Reply call(const std::string& name, const json& args = json::object()) {
    std::promise<bridge::Reply> p;
    auto f = p.get_future();
    bridge::PendingCall c{name, args, [&p](bridge::Reply r) { p.set_value(std::move(r)); }};
    EXPECT_TRUE(d_.dispatch(c)) << name;
    return f.get();
  }
  // For commands that must succeed. It uses EXPECT since a fatal gtest assertion cannot stand in a
  // function that returns a value; the reply text is logged with the failure before parsing.
  json ok(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.json_text;
    return json::parse(r.json_text);
  }
  std::optional<std::string> role() { return farm_->discovery_role->copy(); }

  // First member, so it goes last: the farm's threads still log while the fixture ends them.
  ::holvex::test::LogCapture farm_log_{"holvex_lib::render_farm"};
  ::holvex::test::TempDir dir_;
  std::shared_ptr<base::Runtime> runtime_;
  bridge::App app_;
  bridge::Dispatcher d_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<test::FakeResponder> responder_ = std::make_shared<test::FakeResponder>();
  std::shared_ptr<RenderFarm> farm_;
  std::shared_ptr<job_queue::testing::WaitingSink> sink_ = std::make_shared<job_queue::testing::WaitingSink>();
};

// The nine keys set_farm_config requires. The psk_set flag is absent because only the reply of
// get_farm_config adds it.
const json kDefaults = json::parse(R"({"enabled":false,"mode":"Standalone","cluster_name":"holvex-farm","port":9847,
  "psk":"","max_concurrent_jobs":2,"auto_discovery":true,"heartbeat_interval_secs":10,"heartbeat_timeout_secs":30})");

// The config is compared as text, not as parsed JSON, so the order of the keys and the place of
// psk_set at the end are checked as well.
TEST_F(FarmCommandsTest, DefaultsAndAFreshIdentityEveryStart) {
  EXPECT_EQ(call("get_farm_config").json_text,
            R"({"enabled":false,"mode":"Standalone","cluster_name":"holvex-farm","port":9847,"psk":"",)"
            R"("max_concurrent_jobs":2,"auto_discovery":true,"heartbeat_interval_secs":10,"heartbeat_timeout_secs":30,)"
            R"("psk_set":false})");
  EXPECT_EQ(farm_->instance_id.size(), 36u);
  EXPECT_NE(create_render_farm({})->instance_id, farm_->instance_id);
  EXPECT_FALSE(farm_->running->load());
  EXPECT_FALSE(farm_->discovery_running->load());
  EXPECT_FALSE(farm_->current_coordinator);
  EXPECT_EQ(ok("get_farm_workers"), json::array());
}

TEST_F(FarmCommandsTest, ConfigReader) {
  auto with = [](const char* key, json v) {
    json c = kDefaults;
    c[key] = std::move(v);
    return c;
  };
  // Two keys go, yet the error names only psk, which comes before auto_discovery in the order of
  // the fields.
  json missing = kDefaults;
  missing.erase("psk");
  missing.erase("auto_discovery");
  json extra = kDefaults;
  extra["colour"] = {1, 2};
  // Values by position, in the key order of kDefaults: the third is the cluster name, the fifth a
  // key of exactly 16 bytes, the shortest accepted, and the final 5 is heartbeat_timeout_secs,
  // which is read back at the end.
  const json array9 = json::array({true, "Worker", "set-a", 1, "a-sixteen-byte-k", 3, false, 4, 5});
  json array8 = array9;
  array8.erase(array8.size() - 1);
  json array10 = array9;
  array10.push_back(1);
  const std::string pre = "invalid args `config` for command `set_farm_config`: ";
  struct Case {
    const char* name;
    json config;
    std::string error;  // empty: accepted
  };
  // The numeric cases sit one past the limit of their type: 65535 is the largest u16 and
  // 4294967295 the largest u32. The cases share one farm, so an accepted config stays in place for
  // those after it.
  const Case cases[] = {
      {"all nine keys", kDefaults, ""},
      {"an unknown key is ignored", extra, ""},
      {"nine values in order", array9, ""},
      {"mode as a one-key object", with("mode", json{{"Coordinator", nullptr}}), ""},
      {"first missing key is named", missing, pre + "missing field `psk`"},
      {"eight values", array8, pre + "invalid length 8, expected struct RenderFarmConfig with 9 elements"},
      {"ten values", array10, pre + "invalid length 10, expected fewer elements in array"},
      {"port 65536", with("port", 65536), pre + "invalid value: integer `65536`, expected u16"},
      {"lower-case mode", with("mode", "coordinator"),
       pre + "unknown variant `coordinator`, expected one of `Standalone`, `Coordinator`, `Worker`"},
      {"count past 32 bits", with("max_concurrent_jobs", 4294967296LL),
       pre + "invalid value: integer `4294967296`, expected u32"},
      {"boolean as a number", with("enabled", 1), pre + "invalid type: integer `1`, expected a boolean"},
      {"key as a number", with("psk", 5), pre + "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("set_farm_config", json{{"config", c.config}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.json_text;
    } else {
      EXPECT_FALSE(r.ok);
      // An error reply is itself a JSON string, so the expected text is encoded the same way,
      // quotes included.
      EXPECT_EQ(r.json_text, to_json_text(json(c.error)));
    }
  }
  // The last accepted value stands: the array of nine in declaration order.
  auto got = ok("get_farm_config");
  // The one-key mode object is the last case accepted in the loop, so finding its mode here shows
  // that the rejected configs after it changed nothing.
  EXPECT_EQ(got["mode"], "Coordinator");
  ok("set_farm_config", json{{"config", array9}});
  got = ok("get_farm_config");
  EXPECT_EQ(got["cluster_name"], "set-a");
  EXPECT_EQ(got["mode"], "Worker");
  EXPECT_EQ(got["heartbeat_timeout_secs"], 5);
  // Setting `enabled` starts nothing.
  EXPECT_FALSE(farm_->running->load());
}

// The cluster key never goes back to the page; saving the form with the key field left empty
// keeps the key that is set, a new key replaces it.
TEST_F(FarmCommandsTest, TheClusterKeyIsNeverSentAndAnEmptyOneKeepsIt) {
  json c = kDefaults;
  c["psk"] = "first-cluster-key";
  ok("set_farm_config", json{{"config", c}});
  auto got = call("get_farm_config");
  EXPECT_EQ(got.json_text.find("first-cluster-key"), std::string::npos) << got.json_text;
  EXPECT_EQ(ok("get_farm_config")["psk"], "");
  EXPECT_EQ(ok("get_farm_config")["psk_set"], true);
  // The snapshot is read from the farm directly, as the command's reply blanks the key and could
  // not show which one is stored.
  EXPECT_EQ(farm_->get_farm_config_snapshot().psk, "first-cluster-key");
  const struct {
    const char* name;
    json psk;
    const char* kept;
  } saves[] = {
      {"the form as it came back (psk_set ignored)", "", "first-cluster-key"},
      {"a new key", "second-cluster-key", "second-cluster-key"},
      {"empty again", "", "second-cluster-key"},
  };
  // The rows build on each other: the second replaces the key, and the third must then keep the
  // second key, not the first. Each save also writes the row's name as the cluster name, which
  // proves the save took effect even where the key stays the same.
  for (const auto& s : saves) {
    SCOPED_TRACE(s.name);
    json form = ok("get_farm_config");
    form["psk"] = s.psk;
    form["cluster_name"] = s.name;
    ok("set_farm_config", json{{"config", form}});
    EXPECT_EQ(farm_->get_farm_config_snapshot().psk, s.kept);
    EXPECT_EQ(farm_->get_farm_config_snapshot().cluster_name, s.name);
    EXPECT_EQ(ok("get_farm_config")["psk"], "");
  }
  // A short key is refused and the one set stays; null clears the key, so nothing listens.
  json form = ok("get_farm_config");
  // This key has 15 bytes, one short of the minimum.
  form["psk"] = "fifteen-bytes-k";
  auto short_key = call("set_farm_config", json{{"config", form}});
  EXPECT_FALSE(short_key.ok);
  EXPECT_EQ(short_key.json_text, R"("Render farm error: The cluster key must be at least 16 bytes long")");
  EXPECT_EQ(farm_->get_farm_config_snapshot().psk, "second-cluster-key");
  // Null and the empty string differ here: empty means keep the stored key, null means remove it.
  form["psk"] = nullptr;
  ok("set_farm_config", json{{"config", form}});
  EXPECT_EQ(farm_->get_farm_config_snapshot().psk, "");
  EXPECT_EQ(ok("get_farm_config")["psk_set"], false);
}

TEST_F(FarmCommandsTest, EnableDisableAndTheRestartOfDiscovery) {
  auto& farm_log = farm_log_;
  // spdlog drops messages below a logger's level, so it is lowered to let debug lines reach the
  // capture.
  base::log::logger("holvex_lib::render_farm")->set_level(spdlog::level::debug);
  struct Step {
    const char* mode;  // null: disable
    const char* line;
    const char* role_after;
    bool coordinator_made;
  };
  // The order matters, as each row starts from the state the row before left. Disabling leaves the
  // discovery role at coordinator because the loop goes on, so the enable after it makes a new
  // coordinator but skips starting discovery.
  const Step steps[] = {
      {"Worker", "Render farm enabled in Worker mode", "worker", false},
      {"Worker", "mDNS discovery already running for role 'worker'; skipping duplicate start", "worker", false},
      {"Coordinator", "mDNS discovery role changed (worker -> coordinator); restarting discovery", "coordinator", true},
      {"Coordinator", "mDNS discovery already running for role 'coordinator'; skipping duplicate start",
       "coordinator", true},
      {nullptr, "Render farm disabled", "coordinator", false},
      {"Coordinator", "mDNS discovery already running for role 'coordinator'; skipping duplicate start",
       "coordinator", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    auto before = farm_->current_coordinator;
    if (s.mode) EXPECT_EQ(ok("enable_render_farm", json{{"mode", s.mode}}), nullptr);
    else EXPECT_EQ(ok("disable_render_farm"), nullptr);
    EXPECT_TRUE(farm_log.has(s.line));
    EXPECT_EQ(role(), s.role_after);
    // Compares pointers: a changed one means a new coordinator was made. Enabling Worker and
    // disabling leave the pointer as it was.
    EXPECT_EQ(farm_->current_coordinator != before, s.coordinator_made);
    EXPECT_EQ(farm_->running->load(), s.mode != nullptr);
  }
  EXPECT_TRUE(farm_log.has("Coordinator services started (heartbeat monitor spawned)"));
  // The restart ran the old loop down before the new one registered.
  auto registered = [&] {
    std::lock_guard lock(responder_->mu);
    return responder_->registered.size();
  };
  // Registration happens on the loop's side, after the command has replied, hence the wait. Six
  // steps give only two registrations: the first start as worker and the restart as coordinator.
  ASSERT_TRUE(eventually([&] { return registered() == 2; }));
  {
    std::lock_guard lock(responder_->mu);
    ASSERT_EQ(responder_->registered.size(), 2u);
    EXPECT_EQ(test::txt_value(responder_->registered[0].txt, "role"), "worker");
    EXPECT_EQ(test::txt_value(responder_->registered[1].txt, "role"), "coordinator");
    // Only the worker's loop has been shut down; the coordinator's is still running.
    EXPECT_EQ(responder_->shutdowns, 1);
  }
  // A coordinator enabled again keeps its workers; switched to Worker it has none to show.
  WorkerInfo w;
  w.instance_id = "wb";
  {
    std::unique_lock lock(farm_->worker_registry->mu);
    // Put straight into the registry, under its lock, in place of a worker found by discovery.
    farm_->worker_registry->value = {w};
  }
  ok("enable_render_farm", json{{"mode", "Coordinator"}});
  EXPECT_EQ(ok("get_farm_status")["total_workers"], 1);
  ok("enable_render_farm", json{{"mode", "Worker"}});
  EXPECT_EQ(ok("get_farm_status")["total_workers"], 0);
  EXPECT_EQ(ok("get_farm_status")["workers"], json::array());
  // Disabling keeps the loop, empties the registry and resets enabled and mode only.
  ok("set_farm_config", json{{"config", kDefaults}});
  ok("enable_render_farm", json{{"mode", "Worker"}});
  ok("disable_render_farm");
  auto cfg = ok("get_farm_config");
  EXPECT_EQ(cfg["enabled"], false);
  EXPECT_EQ(cfg["mode"], "Standalone");
  EXPECT_TRUE(farm_->discovery_running->load());
}

// Each start of a coordinator, another role and a disable retire the coordinator before: its
// monitor stops and judges no worker of the one that follows.
TEST_F(FarmCommandsTest, TheCoordinatorBeforeIsRetired) {
  const struct {
    const char* mode;  // null: disable
    bool current_retired;
  } steps[] = {{"Coordinator", false}, {"Coordinator", false}, {"Worker", true}, {"Coordinator", false}, {nullptr, true}};
  std::shared_ptr<FarmCoordinator> before;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.mode ? s.mode : "disable");
    if (s.mode) ok("enable_render_farm", json{{"mode", s.mode}});
    else ok("disable_render_farm");
    // On the first pass there is no earlier coordinator. Where the pointer did not change, as with
    // Worker and disable, the check of the current one below covers it. So the fourth step, for
    // example, finds the coordinator of the second step replaced and still retired.
    if (before && before != farm_->current_coordinator) EXPECT_TRUE(before->retired.load());
    // Worker mode and disabling retire the coordinator but leave the pointer set, so it can still
    // be inspected here.
    ASSERT_TRUE(farm_->current_coordinator);
    EXPECT_EQ(farm_->current_coordinator->retired.load(), s.current_retired);
    before = farm_->current_coordinator;
  }
}

// A coordinator enabled again keeps its workers, and so the times they were answered here: judged
// by the wall clock instead, a live worker would be dropped at the new monitor's first tick after
// a time sync set the clock forward, and the job it runs queued again beside it.
TEST_F(FarmCommandsTest, ACoordinatorEnabledAgainKeepsWhenItsWorkersWereHeard) {
  // The job is running on wb, so dropping that worker would show in the row's status as well as in
  // the worker count.
  ASSERT_TRUE(db_->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to) VALUES "
                           "('runs', 'backup', 'running', '{}', 'runs', 'wb')"));
  ok("enable_render_farm", json{{"mode", "Coordinator"}});
  const auto earlier = farm_->current_coordinator;
  WorkerInfo w;
  w.instance_id = "wb";
  w.status = WorkerStatus::Busy;
  w.current_jobs = {"runs"};
  // Answered a moment ago; the wall clock has since gone two hours forward.
  w.last_heartbeat = base::format_utc_rfc3339(std::chrono::system_clock::now() - std::chrono::hours(2));
  {
    std::unique_lock lock(farm_->worker_registry->mu);
    farm_->worker_registry->value = {w};
  }
  const auto heard = std::chrono::steady_clock::now();
  earlier->heard.value["wb"] = heard;
  // An id with no entry in the registry: its time must not be carried over, while the one for wb
  // must be.
  earlier->heard.value["gone"] = heard;
  // Also an id outside the registry, but take_back entries are carried over regardless of which
  // workers are kept.
  earlier->take_back.value["removed"] = heard + std::chrono::minutes(1);
  ok("enable_render_farm", json{{"mode", "Coordinator"}});
  const auto now = farm_->current_coordinator;
  ASSERT_NE(now, earlier);
  EXPECT_EQ(now->heard.copy(), (std::map<std::string, std::chrono::steady_clock::time_point>{{"wb", heard}}))
      << "only the workers it keeps";
  EXPECT_EQ(now->take_back.copy().count("removed"), 1u);
  // Ticks by hand with both clocks given, so nothing waits for the monitor. By the steady clock wb
  // was heard zero seconds ago; by the wall clock its last heartbeat is 7200 seconds old, far past
  // the default timeout of 30. The worker and its job survive only if the steady time decides.
  heartbeat_tick(*farm_->worker_registry, *now, db_.get(), std::chrono::system_clock::now(), heard);
  EXPECT_EQ(ok("get_farm_status")["total_workers"], 1);
  EXPECT_EQ(*db_->query_one("SELECT status FROM jobs WHERE id = 'runs'")->text(0), "running");
}

TEST_F(FarmCommandsTest, ConfigChangesReachOnlyTheNextStart) {
  ok("enable_render_farm", json{{"mode", "Worker"}});
  json c = kDefaults;
  c["cluster_name"] = "renamed";
  ok("set_farm_config", json{{"config", c}});
  // The role is unchanged, so the running loop is left alone and the new name is not registered:
  // one registration in all, under the old name.
  ok("enable_render_farm", json{{"mode", "Worker"}});
  auto registered = [&] {
    std::lock_guard lock(responder_->mu);
    return responder_->registered.size();
  };
  ASSERT_TRUE(eventually([&] { return registered() == 1; }));
  {
    std::lock_guard lock(responder_->mu);
    ASSERT_EQ(responder_->registered.size(), 1u);
    EXPECT_EQ(test::txt_value(responder_->registered[0].txt, "cluster_name"), "holvex-farm");
  }
  c["auto_discovery"] = false;
  ok("set_farm_config", json{{"config", c}});
  ok("enable_render_farm", json{{"mode", "Coordinator"}});
  // With auto_discovery off, enabling another role does not restart discovery, so the role stays
  // that of the loop already running.
  EXPECT_EQ(role(), "worker");
}

// A job can be routed to another station while it waits. One that runs stays with the station
// running it: routed away, its worker (told nothing) would run on while the new one, whose
// heartbeats do not list it, gets it handed and runs it too, into the same destination.
TEST_F(FarmCommandsTest, ARunningJobIsNotRoutedAway) {
  // Both jobs start out assigned to wb and differ only in status, so the status alone decides the
  // two outcomes below.
  for (const auto& [id, status] : {std::pair{"waiting", "queued"}, std::pair{"busy", "running"}})
    ASSERT_TRUE(db_->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to) VALUES "
                             "(?1, 'backup', ?2, '{}', ?1, 'wb')",
                             {std::string(id), std::string(status)}));
  const auto assigned = [&](const char* id) {
    return *db_->query_one("SELECT assigned_to FROM jobs WHERE id = ?1", {std::string(id)})->text(0);
  };
  EXPECT_TRUE(ok("route_job_to_instance", json{{"jobId", "waiting"}, {"instanceId", "wc"}}).is_null());
  EXPECT_EQ(assigned("waiting"), "wc");
  auto r = call("route_job_to_instance", json{{"jobId", "busy"}, {"instanceId", "wc"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json_text, to_json_text(json("Job busy is running on wb; cancel it before routing it to another station")));
  EXPECT_EQ(assigned("busy"), "wb");
  // An unknown job id is no error: the command replies null, just as it does after a successful
  // routing.
  EXPECT_TRUE(ok("route_job_to_instance", json{{"jobId", "none"}, {"instanceId", "wc"}}).is_null());
}

TEST_F(FarmCommandsTest, RestartGivesUpWhenTheOldLoopDoesNotEnd) {
  auto& farm_log = farm_log_;
  // A loop that never ends: running set by hand with no loop behind it.
  farm_->discovery_running->store(true);
  {
    std::unique_lock lock(farm_->discovery_role->mu);
    // The role must differ from the one enabled below; with the same role the command would skip
    // the start and not try a restart.
    farm_->discovery_role->value = "worker";
  }
  const auto start = std::chrono::steady_clock::now();
  // The command still succeeds when discovery cannot be restarted; the failure shows only in the
  // log.
  ok("enable_render_farm", json{{"mode", "Coordinator"}});
  // Shows that the command waited for the old loop before giving up, rather than returning at
  // once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_TRUE(farm_log.has("mDNS discovery restart requested but previous loop is still shutting down"));
  // The stop request stays set after giving up, so a slow loop would still be told to end.
  EXPECT_TRUE(farm_->discovery_stop->load());
  // Cleared by hand as no loop will do it; otherwise the fixture's destructor would wait its full
  // five seconds.
  farm_->discovery_running->store(false);
  farm_->discovery_stop->store(false);
}

}  // namespace
}  // namespace holvex::render_farm
