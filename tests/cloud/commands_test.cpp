// The sixteen cloud commands through the harness process against a real moto_server: the
// provider commands with the secret never at rest in the clear, an upload from start to
// "completed", the bucket commands, the throttle, and the refusals the front end sees.
#include <gtest/gtest.h>

#include <filesystem>

#include "cloud/moto_fixture.hpp"
#include "cloud/records.hpp"
#include "db/database.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::err_of;
using test::HarnessProcess;

json outcome(const json& reply) { return test::is_ok(reply) ? reply["ok"] : json(err_of(reply)); }

// Every byte the station keeps in its data folder (database, journal, logs).
std::string everything_at_rest(const fs::path& dir) {
  std::string bytes;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) bytes += test::read_file(e.path());
  return bytes;
}

TEST(CloudCommandsTest, ProvidersUploadsAndBucketsFromTheFrontEnd) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  test::MotoS3 moto;
  test::TempDir dir;
  const auto data = dir.path() / "data";
  fs::create_directories(data);
  HarnessProcess h(data);

  EXPECT_EQ(h.call_text("get_upload_throttle"), R"({"enabled":false,"max_mbps":0.0})");
  EXPECT_EQ(outcome(h.call("add_cloud_provider", {{"name", "x"}, {"providerType", "AwsS3"}, {"credentialsJson", "{}"},
                                                  {"bucket", "b"}, {"prefix", nullptr}})),
            "Cloud error: Invalid credentials JSON: missing field `access_key`");

  const std::string creds = moto.credentials_json();
  auto added = h.call("add_cloud_provider", {{"name", "Production"}, {"providerType", "MinIO"}, {"credentialsJson", creds},
                                             {"bucket", "holvex-test"}, {"prefix", "media/"}});
  ASSERT_TRUE(test::is_ok(added)) << added.dump();
  const std::string id = added["ok"]["id"];
  // The reply carries the credentials without their secret key, and says one is stored.
  const std::string shown = [&] {
    auto c = *parse_cloud_credentials(creds);
    c.secret_key.clear();
    return serialize_cloud_credentials(c);
  }();
  EXPECT_EQ(added["ok"]["credentials_json"], shown);
  EXPECT_EQ(added["ok"]["secret_set"], true);
  EXPECT_EQ(added["ok"]["created_at"], added["ok"]["updated_at"]);
  auto gcs = h.call("add_cloud_provider", {{"name", "G"}, {"providerType", "Gcs"},
                                           {"credentialsJson", R"({"access_key":"A","secret_key":"S","force_path_style":false,"x":1})"},
                                           {"bucket", "g"}, {"prefix", nullptr}});
  EXPECT_EQ(gcs["ok"]["credentials_json"],
            R"({"access_key":"A","secret_key":"","region":"auto","endpoint_url":"https://storage.googleapis.com","force_path_style":false})");
  EXPECT_EQ(gcs["ok"]["prefix"], "");
  EXPECT_EQ(h.call("get_cloud_providers")["ok"][0]["id"], gcs["ok"]["id"]) << "newest first";
  EXPECT_EQ(h.call_text("get_cloud_providers").find(moto.secret_key), std::string::npos) << "no secret is listed";
  EXPECT_EQ(outcome(h.call("delete_cloud_provider", {{"id", gcs["ok"]["id"]}})), json(nullptr));

  EXPECT_EQ(outcome(h.call("test_cloud_connection", {{"id", id}})), true);

  const auto clip = dir.path() / "A001.mov";
  test::write_file(clip, std::string(9000000, 'c'));
  auto started = h.call("start_cloud_upload", {{"providerId", id}, {"localPath", clip.string()}, {"s3Key", nullptr},
                                               {"metadataJson", nullptr}, {"mhlPath", nullptr}});
  ASSERT_TRUE(test::is_ok(started)) << started.dump();
  EXPECT_EQ(started["ok"]["status"], "pending");
  EXPECT_EQ(started["ok"]["s3_key"], "media/A001.mov");
  const std::string upload = started["ok"]["id"];
  ASSERT_TRUE(h.call_until("get_cloud_upload", {{"uploadId", upload}},
                           [](const json& r) { return r["ok"]["status"] == "completed"; }, std::chrono::seconds(60)))
      << h.call("get_cloud_upload", {{"uploadId", upload}}).dump();
  EXPECT_TRUE(h.call("get_cloud_upload", {{"uploadId", upload}})["ok"]["checksum_verified"]);
  auto progress = h.wait_event("upload-progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["upload_id"], upload);
  // The run leaves the active uploads once it has ended, just after the row says "completed".
  EXPECT_TRUE(h.call_until("pause_cloud_upload", {{"uploadId", upload}}, [&](const json& r) {
    return outcome(r) == json("Cloud error: Upload not active: " + upload);
  }));

  auto listed = h.call("list_bucket_contents", {{"providerId", id}, {"prefix", "media"}, {"maxKeys", nullptr}});
  ASSERT_TRUE(test::is_ok(listed)) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["key"], "media/A001.mov");
  EXPECT_EQ(listed["ok"][0]["size"], 9000000);

  const auto dest = dir.path() / "out" / "kept.mov";
  test::write_file(dest, "kept");
  EXPECT_EQ(outcome(h.call("download_from_bucket", {{"providerId", id}, {"s3Key", "media/none.mov"}, {"localDest", dest.string()}})),
            "Cloud error: Failed to get object: service error");
  EXPECT_EQ(test::read_file(dest), "kept");
  EXPECT_EQ(outcome(h.call("download_from_bucket", {{"providerId", id}, {"s3Key", "media/A001.mov"}, {"localDest", dest.string()}})),
            9000000);
  EXPECT_EQ(outcome(h.call("download_from_bucket", {{"providerId", id}, {"s3Key", "media/A001.mov"},
                                                    {"localDest", (dir.path() / "missing" / "x").string()}}))
                .get<std::string>()
                .rfind("IO error: Failed to resolve path '", 0),
            0u);

  EXPECT_EQ(outcome(h.call("delete_cloud_provider", {{"id", id}})), "Database error: FOREIGN KEY constraint failed");
  // A rename without new credentials leaves the stored credentials as they are.
  auto stored = [&] {
    auto db = *db::Database::open(data / "holvex.db");
    return *db->query_one("SELECT credentials_json FROM cloud_providers WHERE id = ?1", {id})->text(0);
  };
  const auto before = stored();
  EXPECT_TRUE(before.starts_with("enc:v1:") || before == "keychain:" + id) << before;
  auto renamed = h.call("update_cloud_provider", {{"id", id}, {"name", "Renamed"}, {"credentialsJson", nullptr},
                                                  {"bucket", nullptr}, {"prefix", nullptr}});
  EXPECT_EQ(renamed["ok"]["name"], "Renamed");
  EXPECT_EQ(renamed["ok"]["credentials_json"], shown);
  EXPECT_EQ(stored(), before);
  // Saving the credentials as the page has them (secret key empty) keeps the stored secret.
  auto resaved = h.call("update_cloud_provider", {{"id", id}, {"name", nullptr}, {"credentialsJson", shown},
                                                  {"bucket", nullptr}, {"prefix", nullptr}});
  ASSERT_TRUE(test::is_ok(resaved)) << resaved.dump();
  EXPECT_EQ(resaved["ok"]["secret_set"], true);
  EXPECT_EQ(outcome(h.call("test_cloud_connection", {{"id", id}})), true) << "the stored secret still signs";

  EXPECT_EQ(outcome(h.call("set_upload_throttle", {{"enabled", true}, {"maxMbps", 250}})), json(nullptr));
  EXPECT_EQ(h.call_text("get_upload_throttle"), R"({"enabled":true,"max_mbps":250.0})");
  EXPECT_EQ(outcome(h.call("clear_completed_uploads")), json(nullptr));
  EXPECT_EQ(h.call_text("get_all_cloud_uploads"), "[]");
  EXPECT_EQ(outcome(h.call("delete_cloud_provider", {{"id", id}})), json(nullptr));
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(everything_at_rest(data).find(moto.secret_key), std::string::npos) << "the secret is in no file at rest";
}

}  // namespace
}  // namespace holvex::cloud
