/*
 * Drives the portal sync commands from outside: a HarnessProcess runs the program on a temporary
 * data folder, a FakePortal receives its requests, and the tests compare the replies with what the
 * portal saw. The program keeps its settings, outbox and background loop between calls, so the
 * steps of a test build on each other and cannot be reordered freely. The long poll interval keeps
 * the loop from sending events that the commands are meant to send. A second start on the same
 * folder shows what is kept on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "portal_sync/portal_fixture.hpp"
#include "support/eventually.hpp"
#include "support/harness_process.hpp"

namespace holvex::portal_sync {
namespace {

using testing::FakePortal;
using testing::json;

// Files under `dir` that hold `needle` anywhere in their bytes.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Directories come up in the walk as well and cannot be read as files.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // Reads the whole file in binary, since the database and its WAL are not text. The search
    // matches the plain bytes of the needle only.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST(PortalSyncCommandsTest, TheCommandsThroughTheProgram) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  FakePortal portal(dir.path());
  test::HarnessProcess h(data);

  // Compares the raw reply text, so the order of the fields and the spelling of the defaults are
  // fixed as well.
  auto defaults = h.call_text("get_portal_sync_config");
  EXPECT_EQ(defaults,
            R"({"enabled":false,"admin_api_url":"","station_id":"","station_secret":"","auth_token":"","org_id":"",)"
            R"("site_id":null,"max_batch_size":100,"poll_interval_secs":10,"backoff_initial_secs":5,)"
            R"("backoff_max_secs":300,"deployment_poll_interval_secs":30,"telemetry_enabled":true})");
  EXPECT_EQ(
      h.call_text("get_portal_sync_status"),
      R"({"pending":0,"syncing":0,"failed":0,"sent":0,"enabled":false,"last_success_at":null,"last_error":null})");
  // A disabled sync is not an error: the run succeeds and reports 0 events.
  EXPECT_EQ(h.call("run_portal_sync_now")["ok"], 0) << "disabled: nothing is sent";

  json config = {{"enabled", true},
                 {"admin_api_url", portal.url()},
                 {"station_id", testing::kStation},
                 {"station_secret", testing::kSecret},
                 {"auth_token", testing::kToken},
                 {"org_id", "org-1"},
                 {"poll_interval_secs", 3600}};
  // An enabled configuration without a secret is refused by the run.
  json no_secret = config;
  no_secret["station_secret"] = "";
  no_secret["poll_interval_secs"] = 0;  // the loop's failing runs come 2 s apart
  // Saving does not check that the settings are complete; only the run does.
  ASSERT_TRUE(test::is_ok(h.call("set_portal_sync_config", {{"config", no_secret}})));
  EXPECT_EQ(test::err_of(h.call("run_portal_sync_now")),
            "Cloud error: Portal sync config incomplete (url/station/org required)");
  // Queued while the settings are incomplete; the loop takes the complete settings at its
  // next cycle and pushes it, then waits the hour: the runs below are the command's alone.
  ASSERT_TRUE(test::is_ok(h.call("enqueue_portal_sync_event", {{"eventType", "activity.job.started"},
                                                               {"eventId", "job-0"},
                                                               {"occurredAt", "t"},
                                                               {"orgId", "org-1"},
                                                               {"siteId", nullptr},
                                                               {"payloadJson", "{}"}})));
  ASSERT_TRUE(test::is_ok(h.call("set_portal_sync_config", {{"config", config}})));
  // The loop comes round every 2 s at this point, so 8 s leave room for several cycles. Waiting
  // here also makes sure that it has taken the new settings before the runs below.
  ASSERT_TRUE(test::eventually([&] { return portal.requests().size() == 1; }, std::chrono::seconds(8)));
  auto shown = h.call("get_portal_sync_config")["ok"];
  EXPECT_EQ(shown["station_secret"], nullptr) << "a stored secret is never handed to the page";
  EXPECT_EQ(shown["auth_token"], nullptr);
  EXPECT_EQ(shown["poll_interval_secs"], 3600);
  EXPECT_EQ(shown["max_batch_size"], 100) << "fields left out take their defaults";

  // The page saves what it shows: null keeps the stored secret and token.
  shown["org_id"] = "org-2";
  // Saves the reply as it was shown, with null for the secret and the token, and only the
  // organisation changed.
  ASSERT_TRUE(test::is_ok(h.call("set_portal_sync_config", {{"config", shown}})));
  EXPECT_EQ(h.call("get_portal_sync_config")["ok"]["org_id"], "org-2");

  // siteId is left out here, while the event above passed null; both are accepted.
  const json event = {{"eventType", "activity.job.completed"},
                      {"eventId", "job-1"},
                      {"occurredAt", "2025-03-14T09:26:53+00:00"},
                      {"orgId", "org-2"},
                      {"payloadJson", R"({"b":1,"a":2})"}};
  // The answer tells whether the event is new: true when it was queued, false when the same type
  // and id are already there.
  EXPECT_EQ(h.call("enqueue_portal_sync_event", event)["ok"], true);
  EXPECT_EQ(h.call("enqueue_portal_sync_event", event)["ok"], false);
  json bad = event;
  // A fresh id, so that the refusal can only come from the broken payload and not from a
  // duplicate.
  bad["eventId"] = "job-2";
  bad["payloadJson"] = "{oops";
  EXPECT_TRUE(
      test::err_of(h.call("enqueue_portal_sync_event", bad)).starts_with("Cloud error: Invalid payload_json: "));
  // Only job-1 waits: job-0 has been sent, and neither the duplicate nor the broken event left a
  // row.
  EXPECT_EQ(h.call("get_portal_sync_status")["ok"]["pending"], 1);

  // The reply is the number of events sent by this run.
  EXPECT_EQ(h.call("run_portal_sync_now")["ok"], 1);
  const auto requests = portal.requests();
  // One request from the loop for job-0 and one from the command for job-1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["verdict"], "signed");
  EXPECT_EQ(requests[1]["verdict"], "signed") << "signed with the kept secret, carrying the kept token";
  auto status = h.call("get_portal_sync_status")["ok"];
  EXPECT_EQ(status["sent"], 2);
  EXPECT_EQ(status["pending"], 0);
  EXPECT_EQ(status["enabled"], true);
  // After a successful run the last error is an empty string, while a fresh data folder reports
  // null.
  EXPECT_EQ(status["last_error"], "");
  EXPECT_TRUE(status["last_success_at"].is_string());

  // The backfill reads the station's own tables, which are empty here; events queued through the
  // command do not count.
  auto backfill = h.call_text("run_portal_manual_backfill");
  EXPECT_EQ(
      backfill,
      R"({"ingest_sessions_enqueued":0,"reports_enqueued":0,"workflow_events_enqueued":0,"activity_enqueued":0})");

  // Neither secret nor token reaches any file of the data folder: database, WAL, log.
  for (const std::string& needle : {std::string(testing::kSecret), std::string("tok-9")})
    EXPECT_EQ(files_holding(data, needle), std::vector<std::string>{}) << needle;
  // The files are searched again once the program has ended, because closing the database and the
  // log can still write to them. The error output is checked here as well.
  EXPECT_EQ(h.finish(), 0);
  for (const std::string& needle : {std::string(testing::kSecret), std::string("tok-9")}) {
    EXPECT_EQ(files_holding(data, needle), std::vector<std::string>{}) << needle;
    EXPECT_EQ(h.stderr_text().find(needle), std::string::npos) << needle;
  }

  // The next start reads the protected settings back.
  test::HarnessProcess again(data);
  // Runs on the same data folder, so the changed organisation must come from what the first
  // process stored.
  auto reloaded = again.call("get_portal_sync_config")["ok"];
  EXPECT_EQ(reloaded["org_id"], "org-2");
  EXPECT_EQ(reloaded["station_secret"], nullptr);
  EXPECT_EQ(again.finish(), 0);
}

// The ticket's failures reach the page as the plain messages, without a kind.
TEST(PortalSyncCommandsTest, FeedbackThroughTheProgram) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  FakePortal portal(dir.path());
  test::HarnessProcess h(data);
  const json ticket = {{"subject", "t"}, {"description", "d"}, {"metadataJson", R"({"os":"x","app_version":"1"})"}};
  // Without settings the ticket is refused before anything is sent, as the request count at the
  // end confirms.
  EXPECT_EQ(test::err_of(h.call("submit_feedback", ticket)),
            "Portal sync not configured \u2014 cannot submit feedback");
  // A missing argument is refused while the arguments are read, with a message that names the
  // argument and the command.
  EXPECT_TRUE(test::err_of(h.call("submit_feedback", {{"subject", "t"}, {"description", "d"}}))
                  .starts_with("invalid args `metadataJson` for command `submit_feedback`"));

  json config = {{"enabled", true},          {"admin_api_url", portal.url()}, {"station_id", testing::kStation},
                 {"station_secret", "x"},    {"auth_token", testing::kToken}, {"org_id", "org-1"},
                 {"poll_interval_secs", 3600}, {"telemetry_enabled", false}};
  // Telemetry is off in these settings, and the ticket below still goes out.
  ASSERT_TRUE(test::is_ok(h.call("set_portal_sync_config", {{"config", config}})));
  EXPECT_EQ(h.call_text("submit_feedback", ticket), "null");
  // Makes the portal answer the ticket with an error, whose status and body must both appear in
  // the message.
  portal.script({{"tickets", {{"status", 500}, {"body", "oops"}}}});
  EXPECT_EQ(test::err_of(h.call("submit_feedback", ticket)), "feedback POST 500 Internal Server Error: oops");
  const auto tickets = portal.requests_to("/api/v1/support/tickets");
  // One request for each of the two calls made with settings in place: the failed one is not
  // repeated.
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0]["verdict"], "ticket");
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::portal_sync
