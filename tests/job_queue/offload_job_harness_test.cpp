#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

#include "db/database.hpp"
#include "job_queue/recovery.hpp"
#include "support/ascmhl_schema.hpp"
#include "support/card_fixture.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every path below `root` whose name ends with `suffix`.
std::vector<fs::path> find_named(const fs::path& root, const std::string& suffix) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(e.path());
  }
  return out;
}

// A Sony card with clip files and the two destinations each road copies to.
struct RoadFixture : CardFixture {
  // `count` clip files of `size` bytes each.
  explicit RoadFixture(int count = 3, std::size_t size = 1000) { clips(count, size); }
  const fs::path d1 = destination("ssd1");
  const fs::path d2 = destination("ssd2");

  json payload(json extra = json::object()) const {
    json p = {{"source_root", card.string()},
              {"dest_dirs", {d1.string(), d2.string()}},
              {"hash_algorithms", {"xxh128", "md5"}},
              {"verify", true}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }
  std::string submit(HarnessProcess& h, const json& payload) const {
    auto r = h.call("submit_job", {{"jobType", "backup"}, {"payloadJson", payload.dump()}, {"priority", 0}});
    EXPECT_TRUE(is_ok(r)) << r.dump();
    return r["ok"].value("id", "");
  }
  std::vector<fs::path> part_files() const {
    auto a = find_named(d1, ".holvex-part");
    auto b = find_named(d2, ".holvex-part");
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

const json kLayoutContext = {{"project", "Film"}, {"date", "20250301"}, {"card", "A001"},
                              {"reel", ""},        {"camera", ""},         {"format", ""}};

// Waits for an "offload-progress" of this job with at least `files` files done.
// Waits for the job's progress to report `field` ("files_done", "bytes_copied") at least `at_least`.
bool wait_progress(HarnessProcess& h, const std::string& job_id, const char* field, std::uint64_t at_least) {
  for (;;) {
    auto p = h.wait_event("offload-progress", std::chrono::seconds(60));
    if (!p) return false;
    if ((*p)["job_id"] == job_id && (*p)[field].get<std::uint64_t>() >= at_least) return true;
  }
}

TEST(OffloadJobHarnessTest, WholeRoadFromCardToEject) {
  RoadFixture f;
  // Each clip's sidecar: copied and listed as a file of the session, not counted as a clip.
  for (const char* stem : {"C1000", "C1001", "C1002"})
    f.clip(std::string(stem) + "M01.XML",
           R"(<?xml version="1.0" encoding="UTF-8"?><NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00">)"
           R"(<Duration value="25"/></NonRealTimeMeta>)");
  HarnessProcess h(f.data, f.env());
  ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
  auto card = h.wait_event("card-identified");
  ASSERT_TRUE(card);
  const std::string card_id = (*card)["id"];
  ASSERT_TRUE(wait_for_card(h, card_id));  // the record is stored after the event

  auto pre = h.call("preflight_offload", {{"sourceRoot", f.card.string()}, {"destDirs", {f.d1.string(), f.d2.string()}}});
  ASSERT_TRUE(is_ok(pre)) << pre.dump();
  EXPECT_EQ(pre["ok"]["ok"], true);

  const std::string job_id = f.submit(h, f.payload({{"layout", "{project}/{date}/{card}"},
                                                    {"layout_context", kLayoutContext},
                                                    {"card_id", card_id},
                                                    {"card_fingerprint", (*card)["fingerprint"]}}));
  auto done = h.wait_event("job-completed", std::chrono::seconds(60));
  ASSERT_TRUE(done) << h.call("get_job", {{"jobId", job_id}}).dump();
  EXPECT_EQ((*done)["job_id"], job_id);
  const json result = json::parse((*done)["result_json"].get<std::string>());
  ASSERT_TRUE(result["session_id"].is_string()) << result.dump();
  // The session's report beside the media in both destinations: "<stamp>_A001_report.html".
  ASSERT_EQ(result["reports"].size(), 2u) << result.dump();
  for (int i = 0; i < 2; ++i) {
    const fs::path copy = result["reports"][i].get<std::string>();
    EXPECT_EQ(copy.parent_path(), fs::path(result["destinations"][i]["root"].get<std::string>()) / "_Holvex");
    EXPECT_TRUE(std::regex_match(copy.filename().string(), std::regex(R"(\d{8}_\d{6}_A001_report\.html)")))
        << copy;
    const std::string html = read_file(copy);
    for (const char* part : {"<h1>Ingest Report</h1>", "Session Summary", "Clip Details", "Checksum Verification",
                             "badge badge-pass\">OK", "Generated by Holvex v0.2.1 on "})
      EXPECT_NE(html.find(part), std::string::npos) << part;
    EXPECT_EQ(html.find("QC Pass"), std::string::npos);
  }
  EXPECT_EQ(result["all_ok"], true);
  EXPECT_EQ(result["verified"], true);
  EXPECT_EQ(result["folder"], "Film/20250301/A001");

  // Events: progress with its eleven keys, the card busy then free before the job's end.
  const std::set<std::string> keys = {"job_id",       "pct",         "bytes_copied", "bytes_verified",
                                      "copy_total",   "verify_total", "files_done",  "files_total",
                                      "current_file", "speed_bps",   "eta_secs"};
  int progress = 0, busy_at = -1, free_at = -1, end_at = -1;
  const auto& events = h.events();
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    const auto& e = events[i];
    if (e["event"] == "offload-progress") {
      ++progress;
      std::set<std::string> got;
      for (auto& [k, v] : e["payload"].items()) got.insert(k);
      EXPECT_EQ(got, keys);
      if (progress == 1) {
        EXPECT_EQ(e["payload"]["eta_secs"], nullptr);
      }
    } else if (e["event"] == "card-updated" && e["payload"]["id"] == card_id) {
      if (e["payload"]["has_active_ingest"] == true && busy_at < 0) busy_at = i;
      if (e["payload"]["has_active_ingest"] == false && busy_at >= 0 && free_at < 0) free_at = i;
    } else if (e["event"] == "job-completed") {
      end_at = i;
    }
  }
  EXPECT_GT(progress, 0);
  EXPECT_GE(busy_at, 0);
  EXPECT_GT(free_at, busy_at);
  EXPECT_GT(end_at, free_at);

  // Both destinations: identical copies, valid ASC MHL, no part file, no marker.
  for (const auto& d : {f.d1, f.d2}) {
    SCOPED_TRACE(d.string());
    const fs::path root = d / "Film" / "20250301" / "A001";
    for (const auto& rel : f.files) EXPECT_EQ(read_file(root / rel), read_file(f.card / rel)) << rel;
    auto generations = find_named(root / "ascmhl", ".mhl");
    ASSERT_EQ(generations.size(), 1u);
    EXPECT_EQ(schema_errors(generations[0], "ASCMHL.xsd"), "");
    EXPECT_EQ(schema_errors(root / "ascmhl" / "ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
    EXPECT_FALSE(fs::exists(root / ".holvex-offload.json"));
  }
  EXPECT_TRUE(f.part_files().empty());

  EXPECT_EQ(h.call("get_busy_state")["ok"], (json{{"active_offloads", 0}}));
  auto eject = h.call("eject_drive", {{"cardId", card_id}});
  EXPECT_TRUE(is_ok(eject)) << eject.dump();
  h.finish();

  auto db = db::Database::open(f.data / "holvex.db");
  ASSERT_TRUE(db);
  const std::string session_id = result["session_id"];
  auto session = (*db)->query_one(
      "SELECT status, card_id, card_name, card_format, total_clips FROM ingest_sessions WHERE id = ?1", {session_id});
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->text(0).value(), "completed");
  EXPECT_EQ(session->text(1).value(), card_id);
  EXPECT_EQ(session->text(2).value(), "A001");
  EXPECT_EQ(session->text(3).value(), "Sony XDCAM (FAM)");
  // No screen asked for the card's clips: the offload had its reader find them.
  EXPECT_EQ(session->i64(4).value(), 3);
  auto clips = (*db)->query_one("SELECT COUNT(*) FROM ingest_clips WHERE session_id = ?1", {session_id});
  ASSERT_TRUE(clips) << clips.error().message();
  EXPECT_EQ(clips->i64(0).value(), static_cast<std::int64_t>(f.files.size()));
  auto sums = (*db)->query_one(
      "SELECT COUNT(*), COUNT(DISTINCT algorithm), SUM(verified) FROM clip_checksums WHERE ingest_clip_id IN "
      "(SELECT id FROM ingest_clips WHERE session_id = ?1)",
      {session_id});
  ASSERT_TRUE(sums) << sums.error().message();
  EXPECT_GE(sums->i64(0).value(), static_cast<std::int64_t>(f.files.size() * 2));  // each file, both algorithms
  EXPECT_EQ(sums->i64(1).value(), 2);
  EXPECT_EQ(sums->i64(2).value(), sums->i64(0).value());  // every checksum verified
}

TEST(OffloadJobHarnessTest, CorruptedDestinationFailsTheJobAndBlocksEject) {
  RoadFixture f;
  // A different file already sits at one final path of the second destination.
  write_file(f.d2 / f.files[1], std::string(1000, 'Z'));
  HarnessProcess h(f.data, f.env());
  ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
  auto card = h.wait_event("card-identified");
  ASSERT_TRUE(card);
  const std::string card_id = (*card)["id"];
  ASSERT_TRUE(wait_for_card(h, card_id));  // the record is stored after the event

  const std::string job_id = f.submit(h, f.payload({{"card_id", card_id}, {"card_fingerprint", (*card)["fingerprint"]}}));
  auto failed = h.wait_event("job-failed", std::chrono::seconds(60));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["job_id"], job_id);
  EXPECT_NE((*failed)["error"].get<std::string>().find("Offload incomplete: 1 of 3 files did not arrive verified on every destination"), std::string::npos)
      << failed->dump();
  EXPECT_FALSE(h.wait_event("job-completed", std::chrono::milliseconds(0)));

  auto job = h.call("get_job", {{"jobId", job_id}})["ok"];
  EXPECT_EQ(job["status"], "failed");
  ASSERT_TRUE(job["result_json"].is_string()) << job.dump();
  const json result = json::parse(job["result_json"].get<std::string>());
  EXPECT_EQ(result["all_ok"], false);
  EXPECT_EQ(result["failed_file_count"], 1);
  EXPECT_TRUE(result["session_id"].is_string());
  EXPECT_EQ(result["destinations"][0]["ok"], true);
  EXPECT_EQ(result["destinations"][1]["ok"], false);
  // The incomplete job still leaves its report, in the good destination only.
  ASSERT_EQ(result["reports"].size(), 1u) << result.dump();
  EXPECT_EQ(fs::path(result["reports"][0].get<std::string>()).parent_path(),
            fs::path(result["destinations"][0]["root"].get<std::string>()) / "_Holvex");
  EXPECT_TRUE(find_named(f.d2, "_report.html").empty());

  for (const auto& rel : f.files) EXPECT_EQ(read_file(f.d1 / rel), read_file(f.card / rel)) << rel;
  EXPECT_EQ(read_file(f.d2 / f.files[1]), std::string(1000, 'Z'));  // never overwritten
  EXPECT_TRUE(f.part_files().empty());

  EXPECT_TRUE(h.call("eject_drive", {{"cardId", card_id}}).contains("err"));
  EXPECT_TRUE(is_ok(h.call("eject_drive", {{"cardId", card_id}, {"force", true}})));
  h.finish();
}

// Big enough that the copy is still running well after its first file is written. Files
// this size are copied in batches of eight and reported done batch by batch, so the cancel
// follows the first file's bytes, not its report (which came with the second batch, when
// the copy was nearly over).
constexpr int kBigCount = 48;
constexpr std::size_t kBigSize = 8u << 20;

TEST(OffloadJobHarnessTest, CancelKeepsFinishedFilesAndLowersTheCount) {
  RoadFixture f(kBigCount, kBigSize);
  HarnessProcess h(f.data, f.env());
  const std::string job_id = f.submit(h, f.payload({{"card_fingerprint", "fp-cancel"}}));
  ASSERT_TRUE(wait_progress(h, job_id, "bytes_copied", kBigSize));
  ASSERT_TRUE(is_ok(h.call("cancel_job", {{"jobId", job_id}})));
  auto cancelled = h.wait_event("job-cancelled", std::chrono::seconds(60));
  if (!cancelled) {
    std::string seen;
    for (const auto& e : h.events()) seen += e.dump().substr(0, 200) + "\n";
    const json job = h.call("get_job", {{"jobId", job_id}});
    h.finish();
    FAIL() << "no job-cancelled; the job: " << job.dump() << "\nevents:\n" << seen << "log:\n" << h.stderr_text();
  }
  EXPECT_EQ(*cancelled, (json{{"job_id", job_id}, {"message", "Offload cancelled"}}));
  EXPECT_EQ(h.call("get_job", {{"jobId", job_id}})["ok"]["status"], "cancelled");
  EXPECT_EQ(h.call("get_busy_state")["ok"], (json{{"active_offloads", 0}}));
  h.finish();

  int kept = 0;
  for (const auto& rel : f.files) {
    for (const auto& d : {f.d1, f.d2}) {
      if (!fs::exists(d / rel)) continue;
      ++kept;
      EXPECT_EQ(fs::file_size(d / rel), kBigSize) << rel;
    }
  }
  EXPECT_GE(kept, 2);                          // the first file on both destinations
  EXPECT_LT(kept, 2 * kBigCount);              // stopped before the end
  EXPECT_EQ(read_file(f.d1 / f.files[0]), read_file(f.card / f.files[0]));
  EXPECT_TRUE(f.part_files().empty());

  // The stopped run is the card's newest session, so it can never read as a clean offload.
  auto db = db::Database::open(f.data / "holvex.db");
  ASSERT_TRUE(db);
  auto session = (*db)->query_one("SELECT status FROM ingest_sessions ORDER BY started_at DESC LIMIT 1", {});
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->text(0).value(), "cancelled");
}

TEST(OffloadJobHarnessTest, KilledOffloadFailsAtRestartAndResumes) {
  RoadFixture f(kBigCount, kBigSize);
  const json payload = f.payload({{"layout", "{project}/{date}/{card}"}, {"layout_context", kLayoutContext},
                                  {"card_fingerprint", "fp-kill"}});
  std::string job_id;
  {
    HarnessProcess h(f.data, f.env());
    job_id = f.submit(h, payload);
    ASSERT_TRUE(wait_progress(h, job_id, "files_done", 2));
    h.kill_hard();
  }
  const fs::path root1 = f.d1 / "Film" / "20250301" / "A001";
  std::uint64_t before = 0;
  for (const auto& rel : f.files) before += fs::exists(root1 / rel) ? 1 : 0;
  ASSERT_GE(before, 2u);
  ASSERT_LT(before, static_cast<std::uint64_t>(kBigCount));

  HarnessProcess h(f.data, f.env());
  auto job = h.call("get_job", {{"jobId", job_id}})["ok"];
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["error_message"], std::string(job_queue::kOffloadInterruptedMessage));
  EXPECT_TRUE(f.part_files().empty());

  const std::string again = f.submit(h, payload);
  auto done = h.wait_event("job-completed", std::chrono::seconds(120));
  ASSERT_TRUE(done) << h.call("get_job", {{"jobId", again}}).dump();
  const json result = json::parse((*done)["result_json"].get<std::string>());
  EXPECT_EQ(result["folder"], "Film/20250301/A001");  // the same folder, not a new one
  for (const auto& d : result["destinations"]) {
    EXPECT_EQ(d["ok"], true);
    EXPECT_GE(d["files_resumed"].get<std::uint64_t>(), before - 1) << d.dump();  // the last may be on one side only
  }
  for (const auto& rel : f.files) EXPECT_EQ(fs::file_size(root1 / rel), kBigSize) << rel;
  EXPECT_TRUE(f.part_files().empty());
  h.finish();
}

// Waits for each of these jobs to complete; their results in the order they completed.
std::vector<std::pair<std::string, json>> wait_completed(HarnessProcess& h, const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, json>> out;
  while (out.size() < ids.size()) {
    auto e = h.wait_event("job-completed", std::chrono::seconds(180));
    if (!e) break;
    const std::string id = (*e)["job_id"];
    if (std::find(ids.begin(), ids.end(), id) != ids.end())
      out.emplace_back(id, json::parse((*e)["result_json"].get<std::string>()));
  }
  return out;
}

// The same "backup" twice (a double click, or a new submit while the one queued before a
// restart still waits): the second waits for the first, then finds its files done.
TEST(OffloadJobHarnessTest, TwoIdenticalBackupsRunOneAfterTheOther) {
  struct Case {
    const char* name;
    bool kill_while_second_waits;
  } cases[] = {{"submitted together", false}, {"the second queued when the station was killed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f(20, 3u << 20);
    const json payload = f.payload({{"card_fingerprint", "fp-twice"}});
    std::vector<std::string> ids;
    std::optional<HarnessProcess> h;
    h.emplace(f.data, f.env());
    ids = {f.submit(*h, payload), f.submit(*h, payload)};
    if (c.kill_while_second_waits) {
      ASSERT_TRUE(wait_progress(*h, ids[0], "files_done", 2));
      EXPECT_EQ(h->call("get_job", {{"jobId", ids[1]}})["ok"]["status"], "queued");
      h->kill_hard();
      h.reset();
      h.emplace(f.data, f.env());
      EXPECT_EQ(h->call("get_job", {{"jobId", ids[0]}})["ok"]["status"], "failed");
      ids = {ids[1], f.submit(*h, payload)};  // the one left queued, then a new submit
    }
    auto results = wait_completed(*h, ids);
    ASSERT_EQ(results.size(), 2u) << h->call("get_all_jobs").dump();
    // The one that ran second found every file of the first in place.
    const std::string later = results[1].first;
    for (const auto& [id, result] : results) {
      SCOPED_TRACE(id);
      EXPECT_EQ(result["all_ok"], true) << result.dump();
      EXPECT_EQ(result["failed_file_count"], 0);
      for (const auto& d : result["destinations"]) {
        EXPECT_EQ(d["ok"], true) << d.dump();
        if (id == later) EXPECT_EQ(d["files_resumed"], f.files.size()) << d.dump();
      }
    }
    for (const auto& d : {f.d1, f.d2})
      for (const auto& rel : f.files) EXPECT_EQ(fs::file_size(d / rel), 3u << 20) << rel;
    EXPECT_TRUE(f.part_files().empty());
    h->finish();
  }
}

}  // namespace
}  // namespace holvex::test
