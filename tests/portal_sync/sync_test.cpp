/*
 * Runs the outbox push against a scripted portal and checks what was sent, what the rows became
 * and which error or success was recorded. Most tests save a configuration, enqueue events, script
 * the portal's answer, call run_portal_sync and then read the rows and stored keys back. The
 * configuration has to be saved first, because a run works from the engine's settings and does
 * nothing while they are disabled. The last two tests start the background loop instead, and check
 * its pace and that a waiting run leaves the scheduler free.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/runtime.hpp"
#include "base/time.hpp"
#include "portal_sync/config_store.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/portal_fixture.hpp"
#include "portal_sync/sync.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"

namespace holvex::portal_sync {
namespace {

using testing::FakePortal;
using testing::header;
using testing::json;
using testing::Station;

// Events differ only in id and payload, so expected idempotency keys can be computed from the id
// alone. A failed ASSERT in here returns from this helper, not from the calling test.
void enqueue(Station& s, const std::string& event_id, const json& payload = json::object()) {
  ASSERT_TRUE(enqueue_portal_event(*s.db, "activity.job.completed", event_id, "2025-03-14T09:26:53+00:00", "org-1",
                                   std::nullopt, payload));
}

std::optional<std::string> value(Station& s, const char* key) { return get_portal_sync_value(*s.db, key); }

TEST(PortalSyncRunTest, ASignedPushMarksAcceptedSentAndRejectedFailed) {
  Station s;
  FakePortal portal(s.dir.path());
  // The address ends in two slashes, which must not show up in the request path: it is expected as
  // /base/api/v1/sync/events.
  ASSERT_TRUE(save_portal_sync_config(*s.engine, s.config_for(portal.url("/base//"))));
  // The keys are given out of order on both levels, so that the sorting in the sent body can be
  // seen.
  enqueue(s, "job-a", json{{"z", 1}, {"a", json{{"y", true}, {"b", nullptr}}}});
  enqueue(s, "job-b");
  enqueue(s, "job-c");
  // Broken text is put in by SQL because enqueue takes a json value and so cannot produce it.
  ASSERT_TRUE(s.db->execute("UPDATE portal_sync_outbox SET payload_json = 'not json' WHERE event_id = 'job-b'"));
  ASSERT_TRUE(set_portal_sync_value(*s.db, kLastErrorKey, "earlier failure"));
  portal.script({{"mode", "ack"}, {"reject", {{"job-c", "bad"}}}});

  // Taken before the run, so it is a lower bound for the times the run writes.
  const auto before = base::now_utc_rfc3339();
  auto sent = run_portal_sync(*s.engine);
  ASSERT_TRUE(sent) << sent.error().message();
  // job-b counts although its payload was unreadable; the rejected job-c does not. A rejection of
  // one event does not fail the run.
  EXPECT_EQ(*sent, 2u);

  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["verdict"], "signed") << r.dump();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/base/api/v1/sync/events");
  EXPECT_EQ(header(r, "x-station-id"), testing::kStation);
  EXPECT_EQ(header(r, "content-type"), "application/json");
  EXPECT_EQ(header(r, "authorization"), std::string("Bearer ") + testing::kToken) << "blanks kept";
  EXPECT_EQ(header(r, "expect"), "<none>");
  const auto names = testing::header_names(r);
  // Gives a header's position in the request. A name that is absent gives names.size(), which
  // sorts after the ones present.
  const auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("x-station-id"), at("x-station-signature"));
  EXPECT_LT(at("x-station-signature"), at("content-type"));
  EXPECT_LT(at("content-type"), at("authorization"));

  // The body as signed and sent: compact, keys in field order, payload keys sorted.
  const auto key_of = [](const char* id) { return portal_idempotency_key("activity.job.completed", id, "org-1", {}); };
  const std::string body = r["body"];
  // The exact bytes expected for job-a: {"z":1,"a":{"y":true,"b":null}} goes out as
  // {"a":{"b":null,"y":true},"z":1}, and the missing site as null.
  const std::string event_a = std::string(R"({"event_type":"activity.job.completed","event_id":"job-a",)") +
                              R"("occurred_at":"2025-03-14T09:26:53+00:00","org_id":"org-1","site_id":null,)" +
                              R"("payload":{"a":{"b":null,"y":true},"z":1},"idempotency_key":")" + key_of("job-a") +
                              "\"}";
  // The comma at the end shows that job-a comes first and that another event follows it.
  EXPECT_TRUE(body.starts_with(std::string(R"({"station_id":"st 1/a","events":[)") + event_a + ",")) << body;
  EXPECT_NE(body.find(R"("event_id":"job-b","occurred_at":"2025-03-14T09:26:53+00:00","org_id":"org-1",)"
                      R"("site_id":null,"payload":{},)"),
            std::string::npos)
      << "unreadable payload_json goes as {}: " << body;

  EXPECT_EQ(s.row("job-a")["status"], "sent");
  EXPECT_EQ(s.row("job-a")["last_error"], nullptr);
  EXPECT_EQ(s.row("job-b")["status"], "sent");
  const auto c = s.row("job-c");
  EXPECT_EQ(c["status"], "failed");
  EXPECT_EQ(c["retry_count"], 1);
  EXPECT_EQ(c["last_error"], "bad");
  // The first 19 characters reach to the seconds, as in 2025-03-14T09:26:53. Cutting there keeps a
  // fraction or offset written differently from upsetting the text comparison.
  EXPECT_GE(c["next_attempt_at"].get<std::string>(), before.substr(0, 19));
  // The earlier error is replaced by an empty text, even though job-c was rejected in this run.
  EXPECT_EQ(value(s, kLastErrorKey), "");
  ASSERT_TRUE(value(s, kLastSuccessAtKey));
  EXPECT_GE(*value(s, kLastSuccessAtKey), before);
  EXPECT_EQ(*s.db->query_one("SELECT payload_json FROM portal_sync_outbox WHERE event_id = 'job-b'")->text(0),
            "not json")
      << "the stored row is not rewritten";

  // Nothing due: no request, the keys stay.
  const auto success = value(s, kLastSuccessAtKey);
  // Two rows are sent and job-c is still waiting for its retry time, so the run succeeds with 0
  // and leaves the portal alone.
  EXPECT_EQ(run_portal_sync(*s.engine), 0u);
  EXPECT_EQ(portal.requests().size(), 1u);
  EXPECT_EQ(value(s, kLastSuccessAtKey), success);
}

TEST(PortalSyncRunTest, AFailedPushFailsEveryRowWithItsRetryTime) {
  Station s;
  FakePortal portal(s.dir.path());
  auto config = s.config_for(portal.url());
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  enqueue(s, "job-a");
  enqueue(s, "job-b");
  // Makes job-b a row that has failed three times and is due again, so one batch holds a first and
  // a fourth failure.
  ASSERT_TRUE(
      s.db->execute("UPDATE portal_sync_outbox SET status = 'failed', retry_count = 3, "
                    "next_attempt_at = '2000-01-01T00:00:00+00:00' WHERE event_id = 'job-b'"));
  portal.script({{"mode", "status"}, {"status", 503}});
  auto run = run_portal_sync(*s.engine);
  ASSERT_FALSE(run);
  // The rows and the stored key hold the bare reason; only message() puts "Cloud error: " in
  // front.
  const std::string why = "sync endpoint returned 503 Service Unavailable";
  EXPECT_EQ(run.error().message(), "Cloud error: " + why);
  EXPECT_EQ(value(s, kLastErrorKey), why);
  for (const char* id : {"job-a", "job-b"}) {
    EXPECT_EQ(s.row(id)["status"], "failed") << id;
    EXPECT_EQ(s.row(id)["last_error"], why) << id;
  }
  EXPECT_EQ(s.row("job-a")["retry_count"], 1);
  EXPECT_EQ(s.row("job-b")["retry_count"], 4);
  // The fourth failure waits 40 s, the first 5 s.
  const auto a = s.row("job-a")["next_attempt_at"].get<std::string>();
  const auto b = s.row("job-b")["next_attempt_at"].get<std::string>();
  // Times in one format and one offset sort as text in time order. Both rows failed in the same
  // run, so the difference comes from their retry counts.
  EXPECT_GT(b, a);
  EXPECT_GT(a, base::now_utc_rfc3339());

  // A signature under another secret is refused by the portal like any failing status.
  config.station_secret = "not-the-secret";
  config.backoff_initial_secs = 0;
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  // The rows still carry the waits set by the first run. A backoff of 0 affects only later
  // failures, so they are made due by hand.
  ASSERT_TRUE(s.db->execute("UPDATE portal_sync_outbox SET next_attempt_at = '2000-01-01T00:00:00+00:00'"));
  portal.script({{"mode", "ack"}});
  auto unsigned_run = run_portal_sync(*s.engine);
  ASSERT_FALSE(unsigned_run);
  EXPECT_EQ(unsigned_run.error().message(), "Cloud error: sync endpoint returned 401 Unauthorized");
  // The portal's own verdict shows that the 401 came from the signature and not from some other
  // part of the request.
  EXPECT_EQ(portal.requests().back()["verdict"], "bad signature");
}

TEST(PortalSyncRunTest, TransportFailuresAndPlainHttpElsewhereFailTheBatch) {
  // An address on this machine where a connection fails, so the first case gets past the address
  // checks and fails in the transport.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  const struct {
    std::string url;
    // Matched against the start of detail(). The https errors name the full endpoint, while the
    // query and fragment errors name the address as configured.
    std::string error_start;
  } cases[] = {
      {closed, "sync request failed: "},
      {"http://portal.example/",
       "sync request failed: Portal URL must use https: http://portal.example/api/v1/sync/events"},
      {"ftp://127.0.0.1/", "sync request failed: Portal URL must use https: ftp://127.0.0.1/api/v1/sync/events"},
      // The endpoints' paths would be the address's query or fragment.
      {closed + "/?org=1", "sync request failed: Portal URL must have no query or fragment: " + closed + "/?org=1"},
      {closed + "/#", "sync request failed: Portal URL must have no query or fragment: " + closed + "/#"},
  };
  for (const auto& c : cases) {
    // A fresh database for each address, so a row or error left by one case cannot satisfy the
    // next.
    Station s;
    ASSERT_TRUE(save_portal_sync_config(*s.engine, s.config_for(c.url)));
    enqueue(s, "job-a");
    auto run = run_portal_sync(*s.engine);
    ASSERT_FALSE(run) << c.url;
    EXPECT_TRUE(run.error().detail().starts_with(c.error_start)) << run.error().detail();
    EXPECT_EQ(s.row("job-a")["status"], "failed");
    EXPECT_EQ(s.row("job-a")["last_error"], run.error().detail());
    EXPECT_EQ(value(s, kLastErrorKey), run.error().detail());
    // This detail is also stored in the row and under the error key, so a token in it would end up
    // in the database.
    EXPECT_EQ(run.error().detail().find(testing::kToken), std::string::npos);
  }
}

TEST(PortalSyncRunTest, EventsWithoutAnAnswerAreSentAgain) {
  Station s;
  FakePortal portal(s.dir.path());
  auto config = s.config_for(portal.url());
  config.backoff_initial_secs = 0;  // retries due at once
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  enqueue(s, "job-a");
  enqueue(s, "job-b");
  ASSERT_TRUE(set_portal_sync_value(*s.db, kLastErrorKey, "kept"));

  // An unreadable acknowledgement: the run fails, the rows wait for a retry, the key stays.
  portal.script({{"mode", "raw"}, {"status", 200}, {"body", R"({"accepted":[]})"}});
  // The status is 200 but the body lacks `rejected`. Without both lists no event's fate is known,
  // so job-a and job-b must both stay unsent.
  auto run = run_portal_sync(*s.engine);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().message().starts_with("Cloud error: Invalid sync ACK payload: missing field `rejected`"))
      << run.error().message();
  EXPECT_EQ(value(s, kLastErrorKey), "kept");
  EXPECT_EQ(s.row("job-a")["status"], "failed");
  EXPECT_EQ(s.row("job-a")["last_error"], run.error().detail());

  // A key the portal leaves out of both lists.
  portal.script({{"mode", "ack"}, {"silent", {"job-b"}}});
  // Only job-a is acknowledged. Silence about job-b fails that row but not the run, which returns
  // 1.
  EXPECT_EQ(run_portal_sync(*s.engine), 1u);
  EXPECT_EQ(s.row("job-a")["status"], "sent");
  EXPECT_EQ(s.row("job-b")["status"], "failed");
  EXPECT_EQ(s.row("job-b")["last_error"], "not acknowledged by the portal");
  // One failure from the unreadable answer and one from the silence.
  EXPECT_EQ(s.row("job-b")["retry_count"], 2);

  // A push cut off by the program's end: at the next start the row is due again.
  portal.script({{"mode", "ack"}});
  // Sets up the state an interrupted push leaves behind. The far-off retry time means that
  // changing the status alone would not make the row due.
  ASSERT_TRUE(
      s.db->execute("UPDATE portal_sync_outbox SET status = 'syncing', "
                    "next_attempt_at = '2999-01-01T00:00:00+00:00' WHERE event_id = 'job-b'"));
  EXPECT_EQ(run_portal_sync(*s.engine), 0u) << "a syncing row is not selected";
  // The result counts the rows changed: job-b only, since job-a is already sent.
  EXPECT_EQ(s.db->with([](db::Connection& c) { return fail_interrupted_pushes(c); }), 1);
  EXPECT_EQ(run_portal_sync(*s.engine), 1u);
  EXPECT_EQ(s.row("job-b")["status"], "sent");
  const auto last = portal.requests().back();
  EXPECT_NE(last["body"].get<std::string>().find("\"event_id\":\"job-b\""), std::string::npos);
}

TEST(PortalSyncRunTest, DisabledAndIncompleteSettings) {
  Station s;
  FakePortal portal(s.dir.path());
  // An event is waiting, so a run that got past the settings check would have something to push.
  enqueue(s, "job-a");
  auto config = s.config_for(portal.url());
  config.enabled = false;
  // The secret is empty as well, yet the run gives 0 and not the incomplete error: being disabled
  // is decided first.
  config.station_secret = "";
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  EXPECT_EQ(run_portal_sync(*s.engine), 0u);
  const char* fields[] = {"admin_api_url", "station_id", "station_secret", "org_id"};
  // Each pass starts from complete settings and clears one field, so every field is shown to be
  // required by itself.
  for (const char* field : fields) {
    auto c = s.config_for(portal.url());
    // The std::string makes this compare the text; two const char pointers would compare
    // addresses.
    if (field == std::string("admin_api_url")) c.admin_api_url.clear();
    if (field == std::string("station_id")) c.station_id.clear();
    if (field == std::string("station_secret")) c.station_secret.clear();
    if (field == std::string("org_id")) c.org_id.clear();
    ASSERT_TRUE(save_portal_sync_config(*s.engine, c));
    auto run = run_portal_sync(*s.engine);
    ASSERT_FALSE(run) << field;
    EXPECT_EQ(run.error().message(), "Cloud error: Portal sync config incomplete (url/station/org required)");
  }
  EXPECT_TRUE(portal.all_requests().empty()) << "no step of a run starts";
  // The disabled run and the four incomplete ones leave the row as it was enqueued, with no
  // failure counted against it.
  EXPECT_EQ(s.row("job-a")["status"], "pending");
  // max_batch_size 0 never selects a row.
  auto none = s.config_for(portal.url());
  // The row is still pending and the settings are complete, so only the batch size can keep it
  // from going out.
  none.max_batch_size = 0;
  ASSERT_TRUE(save_portal_sync_config(*s.engine, none));
  EXPECT_EQ(run_portal_sync(*s.engine), 0u);
  EXPECT_TRUE(portal.requests().empty());
}

TEST(PortalSyncLoopTest, TheLoopNoticesEnablingAndKeepsItsPace) {
  Station s;
  FakePortal portal(s.dir.path());
  // Declared after the Station and the portal, so it is destroyed before them.
  base::Runtime runtime(2, 1);
  // Started before any settings are saved: the loop has to pick up the later change by itself,
  // without a restart.
  ASSERT_TRUE(start_sync_loop(s.engine, runtime));
  enqueue(s, "job-a");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(portal.all_requests().empty()) << "disabled: no run";

  // Every run fails with rows due at once, so each run makes one request.
  portal.script({{"mode", "status"}, {"status", 500}});
  auto config = s.config_for(portal.url());
  // An interval of 0 must not turn into a tight loop. The gaps checked below show a pace of about
  // two seconds even so.
  config.poll_interval_secs = 0;
  config.backoff_initial_secs = 0;
  // Read before the save, so the measured delay covers everything from the change to the first
  // request.
  const auto enabled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  // Waits longer than the 5.5 s allowed below, so a slightly late start is reported as a broken
  // bound and not as a missing request.
  ASSERT_TRUE(test::eventually([&] { return portal.requests().size() >= 1; }, std::chrono::seconds(8)));
  EXPECT_LE(std::chrono::steady_clock::now() - enabled_at, std::chrono::milliseconds(5500));
  ASSERT_TRUE(test::eventually([&] { return portal.requests().size() >= 3; }, std::chrono::seconds(10)));
  runtime.shutdown();
  const auto r = portal.requests();
  // Three requests give two gaps. Requests at 10.0, 12.0 and 14.1 s, for example, give 2.0 and
  // 2.1, both within bounds. The lower bound catches a loop that spins, the upper one a loop that
  // stalls.
  for (std::size_t i = 1; i < 3; ++i) {
    const double gap = r[i]["at"].get<double>() - r[i - 1]["at"].get<double>();
    EXPECT_GE(gap, 1.9) << i;
    EXPECT_LE(gap, 3.5) << i;
  }
  EXPECT_EQ(s.row("job-a")["last_error"], "sync endpoint returned 500 Internal Server Error");
}

TEST(PortalSyncLoopTest, ASilentPortalHoldsNoSchedulerThread) {
  Station s;
  test::SilentListener portal;
  // One scheduler thread: a run waiting on the portal there would stop every task and timer.
  base::Runtime runtime(1, 2);
  enqueue(s, "job-a");
  auto config = s.config_for(portal.url(""));
  config.poll_interval_secs = 0;
  // Saved before the loop starts, so this test does not depend on the loop noticing a change.
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  ASSERT_TRUE(start_sync_loop(s.engine, runtime));
  // The task below proves something only while a run is really waiting, so the test first waits
  // for the connection.
  ASSERT_TRUE(test::eventually([&] { return portal.has_caller(); }, std::chrono::seconds(10)));

  // The run is waiting for the reply; a task on the scheduler still runs (a correctness
  // bound, not a measure of speed).
  auto ran = std::make_shared<std::promise<int>>();
  auto answer = ran->get_future();
  // The task holds its own reference to the promise. If the check below ends the test early, a
  // task that runs late still has a live promise to set.
  runtime.spawn([ran] { ran->set_value(7); });
  // A bounded wait: calling get() directly would hang the test if the scheduler thread were
  // blocked.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 7);

  // The portal's connections reset: the run ends with its own error.
  portal.close();
  // The run ends on another thread, so the row is polled until its failure has been written.
  ASSERT_TRUE(test::eventually([&] { return s.row("job-a")["status"] == "failed"; }, std::chrono::seconds(10)));
  EXPECT_TRUE(s.row("job-a")["last_error"].get<std::string>().starts_with("sync request failed: "))
      << s.row("job-a")["last_error"];
  runtime.shutdown();
}

}  // namespace
}  // namespace holvex::portal_sync
