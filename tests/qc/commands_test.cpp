// The runner's order and the seven QC commands through the bridge, over an App with the
// card state, the QC registry and a database.
#include <gtest/gtest.h>

#include <regex>

#include "db/database.hpp"
#include "player/player_support.hpp"
#include "qc/qc_support.hpp"
#include "qc/registry.hpp"
#include "qc/runner.hpp"
#include "support/log_capture.hpp"

namespace holvex::qc::testing {
namespace {

// Reduces a run to its check ids in result order, so one comparison covers both which checks ran
// and in what sequence.
std::vector<std::string> ids_of(const QcResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.results) out.push_back(c.check_id);
  return out;
}

// Each case runs one profile directly through the runner, without the command bridge. Results come
// in the runner's own order, not the order of the profile's list. When a check is listed twice,
// its first entry alone settles whether it runs.
TEST(QcRunnerTest, ChecksRunInRunnerOrderAndTheFirstEntryDecides) {
  FakeTools tools;  // an ffmpeg that reads any file without complaint
  test::TempDir tmp;
  const std::string file = (tmp.path() / "clip.mov").string();
  write_file(file, "data");
  // The clip carries no colour metadata and no timecode, so the color and timecode checks have
  // something to warn about. The file on disk holds plain text; the faked ffmpeg is what lets the
  // integrity check pass.
  const json clip = {{"codec", "h264"}, {"resolution", {1920, 1080}}, {"fps", 25.0}, {"audio_channels", 0}};
  struct Case {
    const char* name;
    std::vector<QcCheckConfig> checks;
    std::vector<std::string> ran;
    QcSeverity overall;
  };
  // Two duplicate cases show the rule from both sides: integrity disabled then enabled runs
  // nothing, while color enabled then disabled runs color and warns. An empty, fully disabled or
  // unknown list yields no results and still counts as Pass. In the last case expected_width 1
  // against a real width of 1920 gives a warn rather than a fail, so the overall status stays
  // Warn, the worst of the three.
  const std::vector<Case> cases = {
      {"silence listed first", {{"silence", true, {}}, {"integrity", true, {}}}, {"integrity", "silence"},
       QcSeverity::Pass},
      {"a disabled first duplicate", {{"integrity", false, {}}, {"integrity", true, {}}}, {}, QcSeverity::Pass},
      {"an enabled first duplicate", {{"color", true, {}}, {"color", false, {}}}, {"color"}, QcSeverity::Warn},
      {"nothing listed", {}, {}, QcSeverity::Pass},
      {"nothing enabled", {{"integrity", false, {}}, {"timecode", false, {}}}, {}, QcSeverity::Pass},
      {"an unknown check", {{"loudness", true, {}}}, {}, QcSeverity::Pass},
      {"one warn", {{"resolution", true, {}}, {"timecode", true, {}}}, {"timecode", "resolution"}, QcSeverity::Warn},
      {"two warns and a pass", {{"timecode", true, {}}, {"resolution", true, {{"expected_width", 1}}}, {"integrity", true, {}}},
       {"integrity", "timecode", "resolution"}, QcSeverity::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_qc_profile(clip, file, QcProfile{"p", "P", "", c.checks}, "card-1", "c1");
    EXPECT_EQ(ids_of(r), c.ran);
    EXPECT_EQ(r.overall_status, c.overall);
    EXPECT_EQ(r.profile_id, "p");
    EXPECT_EQ(r.card_id, "card-1");
    EXPECT_EQ(r.clip_id, "c1");
  }
  // A missing file fails integrity, and one fail makes the run fail.
  const auto r = run_qc_profile(clip, file + ".gone", QcProfile{"p", "P", "", {{"timecode", true, {}}, {"integrity", true, {}}}},
                                "card-1", "c1");
  // The profile pairs timecode, which warns on this clip, with integrity, which fails, so Fail has
  // to outrank Warn.
  EXPECT_EQ(r.overall_status, QcSeverity::Fail);
}

// The two ids are joined into one key without escaping. With a colon between them, ("a:", "b") and
// ("a", ":b") both become "a::b", so the second store replaces the first. Ids containing the
// separator can therefore share a slot.
TEST(QcRunnerTest, ResultsAreKeyedByAPlainJoin) {
  QcRegistry registry;
  QcResult first, second;
  first.id = "first";
  second.id = "second";
  registry.with([&](QcRegistryData& r) {
    store_qc_result(r, "a:", "b", first);
    store_qc_result(r, "a", ":b", second);
    EXPECT_EQ(r.results.size(), 1u);
    EXPECT_EQ(find_qc_result(r, "a:", "b")->id, "second");
    // This pair would join to "a:b", a key nothing was stored under, and the lookup answers with
    // an empty result instead of creating an entry.
    EXPECT_FALSE(find_qc_result(r, "a", "b"));
  });
}

// The commands' fixture of the player tests (App, dispatcher, AppState) with the QC
// registry, a database and one card of two clips.
class QcCommandsTest : public test::CommandFixture {
protected:
  // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed open is
  // reported with EXPECT_TRUE and the dereference is guarded separately. After such a failure db
  // stays null.
  QcCommandsTest() {
    app.services().manage(registry);
    auto opened = db::Database::open(tmp.path() / "holvex.db");
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) {
      // The fixture keeps the same handle that the app gets, which lets tests read the rows the
      // commands wrote, or drop the table beneath them.
      db = *opened;
      app.services().manage(db);
    }
    clip_file = tmp.path() / "A001" / "C001.mov";
    // The size matters: 4096 bytes is what the integrity message later reports as 4.1 KB, counted
    // in units of 1000. Changing the length changes that expected text.
    write_file(clip_file, std::string(4096, 'x'));
    model::ClipInfo clip;
    clip.id = "c1";
    clip.name = "C001";
    clip.file_path = clip_file.string();
    clip.codec = "prores";
    clip.resolution = std::pair{1920u, 1080u};
    clip.fps = 25.0;
    clip.duration_frames = 250;
    clip.audio_channels = 0;
    model::Card card;
    card.id = "card-1";
    card.clips = {clip, clip};
    // Both clips are copies that point at the same file; the id is the one difference. It must be
    // changed before the card is put into the state, because the commands look clips up by id.
    card.clips[1].id = "c2";
    (*state->lock())->cards["card-1"] = card;
    tools.set("ffmpeg", "", "frame=1\n");
  }

  // Calls a command that must succeed and returns its parsed answer. The ordered JSON type keeps
  // keys as they were written, which the field order checks rely on. An unexpected failure is
  // reported with the command's name and text, and the test goes on.
  ojson ok(const std::string& name, json args = json::object()) {
    auto [good, text] = call(name, std::move(args));
    EXPECT_TRUE(good) << name << ": " << text;
    return ojson::parse(text);
  }
  // The counterpart for commands that must fail. An error crosses the bridge as a JSON string, so
  // it is parsed to strip quotes and escapes before tests compare the message.
  std::string err(const std::string& name, json args = json::object()) {
    auto [good, text] = call(name, std::move(args));
    EXPECT_FALSE(good) << name << ": " << text;
    return json::parse(text).get<std::string>();
  }
  // Counts recorded runs in the database, independently of the registry. A failed query gives 0; a
  // count that cannot be read becomes -1 cast to an unsigned value, far above what a test expects.
  std::size_t stored_rows() {
    auto rows = db->query("SELECT COUNT(*) FROM qc_results");
    return rows ? static_cast<std::size_t>((*rows)[0].i64(0).value_or(-1)) : 0;
  }

  FakeTools tools;
  fs::path clip_file;
  std::shared_ptr<QcRegistry> registry = std::make_shared<QcRegistry>();
  std::shared_ptr<db::Database> db;
};

// Arguments for the plainest run, shared by several tests. Command arguments use camelCase keys,
// whereas the answers and the batch's clip references use snake_case.
const json kQuickC1 = {{"cardId", "card-1"}, {"clipId", "c1"}, {"profileId", "quick"}};

// Follows one run to the three places it must reach with the same content: the command's answer,
// the registry behind get_qc_result, and a row in qc_results.
TEST_F(QcCommandsTest, RunClipAnswersStoresAndRecordsTheRun) {
  // Before a run the lookup succeeds with null; a clip without a result is not an error.
  EXPECT_EQ(ok("get_qc_result", {{"cardId", "card-1"}, {"clipId", "c1"}}), nullptr);
  const ojson r = ok("run_qc_clip", kQuickC1);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "clip_id", "card_id", "profile_id", "overall_status", "results",
                                            "started_at", "completed_at"}));
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(r["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Stamps must be UTC written as +00:00, not Z. The fraction may be missing or have 3, 6 or 9
  // digits, so 2026-01-01T00:00:00+00:00 matches, and so does the same time with .123 before the
  // offset.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  EXPECT_TRUE(std::regex_match(r["started_at"].get<std::string>(), stamp)) << r["started_at"];
  EXPECT_TRUE(std::regex_match(r["completed_at"].get<std::string>(), stamp)) << r["completed_at"];
  EXPECT_EQ(r["overall_status"], "warn");  // no colour metadata, no timecode
  std::vector<std::string> ran;
  for (const auto& c : r["results"]) ran.push_back(c["check_id"]);
  // The quick profile lists resolution and color ahead of av_sync and timecode, yet they run last,
  // because the runner's order applies. Its black_frame and silence entries are disabled and leave
  // no result.
  EXPECT_EQ(ran, (std::vector<std::string>{"integrity", "av_sync", "timecode", "color", "resolution"}));
  EXPECT_EQ(r["results"][0].dump(),
            R"({"check_id":"integrity","check_name":"File Integrity","severity":"pass",)"
            R"x("message":"File integrity OK (4.1 KB)","details":null})x");
  // Comparing the whole object, id and stamps included, shows that the lookup returns the stored
  // run and does not start another.
  EXPECT_EQ(ok("get_qc_result", {{"cardId", "card-1"}, {"clipId", "c1"}}), r);

  auto rows = db->query(
      "SELECT id, clip_id, card_id, profile_id, overall_status, results_json, started_at, completed_at FROM qc_results");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.text(0).value(), r["id"]);
  EXPECT_EQ(row.text(1).value(), "c1");
  EXPECT_EQ(row.text(2).value(), "card-1");
  EXPECT_EQ(row.text(3).value(), "quick");
  EXPECT_EQ(row.text(4).value(), "warn");
  // The column holds the results array as the same compact text the answer contains, which is what
  // allows a stored run to be read back unchanged.
  EXPECT_EQ(row.text(5).value(), r["results"].dump());
  EXPECT_EQ(row.text(6).value(), r["started_at"]);
  EXPECT_EQ(row.text(7).value(), r["completed_at"]);

  // Clearing touches the in-memory results alone: the three built-in profiles stay listed, and the
  // database row remains.
  ok("clear_qc_results");
  EXPECT_EQ(ok("get_qc_result", {{"cardId", "card-1"}, {"clipId", "c1"}}), nullptr);
  EXPECT_EQ(ok("get_all_qc_results"), ojson::array());
  EXPECT_EQ(ok("get_qc_profiles").size(), 3u);
  EXPECT_EQ(stored_rows(), 1u) << "clearing the registry keeps the recorded runs";
}

// What the screen reads after a restart: the newest stored run of each clip, whatever its
// profile, read back whole; rows that cannot be read back are passed over.
TEST_F(QcCommandsTest, StoredResultsComeBackAtStartTheNewestOfEachClip) {
  // The first c1 run is there to be superseded: the strict run that follows must win although its
  // profile differs, so selection is per clip and not per clip and profile.
  ok("run_qc_clip", kQuickC1);
  const ojson newest_c1 = ok("run_qc_clip", {{"cardId", "card-1"}, {"clipId", "c1"}, {"profileId", "strict"}});
  const ojson c2 = ok("run_qc_clip", {{"cardId", "card-1"}, {"clipId", "c2"}, {"profileId", "quick"}});
  // Two rows are inserted by hand, each broken in its own way: this one has results that are not
  // JSON, the next an overall status of 'maybe'. They use clips c3 and c4, so each is the newest
  // row of its clip and cannot hide a good one.
  ASSERT_TRUE(db->execute("INSERT INTO qc_results (id, clip_id, card_id, profile_id, overall_status, results_json, "
                          "started_at, completed_at) VALUES ('x', 'c3', 'card-1', 'quick', 'pass', 'not json', "
                          "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:01+00:00')"));
  ASSERT_TRUE(db->execute("INSERT INTO qc_results (id, clip_id, card_id, profile_id, overall_status, results_json, "
                          "started_at, completed_at) VALUES ('y', 'c4', 'card-1', 'quick', 'maybe', '[]', "
                          "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:01+00:00')"));

  // An empty registry plays the part of the app just after a restart.
  QcRegistry fresh;
  std::size_t unreadable = 0;
  auto loaded = load_stored_qc_results(*db, fresh, &unreadable);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Of the five rows, two are loaded (c1 strict, c2 quick) and two are counted as unreadable. The
  // older c1 run falls in neither count.
  EXPECT_EQ(*loaded, 2u);
  EXPECT_EQ(unreadable, 2u);
  fresh.with([&](QcRegistryData& r) {
    // An ASSERT inside a lambda leaves just the lambda, which is enough here: it keeps the
    // dereferences below from being reached when an entry is missing.
    ASSERT_EQ(r.results.size(), 2u);
    // Comparing serialized text rather than values also catches changes in key order or number
    // formatting on the way through the database.
    EXPECT_EQ(to_json_text(to_json(*find_qc_result(r, "card-1", "c1"))), to_json_text(newest_c1));
    EXPECT_EQ(to_json_text(to_json(*find_qc_result(r, "card-1", "c2"))), to_json_text(c2));
  });

  // A run made since start is newer than what is stored.
  QcRegistry running;
  QcResult since;
  since.id = "since-start";
  running.with([&](QcRegistryData& r) { store_qc_result(r, "card-1", "c1", since); });
  ASSERT_TRUE(load_stored_qc_results(*db, running));
  // The database holds a strict run for c1, but loading does not overwrite an entry already in the
  // registry.
  running.with([&](QcRegistryData& r) { EXPECT_EQ(find_qc_result(r, "card-1", "c1")->id, "since-start"); });
}

// A batch is lenient about its references: those that are malformed or name nothing on a mounted
// card are passed over without an error, and the rest run in list order.
TEST_F(QcCommandsTest, BatchSkipsWhatIsNotMountedAndRunsRepeats) {
  EXPECT_EQ(ok("run_qc_batch", {{"clipRefs", json::array()}, {"profileId", "quick"}}), ojson::array());
  EXPECT_EQ(ok("get_all_qc_results"), ojson::array());
  // Of these eight references three run: the first, the seventh and the last. The others lack a
  // card id, are not an object, name an unknown clip or card, or give a numeric clip id. An extra
  // key such as note does no harm.
  const json refs = json::array({
      {{"card_id", "card-1"}, {"clip_id", "c1"}},
      {{"clip_id", "c1"}},
      5,
      {{"card_id", "card-1"}, {"clip_id", "c9"}},
      {{"card_id", "card-2"}, {"clip_id", "c1"}},
      {{"card_id", "card-1"}, {"clip_id", 2}},
      {{"card_id", "card-1"}, {"clip_id", "c2"}, {"note", "ignored"}},
      {{"card_id", "card-1"}, {"clip_id", "c1"}},
  });
  const ojson out = ok("run_qc_batch", {{"clipRefs", refs}, {"profileId", "quick"}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["clip_id"], "c1");
  EXPECT_EQ(out[1]["clip_id"], "c2");
  EXPECT_EQ(out[2]["clip_id"], "c1");
  // A clip listed twice is really run twice, each time under a new id; the repeat is not answered
  // from the earlier result.
  EXPECT_NE(out[0]["id"], out[2]["id"]);
  EXPECT_EQ(ok("get_qc_result", {{"cardId", "card-1"}, {"clipId", "c1"}})["id"], out[2]["id"]) << "the later run stays";
  // The registry keeps one result per clip, hence 2, while the database keeps each run, hence 3.
  EXPECT_EQ(ok("get_all_qc_results").size(), 2u);
  EXPECT_EQ(stored_rows(), 3u);
}

// Adding a profile under an id already in use is accepted and listed, but running that id still
// picks the built-in one, so an added profile cannot replace it.
TEST_F(QcCommandsTest, AnAddedProfileIsListedAndABuiltInOneWinsItsId) {
  ok("add_qc_profile", {{"profile", {{"id", "standard"}, {"name", "Mine"}, {"description", ""}, {"checks", json::array()}}}});
  // The profile and its check are given here as positional arrays rather than objects, a form the
  // reader also takes.
  ok("add_qc_profile", {{"profile", json::array({"tc", "TC only", "", json::array({json::array({"timecode", true, nullptr})})})}});
  const ojson profiles = ok("get_qc_profiles");
  std::vector<std::string> listed;
  for (const auto& p : profiles) listed.push_back(p["id"].get<std::string>() + "/" + p["name"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"quick/Quick", "standard/Standard", "strict/Strict", "standard/Mine",
                                              "tc/TC only"}));
  // Seven results prove which profile ran: the added one with the same id has an empty check list
  // and would have given none.
  EXPECT_EQ(ok("run_qc_clip", {{"cardId", "card-1"}, {"clipId", "c1"}, {"profileId", "standard"}})["results"].size(), 7u);
  const ojson tc = ok("run_qc_clip", {{"cardId", "card-1"}, {"clipId", "c1"}, {"profileId", "tc"}});
  ASSERT_EQ(tc["results"].size(), 1u);
  EXPECT_EQ(tc["results"][0]["message"], "No embedded timecode found");
}

// Fixes which error is reported when several apply. For a single clip the card is looked up first,
// then the clip, then the profile, so the first case, where all three are unknown, names the card.
TEST_F(QcCommandsTest, FailuresComeInOrderAndStoreNothing) {
  const std::vector<std::pair<json, std::string>> clip_cases = {
      {{{"cardId", "x"}, {"clipId", "y"}, {"profileId", "z"}}, "Not found: Card not found: x"},
      {{{"cardId", "card-1"}, {"clipId", "y"}, {"profileId", "z"}}, "Not found: Clip not found: y"},
      {{{"cardId", "card-1"}, {"clipId", "c1"}, {"profileId", "z"}}, "Not found: QC profile not found: z"},
  };
  for (const auto& [args, message] : clip_cases) EXPECT_EQ(err("run_qc_clip", args), message);
  // The profile is checked even when there is no clip to run.
  EXPECT_EQ(err("run_qc_batch", {{"clipRefs", json::array()}, {"profileId", "z"}}), "Not found: QC profile not found: z");
  EXPECT_EQ(err("run_qc_clip", {{"cardId", "card-1"}, {"clipId", "c1"}}),
            "invalid args `profileId` for command `run_qc_clip`: command run_qc_clip missing required key profileId");

  // From here on locking the card state fails, which makes visible when each command takes that
  // lock. run_qc_clip meets it at once, whereas run_qc_batch first resolves the profile: an
  // unknown one is still reported as such, and a known one gets as far as the lock even with an
  // empty list.
  state->poison_for_test();
  EXPECT_EQ(err("run_qc_clip", kQuickC1), "Internal error: poisoned lock: another task failed inside");
  EXPECT_EQ(err("run_qc_batch", {{"clipRefs", json::array()}, {"profileId", "z"}}), "Not found: QC profile not found: z");
  EXPECT_EQ(err("run_qc_batch", {{"clipRefs", json::array()}, {"profileId", "quick"}}),
            "Internal error: poisoned lock: another task failed inside");
  // The registry does not depend on the poisoned state, so it can still be read to confirm that no
  // failure stored anything.
  EXPECT_EQ(ok("get_all_qc_results"), ojson::array());
  EXPECT_EQ(stored_rows(), 0u);
}

// Recording to the database is secondary: when it fails, the run is still answered and kept in the
// registry, and a log line is the one trace.
TEST_F(QcCommandsTest, AFailedRecordIsLoggedAndTheRunStillAnswers) {
  ASSERT_TRUE(db->exec_batch("DROP TABLE qc_results"));
  // The capture has to exist before the command runs, or the message would be missed.
  test::LogCapture log("holvex_lib::qc");
  const ojson r = ok("run_qc_clip", kQuickC1);
  EXPECT_EQ(r["profile_id"], "quick");
  EXPECT_TRUE(log.has("Failed to record QC result: Database error: no such table: qc_results"))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(ok("get_qc_result", {{"cardId", "card-1"}, {"clipId", "c1"}})["id"], r["id"]);
}

TEST_F(QcCommandsTest, ProfilesAreWrittenInFieldOrderWithSortedParameters) {
  // Uses call directly because the checks below need the raw text, where field order and number
  // formatting such as 2.0 are visible.
  auto [good, text] = call("get_qc_profiles");
  ASSERT_TRUE(good) << text;
  // Fields follow declaration order, while parameter keys are sorted: black_pix_threshold precedes
  // black_threshold_frames. Each part is searched for on its own, so a match shows that the text
  // occurs, not which profile it belongs to, except where the part includes the profile's id.
  for (const char* part : {
           R"({"check_id":"black_frame","enabled":true,"params":{"black_pix_threshold":0.01,"black_threshold_frames":3,)"
           R"("max_segment_secs":2.0,"max_total_ratio":0.5}})",
           R"({"check_id":"silence","enabled":true,"params":{"max_segment_secs":2.0,"max_total_ratio":0.5,)"
           R"("silence_duration":1.0,"silence_noise_db":-60.0}})",
           R"({"check_id":"av_sync","enabled":true,"params":{"max_drift_ms":40.0}})",
           R"({"check_id":"av_sync","enabled":true,"params":{"max_drift_ms":20.0}})",
           R"({"check_id":"black_frame","enabled":true,"params":{"black_pix_threshold":0.005,"black_threshold_frames":1,)"
           R"("max_segment_secs":1.0,"max_total_ratio":0.2}})",
           R"({"check_id":"silence","enabled":true,"params":{"max_segment_secs":1.0,"max_total_ratio":0.2,)"
           R"("silence_duration":0.5,"silence_noise_db":-50.0}})",
           R"([{"id":"quick","name":"Quick","description":"Fast checks: integrity, resolution, color, A/V sync, timecode. )"
           R"(No frame analysis.","checks":[{"check_id":"integrity","enabled":true,"params":{}},)"
           R"({"check_id":"resolution","enabled":true,"params":{}},{"check_id":"color","enabled":true,"params":{}},)"
           R"({"check_id":"av_sync","enabled":true,"params":{"max_drift_ms":40.0}},)"
           R"({"check_id":"timecode","enabled":true,"params":{}},)"
           R"({"check_id":"black_frame","enabled":false,"params":{"max_segment_secs":5.0,"max_total_ratio":0.5}},)"
           R"({"check_id":"silence","enabled":false,"params":{"max_segment_secs":5.0,"max_total_ratio":0.5}}]},)"
           R"({"id":"standard","name":"Standard","description":"All 7 checks with reasonable thresholds.","checks":[)",
           R"({"id":"strict","name":"Strict","description":"All checks with tighter thresholds. Warnings promoted to )"
           R"(failures where applicable.","checks":[{"check_id":"integrity","enabled":true,)"
           R"("params":{"corrupt_data_fails":true}})",
       })
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // The three profiles list their checks in one common order, which is not the order the runner
  // uses.
  for (const auto& p : ojson::parse(text)) {
    std::vector<std::string> order;
    for (const auto& c : p["checks"]) order.push_back(c["check_id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"integrity", "resolution", "color", "av_sync", "timecode", "black_frame",
                                               "silence"}));
  }
}

// Profiles and checks may each arrive as an object or as a positional array. Objects may have
// extra keys but none missing; arrays must have the exact length.
TEST_F(QcCommandsTest, TheProfileReaderGivesItsMessages) {
  // A params of null is valid because the key is present; the "no params" case shows that leaving
  // the key out is an error.
  const json ok_checks = json::array({{{"check_id", "color"}, {"enabled", true}, {"params", nullptr}}});
  struct Case {
    const char* name;
    json profile;
    std::string error;  // empty: accepted
  };
  // The order of the accepted cases matters, since the checks at the end index the resulting list
  // by position.
  const std::vector<Case> cases = {
      {"the smallest profile", {{"id", "x"}, {"name", "X"}, {"description", ""}, {"checks", json::array()}}, ""},
      {"a fifth key", {{"id", "x"}, {"name", "X"}, {"description", ""}, {"checks", ok_checks}, {"owner", 1}}, ""},
      {"four elements", json::array({"x", "X", "", json::array()}), ""},
      {"a check as three elements", json::array({"x", "X", "", json::array({json::array({"color", false, 3})})}), ""},
      {"no description", {{"id", "x"}, {"name", "X"}, {"checks", json::array()}}, "missing field `description`"},
      {"three elements", json::array({"x", "X", ""}), "invalid length 3, expected struct QcProfile with 4 elements"},
      {"five elements", json::array({"x", "X", "", json::array(), 1}), "invalid length 5, expected fewer elements in array"},
      {"enabled as text",
       {{"id", "x"}, {"name", "X"}, {"description", ""},
        {"checks", json::array({{{"check_id", "color"}, {"enabled", "true"}, {"params", {}}}})}},
       "invalid type: string \"true\", expected a boolean"},
      {"no params",
       {{"id", "x"}, {"name", "X"}, {"description", ""},
        {"checks", json::array({{{"check_id", "color"}, {"enabled", true}}})}},
       "missing field `params`"},
      {"a check as two elements", json::array({"x", "X", "", json::array({json::array({"color", true})})}),
       "invalid length 2, expected struct QcCheckConfig with 3 elements"},
      {"a check as a number", json::array({"x", "X", "", json::array({7})}),
       "invalid type: integer `7`, expected struct QcCheckConfig"},
      {"checks as a map", {{"id", "x"}, {"name", "X"}, {"description", ""}, {"checks", json::object()}},
       "invalid type: map, expected a sequence"},
      {"a numeric id", {{"id", 1}, {"name", "X"}, {"description", ""}, {"checks", json::array()}},
       "invalid type: integer `1`, expected a string"},
      {"null", nullptr, "invalid type: null, expected struct QcProfile"},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(ok("add_qc_profile", {{"profile", c.profile}}), nullptr);
      ++accepted;
    } else {
      EXPECT_EQ(err("add_qc_profile", {{"profile", c.profile}}),
                "invalid args `profile` for command `add_qc_profile`: " + c.error);
    }
  }
  const ojson profiles = ok("get_qc_profiles");
  // Four cases are accepted, so the list holds 3 + 4 = 7 profiles. All four use the id x, which
  // shows that added profiles are appended without removing duplicates. The assertion also guards
  // the indexing below: 4 is the fifth-key case and 6 the check given as three elements.
  ASSERT_EQ(profiles.size(), 3 + accepted);
  EXPECT_EQ(profiles[4].dump(),
            R"({"id":"x","name":"X","description":"","checks":[{"check_id":"color","enabled":true,"params":null}]})")
      << "the fifth key is dropped";
  // A check read from an array is written back as an object, and params keeps whatever JSON value
  // it was given, here the bare number 3.
  EXPECT_EQ(profiles[6]["checks"][0].dump(), R"({"check_id":"color","enabled":false,"params":3})");
}

}  // namespace
}  // namespace holvex::qc::testing
