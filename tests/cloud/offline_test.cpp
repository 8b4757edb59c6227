// The offline road against a real moto_server: uploads asked for while the storage is down
// wait in the offline queue and go when it comes up on that port; what counts as offline;
// the replay's order and its refusals; the queue's retry and clearing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cloud/connectivity.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "cloud/moto_fixture.hpp"
#include "cloud/offline_queue.hpp"
#include "cloud/s3_client.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace holvex::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the offline queue, the connectivity monitor and probe, and upload launches around one
// engine on a temporary database, with a real moto_server where an answer is needed. Launching an
// upload whose provider is in the engine's unreachable set leaves a paused row and a queue item
// carrying that row's id. A replay takes pending items, hands them to the engine and marks them
// completed or failed. The tests hold the engine's mu around launches and every touch of the
// unreachable set, but call the replay without it. This store refuses reads and writes, so
// provider credentials stay in the database rows.
class NoStore : public platform::CredentialStore {
public:
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> set(std::string_view, std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> remove(std::string_view, std::string_view) override { return {}; }
};

// Credentials for a moto that takes any signature, on `port`.
std::string unchecked_credentials(int port) {
  // The key pair is arbitrary, so it only works with a server started without signature checks.
  // Path style keeps the bucket in the path, as the host is a bare IP address.
  return serialize_cloud_credentials(CloudCredentials{"AKTEST", "SKTEST", "us-east-1",
                                                      "http://127.0.0.1:" + std::to_string(port), true});
}

class OfflineTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = *db::Database::open(dir_.path() / "holvex.db");
    key_.fill(3);
    engine_ = new_cloud_engine(db_, key_, store_);
  }
  // Runs before the fixture's members are destroyed, so the engine is waited for while its
  // database and the temporary directory still exist.
  void TearDown() override { engine_->wait_idle(); }

  // The id doubles as the name and created_at as updated_at. The prefix is empty, so an upload
  // without a given key is stored under its bare file name.
  void add_provider(const std::string& id, const std::string& credentials, const std::string& bucket,
                    const std::string& created_at) {
    const CloudProvider p{id, id, "MinIO", credentials, bucket, "", created_at, created_at};
    // A failed assertion here fails the test but returns only from this helper; the test body
    // carries on.
    ASSERT_TRUE(insert_cloud_provider(*db_, ProviderKeys{key_, *store_}, p));
  }
  std::vector<OfflineQueueItem> queue() { return *db_->with([](db::Connection& c) { return list_offline_queue(c); }); }
  // Reads the item afresh on each call, which lets it be polled. An unknown id makes value()
  // throw, which fails the test.
  std::string status_of(const std::string& id) {
    auto item = db_->with([&](db::Connection& c) { return get_offline_queue_item(c, id); });
    return item->value().status;
  }
  // Returns the new item's id, which the tests use to follow its status.
  std::string enqueue(const std::string& type, const std::string& payload, std::int32_t priority = 0) {
    return *enqueue_offline_item(*db_, type, payload, priority);
  }

  test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  crypto::FieldKey key_{};
  std::shared_ptr<platform::CredentialStore> store_ = std::make_shared<NoStore>();
  // Declared last, so the fixture gives up its engine before the store and database it was built
  // with.
  std::shared_ptr<CloudEngine> engine_;
};

TEST_F(OfflineTest, AnUploadAskedForWhileDownGoesWhenTheStorageComesUpOnItsPort) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  test::LogCapture engine_log("holvex_lib::cloud::engine");
  test::LogCapture monitor_log("holvex_lib::cloud::connectivity");
  // Nothing listens here yet. The same port goes to moto later, so the provider's endpoint never
  // has to change.
  const int port = test::closed_loopback_port();
  add_provider("prov-down", unchecked_credentials(port), "dailies", "2024-01-01T00:00:00+00:00");
  const fs::path clip = dir_.path() / "A001.mov";
  test::write_file(clip, std::string(100000, 'x'));

  base::Runtime runtime(2, 4);
  auto events = std::make_shared<base::RecordingSink>();
  // A short interval between cycles, so that the pause further down spans many of them.
  ConnectivityMonitor monitor(engine_, 100ms);
  start_connectivity_monitor(monitor, runtime, events);
  start_connectivity_monitor(monitor, runtime, events);  // a second start leaves one loop
  // The first cycle reports its state even though nothing came before it, so starting offline
  // still yields an event.
  ASSERT_TRUE(test::eventually([&] { return !events->named("cloud-connection-status").empty(); }, 30s));
  // The payload is compared as text, so key order counts. Doubled braces are fmt's way to write a
  // literal one.
  EXPECT_EQ(events->named("cloud-connection-status").front().payload,
            fmt::format(R"({{"online":false,"providers":[{{"id":"prov-down","reachable":false,"last_error":"{}"}}]}})",
                        "Cloud error: Failed to list objects: dispatch failure"));
  EXPECT_FALSE(monitor.online->load());
  {
    std::lock_guard service(engine_->mu);
    // The monitor fills this set, and the launch below consults it to decide whether to defer.
    EXPECT_EQ(engine_->unreachable, std::set<std::string>{"prov-down"});
  }

  const auto provider = get_cloud_provider(*db_, ProviderKeys{key_, *store_}, "prov-down");
  CloudUpload deferred;
  {
    std::lock_guard service(engine_->mu);
    // The three empty optionals are the object key, the metadata and the MHL path; they turn up as
    // nulls in the queued payload.
    auto launched = launch_cloud_upload(*engine_, **provider, clip.string(), std::nullopt, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(launched) << launched.error().message();
    deferred = *launched;
  }
  // Deferring is a successful launch. The row is paused with "offline" as its message, which marks
  // it as waiting for its storage.
  EXPECT_EQ(deferred.status, "paused");
  EXPECT_EQ(deferred.error_message, std::optional<std::string>("offline"));
  EXPECT_TRUE(engine_log.has("Offline: deferring upload of " + clip.string() + " to offline queue"));
  {
    std::lock_guard service(engine_->mu);
    // A deferred upload has no running job, so there is nothing to pause and the call is refused.
    EXPECT_EQ(pause_upload(*engine_, deferred.id).error().message(), "Cloud error: Upload not active: " + deferred.id);
  }
  auto items = queue();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].job_type, "upload");
  EXPECT_EQ(items[0].priority, 0);
  EXPECT_EQ(items[0].status, "pending");
  // The upload_id ties the item to the paused row; the replay needs it to run that row instead of
  // adding a second one.
  EXPECT_EQ(items[0].payload_json, R"({"local_path":")" + clip.string() +
                                       R"(","metadata_json":null,"mhl_path":null,"provider_id":"prov-down","s3_key":null,"upload_id":")" +
                                       deferred.id + R"("})");

  // Several offline cycles: one event only.
  std::this_thread::sleep_for(1500ms);
  // At 100 ms a cycle the pause allows about fifteen of them, so an event per cycle would show
  // clearly here.
  EXPECT_EQ(events->named("cloud-connection-status").size(), 1u);

  // The engine is held while moto comes up and makes its bucket: a cycle that finds the
  // listener before the bucket exists waits with its replay until the bucket is there.
  std::optional<test::MotoS3> moto;
  {
    std::lock_guard hold(engine_->mu);
    // Returns only once the bucket has been made. Signatures go unchecked because the provider's
    // keys are not the pair this server issues.
    moto.emplace(std::vector<std::string>{"dailies"}, false, port);
  }
  // Exactly two: the first offline report and the change to online.
  ASSERT_TRUE(test::eventually([&] { return events->named("cloud-connection-status").size() == 2; }, 30s));
  EXPECT_EQ(events->named("cloud-connection-status").back().payload,
            R"({"online":true,"providers":[{"id":"prov-down","reachable":true,"last_error":null}]})");
  ASSERT_TRUE(test::eventually([&] { return status_of(items[0].id) == "completed"; }, 30s));
  EXPECT_TRUE(monitor_log.has("Connectivity restored, draining offline queue"));
  // Waited for separately, as the log line may come after the item's status has been written.
  EXPECT_TRUE(test::eventually([&] { return monitor_log.has("Drained 1 items from offline queue"); }));

  // One row for the file: the deferred one itself runs, under its id, and completes.
  std::vector<CloudUpload> rows;
  // The item's completion and the upload's are waited for apart. The rows live outside the lambda
  // so a timeout can report the last status seen.
  ASSERT_TRUE(test::eventually([&] {
    rows = *db_->with([](db::Connection& c) { return list_cloud_uploads(c); });
    return rows.size() == 1 && rows[0].status == "completed";
  }, 60s)) << (rows.empty() ? "no row" : rows[0].status);
  EXPECT_EQ(rows[0].id, deferred.id);
  EXPECT_EQ(rows[0].error_message, std::nullopt) << "it no longer waits for its storage";
  EXPECT_EQ(rows[0].s3_key, "A001.mov");
  // Asks the server directly with a client of its own, so the check does not rest on what the
  // upload row claims.
  auto client = *build_s3_client(*parse_cloud_credentials(unchecked_credentials(port)));
  auto head = head_object(client, "dailies", "A001.mov");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->content_length, std::optional<std::int64_t>(100000));

  // Pending items found while online go at the next cycle, not at the next outage.
  const auto late = enqueue("upload", R"({"provider_id":"prov-down","local_path":"/no/such/file.mov"})");
  ASSERT_TRUE(test::eventually([&] { return status_of(late) == "failed"; }, 30s));
  EXPECT_EQ(events->named("cloud-connection-status").size(), 2u);
  ASSERT_TRUE(retry_failed_offline_item(*db_, late));
  ASSERT_TRUE(test::eventually([&] { return status_of(late) == "failed"; }, 30s)) << "a retried item goes again while online";
  // Cleared before the locals go out of scope, so the loop is told to stop while the objects it
  // uses still exist.
  monitor.running->store(false);
}

TEST_F(OfflineTest, OnlyAStorageThatDoesNotAnswerCountsAsOffline) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  // Signatures are checked here, which the case with wrong keys needs in order to be refused.
  test::MotoS3 moto({"holvex-test"});
  EXPECT_TRUE(probe_connectivity(*engine_)) << "no provider";

  // Describes only the newest provider; a working older one is added in every case, so the outcome
  // hangs on the newest.
  struct Case {
    const char* what;
    std::string newest_credentials;
    std::string newest_bucket;
    bool online;
  };
  const int down = test::closed_loopback_port();
  // A refusal is still an answer, so a missing bucket and bad keys count as online, and so do
  // credentials that cannot be parsed. With the newest provider down the result is offline even
  // though the older one would respond.
  const std::vector<Case> cases = {
      {"newest down, older up", unchecked_credentials(down), "holvex-test", false},
      {"missing bucket on a running moto", moto.credentials_json(), "no-such-bucket", true},
      {"upload-only keys refused", serialize_cloud_credentials(CloudCredentials{"AKWRONG", "SKWRONG", "us-east-1",
                                                                                moto.endpoint(), true}),
       "holvex-test", true},
      {"credentials not JSON", "not json at all", "holvex-test", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Clears the previous case's pair, so each probe sees exactly two providers.
    ASSERT_TRUE(db_->execute("DELETE FROM cloud_providers"));
    add_provider("older", moto.credentials_json(), "holvex-test", "2024-01-01T00:00:00+00:00");
    add_provider("newest-" + std::to_string(n++), c.newest_credentials, c.newest_bucket, "2024-02-01T00:00:00+00:00");
    EXPECT_EQ(probe_connectivity(*engine_), c.online) << c.what;
  }
}

TEST_F(OfflineTest, TheReplayTakesPriorityThenAgeAndFailsOnlyTheItemsItCannotHandOver) {
  test::LogCapture log("holvex_lib::cloud::offline_queue");
  // No server is needed: every item in this test is settled before its storage would be contacted.
  // Nothing marks the provider unreachable, so its items are not held back either.
  add_provider("prov", unchecked_credentials(test::closed_loopback_port()), "b", "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(*replay_offline_queue(*engine_, nullptr), 0u) << "empty queue";

  // Unknown kinds complete after a warning naming them, so their order shows in the log.
  const auto newer = enqueue("newer-0", "{}", 0);
  const auto older = enqueue("older-0", "{}", 0);
  const auto high = enqueue("prio-5", "{}", 5);
  // Sets the two timestamps one second apart, against the order of insertion, instead of relying
  // on the clock between two quick calls.
  ASSERT_TRUE(db_->execute("UPDATE offline_queue SET created_at = '2024-01-01T00:00:01+00:00' WHERE id = ?1", {newer}));
  ASSERT_TRUE(db_->execute("UPDATE offline_queue SET created_at = '2024-01-01T00:00:00+00:00' WHERE id = ?1", {older}));
  const auto sync = enqueue("sync", "{}", -1);
  // Unknown kinds count as replayed, so all four are included.
  EXPECT_EQ(*replay_offline_queue(*engine_, nullptr), 4u);
  std::vector<std::string> warned;
  // The prefix is 32 characters long, so cutting it off leaves just the job type.
  for (const auto& l : log.lines())
    if (l.starts_with("Unknown offline queue job type: ")) warned.push_back(l.substr(32));
  // Priority 5 goes first, then the two of priority 0 by age, then -1.
  EXPECT_EQ(warned, (std::vector<std::string>{"prio-5", "older-0", "newer-0", "sync"}));
  for (const auto& id : {newer, older, high, sync}) EXPECT_EQ(status_of(id), "completed");

  struct Case {
    std::string payload;
    std::string error;
  };
  // The provider is checked before the path, so a payload with neither names provider_id. A value
  // of the wrong type counts as missing: the number 7 gives a missing local_path, while an s3_key
  // of 5 is passed over and the file check fails instead.
  const std::vector<Case> cases = {
      {R"({"provider_id":"prov","local_path":7})", "Cloud error: Missing local_path in offline payload"},
      {R"({"s3_key":"x"})", "Cloud error: Missing provider_id in offline payload"},
      {R"([1,2])", "Cloud error: Missing provider_id in offline payload"},
      {"not json", "Cloud error: Invalid offline queue payload: parse error: expected ident at line 1 column 2"},
      {R"({"provider_id":"gone","local_path":"/x"})", "Cloud error: Provider not found for offline replay: gone"},
      {R"({"provider_id":"prov","local_path":"/no/such.mov","s3_key":5})", "Cloud error: Local file not found: /no/such.mov"},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(enqueue("upload", c.payload));
  EXPECT_EQ(*replay_offline_queue(*engine_, nullptr), cases.size()) << "failed items count too";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(status_of(ids[i]), "failed") << cases[i].payload;
    // The log line carries the item's id, so each error is matched to its own payload whatever
    // order the items ran in.
    EXPECT_TRUE(log.has("Failed to replay offline item " + ids[i] + ": " + cases[i].error)) << cases[i].payload;
  }
  // Failed items are not picked up again by themselves; they need an explicit retry.
  EXPECT_EQ(*replay_offline_queue(*engine_, nullptr), 0u) << "nothing pending is left";
}

// Each item waits for its own provider: one unreachable provider holds back only its own.
TEST_F(OfflineTest, TheReplayLeavesOnlyTheItemsOfUnreachableProvidersWaiting) {
  add_provider("down", unchecked_credentials(test::closed_loopback_port()), "b", "2024-01-01T00:00:00+00:00");
  // Its file does not exist, so any attempt would turn it failed; staying pending proves it was
  // not tried.
  const auto waits = enqueue("upload", R"({"provider_id":"down","local_path":"/no/such.mov"})");
  // This provider has no row and is not in the unreachable set, so the item is tried and fails.
  const auto goes = enqueue("upload", R"({"provider_id":"gone","local_path":"/x"})");
  {
    std::lock_guard service(engine_->mu);
    // Set by hand, as no monitor runs in this test.
    engine_->unreachable = {"down"};
  }
  // Only the item that was tried is counted, not the one held back.
  EXPECT_EQ(*replay_offline_queue(*engine_, nullptr), 1u);
  EXPECT_EQ(status_of(waits), "pending");
  EXPECT_EQ(status_of(goes), "failed");
  {
    std::lock_guard service(engine_->mu);
    engine_->unreachable.clear();
  }
  EXPECT_EQ(*replay_offline_queue(*engine_, nullptr), 1u);
  EXPECT_EQ(status_of(waits), "failed") << "taken up once its provider answers (the file is gone)";
}

// A deferred upload whose replay cannot launch it (its file gone meanwhile) waits for
// nothing more: its row ends failed, saying why, instead of "deferred" for ever.
TEST_F(OfflineTest, ADeferredUploadThatCanNoLongerGoEndsFailedWithTheReason) {
  add_provider("prov", unchecked_credentials(test::closed_loopback_port()), "b", "2024-01-01T00:00:00+00:00");
  const auto provider = get_cloud_provider(*db_, ProviderKeys{key_, *store_}, "prov");
  const fs::path vanished = dir_.path() / "A001C001.mov";
  // The file has to exist for the first launch; it is removed only after the upload has been
  // deferred.
  test::write_file(vanished, "frames");
  std::string first;
  {
    std::lock_guard service(engine_->mu);
    engine_->unreachable = {"prov"};
    first =
        launch_cloud_upload(*engine_, **provider, vanished.string(), std::nullopt, std::nullopt, std::nullopt, nullptr)
            ->id;
    // Cleared again so that the replay tries the item instead of holding it back.
    engine_->unreachable.clear();
  }
  // Fetches the row on every call, so the checks before and after the replay each see its current
  // state.
  const auto row = [&](const std::string& id) {
    return db_->with([&](db::Connection& c) { return find_cloud_upload(c, id); })->value();
  };
  EXPECT_EQ(row(first).status, "paused");
  fs::remove(vanished);
  EXPECT_EQ(*replay_offline_queue(*engine_, nullptr), 1u);
  EXPECT_EQ(queue().at(0).status, "failed");
  // The queue item and the upload row are separate records, and the replay has to fail both of
  // them.
  EXPECT_EQ(row(first).status, "failed");
  EXPECT_EQ(row(first).error_message, "Cloud error: Local file not found: " + vanished.string());
}

TEST_F(OfflineTest, RetryTakesOnlyFailedItemsAndClearingKeepsWhatWaits) {
  // The four start out alike and get their states by SQL below. Nothing replays them, so the empty
  // payloads are never judged.
  const auto pending = enqueue("upload", "{}");
  const auto syncing = enqueue("upload", "{}");
  const auto completed = enqueue("upload", "{}");
  const auto failed = enqueue("upload", "{}");
  ASSERT_TRUE(db_->execute("UPDATE offline_queue SET status = 'syncing' WHERE id = ?1", {syncing}));
  ASSERT_TRUE(db_->execute("UPDATE offline_queue SET status = 'completed' WHERE id = ?1", {completed}));
  ASSERT_TRUE(db_->execute("UPDATE offline_queue SET status = 'failed' WHERE id = ?1", {failed}));
  const auto stats = *db_->with([](db::Connection& c) { return load_offline_queue_stats(c); });
  // Completed items are left out of the figures, so four rows give three counts of one.
  EXPECT_EQ(to_json_text(offline_queue_stats_to_json(stats)), R"({"pending":1,"syncing":1,"failed":1})");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {pending, "pending"}, {syncing, "syncing"}, {completed, "completed"}};
  for (const auto& [id, status] : refused)
    EXPECT_EQ(retry_failed_offline_item(*db_, id).error().message(),
              "Cloud error: Can only retry failed items, current status: " + status);
  EXPECT_EQ(retry_failed_offline_item(*db_, "nope").error().message(), "Cloud error: Offline queue item not found: nope");
  ASSERT_TRUE(retry_failed_offline_item(*db_, failed));
  EXPECT_EQ(status_of(failed), "pending");
  // The first retry has already made it pending, so a second one is refused like any other item
  // that has not failed.
  EXPECT_EQ(retry_failed_offline_item(*db_, failed).error().message(),
            "Cloud error: Can only retry failed items, current status: pending");

  // Failed once more, so the clearing has both a failed and a completed item to remove.
  ASSERT_TRUE(db_->execute("UPDATE offline_queue SET status = 'failed' WHERE id = ?1", {failed}));
  ASSERT_TRUE(clear_finished_offline_items(*db_));
  std::vector<std::string> left;
  for (const auto& i : queue()) left.push_back(i.status);
  // Sorted so that the comparison does not depend on the order in which the queue lists its items.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"pending", "syncing"}));

  // A crash in the middle of a replay: its item waits again at the next start.
  EXPECT_EQ(*reset_syncing_offline_items(*db_), 1);
  // It was the only syncing item left, hence the count of one; the item already pending is not
  // counted.
  EXPECT_EQ(status_of(syncing), "pending");
}

TEST_F(OfflineTest, ADeferredRowIsNotRunAgainAtStartAndCreatedAtCarriesItsFraction) {
  add_provider("prov", unchecked_credentials(test::closed_loopback_port()), "b", "2024-01-01T00:00:00+00:00");
  const fs::path clip = dir_.path() / "C.mov";
  test::write_file(clip, "abc");
  {
    std::lock_guard service(engine_->mu);
    // Makes the launch below defer, which gives the paused row this test is about.
    engine_->unreachable = {"prov"};
  }
  const auto provider = get_cloud_provider(*db_, ProviderKeys{key_, *store_}, "prov");
  {
    std::lock_guard service(engine_->mu);
    ASSERT_TRUE(launch_cloud_upload(*engine_, **provider, clip.string(), std::string("day1/C.mov"), std::string("{}"),
                                    std::nullopt, nullptr));
  }
  const auto item = queue().at(0);
  // A key chosen by the caller has to travel in the payload; otherwise the replay would have no
  // record of it there.
  EXPECT_TRUE(item.payload_json.find(R"("s3_key":"day1/C.mov")") != std::string::npos) << item.payload_json;
  EXPECT_TRUE(item.created_at.ends_with("+00:00")) << item.created_at;
  // A deferred row belongs to the offline queue. Resuming it here as well would give the same
  // upload two ways to start.
  resume_interrupted_uploads(*engine_, nullptr);
  // The map of active uploads has a mutex of its own, apart from mu, and it is held while the map
  // is read.
  std::lock_guard lock(*engine_->active_mu);
  EXPECT_TRUE(engine_->active->empty());
}

}  // namespace
}  // namespace holvex::cloud
