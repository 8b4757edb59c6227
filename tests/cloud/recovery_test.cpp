// Uploads that did not end well, through the harness against a real moto_server: a kill in
// the "verifying" window, a failed upload resumed once the storage is back, two providers of
// which one cannot be reached, a deferred upload cancelled. A gate of ours between the
// station and moto (s3_gate.py) holds or drops requests and lists every one it saw.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/moto_fixture.hpp"
#include "cloud/s3_client.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/harness_process.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace holvex::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::HarnessProcess;
// Drives the harness process through its commands and checks both what it reports and what the
// storage saw. A test normally writes a clip, adds a provider whose endpoint is the gate, starts
// an upload and polls its row for a status, switching the gate's mode in between to break or mend
// the storage. The gate's log then shows which requests were sent, while a direct client to moto
// shows what was stored. A second harness on the same data folder finds the rows of the first.
// kPart is 8 MiB, the part size of these small clips.
constexpr std::int64_t kPart = 8388608;

// Folds a reply into one JSON value, the ok payload or the error text, so a single comparison
// covers either: json(nullptr) stands for a command that succeeded with nothing to return, and a
// failure shows its message.
json outcome(const json& reply) { return test::is_ok(reply) ? reply["ok"] : json(test::err_of(reply)); }

// The bytes repeat every 251, which does not divide 8388608, so parts start differently: part 1
// with 7, part 2 with 37. A part stored in the wrong place would therefore change the file read
// back.
void write_pattern(const fs::path& p, std::int64_t size) {
  std::ofstream out(p, std::ios::binary);
  for (std::int64_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 7) % 251));
}

class Gate {
public:
  Gate(const test::MotoS3& moto, const fs::path& dir) : mode_(dir / "gate-mode"), log_(dir / "gate.log") {
    set("pass");
    test::write_file(log_, "");
    server_ = std::make_unique<test::ServerProcess>(std::vector<std::string>{
        "python3", (test::source_dir() / "tests/cloud/s3_gate.py").string(), std::to_string(moto.port()), mode_.string(),
        log_.string()});
  }
  void set(const std::string& mode) {
    test::write_file(mode_.string() + ".tmp", mode);
    // The rename replaces the mode in one step, so a reader gets the old mode or the new one, not
    // a half-written file.
    fs::rename(mode_.string() + ".tmp", mode_);
  }
  // The requests seen from line `from` on.
  std::vector<std::string> requests(std::size_t from = 0) const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    // n counts the skipped lines too, so an earlier requests().size() passed as from gives exactly
    // the lines added since.
    for (std::size_t n = 0; std::getline(in, line); ++n)
      if (n >= from) out.push_back(line);
    return out;
  }
  // Only the endpoint changes; the keys and the rest stay moto's, so the same bucket can be
  // reached through the gate and directly.
  std::string credentials_json(const test::MotoS3& moto) const {
    auto c = moto.credentials();
    c.endpoint_url = "http://127.0.0.1:" + std::to_string(server_->port());
    return serialize_cloud_credentials(c);
  }

private:
  fs::path mode_, log_;
  std::unique_ptr<test::ServerProcess> server_;
};

// Cuts out the part numbers: PUT /b/k?partNumber=2&uploadId=x gives partNumber=2. With no & after
// it, the count is huge and substr stops at the end of the line. A retried part appears once for
// each logged try, so comparing the whole list also rules out repeats.
std::vector<std::string> part_requests(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests)
    if (r.starts_with("PUT ") && r.find("partNumber=") != std::string::npos)
      out.push_back(r.substr(r.find("partNumber="), r.find('&', r.find("partNumber=")) - r.find("partNumber=")));
  return out;
}

class CloudRecoveryTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
    moto_.emplace(std::vector<std::string>{"dailies"});
    gate_.emplace(*moto_, dir_.path());
    fs::create_directories(data_);
  }
  // moto refuses a signed "/" in a query value, so the probe's listing of a "day1/" prefix
  // would read as refused: the providers the monitor judges here have none.
  std::string add_provider(HarnessProcess& h, const std::string& name, const std::string& credentials,
                           const std::string& prefix = "day1/") {
    auto added = h.call("add_cloud_provider", {{"name", name}, {"providerType", "MinIO"}, {"credentialsJson", credentials},
                                               {"bucket", "dailies"}, {"prefix", prefix}});
    EXPECT_TRUE(test::is_ok(added)) << added.dump();
    return added["ok"].value("id", "");
  }
  // With s3Key null the key comes from the provider's prefix and the file name: day1/ and A001.mov
  // give day1/A001.mov.
  json start(HarnessProcess& h, const std::string& provider, const fs::path& file) {
    return h.call("start_cloud_upload", {{"providerId", provider}, {"localPath", file.string()}, {"s3Key", nullptr},
                                         {"metadataJson", nullptr}, {"mhlPath", nullptr}});
  }
  bool reaches(HarnessProcess& h, const std::string& id, const std::string& status, std::chrono::milliseconds limit) {
    return h.call_until("get_cloud_upload", {{"uploadId", id}},
                        [&](const json& r) { return r["ok"].value("status", "") == status; }, limit);
  }
  json upload(HarnessProcess& h, const std::string& id) { return h.call("get_cloud_upload", {{"uploadId", id}})["ok"]; }
  // Goes to moto without the gate, so it is untouched by the mode and adds nothing to the gate's
  // log.
  S3Client moto_client() { return *build_s3_client(moto_->credentials()); }

  // The order matters: data_ is built from dir_, and destruction runs backwards, so the gate goes
  // before moto and the folder last.
  test::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  std::optional<test::MotoS3> moto_;
  std::optional<Gate> gate_;
};

TEST_F(CloudRecoveryTest, AKillInTheVerifyingWindowCompletesAtTheNextStartWithoutAPart) {
  const auto clip = dir_.path() / "A001.mov";
  write_pattern(clip, kPart + 123456);
  std::string id;
  std::size_t seen = 0;
  {
    HarnessProcess h(data_);
    const auto provider = add_provider(h, "Lab", gate_->credentials_json(*moto_));
    gate_->set("hold-head");  // the size check after completion waits: the row stays "verifying"
    auto started = start(h, provider, clip);
    ASSERT_TRUE(test::is_ok(started)) << started.dump();
    id = started["ok"]["id"];
    ASSERT_TRUE(reaches(h, id, "verifying", 60s)) << upload(h, id).dump();
    // A hard kill gives the process no chance to settle the row, so verifying is what the next
    // start finds. Counting after the kill lets the lines from seen on be read as the second
    // process's requests.
    h.kill_hard();
    seen = gate_->requests().size();
  }
  EXPECT_EQ(part_requests(gate_->requests()), (std::vector<std::string>{"partNumber=1", "partNumber=2"}))
      << "both parts went before the kill";
  // Must come before the restart, or the new process's size check would be held as well.
  gate_->set("pass");

  // No command resumes the upload: starting on the same data folder is enough, and the calls below
  // only read the row.
  HarnessProcess h(data_);
  ASSERT_TRUE(reaches(h, id, "completed", 60s)) << upload(h, id).dump();
  const auto row = upload(h, id);
  EXPECT_TRUE(row["checksum_verified"]);
  EXPECT_EQ(row["bytes_uploaded"], kPart + 123456);
  EXPECT_EQ(row["error_message"], nullptr);
  const auto after = gate_->requests(seen);
  EXPECT_TRUE(part_requests(after).empty()) << testing::PrintToString(after);
  // Opening a multipart upload sends ?uploads in the query. The word uploadId does not contain
  // that text, so a request on an existing upload would not trip this check.
  for (const auto& r : after) EXPECT_EQ(r.find("uploads"), std::string::npos) << "no new multipart upload: " << r;
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const std::string& r) { return r.starts_with("HEAD /dailies/day1/A001.mov"); }))
      << testing::PrintToString(after);
  auto head = head_object(moto_client(), "dailies", "day1/A001.mov");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->content_length, kPart + 123456);
  EXPECT_EQ(h.finish(), 0);
}

// The storage goes away after part 1 for longer than the retries (seven attempts over 63 s):
// the upload fails. Resumed once the storage is back, it sends parts 2 and 3 only, into the
// same multipart upload, and ends verified.
TEST_F(CloudRecoveryTest, AFailedUploadResumedAfterTheStorageReturnsSendsOnlyTheMissingParts) {
  const auto clip = dir_.path() / "B002.mov";
  write_pattern(clip, 2 * kPart + 1000);
  HarnessProcess h(data_);
  const auto provider = add_provider(h, "Lab", gate_->credentials_json(*moto_));
  // Set before the start, so that part 1 passes and part 2 is the first to be dropped.
  gate_->set("drop-parts-from 2");
  auto started = start(h, provider, clip);
  ASSERT_TRUE(test::is_ok(started)) << started.dump();
  const std::string id = started["ok"]["id"];
  ASSERT_TRUE(reaches(h, id, "failed", 180s)) << upload(h, id).dump();
  auto failed = upload(h, id);
  EXPECT_EQ(failed["error_message"], "Cloud error: Failed to upload part 2: dispatch failure");
  EXPECT_EQ(failed["parts_completed"], 1);
  const auto multipart = failed["upload_id_s3"];
  ASSERT_TRUE(multipart.is_string());

  gate_->set("pass");
  // Marks the log after the failure, so the earlier tries of part 2 stay out of the list compared
  // below.
  const auto seen = gate_->requests().size();
  EXPECT_EQ(outcome(h.call("resume_cloud_upload", {{"uploadId", id}})), json(nullptr));
  ASSERT_TRUE(reaches(h, id, "completed", 60s)) << upload(h, id).dump();
  const auto row = upload(h, id);
  EXPECT_TRUE(row["checksum_verified"]);
  EXPECT_EQ(row["error_message"], nullptr) << "the old failure does not stay on a completed row";
  EXPECT_EQ(row["upload_id_s3"], multipart);
  EXPECT_EQ(part_requests(gate_->requests(seen)), (std::vector<std::string>{"partNumber=2", "partNumber=3"}));
  const auto dest = dir_.path() / "back.mov";
  std::string got;
  ASSERT_TRUE(get_bucket_object(moto_client(), "dailies", "day1/B002.mov", [&](std::string_view c) -> Result<void> {
    got.append(c);
    return {};
  }));
  // The object joins a part sent before the failure with two sent after it; comparing all the
  // bytes shows they were put together in order.
  EXPECT_EQ(got, test::read_file(clip));
  EXPECT_EQ(h.finish(), 0);
}

// A running upload cancelled while the storage refuses the abort keeps its row, paused, and
// the cancel says why; the parts stay until a later cancel removes them.
TEST_F(CloudRecoveryTest, ACancelWhoseAbortIsRefusedKeepsTheRowAndSaysSo) {
  const auto clip = dir_.path() / "E005.mov";
  write_pattern(clip, 3 * kPart);
  HarnessProcess h(data_);
  const auto provider = add_provider(h, "Lab", gate_->credentials_json(*moto_));
  auto started = start(h, provider, clip);
  ASSERT_TRUE(test::is_ok(started)) << started.dump();
  const std::string id = started["ok"]["id"];
  // A successful reply does not yet mean that the row is paused, so the test waits for the status.
  // The multipart id checked next shows that there is something in the storage to abort.
  EXPECT_EQ(outcome(h.call("pause_cloud_upload", {{"uploadId", id}})), json(nullptr));
  ASSERT_TRUE(reaches(h, id, "paused", 60s)) << upload(h, id).dump();
  const auto multipart = upload(h, id)["upload_id_s3"];
  ASSERT_TRUE(multipart.is_string());

  gate_->set("refuse-abort");
  // The message nests the storage error, with its own prefix, inside the reason for keeping the
  // row; the reply and the row must hold the same text.
  const std::string kept = "Cloud error: Kept the upload of " + clip.string() +
                           ": its parts in dailies could not be removed (Cloud error: Failed to abort multipart upload: "
                           "service error)";
  EXPECT_EQ(outcome(h.call("cancel_cloud_upload", {{"uploadId", id}})), kept);
  auto row = upload(h, id);
  EXPECT_EQ(row["status"], "paused") << "kept, not cancelled";
  EXPECT_EQ(row["error_message"], kept);
  // Listing works only while the multipart upload exists; after the second cancel the same call
  // must fail with a service error.
  EXPECT_TRUE(list_parts(moto_client(), "dailies", "day1/E005.mov", multipart.get<std::string>()))
      << "the multipart upload is still open";

  gate_->set("pass");
  EXPECT_EQ(outcome(h.call("cancel_cloud_upload", {{"uploadId", id}})), json(nullptr));
  row = upload(h, id);
  EXPECT_EQ(row["status"], "cancelled");
  EXPECT_EQ(row["error_message"], nullptr);
  EXPECT_EQ(list_parts(moto_client(), "dailies", "day1/E005.mov", multipart.get<std::string>()).error().message(),
            "Cloud error: Failed to list parts: service error");
  EXPECT_EQ(h.finish(), 0);
}

// Two providers, one of them unreachable: uploads to the other go at once; the one to the
// unreachable provider is deferred, stays deferred when resumed, and once cancelled leaves
// no offline item behind.
TEST_F(CloudRecoveryTest, AnUnreachableProviderDefersOnlyItsOwnUploads) {
  const auto clip = dir_.path() / "C003.mov";
  write_pattern(clip, 300000);
  const int down = test::closed_loopback_port();
  std::string lab, mistyped;
  {
    // Added before the start whose first probe judges them.
    HarnessProcess h(data_);
    lab = add_provider(h, "Lab", moto_->credentials_json(), "");
    auto wrong = moto_->credentials();
    wrong.endpoint_url = "http://127.0.0.1:" + std::to_string(down);
    mistyped = add_provider(h, "Mistyped", serialize_cloud_credentials(wrong), "");
    ASSERT_EQ(h.finish(), 0);
  }
  HarnessProcess h(data_);
  json status;
  // Waits until both providers are judged and keeps the reply that met the condition, so the
  // checks below look at one snapshot.
  ASSERT_TRUE(h.call_until("get_connectivity_status", json::object(), [&](const json& r) {
    status = r["ok"];
    return status["providers"].size() == 2;
  }, 60s)) << status.dump();
  // One unreachable provider is enough to make the overall state offline, yet the uploads below
  // are held back or sent according to their own provider.
  EXPECT_EQ(status["online"], false);
  EXPECT_EQ(status["providers"][0]["id"], mistyped) << "newest first";
  EXPECT_EQ(status["providers"][0]["reachable"], false);
  EXPECT_EQ(status["providers"][0]["last_error"], "Cloud error: Failed to list objects: dispatch failure");
  EXPECT_EQ(status["providers"][1], (json{{"id", lab}, {"reachable", true}, {"last_error", nullptr}}));
  auto event = h.wait_event("cloud-connection-status");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["online"], false);
  EXPECT_EQ((*event)["providers"], status["providers"]);

  auto deferred = start(h, mistyped, clip);
  ASSERT_TRUE(test::is_ok(deferred)) << deferred.dump();
  EXPECT_EQ(deferred["ok"]["status"], "paused");
  EXPECT_EQ(deferred["ok"]["error_message"], "offline");
  auto sent = start(h, lab, clip);
  ASSERT_TRUE(test::is_ok(sent)) << sent.dump();
  EXPECT_EQ(sent["ok"]["status"], "pending") << "the reachable provider's upload is not held back";
  ASSERT_TRUE(reaches(h, sent["ok"]["id"], "completed", 60s)) << upload(h, sent["ok"]["id"]).dump();
  EXPECT_TRUE(upload(h, sent["ok"]["id"])["checksum_verified"]);
  const std::string id = deferred["ok"]["id"];
  EXPECT_EQ(upload(h, id)["status"], "paused");
  ASSERT_EQ(h.call("get_offline_queue")["ok"].size(), 1u);

  // Resuming does not override the deferral: the refusal names the provider and repeats its last
  // error, and the row stays paused.
  EXPECT_EQ(outcome(h.call("resume_cloud_upload", {{"uploadId", id}})),
            "Cloud error: The upload stays deferred until Mistyped can be reached: "
            "Cloud error: Failed to list objects: dispatch failure");
  EXPECT_EQ(upload(h, id)["status"], "paused");
  EXPECT_EQ(outcome(h.call("cancel_cloud_upload", {{"uploadId", id}})), json(nullptr));
  const auto cancelled = upload(h, id);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["upload_id_s3"], nullptr) << "no multipart upload was ever opened for it";
  EXPECT_EQ(cancelled["error_message"], nullptr) << "it no longer waits for its storage";
  EXPECT_EQ(h.call_text("get_offline_queue"), "[]");
  EXPECT_EQ(outcome(h.call("cancel_cloud_upload", {{"uploadId", id}})), "Cloud error: Upload not active: " + id);
  // The two are Lab's completed upload and the cancelled one; clearing takes both as finished.
  EXPECT_EQ(h.call_text("clear_completed_uploads"), R"({"cleared":2,"warnings":[]})");
  EXPECT_EQ(h.call_text("get_all_cloud_uploads"), "[]");
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::cloud
