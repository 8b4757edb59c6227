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

// Folds a reply into one value, the payload on success or the error text on refusal, so either can
// be checked with a single comparison. A command that succeeds without a result gives null.
json outcome(const json& reply) { return test::is_ok(reply) ? reply["ok"] : json(err_of(reply)); }

// Every byte the station keeps in its data folder (database, journal, logs).
std::string everything_at_rest(const fs::path& dir) {
  // Joins the raw bytes of the regular files in all subfolders, so one search covers them whatever
  // their format.
  std::string bytes;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) bytes += test::read_file(e.path());
  return bytes;
}

// One station process and one data folder serve the whole test, and the steps build on each other:
// the provider is needed for the upload, the uploaded object for the listing and download, and the
// upload's row for the refused deletion. Moving a step changes what later ones see.
TEST(CloudCommandsTest, ProvidersUploadsAndBucketsFromTheFrontEnd) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  test::MotoS3 moto;
  test::TempDir dir;
  const auto data = dir.path() / "data";
  fs::create_directories(data);
  HarnessProcess h(data);

  // Compared as text, not as parsed JSON, so the rate has to be written as a decimal number, 0.0
  // and not 0.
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
  // Leaves out the region and endpoint and adds an unknown field "x". The reply must show both
  // gaps filled in for Gcs, the unknown field gone and the secret emptied.
  auto gcs = h.call("add_cloud_provider", {{"name", "G"}, {"providerType", "Gcs"},
                                           {"credentialsJson", R"({"access_key":"A","secret_key":"S","force_path_style":false,"x":1})"},
                                           {"bucket", "gcs-dailies"}, {"prefix", nullptr}});
  EXPECT_EQ(gcs["ok"]["credentials_json"],
            R"({"access_key":"A","secret_key":"","region":"auto","endpoint_url":"https://storage.googleapis.com","force_path_style":false})");
  EXPECT_EQ(gcs["ok"]["prefix"], "");
  EXPECT_EQ(h.call("get_cloud_providers")["ok"][0]["id"], gcs["ok"]["id"]) << "newest first";
  EXPECT_EQ(h.call_text("get_cloud_providers").find(moto.secret_key), std::string::npos) << "no secret is listed";
  // This provider has no uploads, so it can be deleted at once. The same command is refused for
  // the other provider further down while its upload row exists.
  EXPECT_EQ(outcome(h.call("delete_cloud_provider", {{"id", gcs["ok"]["id"]}})), json(nullptr));

  EXPECT_EQ(outcome(h.call("test_cloud_connection", {{"id", id}})), true);

  const auto clip = dir.path() / "A001.mov";
  test::write_file(clip, std::string(9000000, 'c'));
  // With no key given, the key is the provider's prefix followed by the file name: "media/" and
  // "A001.mov" make "media/A001.mov".
  auto started = h.call("start_cloud_upload", {{"providerId", id}, {"localPath", clip.string()}, {"s3Key", nullptr},
                                               {"metadataJson", nullptr}, {"mhlPath", nullptr}});
  ASSERT_TRUE(test::is_ok(started)) << started.dump();
  // The reply describes the row as it was created; the transfer goes on after it, so the test has
  // to poll for the end.
  EXPECT_EQ(started["ok"]["status"], "pending");
  EXPECT_EQ(started["ok"]["s3_key"], "media/A001.mov");
  const std::string upload = started["ok"]["id"];
  // Waits for "completed" only. An upload that ends in any other state shows up as a timeout after
  // 60 seconds, and the row is then printed to tell why.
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

  // The prefix is given without its slash because moto refuses a signed "/" in a query value. It
  // still matches, since a prefix is compared as plain text.
  auto listed = h.call("list_bucket_contents", {{"providerId", id}, {"prefix", "media"}, {"maxKeys", nullptr}});
  ASSERT_TRUE(test::is_ok(listed)) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["key"], "media/A001.mov");
  EXPECT_EQ(listed["ok"][0]["size"], 9000000);

  // The target already holds a file. A download that fails for a missing object must leave its
  // content alone, while the successful one after it writes to the same path and returns the
  // number of bytes, 9000000.
  const auto dest = dir.path() / "out" / "kept.mov";
  test::write_file(dest, "kept");
  EXPECT_EQ(outcome(h.call("download_from_bucket", {{"providerId", id}, {"s3Key", "media/none.mov"}, {"localDest", dest.string()}})),
            "Cloud error: Failed to get object: service error");
  EXPECT_EQ(test::read_file(dest), "kept");
  EXPECT_EQ(outcome(h.call("download_from_bucket", {{"providerId", id}, {"s3Key", "media/A001.mov"}, {"localDest", dest.string()}})),
            9000000);
  // The target's parent folder doesn't exist, and the download must refuse instead of creating it.
  // Only the start of the message is compared, as rfind with position 0 matches there or not at
  // all; the rest holds the path and the system's own wording.
  EXPECT_EQ(outcome(h.call("download_from_bucket", {{"providerId", id}, {"s3Key", "media/A001.mov"},
                                                    {"localDest", (dir.path() / "missing" / "x").string()}}))
                .get<std::string>()
                .rfind("IO error: Failed to resolve path '", 0),
            0u);

  // The upload's row still refers to the provider, so the foreign key blocks the deletion.
  EXPECT_EQ(outcome(h.call("delete_cloud_provider", {{"id", id}})), "Database error: FOREIGN KEY constraint failed");
  // A rename without new credentials leaves the stored credentials as they are.
  auto stored = [&] {
    auto db = *db::Database::open(data / "holvex.db");
    return *db->query_one("SELECT credentials_json FROM cloud_providers WHERE id = ?1", {id})->text(0);
  };
  const auto before = stored();
  // Two stored forms are accepted: a value that starts with "enc:v1:", or "keychain:" followed by
  // the provider's own id. Plain JSON would fail here.
  EXPECT_TRUE(before.starts_with("enc:v1:") || before == "keychain:" + id) << before;
  auto renamed = h.call("update_cloud_provider", {{"id", id}, {"name", "Renamed"}, {"credentialsJson", nullptr},
                                                  {"bucket", nullptr}, {"prefix", nullptr}});
  EXPECT_EQ(renamed["ok"]["name"], "Renamed");
  EXPECT_EQ(renamed["ok"]["credentials_json"], shown);
  // The name changed but the credentials column must be identical byte for byte, so a rename may
  // not even rewrite it.
  EXPECT_EQ(stored(), before);
  // Saving the credentials as the page has them (secret key empty) keeps the stored secret.
  auto resaved = h.call("update_cloud_provider", {{"id", id}, {"name", nullptr}, {"credentialsJson", shown},
                                                  {"bucket", nullptr}, {"prefix", nullptr}});
  ASSERT_TRUE(test::is_ok(resaved)) << resaved.dump();
  EXPECT_EQ(resaved["ok"]["secret_set"], true);
  EXPECT_EQ(outcome(h.call("test_cloud_connection", {{"id", id}})), true) << "the stored secret still signs";

  // The rate goes in as the integer 250 and is read back as 250.0.
  EXPECT_EQ(outcome(h.call("set_upload_throttle", {{"enabled", true}, {"maxMbps", 250}})), json(nullptr));
  EXPECT_EQ(h.call_text("get_upload_throttle"), R"({"enabled":true,"max_mbps":250.0})");
  // Removes the row of the one finished upload. With that reference gone, the provider deletion
  // that failed earlier now succeeds.
  EXPECT_EQ(h.call_text("clear_completed_uploads"), R"({"cleared":1,"warnings":[]})");
  EXPECT_EQ(h.call_text("get_all_cloud_uploads"), "[]");
  EXPECT_EQ(outcome(h.call("delete_cloud_provider", {{"id", id}})), json(nullptr));
  EXPECT_EQ(h.finish(), 0);
  // Searched only after the process has ended, so anything it writes while shutting down is
  // covered as well.
  EXPECT_EQ(everything_at_rest(data).find(moto.secret_key), std::string::npos) << "the secret is in no file at rest";
}

// Checks bucket names where they are saved and again where they are used, and that an object key
// reaches the store without being rewritten.
TEST(CloudCommandsTest, BucketsAndKeysReachTheStoreExactlyAsSaved) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  test::MotoS3 moto({"holvex-test", "Holvex_Test"});
  test::TempDir dir;
  const auto data = dir.path() / "data";
  fs::create_directories(data);
  HarnessProcess h(data);
  const std::string creds = moto.credentials_json();
  // Varies only the bucket and returns the raw reply, so it serves both the accepted and the
  // refused names.
  auto add = [&](const std::string& bucket) {
    return h.call("add_cloud_provider", {{"name", "P"}, {"providerType", "MinIO"}, {"credentialsJson", creds},
                                         {"bucket", bucket}, {"prefix", nullptr}});
  };
  auto added = add("holvex-test");
  ASSERT_TRUE(test::is_ok(added)) << added.dump();
  const std::string id = added["ok"]["id"];

  // Names that could send the signed request elsewhere are refused wherever a bucket is saved.
  const int other = test::closed_loopback_port();
  // The names cover characters with a meaning in a URL (slash, "#", "?", "@"), blanks and control
  // characters, dots that could act as path segments, an IP address, a name outside ASCII, and
  // lengths on both sides: "ab" is too short and 256 characters are too long.
  for (const std::string bucket : {"127.0.0.1:" + std::to_string(other) + "/x#", std::string("media/day1"),
                                   std::string("a#b"), std::string("a?b"), std::string("user@evil.test"),
                                   std::string("two words"), std::string("tab\tname"), std::string("line\nbreak"),
                                   std::string("back\\slash"), std::string("del\x7f"), std::string(".."),
                                   std::string("."), std::string("day1..day2"), std::string(".hidden"),
                                   std::string("trailing-"), std::string("ab"), std::string(256, 'b'),
                                   std::string("192.168.5.4"), std::string("caf\xc3\xa9")}) {
    SCOPED_TRACE(bucket);
    // The add, update and watch commands must all answer with this same text, which quotes the
    // name as it was given.
    const json want = "Cloud error: Invalid bucket name: " + bucket;
    EXPECT_EQ(outcome(add(bucket)), want);
    EXPECT_EQ(outcome(h.call("update_cloud_provider", {{"id", id}, {"name", nullptr}, {"credentialsJson", nullptr},
                                                       {"bucket", bucket}, {"prefix", nullptr}})),
              want);
    EXPECT_EQ(outcome(h.call("add_bucket_watch", {{"providerId", id}, {"bucket", bucket}})), want);
  }
  // Only the first provider exists and there are no watches, so the refused calls left no rows
  // behind.
  EXPECT_EQ(h.call("get_cloud_providers")["ok"].size(), 1u);
  EXPECT_EQ(h.call("get_bucket_watches")["ok"].size(), 0u);
  // What S3-compatible stores allow beyond AWS's rules stays allowed, and works.
  auto capitals = add("Holvex_Test");
  ASSERT_TRUE(test::is_ok(capitals)) << capitals.dump();
  EXPECT_EQ(outcome(h.call("test_cloud_connection", {{"id", capitals["ok"]["id"]}})), true);
  EXPECT_TRUE(test::is_ok(h.call("add_bucket_watch", {{"providerId", id}, {"bucket", "Holvex_Test"}})));

  // A key with dot segments is stored under exactly that key, as the row says.
  const auto clip = dir.path() / "evil.mov";
  test::write_file(clip, std::string(1000, 'e'));
  // If the dot segments were resolved, "projects" and "day1" would cancel out and the object would
  // land at "other/evil.mov". The two listings below tell the cases apart: the full key under
  // "projects", nothing under "other".
  const std::string key = "projects/day1/../../other/evil.mov";
  // Starts an upload and returns its last polled row. It waits for either end state, because the
  // last use of it expects "failed".
  auto upload = [&](const std::string& provider) {
    auto started = h.call("start_cloud_upload", {{"providerId", provider}, {"localPath", clip.string()}, {"s3Key", key},
                                                 {"metadataJson", nullptr}, {"mhlPath", nullptr}});
    EXPECT_TRUE(test::is_ok(started)) << started.dump();
    const std::string upload_id = started["ok"]["id"];
    json row;
    EXPECT_TRUE(h.call_until("get_cloud_upload", {{"uploadId", upload_id}}, [&](const json& r) {
      row = r["ok"];
      return row["status"] == "completed" || row["status"] == "failed";
    }, std::chrono::seconds(60)));
    return row;
  };
  const json done = upload(id);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["s3_key"], key);
  auto keys_under = [&](const std::string& prefix) {
    std::vector<std::string> keys;
    auto listed = h.call("list_bucket_contents", {{"providerId", id}, {"prefix", prefix}, {"maxKeys", nullptr}});
    EXPECT_TRUE(test::is_ok(listed)) << listed.dump();
    for (const auto& o : listed["ok"]) keys.push_back(o["key"]);
    return keys;
  };
  // (No "/" in the prefix: moto refuses a signed "/" in a query value.)
  EXPECT_EQ(keys_under("projects"), std::vector<std::string>{key});
  EXPECT_EQ(keys_under("other"), std::vector<std::string>{});

  // A row saved before names were checked fails at its use with the same words.
  const std::string hostile = "127.0.0.1:" + std::to_string(other) + "/x#";
  {
    // The commands refuse this name, so the row is changed directly in the database while the
    // station is running. The inner block closes this connection before the next command is sent.
    auto db = *db::Database::open(data / "holvex.db");
    ASSERT_TRUE(db->execute("UPDATE cloud_providers SET bucket = ?1 WHERE id = ?2", {hostile, id}));
  }
  // Starting the upload is still accepted, as the helper checks; the bad name shows up only in the
  // finished row, as its error message. The listing after it has no row and returns the refusal
  // directly.
  const json refused = upload(id);
  EXPECT_EQ(refused["status"], "failed") << refused.dump();
  EXPECT_EQ(refused["error_message"], "Cloud error: Invalid bucket name: " + hostile);
  EXPECT_EQ(outcome(h.call("list_bucket_contents", {{"providerId", id}, {"prefix", nullptr}, {"maxKeys", nullptr}})),
            "Cloud error: Invalid bucket name: " + hostile);
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::cloud
