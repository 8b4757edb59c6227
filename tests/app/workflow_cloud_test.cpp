// The workflows' S3 upload step through the program's cloud port: the row it records is run
// by the cloud engine against a real moto_server and the clip lands in the bucket.
#include <gtest/gtest.h>

#include "app/workflow_startup.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "cloud/connectivity.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "cloud/moto_fixture.hpp"
#include "cloud/s3_client.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "workflow/steps.hpp"

namespace holvex::app {
namespace {

// A credential store whose reads and writes fail while its removals succeed. The tests below still
// assert that inserting a provider succeeds, so the credentials have to get by on the field key
// passed along with the store.
class NoStore : public platform::CredentialStore {
public:
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> set(std::string_view, std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> remove(std::string_view, std::string_view) override { return {}; }
};

TEST(WorkflowCloudPortTest, TheUploadStepsRowIsSentByTheCloudEngine) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  // The server starts with the bucket that the provider row names; both spellings of "dailies"
  // have to stay the same.
  test::MotoS3 moto({"dailies"});
  test::TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  crypto::FieldKey key{};
  // One key value goes to the provider insert, the step services and the engine. Keep the three
  // equal, because the provider row is written with it and used by the others.
  key.fill(9);
  auto store = std::make_shared<NoStore>();
  // The "day1/" prefix goes in front of the file name, which is why the key expected further down
  // is "day1/C001.mov".
  const cloud::CloudProvider p{"prov", "Lab", "MinIO", moto.credentials_json(), "dailies", "day1/", "t", "t"};
  ASSERT_TRUE(cloud::insert_cloud_provider(*db, cloud::ProviderKeys{key, *store}, p));
  const auto card = dir.path() / "A001";
  std::filesystem::create_directories(card);
  test::write_file(card / "C001.mov", std::string(300000, 'c'));

  workflow::StepServices services;
  services.db = db;
  services.key = key;
  std::shared_ptr<cloud::CloudEngine> engine;  // none yet: the port finds it when a step runs
  // The lambda holds the variable by reference, so the engine assigned later is found by this same
  // port without building the services again.
  services.cloud = workflow_cloud_port([&engine] { return engine; }, nullptr);
  workflow::WorkflowStep step;
  step.id = "s";
  step.workflow_id = "w";
  step.step_type = "s3_upload";
  step.name = "To the lab";
  step.config_json = R"({"provider_id":"prov","source_paths":[")" + (card / "C001.mov").string() +
                     R"("],"include_mhl":false})";

  // The engine pointer is still null here. The step's configuration is the one that succeeds
  // later, so the missing engine alone causes this failure, and it is reported as a provider that
  // was not found.
  auto missing = workflow::execute_workflow_step(services, step, "exec");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Workflow error: S3Upload step 'To the lab': cloud provider 'prov' not found")
      << "without the cloud engine there is no cloud storage";

  engine = cloud::new_cloud_engine(db, key, store);
  // A copy of the step without source_paths. The engine exists by now, so the error comes from the
  // configuration, and the original step stays intact for the real upload.
  auto nothing = step;
  nothing.config_json = R"({"provider_id":"prov"})";
  auto none = workflow::execute_workflow_step(services, nothing, "exec");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Workflow error: No files to upload: the step names no source files")
      << "nothing to upload is no upload";
  // The step's success does not mean that the file has arrived: the upload goes on in the engine,
  // so the row is polled next.
  auto out = workflow::execute_workflow_step(services, step, "exec");
  ASSERT_TRUE(out) << out.error().message();
  std::vector<cloud::CloudUpload> rows;
  ASSERT_TRUE(test::eventually([&] {
    rows = *db->with([](db::Connection& c) { return cloud::list_cloud_uploads(c); });
    // "failed" ends the wait too, so a broken upload shows its own error message in the check
    // below instead of running into the 60 s limit.
    return rows.size() == 1 && (rows[0].status == "completed" || rows[0].status == "failed");
  }, std::chrono::seconds(60)));
  EXPECT_EQ(rows[0].status, "completed") << rows[0].error_message.value_or("");
  EXPECT_EQ(rows[0].s3_key, "day1/C001.mov");
  EXPECT_TRUE(rows[0].checksum_verified);
  // Asks the server through a client of its own, so the object's presence and its 300000 bytes are
  // confirmed independently of what the row claims.
  auto head = cloud::head_object(*cloud::build_s3_client(moto.credentials()), "dailies", "day1/C001.mov");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->content_length, std::optional<std::int64_t>(300000));
  // The row reads "completed" before the sidecar is sent: wait for the upload task to end.
  engine->wait_idle();
  // The sidecar's key is the object's key with ".metadata.json" appended.
  auto sidecar = cloud::head_object(*cloud::build_s3_client(moto.credentials()), "dailies", "day1/C001.mov.metadata.json");
  EXPECT_TRUE(sidecar) << "the step's metadata goes beside the object";
}

// A step's upload to a provider that cannot be reached goes the Cloud screen's road: deferred
// (the step's result says so per file), and sent under the same id once the storage answers.
TEST(WorkflowCloudPortTest, AnUploadToAProviderThatIsDownIsDeferredAndGoesWhenItAnswers) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  using namespace std::chrono_literals;
  test::TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  crypto::FieldKey key{};
  key.fill(9);
  auto store = std::make_shared<NoStore>();
  // Nothing listens on this port yet, so connections to the provider fail. The number is kept
  // because moto has to start on the same port later, where the stored credentials point.
  const int port = test::closed_loopback_port();
  // moto taking any signature, as it will come up on the port the provider names.
  const auto credentials = cloud::serialize_cloud_credentials(
      cloud::CloudCredentials{"AKTEST", "SKTEST", "us-east-1", "http://127.0.0.1:" + std::to_string(port), true});
  // The prefix is empty here, so the object keys come from the step's key pattern alone.
  const cloud::CloudProvider p{"prov", "Lab", "MinIO", credentials, "dailies", "", "t", "t"};
  ASSERT_TRUE(cloud::insert_cloud_provider(*db, cloud::ProviderKeys{key, *store}, p));
  // The two files differ in length and content, so the size check at the end can tell the second
  // from the first.
  test::write_file(dir.path() / "A001" / "C001.mov", std::string(200000, 'c'));
  test::write_file(dir.path() / "A001" / "C002.mov", std::string(100000, 'd'));

  auto engine = cloud::new_cloud_engine(db, key, store);
  base::Runtime runtime(2, 4);
  cloud::ConnectivityMonitor monitor(engine, 100ms);
  auto events = std::make_shared<base::RecordingSink>();
  cloud::start_connectivity_monitor(monitor, runtime, events);
  // The step may run only after the monitor has marked the provider unreachable; before that it
  // could be queued as an ordinary upload and the "deferred" checks would fail. The set is shared
  // with the monitor, so it is read under the engine's mutex.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard service(engine->mu);
    return engine->unreachable.contains("prov");
  }, 30s));

  workflow::StepServices services;
  services.db = db;
  services.key = key;
  services.cloud = workflow_cloud_port([&engine] { return engine; }, nullptr);
  workflow::WorkflowStep step;
  step.id = "s";
  step.workflow_id = "w";
  step.step_type = "s3_upload";
  step.name = "To the lab";
  // The card name comes from the folder that holds the file: A001/C001.mov under the temporary
  // folder gives the key "A001/C001.mov".
  step.config_json = json{{"provider_id", "prov"},
                          {"source_paths", {(dir.path() / "A001" / "C001.mov").string(),
                                            (dir.path() / "A001" / "C002.mov").string()}},
                          {"s3_key_pattern", "{card_name}/{filename}"},
                          {"include_mhl", false}}
                         .dump();
  auto out = workflow::execute_workflow_step(services, step, "exec");
  // An unreachable provider is not a failed step: the step succeeds and the deferral is told in
  // its result JSON.
  ASSERT_TRUE(out) << out.error().message();
  const json result = json::parse(*out->result_json);
  EXPECT_EQ(result["status"], "deferred");
  EXPECT_EQ(result["files_queued"], 2);
  EXPECT_EQ(result["files_deferred"], 2);
  ASSERT_EQ(result["uploads"].size(), 2u);
  EXPECT_EQ(result["uploads"][0]["status"], "deferred");
  EXPECT_EQ(result["uploads"][0]["s3_key"], "A001/C001.mov");
  // These ids are used again after the storage has come up, to show that the replay finishes these
  // very rows.
  const std::vector<std::string> ids = result["upload_ids"];
  for (const auto& id : ids) {
    auto row = **db->with([&](db::Connection& c) { return cloud::find_cloud_upload(c, id); });
    // There is no "deferred" status in the row itself: it is stored as "paused" with the error
    // text "offline", and the offline queue holds one entry per file.
    EXPECT_EQ(row.status, "paused");
    EXPECT_EQ(row.error_message, std::optional<std::string>("offline"));
  }
  EXPECT_EQ(db->with([](db::Connection& c) { return cloud::list_offline_queue(c); })->size(), 2u);

  // The storage comes up where the provider said: the next probe finds it and the replay
  // sends the step's own uploads.
  std::optional<test::MotoS3> moto;
  {
    // The block ends before the polling below, which gives the mutex back; holding it longer would
    // keep out whatever else needs it, the probes included.
    std::lock_guard hold(engine->mu);  // no probe between moto's start and its bucket
    moto.emplace(std::vector<std::string>{"dailies"}, false, port);
  }
  for (const auto& id : ids) {
    // Declared outside the lambda so that the last state polled is still there for the failure
    // text and the checks that follow.
    cloud::CloudUpload row;
    ASSERT_TRUE(test::eventually([&] {
      row = **db->with([&](db::Connection& c) { return cloud::find_cloud_upload(c, id); });
      return row.status == "completed" || row.status == "failed";
    }, 60s)) << row.status;
    EXPECT_EQ(row.status, "completed") << row.error_message.value_or("");
    EXPECT_TRUE(row.checksum_verified);
  }
  // Two files and two rows: a replay that inserted new rows instead of resuming the paused ones
  // would make this count larger.
  EXPECT_EQ(db->with([](db::Connection& c) { return cloud::list_cloud_uploads(c); })->size(), 2u)
      << "no second row for either file";
  auto client = *cloud::build_s3_client(*cloud::parse_cloud_credentials(credentials));
  auto head = cloud::head_object(client, "dailies", "A001/C002.mov");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->content_length, std::optional<std::int64_t>(100000));
  // The monitor is told to stop before the wait for the engine, so that probing does not go on
  // while the test winds down.
  monitor.running->store(false);
  engine->wait_idle();
}

}  // namespace
}  // namespace holvex::app
