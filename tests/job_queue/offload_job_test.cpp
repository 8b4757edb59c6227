/*
 * Runs the body of an offload job in the test's own process, with no worker thread or child
 * process, and checks its progress figures, card lookup, payload parsing and cancel path. The
 * tests read the outcome from three places: the returned result text, the events caught by the
 * environment's sink, and the rows in the temporary database. A card state has to be registered
 * with the app's services before the call that needs it, because the pointer is looked up at call
 * time and is null until then. The count of active offloads is global to the process, so the tests
 * that run whole jobs check that it returns to zero.
 */
#include <gtest/gtest.h>

#include "base/capabilities.hpp"
#include "base/util.hpp"
#include "card/app_state.hpp"
#include "fixture.hpp"
#include "job_queue/offload_job.hpp"
#include "support/files.hpp"

namespace holvex::job_queue {
namespace {

namespace fs = std::filesystem;
using testing::QueueEnv;
using Clock = std::chrono::steady_clock;

// Leaves `current_file` unset and defaults to 0 of 1 files, so the byte counts are what vary
// between the steps of the speed test.
offload::OffloadProgress progress_of(std::uint64_t copied, std::uint64_t verified, std::uint64_t copy_total,
                                     std::uint64_t verify_total, std::uint64_t files_done = 0,
                                     std::uint64_t files_total = 1) {
  offload::OffloadProgress p;
  p.bytes_copied = copied;
  p.bytes_verified = verified;
  p.copy_total = copy_total;
  p.verify_total = verify_total;
  p.files_done = files_done;
  p.files_total = files_total;
  return p;
}

// Reads the stored row rather than an event, which is how a test sees that a report was announced
// but not written.
double row_pct(db::Database& db, const std::string& id) { return testing::load(db, id).progress_pct; }

// The steps feed one state in order, so each expected value depends on the samples before it.
// Percent is copied plus verified bytes over both totals: 1000 + 200 of 2000 gives 60. Speed is
// the byte difference across the kept samples divided by their time span, and the remaining time
// is the bytes left over that speed, rounded to whole seconds: 800 left at 1200 B/s is 0.67 s,
// shown as 1. Reordering or removing a step changes the figures of later ones.
TEST(OffloadProgressTest, SpeedWindowEtaAndRowWrites) {
  struct Step {
    int at_ms;
    offload::OffloadProgress p;
    double pct;
    double speed;
    // Null while no speed is known yet, otherwise whole seconds; 100 bytes left at 800 B/s rounds
    // down to 0.
    json eta;
    double row_pct_after;  // the job row's progress after this report
  };
  // 1000 bytes to copy and 1000 to verify.
  const std::vector<Step> steps = {
      {0, progress_of(0, 0, 1000, 1000), 0.0, 0.0, nullptr, 0.0},          // first: no speed, row written
      {100, progress_of(100, 0, 1000, 1000), 5.0, 0.0, nullptr, 0.0},      // span below 0.2 s; no row write
      {500, progress_of(500, 0, 1000, 1000), 25.0, 1000.0, 2, 0.0},        // 500 B in 0.5 s; 1500 left -> 1.5 s -> 2
      {1000, progress_of(1000, 200, 1000, 1000), 60.0, 1200.0, 1, 60.0},   // a whole second since the first write
      {7000, progress_of(1000, 500, 1000, 1000), 75.0, 50.0, 10, 75.0},    // older than 5 s dropped down to the two newest: (1200->1500)/6 s
      {7500, progress_of(1000, 900, 1000, 1000), 95.0, 800.0, 0, 75.0},    // the 1000 ms sample goes: (1500->1900)/0.5 s
      {8200, progress_of(1000, 5000, 1000, 1000), 100.0, 500.0 / 1.2, 0, 100.0},  // done capped at the total
  };
  QueueEnv env;
  const Job job = testing::make_job("j1", "backup");
  // The row has to exist before the first report, since `row_pct` loads it after each step.
  testing::insert(*env.db, job);
  ProgressWriter writer(env.app.events(), env.db, job);
  OffloadProgressState state(env.app.events(), writer);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(i);
    // The time is passed in instead of read from the clock, so the 0.2 s, 1 s and 5 s limits are
    // hit exactly and the test never sleeps.
    state.report(s.p, t0 + std::chrono::milliseconds(s.at_ms));
    auto events = env.sink->named("offload-progress");
    // One event per report, including those that skip the row write.
    ASSERT_EQ(events.size(), i + 1);
    const json& e = events.back().payload;
    EXPECT_DOUBLE_EQ(e["pct"].get<double>(), s.pct);
    EXPECT_NEAR(e["speed_bps"].get<double>(), s.speed, 1e-6);
    EXPECT_EQ(e["eta_secs"], s.eta);
    // Row writes are at least a second apart: the report at 7500 ms announces 95 but the row keeps
    // 75 from 7000 ms, and the one at 8200 ms is written again.
    EXPECT_DOUBLE_EQ(row_pct(*env.db, "j1"), s.row_pct_after);
    auto jp = env.sink->named("job-progress").back().payload;
    EXPECT_DOUBLE_EQ(jp["progress_pct"].get<double>(), s.pct);
    // The general progress event gives speed in millions of bytes per second, while the offload
    // event gives plain bytes per second.
    EXPECT_NEAR(jp["speed_mbps"].get<double>(), s.speed / 1e6, 1e-12);
    // Copying and verifying both count as work, so the total is 1000 + 1000.
    EXPECT_EQ(jp["bytes_total"], 2000);
  }
}

// With no bytes to copy or verify, a percentage of bytes would divide by zero. The expected values
// follow the files instead: 0 of 2 gives 0, 2 of 2 gives 100.
TEST(OffloadProgressTest, PayloadKeysAndZeroTotals) {
  QueueEnv env;
  ProgressWriter writer(env.app.events(), env.db, testing::make_job("j2", "backup"));
  OffloadProgressState state(env.app.events(), writer);  // no row: the write failure is ignored
  auto p = progress_of(0, 0, 0, 0, 0, 2);
  p.current_file = "A001/C0001.MXF";
  state.report(p);
  p.files_done = 2;
  p.current_file.reset();
  state.report(p);
  auto events = env.sink->named("offload-progress");
  ASSERT_EQ(events.size(), 2u);
  // Comparing the whole dump pins the exact key set as well as the values, so an added or renamed
  // key fails here.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"bytes_copied":0,"bytes_verified":0,"copy_total":0,"current_file":"A001/C0001.MXF","eta_secs":null,)"
            R"("files_done":0,"files_total":2,"job_id":"j2","pct":0.0,"speed_bps":0.0,"verify_total":0})");
  EXPECT_EQ(events[1].payload["pct"], 100.0);
  // A report without a current file still carries the key, with null as its value.
  EXPECT_EQ(events[1].payload["current_file"], nullptr);
}

// The two empty clips let a test tell a matched card (2) from no match (0), and the mount point is
// what the folder-only backups are matched against.
model::Card make_card(std::string id, model::CardFormat format) {
  model::Card c;
  c.id = std::move(id);
  c.fingerprint = "fp-1";
  c.drive.name = "A002";
  c.drive.mount_point = "/media/A002";
  c.format = std::move(format);
  c.camera_model = "FX6";
  c.camera_serial = "123";
  c.clips.resize(2);
  return c;
}

// Card and format are the parameters because they are the fallbacks used when the card itself is
// not in the state.
json layout_ctx(const char* card, const char* format) {
  return {{"project", "P"}, {"date", "D"}, {"card", card}, {"reel", ""}, {"camera", ""}, {"format", format}};
}

TEST(OffloadJobTest, SessionCardFacts) {
  struct Case {
    const char* name;
    json payload;
    bool with_state;
    std::string card_id, card_name, card_format;
    std::size_t clips;
  };
  // The id is `card_id` if not empty, then the fingerprint, then the last folder of the source.
  // Name and format come from the known card first, so "X" and "F" lose to "A002" and "Camera
  // media"; next from the layout context; then the source folder's name, or "Offload" without one,
  // and "Unknown". Clips are also found through the mount point, compared by whole path parts:
  // "/media/A0021" begins with the same letters as "/media/A002" but is not inside it, so it gets
  // none.
  const std::vector<Case> cases = {
      {"generic card found", {{"card_id", "c1"}, {"layout_context", layout_ctx("X", "F")}}, true, "c1", "A002", "Camera media", 2},
      {"plugin card found", {{"card_id", "c2"}}, true, "c2", "A002", "Plugin (Foo)", 2},
      {"card not in state", {{"card_id", "nope"}, {"layout_context", layout_ctx("B", "F")}}, true, "nope", "B", "F", 0},
      {"no AppState", {{"card_id", "c1"}, {"source_root", "/media/CARD9"}}, false, "c1", "CARD9", "Unknown", 0},
      {"fingerprint when id empty", {{"card_id", ""}, {"card_fingerprint", "fp-9"}}, true, "fp-9", "Offload", "Unknown", 0},
      {"name when neither", {{"source_root", "/media/R1"}}, true, "R1", "R1", "Unknown", 0},
      // A backup names only a folder: the clips of the catalogued card holding it are its files' facts.
      {"backup of a mounted card", {{"source_root", "/media/A002"}}, true, "A002", "A002", "Unknown", 2},
      {"backup of a folder on it", {{"source_root", "/media/A002/XDROOT"}}, true, "XDROOT", "XDROOT", "Unknown", 2},
      {"backup of a folder beside it", {{"source_root", "/media/A0021"}}, true, "A0021", "A0021", "Unknown", 0},
      {"backup above it", {{"source_root", "/media"}}, true, "media", "media", "Unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueEnv env;
    if (c.with_state) {
      auto state = std::make_shared<card::AppState>();
      // The guard lasts to the end of this block and is released before `session_card_info`
      // receives the state.
      auto g = state->lock();
      (*g)->cards["c1"] = make_card("c1", model::CardFormat::of(model::CardFormat::Kind::Generic));
      (*g)->cards["c2"] = make_card("c2", model::CardFormat::plugin("Foo"));
      env.app.services().manage(state);
    }
    json payload = c.payload;
    payload["dest_dirs"] = {"/tmp/x"};
    auto request = offload::parse_offload_request(payload);
    ASSERT_TRUE(request) << request.error().detail();
    auto info = session_card_info(env.app_state(), *request);
    EXPECT_EQ(info.card_id, c.card_id);
    EXPECT_EQ(info.card_name, c.card_name);
    EXPECT_EQ(info.card_format, c.card_format);
    EXPECT_EQ(info.clips.size(), c.clips);
  }
}

// Of the four calls, just the one for a registered card in a usable state emits; a null state, an
// unknown id and a poisoned lock are passed over silently.
TEST(OffloadJobTest, CardMarkEmitsWholeCardOnlyForKnownCards) {
  QueueEnv env;
  set_card_active_ingest(env.app_state(), env.app.events(), "c1", true);  // no AppState yet
  auto state = std::make_shared<card::AppState>();
  (*state->lock())->cards["c1"] = make_card("c1", model::CardFormat::of(model::CardFormat::Kind::Arri));
  env.app.services().manage(state);
  set_card_active_ingest(env.app_state(), env.app.events(), "other", true);
  set_card_active_ingest(env.app_state(), env.app.events(), "c1", true);
  auto events = env.sink->named("card-updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["id"], "c1");
  EXPECT_EQ(events[0].payload["has_active_ingest"], true);
  EXPECT_TRUE((*state->lock())->cards["c1"].has_active_ingest);
  // From here the mark can't be applied, so the count of events must stay at 1.
  state->poison_for_test();
  set_card_active_ingest(env.app_state(), env.app.events(), "c1", false);
  EXPECT_EQ(env.sink->named("card-updated").size(), 1u);
}

// Runs the body directly on a job row, as a worker would.
struct DirectRun {
  QueueEnv env;
  // Both flags are handed to the job context and nothing here lowers them, so a test raises one
  // before calling `run`.
  std::atomic<bool> stop{false};
  std::atomic<bool> cancel{false};

  Result<std::string> run(const json& payload) { return run_text(payload.dump()); }
  // The payload as stored, which may repeat a key that a parsed value cannot hold twice.
  Result<std::string> run_text(const std::string& text) {
    // A fresh id for each run lets one test run several jobs against the same database.
    Job job = testing::make_job(base::uuid_v4(), "backup", text);
    testing::insert(*env.db, job);
    last_id = job.id;
    // The parsed value holds one entry per key, so a repeated key survives only in the job's text;
    // the context carries both.
    const json payload = json::parse(text);
    ProgressWriter progress(env.app.events(), env.db, job);
    JobContext ctx{env.app.events(), env.db, job, payload, stop, cancel, progress};
    return run_offload_job(ctx, env.app_state());
  }
  std::string last_id;
};

using test::write_file;

TEST(OffloadJobTest, PayloadFormsAndResults) {
  DirectRun r;
  const fs::path card = r.env.dir.path() / "CARD";
  write_file(card / "A" / "one.bin", "hello");
  const fs::path d1 = r.env.dir.path() / "d1", d2 = r.env.dir.path() / "d2";

  // dest_dir alone is one destination; with dest_dirs it is ignored.
  auto alone = r.run({{"source_root", card.string()}, {"dest_dir", d1.string()}});
  ASSERT_TRUE(alone) << alone.error().message();
  auto v = json::parse(*alone);
  EXPECT_EQ(v["destinations"].size(), 1u);
  EXPECT_TRUE(v["session_id"].is_string());
  EXPECT_EQ(v["reports"], json::array());
  EXPECT_TRUE(fs::exists(d1 / "A" / "one.bin"));

  // The unusable `dest_dir` proves the point: the job would have to touch it if the list did not
  // take precedence.
  auto both = r.run({{"source_root", card.string()}, {"dest_dirs", {d2.string()}}, {"dest_dir", "/nonexistent/x"}});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(json::parse(*both)["destinations"][0]["dest_dir"], d2.string());

  // Explicit files only: no session.
  auto files = r.run({{"source_files", {(card / "A" / "one.bin").string()}}, {"dest_dirs", {(r.env.dir.path() / "d3").string()}}});
  ASSERT_TRUE(files) << files.error().message();
  auto fv = json::parse(*files);
  // The keys are absent, not null or empty, unlike the run above whose `reports` is an empty
  // array.
  EXPECT_FALSE(fv.contains("session_id"));
  EXPECT_FALSE(fv.contains("reports"));
  EXPECT_EQ(base::active_offload_count.load(), 0u);

  struct Bad {
    json payload;
    std::string prefix;
  };
  // A wrong type for the list, a payload that is no object, and a string where a boolean belongs.
  const std::vector<Bad> bad = {
      {{{"dest_dirs", "not a list"}}, "Job queue error: Invalid offload payload: "},
      {json::array({1}), "Job queue error: Invalid offload payload: "},
      {{{"verify", "yes"}, {"dest_dirs", json::array()}}, "Job queue error: Invalid offload payload: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.payload.dump());
    auto out = r.run(b.payload);
    ASSERT_FALSE(out);
    // `rfind` with position 0 tests for a prefix; the parser's own wording after it is left open.
    EXPECT_EQ(out.error().message().rfind(b.prefix, 0), 0u) << out.error().message();
  }
  EXPECT_EQ(base::active_offload_count.load(), 0u);
}

// Verify unticked is the user's choice: the job completes, says "not verified" in its result,
// and its progress reaches 100 % without a read-back.
TEST(OffloadJobTest, UnverifiedByChoiceCompletesWithAWarning) {
  DirectRun r;
  const fs::path card = r.env.dir.path() / "CARD";
  write_file(card / "one.bin", "hello");
  auto out = r.run({{"source_root", card.string()}, {"dest_dirs", {(r.env.dir.path() / "d1").string()}}, {"verify", false}});
  ASSERT_TRUE(out) << out.error().message();
  auto v = json::parse(*out);
  // `all_ok` and `verified` are separate answers: the files arrived, but nobody read them back.
  EXPECT_EQ(v["all_ok"], true);
  EXPECT_EQ(v["verified"], false);
  EXPECT_EQ(v["warnings"], json::array({"Not verified: the copies were not read back (Verify was off)"}));
  EXPECT_TRUE(v["session_id"].is_string());
  auto progress = r.env.sink->named("offload-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["pct"], 100.0);
  // The last progress event repeats the warnings, so a listener learns of them without parsing the
  // result.
  EXPECT_EQ(progress.back().payload["warnings"], v["warnings"]);
  const auto clips = *r.env.db->query("SELECT status FROM ingest_clips");
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(*clips[0].text(0), "copied");
}

// The payload is read from its text: a key given twice is refused, not merged.
TEST(OffloadJobTest, RepeatedPayloadKeysAreRefused) {
  DirectRun r;
  const fs::path card = r.env.dir.path() / "CARD";
  write_file(card / "one.bin", "hello");
  // Dumping the path as JSON adds the quotes and escapes it needs to be joined into raw payload
  // text.
  const std::string d1 = json((r.env.dir.path() / "d1").string()).dump(), d2 = json((r.env.dir.path() / "d2").string()).dump();
  const std::string root = json(card.string()).dump();
  const std::pair<std::string, std::string> cases[] = {
      {"{\"source_root\":" + root + ",\"dest_dirs\":[" + d1 + "],\"dest_dirs\":[" + d2 + "]}", "dest_dirs"},
      {"{\"source_root\":" + root + ",\"dest_dir\":" + d1 + ",\"dest_dir\":" + d2 + "}", "dest_dir"},
      {"{\"source_root\":" + root + ",\"dest_dirs\":[" + d1 + "],\"verify\":true,\"verify\":false}", "verify"},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    auto out = r.run_text(text);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "Job queue error: Invalid offload payload: duplicate field `" + key + "`");
  }
  // Neither folder exists, so the refusal comes before any destination is created.
  EXPECT_FALSE(fs::exists(r.env.dir.path() / "d1"));
  EXPECT_FALSE(fs::exists(r.env.dir.path() / "d2"));
}

TEST(OffloadJobTest, RaisedCancelStopsWithOffloadCancelled) {
  DirectRun r;
  const fs::path card = r.env.dir.path() / "CARD";
  write_file(card / "one.bin", "hello");
  auto state = std::make_shared<card::AppState>();
  (*state->lock())->cards["c1"] = make_card("c1", model::CardFormat::of(model::CardFormat::Kind::Red));
  r.env.app.services().manage(state);
  // Raised before the run starts, so the outcome does not depend on how fast the copy goes.
  r.cancel = true;
  auto out = r.run({{"source_root", card.string()}, {"card_id", "c1"}, {"dest_dirs", {(r.env.dir.path() / "d1").string()}}});
  ASSERT_FALSE(out);
  // Cancellation is a kind of error of its own, and its message lacks the "Job queue error" prefix
  // that refused payloads get.
  EXPECT_TRUE(out.error().is_cancelled());
  EXPECT_EQ(out.error().message(), "Offload cancelled");
  EXPECT_EQ(base::active_offload_count.load(), 0u);
  auto marks = r.env.sink->named("card-updated");
  // The card is marked busy and then freed, even though the run ends in an error; a missing second
  // event would leave it busy.
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].payload["has_active_ingest"], true);
  EXPECT_EQ(marks[1].payload["has_active_ingest"], false);
}

}  // namespace
}  // namespace holvex::job_queue
