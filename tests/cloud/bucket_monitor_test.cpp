// Bucket watches through the product's commands and the monitor's passes against a real
// moto_server: new keys start the watch's workflow once, a prefix past 1000 objects is still
// followed, due times, bad credentials, and one loop however the monitor is switched.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "cloud/bucket_monitor.hpp"
#include "cloud/connectivity.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "cloud/moto_fixture.hpp"
#include "cloud/s3_client.hpp"
#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "workflow/workflow_fixture.hpp"

namespace holvex::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads and writes fail while removal succeeds. add_provider still has to succeed with this store,
// so inserting a provider must cope with a credential store that can't take the secret.
class NoStore : public platform::CredentialStore {
public:
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> set(std::string_view, std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> remove(std::string_view, std::string_view) override { return {}; }
};

// Sets only the three fields that decide whether a watch is due; the rest keep their defaults.
BucketWatch watch_polled(std::optional<std::string> at, std::int32_t interval, bool enabled = true) {
  BucketWatch w;
  w.last_poll_at = std::move(at);
  w.poll_interval_secs = interval;
  w.enabled = enabled;
  return w;
}

// Checks the plain functions behind a poll with fixed values, without a database, a server or a
// running monitor.
TEST(BucketWatchRulesTest, DueTimesKeyOrderAndTheContextText) {
  // The reference instant. Each case's "after" is added to it to form the current time, and the
  // valid stamps in the table name this same instant.
  const auto last = *base::parse_rfc3339("2026-03-01T09:15:02.123456700+00:00");
  struct Case {
    const char* what;
    BucketWatch w;
    std::chrono::nanoseconds after;
    bool due;
  };
  // The limit is inclusive: 299.9 s into a 300 s interval is too early, exactly 300 s is due.
  // 11:15:02 at +02:00 is 09:15:02 UTC, so the offset must be applied before comparing. A stamp
  // that can't be parsed counts as never polled, and an interval of zero or below is due at once.
  const std::vector<Case> cases = {
      {"never polled", watch_polled(std::nullopt, 300), 0s, true},
      {"disabled", watch_polled(std::nullopt, 300, false), 1000s, false},
      {"stamp not a time", watch_polled("yesterday", 300), 0s, true},
      {"299.9 s of 300", watch_polled("2026-03-01T09:15:02.123456700+00:00", 300), 299900ms, false},
      {"300 s of 300", watch_polled("2026-03-01T09:15:02.123456700+00:00", 300), 300s, true},
      {"other offset, same instant", watch_polled("2026-03-01T11:15:02.1234567+02:00", 300), 300s, true},
      {"interval 0", watch_polled("2026-03-01T09:15:02.123456700+00:00", 0), 0s, true},
      {"negative interval", watch_polled("2026-03-01T09:15:02.123456700+00:00", -5), 0s, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(watch_is_due(c.w, last + std::chrono::duration_cast<base::Clock::duration>(c.after)), c.due) << c.what;
  // A day that doesn't exist is refused, not rolled over into March, and so is a time without an
  // offset, which would not name one instant.
  EXPECT_FALSE(base::parse_rfc3339("2026-02-30T00:00:00Z"));
  EXPECT_FALSE(base::parse_rfc3339("2026-03-01T09:15:02"));
  EXPECT_EQ(base::format_utc_rfc3339(*base::parse_rfc3339("2026-03-01T09:15:02.5Z")), "2026-03-01T09:15:02.500+00:00");

  // Keys compare by byte value, so "B" sorts before "a" and is dropped. The last seen key itself
  // is dropped too, leaving "ab" and "c".
  EXPECT_EQ(new_keys_after({"B", "a", "ab", "c"}, std::string("a")), (std::vector<std::string>{"ab", "c"}));
  // "in/b2" sorts before "in/c" and is therefore skipped even if it was uploaded later; only
  // "in/d" counts as new.
  EXPECT_EQ(new_keys_after({"in/b2", "in/d"}, std::string("in/c")), (std::vector<std::string>{"in/d"}));
  EXPECT_EQ(new_keys_after({"x", "y"}, std::nullopt), (std::vector<std::string>{"x", "y"}));

  BucketWatch w;
  w.id = "W";
  w.provider_id = "P";
  w.bucket = "watched";
  // The text is compared exactly, so the field names must come out in alphabetical order and
  // without spaces.
  EXPECT_EQ(bucket_watch_context(w, {"in/a", "in/b"}),
            R"({"bucket":"watched","new_keys":["in/a","in/b"],"provider_id":"P","watch_id":"W"})");
}

class BucketMonitorTest : public ::testing::Test {
protected:
  // Inserts the row directly, so a test can store credentials text that isn't usable, such as "{}"
  // or "not json". The watches name their own bucket.
  void add_provider(const std::string& id, const std::string& credentials) {
    const CloudProvider p{id, id, "MinIO", credentials, "unused", "", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00"};
    ASSERT_TRUE(insert_cloud_provider(w_.db(), ProviderKeys{w_.key(), *store_}, p));
  }
  std::shared_ptr<BucketMonitor> monitor(std::chrono::milliseconds tick = 10s) {
    // The engine belongs to w_, so the monitor gets a shared_ptr with an empty owner that points
    // to it without ever deleting it. The app must therefore outlive any use of the engine by the
    // monitor.
    auto m = std::make_shared<BucketMonitor>(w_.db_ptr(), w_.key(), store_,
                                             std::shared_ptr<workflow::WorkflowEngine>(std::shared_ptr<void>{}, &w_.engine()),
                                             tick);
    // Registering the monitor with the app lets the start and stop commands reach the same
    // instance that the test holds.
    w_.app().services().manage(m);
    return m;
  }
  // Runs one pass by hand. Tests assert on its results as soon as it returns, so they need no
  // waiting and no running loop.
  void pass(BucketMonitor& m) { m.run_pass(&w_.events()); }
  // Reads the watch back through the command, as the front end would see it. The result is a JSON
  // null when no watch has the id.
  json watch(const std::string& id) {
    for (const auto& x : w_.call("get_bucket_watches"))
      if (x["id"] == id) return x;
    return nullptr;
  }
  // Clearing the stamp puts the watch back in the "never polled" state, so the next pass polls it
  // without the test having to sit out the interval. The last seen key stays as it is.
  void make_due(const std::string& id) {
    ASSERT_TRUE(w_.db().execute("UPDATE bucket_watches SET last_poll_at = NULL WHERE id = ?1", {id}));
  }

  workflow::testing::WorkflowApp w_;
  std::shared_ptr<platform::CredentialStore> store_ = std::make_shared<NoStore>();
};

// Covers the stored records only. Nothing is polled, so the provider can do with empty credentials
// and no server is started.
TEST_F(BucketMonitorTest, TheWatchCommandsKeepTheirRecordsAndRefuseWhatNamesNothing) {
  add_provider("prov", "{}");
  EXPECT_EQ(w_.call_text("get_bucket_watches"), "[]");
  // Only the provider and bucket are given, so the checks below pin the defaults: an empty prefix,
  // no workflow, enabled, and a poll every 30 seconds.
  auto added = w_.call("add_bucket_watch", {{"providerId", "prov"}, {"bucket", "watched"}});
  const std::string id = added["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(added["prefix"], "");
  EXPECT_EQ(added["auto_workflow_id"], nullptr);
  EXPECT_EQ(added["last_seen_key"], nullptr);
  EXPECT_EQ(added["last_poll_at"], nullptr);
  EXPECT_EQ(added["enabled"], true);
  EXPECT_EQ(added["poll_interval_secs"], 30);
  EXPECT_EQ(w_.call("get_bucket_watches")[0], added);

  EXPECT_EQ(w_.error_of("add_bucket_watch", {{"providerId", "nobody"}, {"bucket", "watched"}}),
            "Database error: FOREIGN KEY constraint failed");
  // When adding, an empty workflow id is stored as given and fails the foreign key. It doesn't
  // mean "no workflow" here, unlike in the update further down.
  EXPECT_EQ(w_.error_of("add_bucket_watch", {{"providerId", "prov"}, {"bucket", "watched"}, {"autoWorkflowId", ""}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(w_.error_of("update_bucket_watch", {{"id", "nope"}}), "Cloud error: Bucket watch not found: nope");
  EXPECT_EQ(w_.call("update_bucket_watch", {{"id", id}}), added) << "nothing given changes nothing";

  const std::string flow = w_.create("Lab intake");
  auto changed = w_.call("update_bucket_watch", {{"id", id}, {"prefix", "in/"}, {"autoWorkflowId", flow},
                                                 {"pollIntervalSecs", 300}, {"enabled", false}});
  EXPECT_EQ(changed["prefix"], "in/");
  EXPECT_EQ(changed["auto_workflow_id"], flow);
  EXPECT_EQ(changed["poll_interval_secs"], 300);
  EXPECT_EQ(changed["enabled"], false);
  // In an update an empty workflow id clears the link, since leaving the field out already means
  // "keep it". An id that names no workflow is still refused by the foreign key.
  EXPECT_EQ(w_.call("update_bucket_watch", {{"id", id}, {"autoWorkflowId", ""}})["auto_workflow_id"], nullptr);
  EXPECT_EQ(w_.error_of("update_bucket_watch", {{"id", id}, {"autoWorkflowId", "missing"}}),
            "Database error: FOREIGN KEY constraint failed");

  // Deleting is idempotent for the caller: an unknown id gets the same null reply as a real one.
  EXPECT_EQ(w_.call("delete_bucket_watch", {{"id", "nope"}}), nullptr);
  EXPECT_EQ(w_.call("delete_bucket_watch", {{"id", id}}), nullptr);
  EXPECT_EQ(w_.call_text("get_bucket_watches"), "[]");

  // The queue commands on an empty queue, and their refusals.
  EXPECT_EQ(w_.call_text("get_offline_queue"), "[]");
  EXPECT_EQ(w_.call_text("get_offline_queue_stats"), R"({"pending":0,"syncing":0,"failed":0})");
  EXPECT_EQ(w_.error_of("retry_offline_item", {{"id", "q"}}), "Cloud error: Offline queue item not found: q");
  EXPECT_EQ(w_.call("clear_offline_queue"), nullptr);
  // Before its first probe the monitor counts the storage as reachable.
  w_.app().services().manage(std::make_shared<ConnectivityMonitor>(new_cloud_engine(w_.db_ptr(), w_.key(), store_)));
  EXPECT_EQ(w_.call_text("get_connectivity_status"), R"({"online":true,"providers":[]})");
}

TEST_F(BucketMonitorTest, NewKeysStartTheWorkflowOnceAndThePrefixIsFollowedPastAThousand) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  test::LogCapture log("holvex_lib::cloud::bucket_monitor");
  // Unchecked signatures: moto refuses signed query values holding "/", such as the prefix.
  test::MotoS3 moto({"watched"}, false);
  add_provider("prov", moto.credentials_json());
  // Credentials that can't be parsed, for the second watch below. It stays disabled until the end
  // of the test, so until then no pass may touch them.
  add_provider("bad", "not json");
  const auto client = *build_s3_client(moto.credentials());
  // "other/x" lies outside the watched prefix "in/" and must not turn up among the new keys.
  for (const auto* key : {"in/a", "in/b", "in/c", "other/x"}) ASSERT_TRUE(put_object(client, "watched", key, "1", ""));

  const std::string flow = w_.create("Lab intake");
  const std::string id = w_.call("add_bucket_watch", {{"providerId", "prov"}, {"bucket", "watched"}, {"prefix", "in/"},
                                                      {"autoWorkflowId", flow}})["id"];
  const std::string off = w_.call("add_bucket_watch", {{"providerId", "bad"}, {"bucket", "watched"}})["id"];
  (void)w_.call("update_bucket_watch", {{"id", off}, {"enabled", false}});
  // The loop is never started here; each poll happens in an explicit pass() call, which keeps the
  // order of uploads and polls fixed.
  auto m = monitor();

  pass(*m);
  auto runs = w_.call("get_workflow_executions", {{"workflowId", flow}});
  // A first poll has no last seen key, so the three objects already in the bucket all count as
  // new. They share one execution instead of starting one each.
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  const std::string context = R"({"bucket":"watched","new_keys":["in/a","in/b","in/c"],"provider_id":"prov","watch_id":")" +
                              id + R"("})";
  EXPECT_EQ(runs[0]["trigger_type"], "bucket_watch");
  EXPECT_EQ(runs[0]["trigger_context"], context);
  ASSERT_EQ(w_.events().named("bucket-new-files").size(), 1u);
  // The front end event and the workflow's trigger context carry the same text.
  EXPECT_EQ(w_.events().named("bucket-new-files")[0].payload, context);
  EXPECT_EQ(watch(id)["last_seen_key"], "in/c");
  EXPECT_TRUE(log.has("Bucket watch " + id + " triggered workflow " + flow + " (execution " +
                      runs[0]["id"].get<std::string>() + ")"));
  EXPECT_TRUE(log.has("Bucket watch " + id + " polled: 3 new objects"));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(off), std::string::npos) << "a disabled watch is never polled: " << l;

  // Not due again within its 30 s; b2 sorts before c and is never reported.
  for (const auto* key : {"in/b2", "in/d"}) ASSERT_TRUE(put_object(client, "watched", key, "1", ""));
  pass(*m);
  EXPECT_EQ(w_.events().named("bucket-new-files").size(), 1u);
  make_due(id);
  pass(*m);
  ASSERT_EQ(w_.events().named("bucket-new-files").size(), 2u);
  // The last seen key was "in/c", so of the two uploads only "in/d" sorts after it.
  EXPECT_EQ(json::parse(w_.events().named("bucket-new-files")[1].payload)["new_keys"], json::array({"in/d"}));
  EXPECT_EQ(w_.call("get_workflow_executions", {{"workflowId", flow}}).size(), 2u);

  // A prefix holding more than one page: the 1,001st key is found by the next poll.
  for (int i = 0; i <= 1000; ++i)
    ASSERT_TRUE(put_object(client, "watched", fmt::format("many/{:04}", i), "", ""));
  // The loop above writes 1,001 keys, many/0000 to many/1000. The zero padding makes byte order
  // match number order, so the first poll ends at the thousandth key, many/0999, and the next poll
  // must carry on from there to find many/1000.
  const std::string many = w_.call("add_bucket_watch", {{"providerId", "prov"}, {"bucket", "watched"}, {"prefix", "many/"}})["id"];
  pass(*m);
  EXPECT_EQ(watch(many)["last_seen_key"], "many/0999");
  make_due(many);
  pass(*m);
  EXPECT_EQ(watch(many)["last_seen_key"], "many/1000");
  EXPECT_EQ(json::parse(w_.events().named("bucket-new-files").back().payload)["new_keys"], json::array({"many/1000"}));

  // Credentials that do not parse fail the poll at every pass, whatever the interval.
  (void)w_.call("update_bucket_watch", {{"id", off}, {"enabled", true}, {"pollIntervalSecs", 300}});
  // Two passes in a row, far closer together than the 300 seconds of the watch, must each log the
  // failure.
  pass(*m);
  pass(*m);
  const std::string failed = "Bucket watch " + off + " poll failed: Cloud error: Invalid credentials JSON: parse error";
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 2) << failed;
  // A failed poll leaves no stamp behind. That is why the watch is still due at the next pass and
  // its interval doesn't hold it back.
  EXPECT_EQ(watch(off)["last_poll_at"], nullptr);
}

// Follows the loops through their log lines and the pass counter. No watches exist, so the passes
// need no server.
TEST_F(BucketMonitorTest, OneLoopPollsHoweverTheMonitorIsSwitched) {
  test::LogCapture log("holvex_lib::cloud::bucket_monitor");
  // A short tick lets several passes go by within the waits below.
  auto m = monitor(20ms);
  // Counts whole lines that match exactly, so "Bucket monitor started" doesn't also count the
  // "already running" line.
  const auto count = [&](const std::string& line) {
    const auto l = log.lines();
    return std::count(l.begin(), l.end(), line);
  };
  EXPECT_EQ(w_.call("stop_bucket_monitor"), nullptr) << "stop while off";
  EXPECT_EQ(w_.call("start_bucket_monitor"), nullptr);
  EXPECT_EQ(w_.call("start_bucket_monitor"), nullptr);
  EXPECT_EQ(count("Bucket monitor already running"), 1);
  EXPECT_EQ(count("Bucket monitor started"), 1);
  ASSERT_TRUE(test::eventually([&] { return m->passes() >= 3; }));

  // Stop then start at once: the old loop ends at its next pass, the new one goes on.
  (void)w_.call("stop_bucket_monitor");
  (void)w_.call("start_bucket_monitor");
  // The single "stopped" line belongs to the old loop, while running() must stay true for the new
  // one. An old loop that failed to notice the restart would never log it.
  ASSERT_TRUE(test::eventually([&] { return count("Bucket monitor stopped") == 1; }));
  EXPECT_EQ(count("Bucket monitor started"), 2);
  EXPECT_TRUE(m->running());
  // The counter is read after the old loop has ended, so the three further passes can only come
  // from the new one.
  const auto before = m->passes();
  ASSERT_TRUE(test::eventually([&] { return m->passes() >= before + 3; }));
  // Several ticks long, enough for a new loop that had wrongly picked up the earlier stop to log a
  // second "stopped" line.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("Bucket monitor stopped"), 1) << "the new loop still runs";

  (void)w_.call("stop_bucket_monitor");
  ASSERT_TRUE(test::eventually([&] { return count("Bucket monitor stopped") == 2; }));
  // Read after both loops have logged their end. At a 20 ms tick a leftover loop would have time
  // for about five more passes during the sleep and move the counter.
  const auto last = m->passes();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m->passes(), last) << "no loop is left";
}

}  // namespace
}  // namespace holvex::cloud
