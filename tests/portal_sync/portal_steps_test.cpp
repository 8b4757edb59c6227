// The run's runtime, deployment and analytics steps and the support ticket, against the
// loopback portal.
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "enterprise/capabilities.hpp"
#include "enterprise/runtime.hpp"
#include "portal_sync/analytics.hpp"
#include "portal_sync/config_store.hpp"
#include "portal_sync/deployments.hpp"
#include "portal_sync/feedback.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/portal_fixture.hpp"
#include "portal_sync/sync.hpp"
#include "support/loopback.hpp"

namespace holvex::portal_sync {
namespace {

using testing::FakePortal;
using testing::header;
using testing::json;
using testing::Station;
namespace fs = std::filesystem;

// Reads one stored deployment value; a key that was never stored gives nullopt.
std::optional<std::string> meta(Station& s, const char* key) {
  return s.db->with([&](db::Connection& c) { return get_deployment_meta(c, key); });
}

// The portal logs a body as text. Parsing it here makes comparisons independent of key order and
// spacing.
json bodies(const std::vector<json>& requests) {
  json out = json::array();
  for (const auto& r : requests) out.push_back(json::parse(r["body"].get<std::string>()));
  return out;
}

// Runs that refresh the runtime settings need this in their script when the pull is to stay on,
// because an accepted reply replaces the switches held before.
const json kFlagsOn = {{"desktop_pull_deployments", true}};

// The tag is pasted into JSON text without escaping, so it must not contain quotes or line breaks.
// The test that needs a line break sets the tag on the parsed value instead.
json good_envelope(const std::string& etag) {
  return json::parse(R"({"etag":")" + etag + R"(","generated_at":"g","bundle":{"workflow_deployments":[],)"
                     R"("config_deployments":[{"deployment_id":"d-ok","deployment_type":"workflow_defaults",)"
                     R"("version":2,"payload":{"retries":1},"payload_hash":"h-ok","deployed_at":"t"}]}})");
}

// One run refreshes the switches first, then pulls the bundle, applies it and acknowledges it. The
// test follows that chain through the portal's log, then checks which replies may change the
// switches.
TEST(PortalStepsTest, RuntimeSwitchesTurnOnThePullInTheSameRun) {
  Station s;
  FakePortal portal(s.dir.path());
  // The base address ends in a slash, while the paths expected below have no doubled one.
  auto config = s.config_for(portal.url("/"));
  config.site_id = "site 9";
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  portal.script({{"runtime", {{"flags", kFlagsOn}}}, {"bundle", {{"envelope", good_envelope("e1")}}}});
  ASSERT_TRUE(run_portal_sync(*s.engine));

  const auto runtime = portal.requests_to("/runtime/desktop");
  ASSERT_EQ(runtime.size(), 1u);
  // Both ids are percent-encoded in the query: "st 1/a" becomes st%201%2Fa, and the space in the
  // site becomes %20.
  EXPECT_EQ(runtime[0]["path"], "/api/v1/orgs/org-1/runtime/desktop?station_id=st%201%2Fa&site_id=site%209");
  EXPECT_EQ(runtime[0]["verdict"], "runtime");
  EXPECT_EQ(header(runtime[0], "x-station-id"), "<none>") << "no station header";
  EXPECT_EQ(header(runtime[0], "authorization"), std::string("Bearer ") + testing::kToken);
  EXPECT_EQ(s.engine->runtime_flags(), (RuntimeFeatureFlags{.desktop_pull_deployments = true}));

  const auto bundles = portal.requests_to("/deployments/bundle/latest");
  ASSERT_EQ(bundles.size(), 1u) << "the switch the refresh delivered pulls in the same run";
  EXPECT_EQ(bundles[0]["path"], "/api/v1/orgs/org-1/deployments/bundle/latest?site_id=site%209");
  EXPECT_EQ(header(bundles[0], "if-none-match"), "<none>") << "no tag stored yet";
  const auto acks = portal.requests_to("/deployments/sync-status");
  ASSERT_EQ(acks.size(), 1u);
  // Compared as text, so field order counts here. The ids appear unencoded in the body, and a
  // missing error is an explicit null.
  EXPECT_EQ(acks[0]["body"],
            R"({"station_id":"st 1/a","site_id":"site 9","deployment_type":"workflow_defaults","deployment_id":"d-ok",)"
            R"("version":2,"status":"applied","payload_hash":"h-ok","error_text":null})");
  // The tag is stored because the bundle's one item was applied and its acknowledgement accepted.
  EXPECT_EQ(meta(s, kBundleEtagKey), "e1");

  // Refused replies leave the switches as they were, in memory and stored.
  const std::string stored = *s.db->query_one("SELECT flags_json FROM portal_runtime_flags")->text(0);
  // The first reply has status 200 but carries no switches, so a good status alone is not enough.
  // The second is refused for its status. The run itself succeeds both times.
  for (const json& reply : {json{{"status", 200}, {"body", R"({"org_id":"o","retention_policy":null,"pii_policy":{}})"}},
                            json{{"status", 401}, {"body", "{}"}}}) {
    portal.script({{"runtime", reply}});
    ASSERT_TRUE(run_portal_sync(*s.engine));
    EXPECT_TRUE(s.engine->runtime_flags().desktop_pull_deployments) << reply.dump();
    EXPECT_EQ(*s.db->query_one("SELECT flags_json FROM portal_runtime_flags")->text(0), stored);
  }
  // An empty switch set stops the pulls from the next deployment step on.
  portal.script({{"runtime", {{"flags", json::object()}}}, {"bundle", {{"envelope", good_envelope("e9")}}}});
  // Without a stored poll time the pull is due again, so only the missing switch can explain that
  // no request follows.
  ASSERT_TRUE(s.db->execute("DELETE FROM portal_deployment_meta WHERE key = 'last_deployment_poll_at'"));
  ASSERT_TRUE(run_portal_sync(*s.engine));
  EXPECT_FALSE(s.engine->runtime_flags().desktop_pull_deployments);
  // Still the single request of the first run. The two runs with refused replies add none either:
  // the switch was on, but the next poll was not due.
  EXPECT_EQ(portal.requests_to("/deployments/bundle/latest").size(), 1u);
}

// A portal answering a tag with a line break in it: refused with its bundle, nothing stored,
// and the next poll goes out (the client refuses such a header, so once stored it stopped
// every later poll before a request was sent). A tag stored before tags were checked is
// left out of the poll.
TEST(PortalStepsTest, ATagThatCannotBeSentBackIsNeverStored) {
  Station s;
  FakePortal portal(s.dir.path());
  ASSERT_TRUE(save_portal_sync_config(*s.engine, s.config_for(portal.url())));
  // The refresh in the run delivers the same switch; setting it beforehand means the pull does not
  // hang on that reply.
  s.engine->replace_runtime_flags({.desktop_pull_deployments = true});
  json injected = good_envelope("e1");
  injected["etag"] = "e1\r\nX-Injected: 1";
  portal.script({{"runtime", {{"flags", kFlagsOn}}}, {"bundle", {{"envelope", injected}}}});
  ASSERT_TRUE(run_portal_sync(*s.engine));
  EXPECT_EQ(meta(s, kBundleEtagKey), std::nullopt);
  // With no poll time stored the next run may poll at once. That is why the second run below needs
  // no row deleted first.
  EXPECT_EQ(meta(s, kLastDeploymentPollKey), std::nullopt) << "the poll did not count";
  EXPECT_TRUE(portal.requests_to("/deployments/sync-status").empty()) << "nothing of the bundle was applied";

  portal.script({{"runtime", {{"flags", kFlagsOn}}}, {"bundle", {{"envelope", good_envelope("e2")}}}});
  ASSERT_TRUE(run_portal_sync(*s.engine));
  auto bundles = portal.requests_to("/deployments/bundle/latest");
  ASSERT_EQ(bundles.size(), 2u) << "the next poll is sent";
  // The refused tag left nothing behind, so the portal is asked without a condition and sends the
  // whole bundle.
  EXPECT_EQ(header(bundles[1], "if-none-match"), "<none>");
  EXPECT_EQ(meta(s, kBundleEtagKey), "e2");
  EXPECT_EQ(portal.requests_to("/deployments/sync-status").size(), 1u);

  // Writes the tag straight into the table, past the check made on an arriving bundle. The poll
  // time is then removed so that the next run polls.
  ASSERT_TRUE(s.db->with([](db::Connection& c) { return set_deployment_meta(c, kBundleEtagKey, "e0\r\nX: 1"); }));
  ASSERT_TRUE(s.db->execute("DELETE FROM portal_deployment_meta WHERE key = 'last_deployment_poll_at'"));
  portal.script({{"runtime", {{"flags", kFlagsOn}}}, {"bundle", {{"envelope", good_envelope("e3")}}}});
  ASSERT_TRUE(run_portal_sync(*s.engine));
  bundles = portal.requests_to("/deployments/bundle/latest");
  ASSERT_EQ(bundles.size(), 3u);
  // Leaving out the unusable tag costs one full bundle; its tag e3 then replaces the stored one,
  // and later polls can be conditional again.
  EXPECT_EQ(header(bundles[2], "if-none-match"), "<none>");
  EXPECT_EQ(meta(s, kBundleEtagKey), "e3");
}

// Items are applied and acknowledged one at a time, and a failure does not stop the ones after it.
// When any fails, the step returns an error and keeps the old tag, so the portal goes on offering
// the bundle. The poll time does move, so the retry waits for the next due poll.
TEST(PortalStepsTest, ABundleWithFailuresIsAcknowledgedItemByItemAndKeepsTheOldTag) {
  Station s;
  FakePortal portal(s.dir.path());
  ASSERT_TRUE(save_portal_sync_config(*s.engine, s.config_for(portal.url())));
  // The deployment step is called directly here, with no runtime refresh before it, so the switch
  // has to be set by hand.
  s.engine->replace_runtime_flags({.desktop_pull_deployments = true});
  ASSERT_TRUE(s.db->with([](db::Connection& c) { return set_deployment_meta(c, kBundleEtagKey, "e-old"); }));
  // The bad item, a text where a list is required, stands before the good config item, so stopping
  // at the first failure would lose an acknowledgement.
  const json mixed = json::parse(R"({"etag":"e-mixed","generated_at":"g","bundle":{
      "workflow_deployments":[{"deployment_id":"w1","workflow_id":"wf","version":4,"schema":{"name":"Dailies"},
                               "deployed_at":"t","payload_hash":"h-w"}],
      "config_deployments":[
        {"deployment_id":"d-bad","deployment_type":"lut_catalog","version":1,"payload":"not a list",
         "payload_hash":"h-bad","deployed_at":"t"},
        {"deployment_id":"d-ok","deployment_type":"notification_defaults","version":2,"payload":{},
         "payload_hash":"h-ok","deployed_at":"t"}]}})");
  portal.script({{"bundle", {{"envelope", mixed}}}});
  // Taken before the step, so that the stored poll time can be shown to come from this pass.
  const std::string before = base::now_utc_rfc3339();
  auto failed = sync_deployments(*s.engine, s.engine->snapshot_config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Cloud error: Deployment apply/ack had failures; preserving previous ETag for retry");
  const auto bundle = portal.requests_to("/deployments/bundle/latest");
  ASSERT_EQ(bundle.size(), 1u);
  // The tag is stored bare and put in quotes for the header, as HTTP writes entity tags.
  EXPECT_EQ(header(bundle[0], "if-none-match"), "\"e-old\"");
  // Config items come first and the workflow last, although the bundle lists workflows first. The
  // site is null because these settings name none.
  EXPECT_EQ(bodies(portal.requests_to("/deployments/sync-status")), json::parse(R"([
      {"station_id":"st 1/a","site_id":null,"deployment_type":"lut_catalog","deployment_id":"d-bad","version":1,
       "status":"failed","payload_hash":"h-bad",
       "error_text":"Cloud error: Invalid payload for deployment type lut_catalog"},
      {"station_id":"st 1/a","site_id":null,"deployment_type":"notification_defaults","deployment_id":"d-ok",
       "version":2,"status":"applied","payload_hash":"h-ok","error_text":null},
      {"station_id":"st 1/a","site_id":null,"deployment_type":"workflow","deployment_id":"w1","version":4,
       "status":"applied","payload_hash":"h-w","error_text":null}])"));
  EXPECT_EQ(meta(s, kBundleEtagKey), "e-old");
  ASSERT_TRUE(meta(s, kLastDeploymentPollKey));
  EXPECT_GE(*meta(s, kLastDeploymentPollKey), before);
  // The workflow was saved under its workflow_id, with the name taken from its schema, in spite of
  // the failed item.
  EXPECT_EQ(*s.db->query_one("SELECT name FROM workflows WHERE id = 'wf'")->text(0), "Dailies");

  // An acknowledgement the portal refuses is a failure too, logged with the item's id.
  portal.script({{"bundle", {{"envelope", good_envelope("e2")}}}, {"ack", {{"fail", {{"d-ok", 500}}}}}});
  // The failed pass recorded a poll time, so without this the next call would return early and no
  // acknowledgement would be tried.
  ASSERT_TRUE(s.db->execute("DELETE FROM portal_deployment_meta WHERE key = 'last_deployment_poll_at'"));
  // The item itself is valid; the portal answers its acknowledgement with 500, and that alone
  // fails the step and keeps the tag.
  EXPECT_FALSE(sync_deployments(*s.engine, s.engine->snapshot_config()));
  EXPECT_EQ(meta(s, kBundleEtagKey), "e-old");
}

// A deployed connector that cannot be read is acknowledged failed with the reader's message,
// and the integration actions go on with the records deployed before it.
TEST(PortalStepsTest, AnUnreadableConnectorIsAcknowledgedFailedAndActionsGoOn) {
  Station s;
  FakePortal portal(s.dir.path());
  ASSERT_TRUE(save_portal_sync_config(*s.engine, s.config_for(portal.url())));
  s.engine->replace_runtime_flags({.desktop_pull_deployments = true});
  const fs::path good_out = s.dir.path() / "from-connector";
  // Deployment id and hash are derived from the tag, e1 giving d-e1 and h-e1, so an
  // acknowledgement can be traced to its bundle.
  auto envelope = [](const std::string& etag, const json& connectors) {
    json item = {{"deployment_id", "d-" + etag}, {"deployment_type", "integration_connectors"}, {"version", 3},
                 {"payload", connectors}, {"payload_hash", "h-" + etag}, {"deployed_at", "t"}};
    return json{{"etag", etag},
                {"generated_at", "g"},
                {"bundle", {{"workflow_deployments", json::array()}, {"config_deployments", json::array({item})}}}};
  };
  // This directory is known only through the connector's stored config, so a later export that
  // creates it must have read that record.
  const json good = json::array(
      {json{{"id", "edl-1"}, {"connector_key", "editorial.edl"}, {"config", {{"output_dir", good_out.string()}}}}});
  portal.script({{"bundle", {{"envelope", envelope("e1", good)}}}});
  ASSERT_TRUE(sync_deployments(*s.engine, s.engine->snapshot_config()));

  // connector_key is null where a text is required.
  const json bad = json::array({json{{"id", "x"}, {"connector_key", nullptr}, {"display_name", "Typo"}}});
  portal.script({{"bundle", {{"envelope", envelope("e2", bad)}}}});
  ASSERT_TRUE(s.db->execute("DELETE FROM portal_deployment_meta WHERE key = 'last_deployment_poll_at'"));
  EXPECT_FALSE(sync_deployments(*s.engine, s.engine->snapshot_config()));
  const auto acks = bodies(portal.requests_to("/deployments/sync-status"));
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["status"], "applied");
  // The error text carries the path to the wrong value: [0] is the first connector in the payload.
  // The portal's operator can see from it which record to correct.
  EXPECT_EQ(acks[1], json::parse(R"({"station_id":"st 1/a","site_id":null,"deployment_type":"integration_connectors",
      "deployment_id":"d-e2","version":3,"status":"failed","payload_hash":"h-e2",
      "error_text":"Cloud error: Invalid payload for deployment type integration_connectors: [0].connector_key: invalid type: null, expected a string"})"));
  EXPECT_EQ(meta(s, kBundleEtagKey), "e1") << "the refused bundle comes again";

  // An export naming only its format, and one naming the connector deployed before, both run.
  enterprise::EnterpriseRuntime runtime(s.db, enterprise::register_builtin_capabilities(),
                                        std::shared_ptr<const crypto::FieldKey>(s.secrets, &s.secrets->key));
  // A clip of 250 frames at 25 frames per second, ten seconds long.
  const json asset = {{"clip_id", "c1"}, {"clip_name", "A001C001"}, {"source_path", "/m/A001C001.mov"},
                      {"frame_rate", 25}, {"duration_frames", 250}};
  const fs::path named_out = s.dir.path() / "named";
  // The first payload brings its connector key and output directory along. The second gives just
  // the id edl-1 and must find both in the stored connector.
  for (const json& payload :
       {json{{"connector_key", "editorial.edl"}, {"output_dir", named_out.string()}, {"assets", {asset}}},
        json{{"connector_id", "edl-1"}, {"assets", {asset}}}}) {
    auto r = enterprise::execute_connector_action(runtime, "editorial_export", payload, std::nullopt);
    ASSERT_TRUE(r) << payload.dump() << ": " << r.error().message();
    EXPECT_TRUE(r->success);
  }
  // Each export has a directory of its own, so the two checks cannot be met by one of them writing
  // twice.
  EXPECT_TRUE(fs::exists(named_out));
  EXPECT_TRUE(fs::exists(good_out)) << "the connector deployed before keeps its settings";
}

// Follows one station through the outcomes of a poll: a bundle applied, a call before the next
// poll is due, an unchanged bundle, and replies that fail. Just the first two successful polls may
// move the stored poll time.
TEST(PortalStepsTest, ACleanBundleKeepsItsTagAndAnUnchangedOneOnlyMovesThePollTime) {
  Station s;
  FakePortal portal(s.dir.path());
  auto config = s.config_for(portal.url());
  // An hour is far longer than the test takes, so a second call made right away is not due.
  config.deployment_poll_interval_secs = 3600;
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  s.engine->replace_runtime_flags({.desktop_pull_deployments = true});
  portal.script({{"bundle", {{"envelope", good_envelope("e2")}}}});
  ASSERT_TRUE(sync_deployments(*s.engine, config));
  EXPECT_EQ(meta(s, kBundleEtagKey), "e2");
  // A config item's payload is kept as JSON text under "config:" followed by its deployment type.
  EXPECT_EQ(*s.db->query_one("SELECT value FROM portal_deployment_meta WHERE key = 'config:workflow_defaults'")->text(0),
            R"({"retries":1})");

  // Not due yet: no request.
  ASSERT_TRUE(sync_deployments(*s.engine, config));
  // A call that comes too early returns success without contacting the portal.
  EXPECT_EQ(portal.requests_to("/deployments/bundle/latest").size(), 1u);

  // Due again (a poll time that is no time counts as due): the tag goes back, 304 comes.
  ASSERT_TRUE(s.db->with([](db::Connection& c) { return set_deployment_meta(c, kLastDeploymentPollKey, "soon"); }));
  // Acknowledgements and the time of the last apply are noted first, because an unchanged bundle
  // must alter neither.
  const auto acks_before = portal.requests_to("/deployments/sync-status").size();
  const json applied_before = *s.db->query_one("SELECT last_applied_at FROM portal_deployment_state")->text(0);
  ASSERT_TRUE(sync_deployments(*s.engine, config));
  const auto bundles = portal.requests_to("/deployments/bundle/latest");
  ASSERT_EQ(bundles.size(), 2u);
  EXPECT_EQ(header(bundles[1], "if-none-match"), "\"e2\"");
  // The log holds the portal's own answer too, which shows that it recognised the tag.
  EXPECT_EQ(bundles[1]["status"], 304);
  EXPECT_NE(meta(s, kLastDeploymentPollKey), "soon");
  // The unreadable value has been replaced by a real time, so the normal interval applies from
  // here on.
  EXPECT_TRUE(base::parse_rfc3339(*meta(s, kLastDeploymentPollKey)));
  EXPECT_EQ(meta(s, kBundleEtagKey), "e2");
  EXPECT_EQ(portal.requests_to("/deployments/sync-status").size(), acks_before) << "nothing applied again";
  EXPECT_EQ(*s.db->query_one("SELECT last_applied_at FROM portal_deployment_state")->text(0),
            applied_before.get<std::string>());

  // A reply that is no bundle, or a failing status, changes nothing stored.
  ASSERT_TRUE(s.db->with([](db::Connection& c) { return set_deployment_meta(c, kLastDeploymentPollKey, "x"); }));
  // An empty 204 is treated as a reply to parse and fails there, and a bundle lacking one of its
  // two lists is refused as a whole. The 503 is reported by its status, not as an invalid payload.
  const struct {
    json bundle;
    std::string error;
  } failures[] = {
      {{{"status", 204}, {"body", ""}}, "Cloud error: deployment payload invalid: EOF while parsing a value"},
      {{{"status", 200}, {"body", R"({"etag":"e3","generated_at":"g","bundle":{"workflow_deployments":[]}})"}},
       "Cloud error: deployment payload invalid: missing field `config_deployments`"},
      {{{"status", 503}, {"body", ""}}, "Cloud error: deployment endpoint returned 503 Service Unavailable"},
  };
  // Nothing needs resetting between rounds: a failed poll leaves the time at "x", which is no time
  // and so counts as due again.
  for (const auto& f : failures) {
    portal.script({{"bundle", f.bundle}});
    auto r = sync_deployments(*s.engine, config);
    ASSERT_FALSE(r) << f.bundle.dump();
    // Comparing the beginning leaves room for details the parser adds after its message.
    EXPECT_TRUE(r.error().message().starts_with(f.error)) << r.error().message();
    EXPECT_EQ(meta(s, kLastDeploymentPollKey), "x");
    EXPECT_EQ(meta(s, kBundleEtagKey), "e2");
  }
  // The changed settings are handed to the step without being saved, so the address in its
  // argument is the one used. Nothing listens on that port, so the request fails before any status
  // exists.
  config.admin_api_url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  auto unreachable = sync_deployments(*s.engine, config);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("Cloud error: deployment sync request failed: "));
}

// An organisation id from the settings is one segment of each endpoint's path, never a way
// to another endpoint or organisation.
TEST(PortalStepsTest, TheOrganisationIdIsOnePathSegmentOfEveryEndpoint) {
  Station s;
  FakePortal portal(s.dir.path());
  auto config = s.config_for(portal.url());
  // Put into a path raw, the slashes and dots would lead to another endpoint, the question mark
  // would start a query and the hash would cut off the rest.
  config.org_id = "org 1/../../sync/events?x=1#y";
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  // One session at noon of the closed day gives the analytics step something to count.
  ASSERT_TRUE(s.db->execute("INSERT INTO ingest_sessions (id, card_id, card_name, card_format, started_at, "
                            "source_path, total_bytes) VALUES ('s1', 'k', 'A001', 'arri', ?1, '/c', 10)",
                            {closed_analytics_day(base::Clock::now()) + "T12:00:00Z"}));
  portal.script({{"runtime", {{"flags", kFlagsOn}}}, {"bundle", {{"envelope", good_envelope("e1")}}},
                 {"analytics", {{"status", 200}}}});
  ASSERT_TRUE(run_portal_sync(*s.engine));

  // Slash, question mark, equals sign, hash and space are encoded. The dots stay as they are:
  // between encoded slashes they are ordinary characters of one segment.
  const std::string org = "/api/v1/orgs/org%201%2F..%2F..%2Fsync%2Fevents%3Fx%3D1%23y/";
  std::vector<std::string> tails;
  for (const auto& r : portal.all_requests()) {
    const std::string path = r["path"];
    ASSERT_TRUE(path.starts_with(org)) << path;
    // Cuts out what lies between the organisation and the query, such as "runtime/desktop". The
    // id's own question mark is encoded, so the first raw one starts the query. Without a query
    // the length becomes huge and substr stops at the end.
    tails.push_back(path.substr(org.size(), path.find('?', org.size()) - org.size()));
  }
  // The order is that of the steps in a run. No push appears, because the outbox is empty.
  EXPECT_EQ(tails, (std::vector<std::string>{"runtime/desktop", "deployments/bundle/latest",
                                             "deployments/sync-status", "analytics/daily"}));
}

// The upload covers the last finished day and then stores that day as its marker. The marker stops
// a second upload for the same day, and a refused upload leaves it unset.
TEST(PortalStepsTest, AnalyticsGoOnceADayForTheClosedDay) {
  Station s;
  FakePortal portal(s.dir.path());
  auto config = s.config_for(portal.url());
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  const std::string yesterday = closed_analytics_day(base::Clock::now());
  // The first session lies in the closed day with 10 bytes, the second is from now with 99, so an
  // upload that mixed the days would report 109.
  ASSERT_TRUE(s.db->execute("INSERT INTO ingest_sessions (id, card_id, card_name, card_format, started_at, "
                            "source_path, total_bytes) VALUES ('s1', 'k', 'A001', 'arri', ?1, '/c', 10), "
                            "('s2', 'k2', 'A002', 'arri', ?2, '/c', 99)",
                            {yesterday + "T12:00:00Z", base::now_utc_rfc3339()}));

  portal.script({{"analytics", {{"status", 500}, {"body", "oops"}}}});
  auto refused = upload_daily_analytics(*s.engine, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Cloud error: analytics POST 500 Internal Server Error: oops");
  // Without a marker the same day is tried again at the next opportunity.
  EXPECT_EQ(get_portal_sync_value(*s.db, kLastAnalyticsSyncKey), std::nullopt);
  // Of a long reply only its first 4 KiB reach the error (and the log).
  portal.script({{"analytics", {{"status", 502}, {"body", std::string(100000, 'g')}}}});
  EXPECT_EQ(upload_daily_analytics(*s.engine, config).error().message(),
            "Cloud error: analytics POST 502 Bad Gateway: " + std::string(4096, 'g'));

  portal.script({{"analytics", {{"status", 200}}}});
  // The first run uploads and stores the day; the second finds it stored and sends nothing.
  ASSERT_TRUE(run_portal_sync(*s.engine));
  ASSERT_TRUE(run_portal_sync(*s.engine));
  const auto uploads = portal.requests_to("/analytics/daily");
  ASSERT_EQ(uploads.size(), 3u) << "the two refused ones and one more";
  EXPECT_EQ(uploads[2]["path"], "/api/v1/orgs/org-1/analytics/daily");
  EXPECT_EQ(header(uploads[2], "x-station-id"), testing::kStation);
  // The station header is sent, but this endpoint gets no signature.
  EXPECT_EQ(header(uploads[2], "x-station-signature"), "<none>");
  const json body = json::parse(uploads[2]["body"].get<std::string>());
  EXPECT_EQ(body["day"], yesterday);
  EXPECT_EQ(body["bytes_ingested"], 10) << "only the closed day";
  EXPECT_EQ(body["cards_ingested"], 1);
  EXPECT_EQ(get_portal_sync_value(*s.db, kLastAnalyticsSyncKey), yesterday);

  // Telemetry off: nothing read or sent.
  ASSERT_TRUE(set_portal_sync_value(*s.db, kLastAnalyticsSyncKey, "2000-01-01"));
  config.telemetry_enabled = false;
  ASSERT_TRUE(upload_daily_analytics(*s.engine, config));
  EXPECT_EQ(portal.requests_to("/analytics/daily").size(), uploads.size());
  // The marker did not move either, so the skipped upload is not taken for a finished one.
  EXPECT_EQ(get_portal_sync_value(*s.db, kLastAnalyticsSyncKey), "2000-01-01");
}

// Runtime, deployment and analytics steps all get a 500 here. The run still reaches the push, and
// its result counts the events sent, without an error from the earlier steps.
TEST(PortalStepsTest, StepFailuresDoNotStopThePush) {
  Station s;
  FakePortal portal(s.dir.path());
  ASSERT_TRUE(save_portal_sync_config(*s.engine, s.config_for(portal.url())));
  // The failing runtime reply leaves the switches alone. Were this one not already on, the bundle
  // step would send nothing and three requests would arrive, not four.
  s.engine->replace_runtime_flags({.desktop_pull_deployments = true});
  ASSERT_TRUE(enqueue_portal_event(*s.db, "activity.job.completed", "job-a", "t", "org-1", std::nullopt,
                                   json::object()));
  portal.script({{"runtime", {{"status", 500}, {"body", ""}}},
                 {"bundle", {{"status", 500}, {"body", ""}}},
                 {"analytics", {{"status", 500}, {"body", ""}}}});
  auto sent = run_portal_sync(*s.engine);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 1u);
  // In order: runtime, bundle, analytics, push.
  std::vector<std::string> paths;
  // Forty characters are enough for the parts searched below:
  // "/api/v1/orgs/org-1/deployments/bundle" has 37.
  for (const auto& r : portal.all_requests()) paths.push_back(r["path"].get<std::string>().substr(0, 40));
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_NE(paths[0].find("/runtime/desktop"), std::string::npos);
  EXPECT_NE(paths[1].find("/deployments/bundle"), std::string::npos);
  EXPECT_NE(paths[2].find("/analytics/daily"), std::string::npos);
  EXPECT_NE(paths[3].find("/sync/events"), std::string::npos);
}

// A ticket is sent at once and does not pass through the outbox. The test covers the request's
// exact form, the handling of the metadata text, the error made from each kind of answer, and
// empty settings.
TEST(PortalFeedbackTest, TicketsAndTheirAnswers) {
  Station s;
  FakePortal portal(s.dir.path());
  // Two slashes at the end of the base address must not show up in the endpoint's path.
  auto config = s.config_for(portal.url("//"));
  config.station_id = "s";
  config.org_id = "o";
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));

  ASSERT_TRUE(submit_feedback(*s.engine, "t", "d", R"({"os":"x","app_version":"1"})"));
  auto tickets = portal.requests_to("/api/v1/support/tickets");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0]["path"], "/api/v1/support/tickets");
  EXPECT_EQ(tickets[0]["verdict"], "ticket");
  // The text comparison shows keys sorted at both levels: the metadata was given with os first and
  // arrives with app_version first.
  EXPECT_EQ(tickets[0]["body"],
            R"({"description":"d","metadata":{"app_version":"1","os":"x"},"org_id":"o","station_id":"s","subject":"t"})");
  EXPECT_EQ(header(tickets[0], "x-station-id"), "s");
  EXPECT_EQ(header(tickets[0], "x-station-signature"), "<none>") << "tickets are not signed";
  EXPECT_EQ(header(tickets[0], "authorization"), std::string("Bearer ") + testing::kToken);
  const auto names = testing::header_names(tickets[0]);
  // Gives the position of a header name, matched with its letter case. A name that is missing
  // gives the list's length, so presence has to be checked separately, as done above for the
  // authorization.
  const auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("X-Station-Id"), at("content-type"));
  EXPECT_LT(at("content-type"), at("authorization"));

  // Metadata that is not JSON does not hold up the ticket; an empty object goes in its place.
  EXPECT_TRUE(submit_feedback(*s.engine, "t", "d", "not json"));
  EXPECT_EQ(json::parse(portal.requests_to("/api/v1/support/tickets").back()["body"].get<std::string>())["metadata"],
            json::object());
  // Valid JSON of another kind than an object is passed on unchanged.
  EXPECT_TRUE(submit_feedback(*s.engine, "t", "d", "[1, 2]"));
  EXPECT_EQ(json::parse(portal.requests_to("/api/v1/support/tickets").back()["body"].get<std::string>())["metadata"],
            json::array({1, 2}));

  // The 201 is accepted whatever its body says. In the refusals the status leads and the body
  // follows, at most 4096 bytes of it; a body that cannot be read leaves that part empty, and the
  // status is still reported.
  const struct {
    json script;
    std::string error;  // "": accepted
  } answers[] = {
      {{{"status", 201}, {"body", "anything"}}, ""},
      {{{"status", 500}, {"body", "oops"}}, "feedback POST 500 Internal Server Error: oops"},
      {{{"status", 403}, {"body", "denied"}, {"unreadable", true}}, "feedback POST 403 Forbidden: "},
      {{{"status", 599}, {"body", "?"}}, "feedback POST 599 <unknown status code>: ?"},
      // A body that stalls once the status is in: what arrived within 5 s, then the status.
      {{{"status", 403}, {"body", "denied"}, {"stalls", true}}, "feedback POST 403 Forbidden: denied"},
      {{{"status", 500}, {"body", std::string(10000, 'b')}}, "feedback POST 500 Internal Server Error: " + std::string(4096, 'b')},
  };
  for (const auto& a : answers) {
    portal.script({{"tickets", a.script}});
    auto r = submit_feedback(*s.engine, "t", "d", "{}");
    if (a.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << a.script.dump();
      // The error is a plain text here, without the "Cloud error: " that the sync steps put in
      // front.
      EXPECT_EQ(r.error(), a.error);
    }
  }

  // Empty station and organisation go as empty texts, the station header empty too; a blank
  // token sends no authorization (which this portal then refuses).
  config.station_id = "";
  config.org_id = "";
  config.auth_token = "   ";
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  // An empty script drops the last scripted answer, so the portal judges the request itself and
  // answers 401 for the missing token.
  portal.script(json::object());
  EXPECT_EQ(submit_feedback(*s.engine, "t", "", "{}").error(), "feedback POST 401 Unauthorized: {}");
  const auto last = portal.requests_to("/api/v1/support/tickets").back();
  EXPECT_EQ(header(last, "x-station-id"), "");
  EXPECT_EQ(header(last, "authorization"), "<none>");
  EXPECT_EQ(last["body"], R"({"description":"","metadata":{},"org_id":"","station_id":"","subject":"t"})");
}

// Separates a portal that is not set up, where no request is tried, from one that cannot be
// reached or whose address is refused.
TEST(PortalFeedbackTest, NotConfiguredOrUnreachable) {
  Station s;
  FakePortal portal(s.dir.path());
  auto config = s.config_for(portal.url());
  config.enabled = false;
  // submit_feedback takes its settings from the engine, so each change has to be saved before the
  // next call.
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  const std::string not_configured = "Portal sync not configured \u2014 cannot submit feedback";
  EXPECT_EQ(submit_feedback(*s.engine, "t", "d", "{}").error(), not_configured);
  config.enabled = true;
  // An address of spaces counts as none, even with the sync enabled, and gives the same message as
  // a disabled one.
  config.admin_api_url = "   ";
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  EXPECT_EQ(submit_feedback(*s.engine, "t", "d", "{}").error(), not_configured);
  EXPECT_TRUE(portal.all_requests().empty());

  // With no listener on the port there is no status to report, so the text says "failed" where an
  // answered request would show its code.
  config.admin_api_url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  auto unreachable = submit_feedback(*s.engine, "t", "d", "{}");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("feedback POST failed: ")) << unreachable.error();
  // Saving a plain http address to another host succeeds; the refusal comes on sending and names
  // the full endpoint address, not just the base.
  config.admin_api_url = "http://portal.example";
  ASSERT_TRUE(save_portal_sync_config(*s.engine, config));
  EXPECT_EQ(submit_feedback(*s.engine, "t", "d", "{}").error(),
            "feedback POST failed: Portal URL must use https: http://portal.example/api/v1/support/tickets");
}

}  // namespace
}  // namespace holvex::portal_sync
