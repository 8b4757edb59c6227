// The workflows' S3 upload step through the program's cloud port: the row it records is run
// by the cloud engine against a real moto_server and the clip lands in the bucket.
#include <gtest/gtest.h>

#include "app/workflow_startup.hpp"
#include "cloud/db.hpp"
#include "cloud/engine.hpp"
#include "cloud/moto_fixture.hpp"
#include "cloud/s3_client.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "workflow/steps.hpp"

namespace holvex::app {
namespace {

class NoStore : public platform::CredentialStore {
public:
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> set(std::string_view, std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> remove(std::string_view, std::string_view) override { return {}; }
};

TEST(WorkflowCloudPortTest, TheUploadStepsRowIsSentByTheCloudEngine) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  test::MotoS3 moto({"dailies"});
  test::TempDir dir;
  auto db = *db::Database::open(dir.path() / "holvex.db");
  crypto::FieldKey key{};
  key.fill(9);
  auto store = std::make_shared<NoStore>();
  const cloud::CloudProvider p{"prov", "Lab", "MinIO", moto.credentials_json(), "dailies", "day1/", "t", "t"};
  ASSERT_TRUE(cloud::insert_cloud_provider(*db, cloud::ProviderKeys{key, *store}, p));
  const auto card = dir.path() / "A001";
  std::filesystem::create_directories(card);
  test::write_file(card / "C001.mov", std::string(300000, 'c'));

  workflow::StepServices services;
  services.db = db;
  services.key = key;
  std::shared_ptr<cloud::CloudEngine> engine;  // none yet: the port finds it when a step runs
  services.cloud = workflow_cloud_port([&engine] { return engine; }, nullptr);
  workflow::WorkflowStep step;
  step.id = "s";
  step.workflow_id = "w";
  step.step_type = "s3_upload";
  step.name = "To the lab";
  step.config_json = R"({"provider_id":"prov","source_paths":[")" + (card / "C001.mov").string() +
                     R"("],"include_mhl":false})";

  auto missing = workflow::execute_workflow_step(services, step, "exec");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Workflow error: S3Upload step 'To the lab': cloud provider 'prov' not found")
      << "without the cloud engine there is no cloud storage";

  engine = cloud::new_cloud_engine(db, key, store);
  auto out = workflow::execute_workflow_step(services, step, "exec");
  ASSERT_TRUE(out) << out.error().message();
  std::vector<cloud::CloudUpload> rows;
  ASSERT_TRUE(test::eventually([&] {
    rows = *db->with([](db::Connection& c) { return cloud::list_cloud_uploads(c); });
    return rows.size() == 1 && (rows[0].status == "completed" || rows[0].status == "failed");
  }, std::chrono::seconds(60)));
  EXPECT_EQ(rows[0].status, "completed") << rows[0].error_message.value_or("");
  EXPECT_EQ(rows[0].s3_key, "day1/C001.mov");
  EXPECT_TRUE(rows[0].checksum_verified);
  auto head = cloud::head_object(*cloud::build_s3_client(moto.credentials()), "dailies", "day1/C001.mov");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->content_length, std::optional<std::int64_t>(300000));
  // The row reads "completed" before the sidecar is sent: wait for the upload task to end.
  engine->wait_idle();
  auto sidecar = cloud::head_object(*cloud::build_s3_client(moto.credentials()), "dailies", "day1/C001.mov.metadata.json");
  EXPECT_TRUE(sidecar) << "the step's metadata goes beside the object";
}

}  // namespace
}  // namespace holvex::app
