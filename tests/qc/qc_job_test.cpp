// The "qc" job kind through the headless program: submitted, run by a worker, answered as
// the QcResult text, kept in the registry and recorded in qc_results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/database.hpp"
#include "qc/qc_support.hpp"
#include "support/eventually.hpp"
#include "support/harness_process.hpp"

namespace holvex::qc::testing {
namespace {

class QcJobTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(data.path());
    make_clip({"-f", "lavfi", "-i", "color=c=gray:s=160x120:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast",
               "-pix_fmt", "yuv420p", clip.string()});
  }
  // Submits a qc job and answers the payload of the event that ended it.
  std::pair<std::string, json> run(const json& payload) {
    const json job = h.call("submit_job", {{"jobType", "qc"}, {"payloadJson", payload.dump()}, {"priority", 0}});
    EXPECT_TRUE(test::is_ok(job)) << job;
    const std::string id = job["ok"].value("id", "");
    for (int i = 0; i < 200; ++i) {
      for (const char* name : {"job-completed", "job-failed"}) {
        for (const auto& e : h.events()) {
          if (e.value("event", "") == name && e["payload"].value("job_id", "") == id) return {name, e["payload"]};
        }
      }
      h.request({{"sleep_ms", 50}});
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  json payload(const std::string& profile) const {
    return {{"card_id", "card-1"},
            {"clip_id", "c1"},
            {"profile_id", profile},
            {"file_path", clip.string()},
            {"clip_info",
             {{"codec", "h264"}, {"resolution", {160, 120}}, {"fps", 25.0}, {"audio_channels", 0},
              {"duration_frames", 25}, {"timecode_in", nullptr}, {"color_info", nullptr}}}};
  }

  test::TempDir tmp;
  test::TempDir data;
  fs::path clip = tmp.path() / "C001.mov";
  test::HarnessProcess h{data.path()};
};

// A check's ffmpeg that waits on a source with no data yet: a cancel ends it, the job says
// "cancelled", and no result of checks cut short is kept.
TEST_F(QcJobTest, ACancelEndsTheChecksAndKeepsNoResult) {
  const fs::path fifo = tmp.path() / "C002.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  json p = payload("standard");
  p["file_path"] = fifo.string();
  p["clip_id"] = "c2";
  const json job = h.call("submit_job", {{"jobType", "qc"}, {"payloadJson", p.dump()}, {"priority", 0}});
  ASSERT_TRUE(test::is_ok(job)) << job;
  const std::string id = job["ok"]["id"];
  // A writer can open the FIFO once a check reads it; held open, the check waits for data.
  int writer = -1;
  ASSERT_TRUE(test::eventually([&] {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }, std::chrono::seconds(60)));
  ASSERT_TRUE(test::is_ok(h.call("cancel_job", {{"jobId", id}})));
  const auto cancelled = h.wait_event("job-cancelled", std::chrono::seconds(20));
  ::close(writer);
  ASSERT_TRUE(cancelled) << h.call("get_job", {{"jobId", id}}).dump();
  EXPECT_EQ((*cancelled)["job_id"], id);
  EXPECT_EQ(h.call("get_job", {{"jobId", id}})["ok"]["status"], "cancelled");
  EXPECT_EQ(h.call("get_qc_result", {{"cardId", "card-1"}, {"clipId", "c2"}})["ok"], nullptr);
}

TEST_F(QcJobTest, AJobAnswersTheResultAndRecordsIt) {
  const auto [event, done] = run(payload("standard"));
  ASSERT_EQ(event, "job-completed") << done;
  const std::string text = done["result_json"];
  const ojson result = ojson::parse(text);
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "clip_id", "card_id", "profile_id", "overall_status", "results",
                                            "started_at", "completed_at"}));
  EXPECT_EQ(result["overall_status"], "warn");
  EXPECT_EQ(result["results"].size(), 7u);
  EXPECT_EQ(h.call_text("get_qc_result", {{"cardId", "card-1"}, {"clipId", "c1"}}), text);
  const json stored = h.call("get_job", {{"jobId", done["job_id"]}});
  EXPECT_EQ(stored["ok"]["result_json"], text);

  // Without clip information, and no mounted card to read it from, the metadata checks would
  // fail a sound clip ("file may be corrupt"): the job says it cannot judge the clip instead.
  json bare = payload("standard");
  bare.erase("clip_info");

  json no_profile = payload("standard");
  no_profile.erase("profile_id");
  json numeric_card = payload("standard");
  numeric_card["card_id"] = 7;
  const std::vector<std::pair<json, std::string>> failures = {
      {no_profile, "Job queue error: Missing profile_id in job payload"},
      {numeric_card, "Job queue error: Missing card_id in job payload"},
      {payload("nope"), "Job queue error: QC profile not found: nope"},
      {bare, "QC error: The facts of clip c1 are not known: its card card-1 is not mounted, and the job names none"},
  };
  for (const auto& [p, message] : failures) {
    const auto [ended, failed] = run(p);
    EXPECT_EQ(ended, "job-failed");
    EXPECT_EQ(failed.value("error", ""), message);
  }
  h.finish();

  auto db = db::Database::open(data.path() / "holvex.db");
  ASSERT_TRUE(db) << db.error().message();
  auto rows = (*db)->query("SELECT id, overall_status, results_json FROM qc_results ORDER BY completed_at");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u) << "one row per finished run";
  EXPECT_EQ((*rows)[0].text(0).value(), result["id"]);
  EXPECT_EQ((*rows)[0].text(1).value(), "warn");
  EXPECT_EQ((*rows)[0].text(2).value(), result["results"].dump());
  // Started again on the same data, the program answers the verdict it gave before.
  test::HarnessProcess again{data.path()};
  const json after = again.call("get_qc_result", {{"cardId", "card-1"}, {"clipId", "c1"}});
  ASSERT_TRUE(test::is_ok(after)) << after;
  EXPECT_EQ(after["ok"]["id"], result["id"]);
  EXPECT_EQ(after["ok"]["overall_status"], "warn");
  EXPECT_EQ(after["ok"]["results"], json::parse(result["results"].dump()));
  EXPECT_EQ(again.call("get_all_qc_results", {})["ok"].size(), 1u);
  again.finish();
}

}  // namespace
}  // namespace holvex::qc::testing
