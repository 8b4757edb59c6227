// Uploads against a real moto_server that checks every signature: the main road with its
// sidecars and events, the sizes that need care, pause and cancel, resume after a run was cut
// short, and the failures a resumed run can meet.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "cloud/db.hpp"
#include "cloud/download.hpp"
#include "cloud/engine.hpp"
#include "cloud/moto_fixture.hpp"
#include "cloud/s3_client.hpp"
#include "cloud/upload.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"

namespace holvex::cloud {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kPart = 8388608;

class NoStore : public platform::CredentialStore {
public:
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> set(std::string_view, std::string_view, std::string_view) override { return fail(AppError::Internal("none")); }
  Result<void> remove(std::string_view, std::string_view) override { return {}; }
};

std::string sha256_of(const fs::path& p) {
  const base::HashAlgorithm a[] = {base::HashAlgorithm::Sha256};
  return base::hash_file(p, a)->front().hex;
}

void write_pattern(const fs::path& p, std::int64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) % 251);
  for (std::int64_t left = size; left > 0;) {
    const auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()));
    out.write(block.data(), n);
    left -= n;
  }
}

class CloudUploadTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test::MotoS3::available()) return;
    moto_ = new test::MotoS3();
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  void SetUp() override {
    if (!moto_) GTEST_SKIP() << "moto_server is not installed";
    db_ = *db::Database::open(dir_.path() / "holvex.db");
    key_.fill(5);
    provider_ = CloudProvider{"prov-1", "Lab", "MinIO", moto_->credentials_json(), "holvex-test", "media/", "t", "t"};
    ASSERT_TRUE(insert_cloud_provider(*db_, ProviderKeys{key_, store_}, provider_));
    engine_ = make_engine();
    client_ = *build_s3_client(moto_->credentials());
  }
  std::shared_ptr<CloudEngine> make_engine() {
    auto e = new_cloud_engine(db_, key_, std::make_shared<NoStore>());
    e->sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(sleep_mu_);
      slept_ += d;
    };
    return e;
  }
  CloudUpload row(const std::string& id) {
    return **db_->with([&](db::Connection& c) { return find_cloud_upload(c, id); });
  }
  std::string object(const std::string& key) {
    const auto dest = dir_.path() / "got";
    auto n = download_object_to_file(client_, "holvex-test", key, dest.string());
    EXPECT_TRUE(n) << key << ": " << n.error().message();
    return test::read_file(dest);
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& e : events_.named("upload-progress")) out.push_back(json::parse(e.payload));
    return out;
  }

  static test::MotoS3* moto_;
  test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  crypto::FieldKey key_{};
  NoStore store_;
  CloudProvider provider_;
  std::shared_ptr<CloudEngine> engine_;
  S3Client client_;
  base::RecordingSink events_;
  std::mutex sleep_mu_;
  std::chrono::nanoseconds slept_{0};
};
test::MotoS3* CloudUploadTest::moto_ = nullptr;

TEST_F(CloudUploadTest, AClipReachesTheBucketWithItsSidecarsAndProgress) {
  test::LogCapture log("holvex_lib::cloud::upload");
  const auto clip = dir_.path() / "A001.mov";
  write_pattern(clip, 20000000);
  const auto mhl = dir_.path() / "A001.mhl";
  test::write_file(mhl, "<hashlist/>");
  auto launched = launch_cloud_upload(*engine_, provider_, clip.string(), std::nullopt, R"({"scene":"12"})",
                                      mhl.string(), &events_);
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(launched->status, "pending");
  EXPECT_EQ(launched->s3_key, "media/A001.mov");
  engine_->wait_idle();

  const auto p = progress();
  ASSERT_EQ(p.size(), 4u);
  const std::int64_t bytes[] = {8388608, 16777216, 20000000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i]["status"], "uploading");
    EXPECT_EQ(p[i]["bytes_uploaded"], bytes[i]);
    EXPECT_EQ(p[i]["parts_completed"], i + 1);
  }
  EXPECT_EQ(p[3]["status"], "completed");
  EXPECT_EQ(p[3]["parts_completed"], 3);
  EXPECT_EQ(p[3]["parts_total"], 3);

  const auto r = row(launched->id);
  EXPECT_EQ(r.status, "completed") << r.error_message.value_or("");
  EXPECT_EQ(r.checksum_local, sha256_of(clip));
  EXPECT_TRUE(r.checksum_verified);
  ASSERT_TRUE(r.checksum_remote);
  EXPECT_TRUE(r.checksum_remote->starts_with("\"") && r.checksum_remote->ends_with("\""));
  EXPECT_EQ(object("media/A001.mov"), test::read_file(clip));
  EXPECT_EQ(object("media/A001.mov.metadata.json"), R"({"scene":"12"})");
  EXPECT_EQ(object("media/_mhl/A001.mhl"), "<hashlist/>");
  EXPECT_TRUE(log.has(fmt::format("Upload {} completed: {} -> s3://holvex-test/media/A001.mov", r.id, clip.string())));
  auto open = list_parts(client_, "holvex-test", "media/A001.mov", *r.upload_id_s3);
  ASSERT_FALSE(open) << "no multipart upload is left open";
  EXPECT_EQ(open.error().message(), "Cloud error: Failed to list parts: service error");
  EXPECT_FALSE(*db_->with([&](db::Connection& c) { return load_upload_checkpoint(c, r.id); }));
}

// A download whose caller was already told it failed (its folder stopped answering) replaces
// nothing once it finishes: the file the user was told stayed is still there, and no part is
// left beside it. One still waited for replaces it.
TEST_F(CloudUploadTest, ADownloadNobodyWaitsForAnyMoreReplacesNothing) {
  ASSERT_TRUE(put_object(client_, "holvex-test", "late/clip.mov", std::string(3 << 20, 'n'), "video/quicktime"));
  const auto folder = dir_.path() / "late";
  const auto dest = folder / "clip.mov";
  test::write_file(dest, "the user's clip");
  auto late = download_object_to_file(client_, "holvex-test", "late/clip.mov", dest.string(), [] { return true; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Cloud error: The download was not saved: its folder answered too late");
  EXPECT_EQ(test::read_file(dest), "the user's clip");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  auto waited = download_object_to_file(client_, "holvex-test", "late/clip.mov", dest.string(), [] { return false; });
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(*waited, 3u << 20);
  EXPECT_EQ(fs::file_size(dest), 3u << 20);
}

TEST_F(CloudUploadTest, EmptyFilesAndOneByteOverAPartComplete) {
  const struct {
    std::int64_t size;
    std::int32_t parts;
  } cases[] = {{0, 0}, {kPart + 1, 2}};
  for (const auto& c : cases) {
    const auto f = dir_.path() / fmt::format("f{}.bin", c.size);
    write_pattern(f, c.size);
    auto launched = launch_cloud_upload(*engine_, provider_, f.string(), std::nullopt, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(launched);
    engine_->wait_idle();
    const auto r = row(launched->id);
    EXPECT_EQ(r.status, "completed") << c.size << ": " << r.error_message.value_or("");
    EXPECT_EQ(r.parts_total, c.parts);
    EXPECT_TRUE(r.checksum_verified) << c.size;
    EXPECT_EQ(object(r.s3_key), test::read_file(f));
  }
}

// The hash list sent beside a file is read whole: what stands at its path instead is skipped
// with a warning, and the upload still completes (a FIFO there once held the thread for ever).
TEST_F(CloudUploadTest, AHashListThatIsNoFileIsSkippedAndTheUploadCompletes) {
  const auto clip = dir_.path() / "clip.mov";
  write_pattern(clip, 1000);
  const fs::path fifo = dir_.path() / "fifo.mhl", folder = dir_.path() / "folder.mhl", huge = dir_.path() / "huge.mhl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  test::write_file(huge);
  fs::resize_file(huge, kMaxMhlSidecarBytes + 1);  // sparse
  const std::pair<fs::path, std::string> cases[] = {{fifo, " is not a regular file"},
                                                    {"/dev/zero", " is not a regular file"},
                                                    {folder, " is not a regular file"},
                                                    {huge, " is larger than 16 MiB"}};
  for (const auto& [mhl, why] : cases) {
    SCOPED_TRACE(mhl.string());
    test::LogCapture log("holvex_lib::cloud::upload");
    auto launched = launch_cloud_upload(*engine_, provider_, clip.string(), std::nullopt, std::nullopt,
                                        mhl.string(), nullptr);
    ASSERT_TRUE(launched) << launched.error().message();
    engine_->wait_idle();
    EXPECT_EQ(row(launched->id).status, "completed");
    EXPECT_TRUE(log.has("Failed to read MHL file: " + mhl.string() + why));
    const auto key = "media/_mhl/" + mhl.filename().string();
    EXPECT_FALSE(download_object_to_file(client_, "holvex-test", key, (dir_.path() / "got").string())) << "nothing sent";
  }
}

TEST_F(CloudUploadTest, APauseAtLaunchHoldsTheUploadAndACancelAbortsIt) {
  const auto f = dir_.path() / "clip.mov";
  write_pattern(f, 3 * kPart);
  std::lock_guard service(engine_->mu);
  auto launched = launch_cloud_upload(*engine_, provider_, f.string(), "held/clip.mov", std::nullopt, std::nullopt, &events_);
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->s3_key, "held/clip.mov");
  ASSERT_TRUE(pause_upload(*engine_, launched->id));
  ASSERT_TRUE(test::eventually([&] { return row(launched->id).status == "paused"; }));
  EXPECT_EQ(row(launched->id).parts_completed, 0);
  ASSERT_TRUE(cancel_upload(*engine_, launched->id));
  engine_->wait_idle();
  const auto r = row(launched->id);
  EXPECT_EQ(r.status, "cancelled");
  auto parts = list_parts(client_, "holvex-test", "held/clip.mov", *r.upload_id_s3);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error().message(), "Cloud error: Failed to list parts: service error");
  EXPECT_EQ(pause_upload(*engine_, r.id).error().message(), "Cloud error: Upload not active: " + r.id);
  EXPECT_TRUE(progress().empty());
}

// A run cut off after part 6 of 8 (the checkpoint holds 5) runs again at the next engine start.
class CloudResumeTest : public CloudUploadTest {
protected:
  CloudUpload cut_short(const fs::path& f) {
    write_pattern(f, 8 * kPart - 1000);
    struct StopAfterSix : base::EventSink {
      CloudEngine* engine;
      void emit(std::string_view, const std::string& payload) override {
        const auto p = json::parse(payload);
        if (p["parts_completed"] != 6) return;
        std::lock_guard lock(*engine->active_mu);
        for (auto& [id, a] : *engine->active) a.signals->request_stop();
      }
    } stopper;
    stopper.engine = engine_.get();
    auto launched = launch_cloud_upload(*engine_, provider_, f.string(), std::nullopt, std::nullopt, std::nullopt, &stopper);
    EXPECT_TRUE(launched);
    engine_->wait_idle();
    const auto r = row(launched->id);
    EXPECT_EQ(r.status, "uploading");
    auto cp = *db_->with([&](db::Connection& c) { return load_upload_checkpoint(c, r.id); });
    EXPECT_TRUE(cp && cp->completed_parts.size() == 5);
    return r;
  }
};

TEST_F(CloudResumeTest, TheNextStartReconcilesWithTheStorageAndFinishesTheSameObject) {
  const auto f = dir_.path() / "B002.mov";
  const auto cut = cut_short(f);
  test::LogCapture log("holvex_lib::cloud::upload");
  engine_ = make_engine();
  resume_interrupted_uploads(*engine_, nullptr);
  engine_->wait_idle();
  EXPECT_TRUE(log.has(fmt::format("Reconciled: 6 parts on S3, resuming from part 7, {} bytes uploaded", 6 * kPart)))
      << testing::PrintToString(log.lines());
  const auto r = row(cut.id);
  EXPECT_EQ(r.status, "completed") << r.error_message.value_or("");
  EXPECT_EQ(r.upload_id_s3, cut.upload_id_s3);
  EXPECT_TRUE(r.checksum_verified);
  EXPECT_EQ(r.checksum_local, sha256_of(f));
  EXPECT_EQ(object(r.s3_key), test::read_file(f));
}

// Stopped after its last part was accepted and before the upload was completed: the next run
// sends no part, completes it, and its row counts the parts and bytes the storage holds.
TEST_F(CloudResumeTest, AResumeThatSendsNoPartCountsWhatTheStorageHolds) {
  const auto f = dir_.path() / "F006.mov";
  write_pattern(f, kPart + 5000);
  struct StopAfterLast : base::EventSink {
    CloudEngine* engine;
    void emit(std::string_view, const std::string& payload) override {
      if (json::parse(payload)["parts_completed"] != 2) return;
      std::lock_guard lock(*engine->active_mu);
      for (auto& [id, a] : *engine->active) a.signals->request_stop();
    }
  } stopper;
  stopper.engine = engine_.get();
  auto launched = launch_cloud_upload(*engine_, provider_, f.string(), std::nullopt, std::nullopt, std::nullopt, &stopper);
  ASSERT_TRUE(launched);
  engine_->wait_idle();
  const auto cut = row(launched->id);
  ASSERT_EQ(cut.status, "uploading");
  ASSERT_TRUE(list_parts(client_, "holvex-test", cut.s3_key, *cut.upload_id_s3)) << "not completed yet";

  test::LogCapture log("holvex_lib::cloud::upload");
  engine_ = make_engine();
  resume_interrupted_uploads(*engine_, nullptr);
  engine_->wait_idle();
  EXPECT_TRUE(log.has(fmt::format("Reconciled: 2 parts on S3, resuming from part 3, {} bytes uploaded", kPart + 5000)))
      << testing::PrintToString(log.lines());
  const auto r = row(cut.id);
  EXPECT_EQ(r.status, "completed") << r.error_message.value_or("");
  EXPECT_TRUE(r.checksum_verified);
  EXPECT_EQ(r.parts_completed, 2);
  EXPECT_EQ(r.parts_total, 2);
  EXPECT_EQ(r.bytes_uploaded, kPart + 5000);
  EXPECT_EQ(object(r.s3_key), test::read_file(f));
}

// A multipart upload the storage no longer knows takes no more parts: the next run starts
// afresh at once instead of sending part 6 to it seven times over 63 s.
TEST_F(CloudResumeTest, AnAbortedUploadStartsAfreshAndAShortenedFileFails) {
  const auto f = dir_.path() / "C003.mov";
  const auto cut = cut_short(f);
  ASSERT_TRUE(abort_multipart_upload(client_, "holvex-test", cut.s3_key, *cut.upload_id_s3));
  test::LogCapture log("holvex_lib::cloud::upload");
  engine_ = make_engine();
  resume_interrupted_uploads(*engine_, nullptr);
  engine_->wait_idle();
  EXPECT_TRUE(log.has(fmt::format("Multipart upload {} of upload {} is gone from the storage", *cut.upload_id_s3, cut.id)))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("Upload " + cut.id + " starts afresh"));
  auto r = row(cut.id);
  EXPECT_EQ(r.status, "completed") << r.error_message.value_or("");
  EXPECT_TRUE(r.checksum_verified);
  EXPECT_NE(r.upload_id_s3, cut.upload_id_s3);
  EXPECT_EQ(r.retry_count, 0);
  EXPECT_EQ(slept_, std::chrono::seconds(0)) << "no part was sent to the aborted upload";
  EXPECT_EQ(object(r.s3_key), test::read_file(f));

  // A cut-off run whose file became shorter than its checkpoint.
  const auto g = dir_.path() / "C004.mov";
  const auto cut2 = cut_short(g);
  fs::resize_file(g, 3 * kPart);
  engine_ = make_engine();
  resume_interrupted_uploads(*engine_, nullptr);
  engine_->wait_idle();
  r = row(cut2.id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error_message, "Cloud error: Failed to resume: the storage lists more parts than the 3 the file now makes");
}

// A cut-off run whose file was rewritten meanwhile (same size, other bytes at the start): the
// parts the storage holds are not this file's, and the rest sent after them would make an
// object that is neither. The next run removes them and sends the file afresh.
TEST_F(CloudResumeTest, AFileRewrittenSinceItsStoredPartsIsSentAfresh) {
  const auto f = dir_.path() / "D004.mov";
  const auto cut = cut_short(f);
  {
    std::fstream rewrite(f, std::ios::in | std::ios::out | std::ios::binary);
    rewrite.write("re-rendered", 11);
  }
  engine_ = make_engine();
  resume_interrupted_uploads(*engine_, nullptr);
  engine_->wait_idle();
  const auto r = row(cut.id);
  EXPECT_EQ(r.status, "completed") << r.error_message.value_or("");
  EXPECT_TRUE(r.checksum_verified);
  EXPECT_EQ(r.checksum_local, sha256_of(f));
  EXPECT_EQ(r.parts_completed, 8);
  EXPECT_NE(r.upload_id_s3, cut.upload_id_s3);
  EXPECT_FALSE(list_parts(client_, "holvex-test", cut.s3_key, *cut.upload_id_s3)) << "the old parts are removed";
  EXPECT_TRUE(object(r.s3_key) == test::read_file(f)) << "the object is the file as it is now";
}

// Killed after the object was completed but before the row said so: the next run looks in
// the bucket first. This very file there completes the row without a part; another file
// under the key is not taken for it, and the upload is sent again.
TEST_F(CloudUploadTest, ARowLeftVerifyingCompletesFromTheBucketOnlyWhenTheObjectIsThisFile) {
  struct Case {
    const char* what;
    bool replaced;  // another file of the same size was put under the key since
  };
  for (const Case c : {Case{"the object is this file", false}, Case{"another file under the key", true}}) {
    SCOPED_TRACE(c.what);
    const auto f = dir_.path() / (std::string(c.replaced ? "other" : "same") + ".mov");
    write_pattern(f, 2 * kPart + 5);
    auto launched = launch_cloud_upload(*engine_, provider_, f.string(), std::nullopt, R"({"a":1})", std::nullopt, nullptr);
    ASSERT_TRUE(launched);
    engine_->wait_idle();
    const auto done = row(launched->id);
    ASSERT_EQ(done.status, "completed");
    if (c.replaced) ASSERT_TRUE(put_object(client_, "holvex-test", done.s3_key, std::string(2 * kPart + 5, 'z'), ""));
    ASSERT_TRUE(db_->execute("UPDATE cloud_uploads SET status = 'verifying', checksum_verified = 0, checksum_local = NULL, "
                             "checksum_remote = NULL, completed_at = NULL WHERE id = ?1",
                             {done.id}));
    test::LogCapture log("holvex_lib::cloud::upload");
    engine_ = make_engine();
    resume_interrupted_uploads(*engine_, &events_);
    engine_->wait_idle();
    const auto r = row(done.id);
    EXPECT_EQ(r.status, "completed") << r.error_message.value_or("");
    EXPECT_TRUE(r.checksum_verified);
    EXPECT_EQ(r.checksum_local, sha256_of(f));
    EXPECT_EQ(r.parts_completed, 3);
    EXPECT_EQ(r.bytes_uploaded, 2 * kPart + 5);
    EXPECT_EQ(object(r.s3_key), test::read_file(f));
    EXPECT_EQ(object(r.s3_key + ".metadata.json"), R"({"a":1})");
    EXPECT_EQ(log.has("Upload " + r.id + " is already complete in the bucket: " + r.s3_key + " matches its size and ETag"),
              !c.replaced);
    EXPECT_EQ(r.upload_id_s3 == done.upload_id_s3, !c.replaced) << "only another object makes a new multipart upload";
    EXPECT_EQ(log.has("Upload " + r.id + " starts afresh"), c.replaced);
  }
}

// An upload that is not running is cancelled or cleared only once the parts it left in the
// bucket are gone: an abort that cannot be sent keeps the row, with a warning naming it.
TEST_F(CloudResumeTest, CancellingOrClearingAStoppedUploadRemovesItsPartsFirst) {
  const auto f = dir_.path() / "E005.mov";
  const auto cut = cut_short(f);
  ASSERT_TRUE(db_->execute("UPDATE cloud_uploads SET status = 'failed', error_message = 'x' WHERE id = ?1", {cut.id}));
  const ProviderKeys keys{key_, store_};
  auto unreachable = provider_;
  auto creds = moto_->credentials();
  creds.endpoint_url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  unreachable.credentials_json = serialize_cloud_credentials(creds);
  ASSERT_TRUE(update_cloud_provider_row(*db_, keys, unreachable));

  auto kept = clear_finished_uploads(*engine_);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->cleared, 0u);
  EXPECT_EQ(kept->warnings, std::vector<std::string>{"Kept the upload of " + f.string() +
                                                     ": its parts in holvex-test could not be removed (Cloud error: "
                                                     "Failed to abort multipart upload: dispatch failure)"});
  EXPECT_EQ(cancel_stored_upload(*engine_, cut.id).error().message(),
            "Cloud error: Failed to abort multipart upload: dispatch failure");
  EXPECT_EQ(row(cut.id).status, "failed") << "a failed abort changes nothing";
  EXPECT_TRUE(list_parts(client_, "holvex-test", cut.s3_key, *cut.upload_id_s3)) << "the parts are still there";

  ASSERT_TRUE(update_cloud_provider_row(*db_, keys, provider_));
  ASSERT_TRUE(cancel_stored_upload(*engine_, cut.id));
  EXPECT_EQ(row(cut.id).status, "cancelled");
  EXPECT_EQ(list_parts(client_, "holvex-test", cut.s3_key, *cut.upload_id_s3).error().message(),
            "Cloud error: Failed to list parts: service error");
  EXPECT_FALSE(*db_->with([&](db::Connection& c) { return load_upload_checkpoint(c, cut.id); }));
  EXPECT_EQ(cancel_stored_upload(*engine_, cut.id).error().message(), "Cloud error: Upload not active: " + cut.id);
  EXPECT_EQ(resume_stored_upload(*engine_, cut.id, nullptr).error().message(), "Cloud error: Upload not active: " + cut.id);
  EXPECT_EQ(cancel_stored_upload(*engine_, "nope").error().message(), "Cloud error: Upload not found: nope");
  auto cleared = clear_finished_uploads(*engine_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->cleared, 1u);
  EXPECT_TRUE(cleared->warnings.empty());
}

// A deferred upload resumed by the user is asked of its storage at once: it runs under its
// own id when the storage answers, and its offline item goes, so no replay sends it twice.
TEST_F(CloudUploadTest, ADeferredUploadResumedWhileItsStorageAnswersRunsAtOnceUnderItsId) {
  const auto f = dir_.path() / "F006.mov";
  write_pattern(f, 1000);
  CloudUpload deferred;
  {
    std::lock_guard service(engine_->mu);
    engine_->unreachable = {provider_.id};
    deferred = *launch_cloud_upload(*engine_, provider_, f.string(), std::nullopt, std::nullopt, std::nullopt, nullptr);
  }
  ASSERT_EQ(deferred.status, "paused");
  ASSERT_EQ(db_->with([](db::Connection& c) { return list_offline_queue(c); })->size(), 1u);
  ASSERT_TRUE(resume_stored_upload(*engine_, deferred.id, nullptr));
  engine_->wait_idle();
  const auto r = row(deferred.id);
  EXPECT_EQ(r.status, "completed") << r.error_message.value_or("");
  EXPECT_EQ(r.error_message, std::nullopt) << "\"offline\" does not stay on the completed row";
  EXPECT_TRUE(r.checksum_verified);
  EXPECT_TRUE(db_->with([](db::Connection& c) { return list_offline_queue(c); })->empty());
  std::lock_guard service(engine_->mu);
  EXPECT_FALSE(engine_->unreachable.contains(provider_.id)) << "the probe that answered counts";
}

TEST_F(CloudUploadTest, BucketsAreTestedListedAndDownloadedWithoutLosingTheOldFile) {
  test::LogCapture log("holvex_lib::cloud::engine");
  auto empty = provider_;
  empty.bucket = "empty-bucket";
  EXPECT_EQ(test_provider_connection(empty), true);
  auto wrong = empty;
  auto creds = moto_->credentials();
  creds.secret_key = "not-the-secret";
  wrong.credentials_json = serialize_cloud_credentials(creds);
  EXPECT_EQ(test_provider_connection(wrong), false);
  EXPECT_TRUE(log.has("Cloud connection test failed: Cloud error: Failed to list objects: service error"));
  auto unreadable = provider_;
  unreadable.credentials_json = "{}";
  EXPECT_EQ(test_provider_connection(unreadable).error().message(),
            "Cloud error: Invalid credentials JSON: parse error");

  ASSERT_TRUE(put_object(client_, "holvex-test", "list/a.txt", "hello", "text/plain"));
  auto page = list_bucket_page(client_, "holvex-test", "list", 1000);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  const auto j = bucket_object_to_json(page->front());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "size", "last_modified", "e_tag"}));
  EXPECT_EQ(j["key"], "list/a.txt");
  EXPECT_EQ(j["size"], 5);
  EXPECT_TRUE(j["last_modified"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(list_bucket_page(client_, "holvex-test", "nothing", 1000)->empty());

  const auto dest = dir_.path() / "sub" / "old.txt";
  test::write_file(dest, "old contents");
  auto missing = download_object_to_file(client_, "holvex-test", "list/missing.txt", dest.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cloud error: Failed to get object: service error");
  EXPECT_EQ(test::read_file(dest), "old contents");
  EXPECT_EQ(*download_object_to_file(client_, "holvex-test", "list/a.txt", dest.string()), 5u);
  EXPECT_EQ(test::read_file(dest), "hello");
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // The bucket in the host name: <bucket>.localhost resolves to the loopback.
  auto vhost = *build_s3_client(moto_->credentials(false));
  auto put = put_object(vhost, "holvex-test", "vhost-b.txt", "v", "text/plain");
  ASSERT_TRUE(put) << put.error().message();
  auto listed = list_bucket_objects(vhost, "holvex-test", "vhost", 10);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, std::vector<std::string>{"vhost-b.txt"});
}


// The program killed (SIGKILL) past the fifth of eight parts: the next start reconciles with
// what the storage holds and finishes the same object. The killed program is this test
// binary run again for the child test below.
TEST_F(CloudUploadTest, AnUploadKilledMidwayFinishesAtTheNextStart) {
  const auto f = dir_.path() / "D004.mov";
  write_pattern(f, 8 * kPart);
  const auto self = fs::read_symlink("/proc/self/exe");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("HOLVEX_CLOUD_KILL_CHILD", (dir_.path() / "holvex.db").c_str(), 1);
    ::setenv("HOLVEX_CLOUD_KILL_FILE", f.c_str(), 1);
    execl(self.c_str(), self.c_str(), "--gtest_filter=CloudKillChild.*", static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool checkpointed = test::eventually([&] {
    auto n = db_->query_opt("SELECT upload_id FROM cloud_upload_checkpoints");
    return n && *n;
  }, std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(checkpointed);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";

  test::LogCapture log("holvex_lib::cloud::upload");
  resume_interrupted_uploads(*engine_, nullptr);
  engine_->wait_idle();
  std::smatch m;
  std::string line;
  for (const auto& l : log.lines())
    if (l.starts_with("Reconciled: ")) line = l;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Reconciled: (\d+) parts on S3, resuming from part (\d+), (\d+) bytes uploaded)")))
      << testing::PrintToString(log.lines());
  const int n = std::stoi(m[1]);
  EXPECT_GE(n, 5);
  EXPECT_LT(n, 8);
  EXPECT_EQ(std::stoi(m[2]), n + 1);
  EXPECT_EQ(std::stoll(m[3]), n * kPart);
  const auto rows = *db_->with([&](db::Connection& c) { return list_cloud_uploads(c); });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "completed") << rows[0].error_message.value_or("");
  EXPECT_TRUE(rows[0].checksum_verified);
  EXPECT_EQ(object(rows[0].s3_key), test::read_file(f));
}

// Runs only as the killed program of the test above: a slow upload (throttled) that waits.
TEST(CloudKillChild, UploadsUntilKilled) {
  const char* db_path = std::getenv("HOLVEX_CLOUD_KILL_CHILD");
  if (!db_path) GTEST_SKIP() << "runs as the child of AnUploadKilledMidwayFinishesAtTheNextStart only";
  auto db = *db::Database::open(db_path);
  crypto::FieldKey key;
  key.fill(5);
  NoStore store;
  auto provider = **get_cloud_provider(*db, ProviderKeys{key, store}, "prov-1");
  auto engine = new_cloud_engine(db, key, std::make_shared<NoStore>());
  set_upload_throttle(*engine, UploadThrottle{true, 200.0});
  ASSERT_TRUE(launch_cloud_upload(*engine, provider, std::getenv("HOLVEX_CLOUD_KILL_FILE"), std::nullopt, std::nullopt,
                                  std::nullopt, nullptr));
  engine->wait_idle();  // finished before the kill: the parent sees a normal exit and fails
}

// A storage that answers a resumed upload with millions of parts: the listing stops past the
// file's own parts, nothing of it is stored, and the upload fails saying why, in bounded memory.
TEST(CloudHostileStorageTest, AResumeAnsweredWithMillionsOfPartsFailsAndStoresNothing) {
  test::TempDir dir;
  test::ServerProcess responder({"python3", (test::source_dir() / "tests/cloud/s3_responder.py").string(),
                                 (dir.path() / "requests.jsonl").string()});
  auto db = *db::Database::open(dir.path() / "holvex.db");
  crypto::FieldKey key;
  key.fill(5);
  NoStore store;
  const auto clip = dir.path() / "A001.mov";
  write_pattern(clip, kPart + 1000);  // two parts
  struct Case {
    std::string bucket, error;
  } cases[] = {
      {"manyparts", "Cloud error: Failed to resume: the storage lists more parts than the 2 the file now makes"},
      {"hugeparts", "Cloud error: Failed to resume: Failed to list parts: response error"},
  };
  for (const auto& c : cases) {
    CloudCredentials creds{"AKID", "SECRET", "us-east-1", "http://127.0.0.1:" + std::to_string(responder.port()), true};
    const CloudProvider provider{"prov-" + c.bucket, "Hostile", "MinIO", serialize_cloud_credentials(creds), c.bucket,
                                 "", "t", "t"};
    ASSERT_TRUE(insert_cloud_provider(*db, ProviderKeys{key, store}, provider));
    auto row = new_cloud_upload(provider.id, clip.string(), "A001.mov", c.bucket, kPart + 1000);
    row.status = "uploading";
    row.upload_id_s3 = "mp-1";
    const UploadCheckpoint cp{row.id, "mp-1", {{1, "\"e1\""}}, 2, kPart, "2024-05-01T00:00:00+00:00"};
    ASSERT_TRUE(db->with([&](db::Connection& conn) -> Result<void> {
      HOLVEX_TRY_VOID(insert_cloud_upload(conn, row));
      return save_upload_checkpoint(conn, cp);
    }));
    auto engine = new_cloud_engine(db, key, std::make_shared<NoStore>());
    engine->sleep = [](std::chrono::nanoseconds) {};
    const test::PeakMemoryWatch peak;
    ASSERT_TRUE(start_recorded_upload(*engine, provider, row, nullptr));
    engine->wait_idle();
    EXPECT_LT(peak.growth_bytes(), std::uint64_t{64} << 20) << c.bucket;
    const auto got = **db->with([&](db::Connection& conn) { return find_cloud_upload(conn, row.id); });
    EXPECT_EQ(got.status, "failed") << c.bucket;
    EXPECT_EQ(got.error_message, c.error) << c.bucket;
    const auto kept = *db->with([&](db::Connection& conn) { return load_upload_checkpoint(conn, row.id); });
    ASSERT_TRUE(kept) << c.bucket;
    EXPECT_EQ(kept->completed_parts, cp.completed_parts) << c.bucket << ": nothing of the answer is stored";
  }
}

// What moto refuses when signed (though S3 takes it), against a moto that checks nothing.
TEST(CloudUnsignedTest, SlashesAndNonAsciiInQueriesAndPlusInKeysAreEncodedOnce) {
  if (!test::MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  test::MotoS3 moto({"plain"}, false);
  auto client = *build_s3_client(moto.credentials());
  for (const char* key : {"a+b/c d.mov", "día/ß.mov"}) ASSERT_TRUE(put_object(client, "plain", key, "x", "text/plain")) << key;
  auto plus = list_bucket_objects(client, "plain", "a+b/", 10);
  ASSERT_TRUE(plus) << plus.error().message();
  EXPECT_EQ(*plus, std::vector<std::string>{"a+b/c d.mov"});
  auto accented = list_bucket_objects(client, "plain", "día/", 10);
  ASSERT_TRUE(accented) << accented.error().message();
  EXPECT_EQ(*accented, std::vector<std::string>{"día/ß.mov"});
  auto head = head_object(client, "plain", "a+b/c d.mov");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->content_length, 1);
}

TEST(CloudThrottleTest, RetriesWaitDoublingAndTheLimitHoldsTheFirstPart) {
  test::LogCapture log("holvex_lib::cloud::upload");
  std::chrono::nanoseconds slept{0};
  const Sleeper sleep = [&](std::chrono::nanoseconds d) { slept += d; };
  int attempts = 0;
  std::function<Result<int>()> op = [&]() -> Result<int> {
    ++attempts;
    return fail(AppError::Cloud("Failed to upload part 1: service error"));
  };
  auto r = retry_with_backoff<int>(6, op, sleep);
  EXPECT_FALSE(r);
  EXPECT_EQ(attempts, 7);
  EXPECT_EQ(slept, std::chrono::seconds(63));
  EXPECT_TRUE(log.has("Retry 1/6: waiting 1s before next attempt (error: Cloud error: Failed to upload part 1: service error)"));

  const auto t0 = std::chrono::steady_clock::time_point{};
  const struct {
    UploadThrottle setting;
    std::chrono::nanoseconds first_wait;
  } cases[] = {
      {{true, 8.0}, std::chrono::nanoseconds(7388608000)},
      {{false, 8.0}, std::chrono::nanoseconds(0)},
      {{true, 0.0}, std::chrono::nanoseconds(0)},
      {{true, -3.0}, std::chrono::nanoseconds(0)},
      {{true, 100.0}, std::chrono::nanoseconds(0)},
  };
  for (const auto& c : cases) {
    ThrottleBucket bucket(c.setting, [&] { return t0; });
    slept = {};
    bucket.acquire(kPart, sleep);
    EXPECT_EQ(slept, c.first_wait) << c.setting.max_mbps;
  }
}

}  // namespace
}  // namespace holvex::cloud
