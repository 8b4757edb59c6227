/*
 * Checks load_clips, which answers a card's clips from memory or runs a parser and stores the
 * outcome on the card, and then the generic reader that collects video files from a folder. The
 * fixture holds what a load works on: a runtime, an app whose events go to a recording sink, the
 * shared state with the cards, and the capabilities. A test puts a card into the state, passes a
 * parser of its own or the default one, and then looks at the returned result, the stored card and
 * the recorded events. The sink and the parse counter keep their contents between loads, so tests
 * with several loads clear them where it matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

#include "base/deadlines.hpp"
#include "base/events.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "bridge/app.hpp"
#include "card/clips.hpp"
#include "parser/generic.hpp"
#include "plugin/plugin_fixture.hpp"
#include "plugin/registry.hpp"
#include "support/temp_dir.hpp"

namespace holvex::card {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The members are built from top to bottom: the app needs the folder and the runtime, so both
// stand above it.
struct ClipsTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<base::Runtime> runtime = std::make_shared<base::Runtime>(2, 2);
  bridge::App app{base::AppPaths::under(dir.path() / "data"), runtime};
  std::shared_ptr<base::RecordingSink> sink = std::make_shared<base::RecordingSink>();
  AppState state;
  base::RuntimeCapabilities caps;
  // Counts runs of the parsers made by returning(). It is atomic because the parser runs on
  // another thread than the test, which is also how a load can end at its deadline while its read
  // still waits.
  std::atomic<int> parses{0};

  ClipsTest() { app.events().attach(sink); }
  // The destructor body runs before the members are destroyed, so the runtime is shut down while
  // the state and the counter that parsers reach through the fixture still exist.
  ~ClipsTest() override { runtime->shutdown(); }

  // Puts a card into the state and replaces an earlier one with the same id, so a loop can start
  // each case afresh. The default status, Identified, is one from which a load parses. The preset
  // camera model lets a test see whether the parse cleared or replaced it.
  void add_card(const std::string& id, model::CardFormat format,
                model::CardStatus status = model::CardStatus::of(model::CardStatus::Kind::Identified),
                std::vector<model::ClipInfo> clips = {}) {
    model::Card c;
    c.id = id;
    c.fingerprint = "fp";
    c.drive = model::DriveInfo{"A001", dir.path().string(), 1, 1, true};
    c.format = format;
    c.status = status;
    c.clips = std::move(clips);
    c.camera_model = "Old Model";
    state.lock().value()->cards[id] = c;
  }
  // The copy is made while the temporary lock is still held, so a test can examine it afterwards
  // without locking. An unknown id throws.
  model::Card card(const std::string& id) { return state.lock().value()->cards.at(id); }

  // The result is captured by value: the parser may be called later and more than once, and gives
  // the same answer each time.
  CardParser returning(Result<model::CardParseResult> r) {
    return [this, r](const model::CardFormat&, const std::string&) {
      ++parses;
      return r;
    };
  }
  static model::ClipInfo clip(const std::string& id) {
    return model::ClipInfo{.id = id, .name = id, .file_path = "/c/" + id};
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) out.push_back(e.name);
    return out;
  }
};

const model::CardFormat kSony = model::CardFormat::of(model::CardFormat::Kind::SonyXdcamFam);

// Ready together with at least one stored clip is what spares the parse. The parser given here
// would answer with no clips, so a size of 1 shows that the list came from the state.
TEST_F(ClipsTest, ReadyCardWithClipsIsAnsweredFromMemory) {
  add_card("c1", kSony, model::CardStatus::of(model::CardStatus::Kind::Ready), {clip("a")});
  state.lock().value()->ingest_blocks["c1"] = "EDIT-02 (x)";  // only checked before a parse
  auto r = load_clips(*runtime, app.events(), state, caps, "c1", returning(model::CardParseResult{}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(parses, 0);
  EXPECT_TRUE(sink->events().empty());
  EXPECT_EQ(card("c1").status.kind, model::CardStatus::Kind::Ready);
}

TEST_F(ClipsTest, ParseStoresResultAndAnnouncesWarningsFirst) {
  const struct {
    const char* name;
    model::CardStatus before;
    std::vector<std::string> warnings;
    std::vector<std::string> want_events;
  } cases[] = {
      {"identified, two warnings",
       model::CardStatus::of(model::CardStatus::Kind::Identified),
       {"w1", "w2"},
       {"card-parse-warnings", "card-updated"}},
      {"verified is parsed again", model::CardStatus::of(model::CardStatus::Kind::Verified), {}, {"card-updated"}},
      {"ready but empty is parsed again", model::CardStatus::of(model::CardStatus::Kind::Ready), {}, {"card-updated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    parses = 0;
    // The verified card starts with an old clip, which shows that stored clips alone do not spare
    // a parse; the status must be Ready as well. That clip is replaced, not added to: the card
    // ends with two clips, x and y.
    add_card(
        "c1", kSony, c.before,
        c.before.kind == model::CardStatus::Kind::Verified ? std::vector{clip("old")} : std::vector<model::ClipInfo>{});
    model::CardParseResult result{{clip("x"), clip("y")}, c.warnings, std::nullopt, "SER1"};
    auto r = load_clips(*runtime, app.events(), state, caps, "c1", returning(result));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 2u);
    EXPECT_EQ(parses, 1);
    // The order matters as well as the names: warnings go out before the update. Without warnings
    // their event is not sent at all, so the last two cases expect card-updated alone.
    EXPECT_EQ(event_names(), c.want_events);
    const model::Card after = card("c1");
    EXPECT_EQ(after.status.kind, model::CardStatus::Kind::Ready);
    EXPECT_EQ(after.clips.size(), 2u);
    EXPECT_FALSE(after.camera_model);  // a model the parser did not find is cleared
    EXPECT_EQ(after.camera_serial, "SER1");
    if (!c.warnings.empty())
      EXPECT_EQ(sink->named("card-parse-warnings")[0].payload, R"({"card_id":"c1","warnings":["w1","w2"]})");
    EXPECT_EQ(json::parse(sink->named("card-updated")[0].payload)["status"], "Ready");
  }
}

TEST_F(ClipsTest, RefusalsChangeNothing) {
  add_card("blocked", kSony);
  state.lock().value()->ingest_blocks["blocked"] = "lock service unavailable";
  const std::pair<const char*, const char*> cases[] = {
      {"blocked", "Render farm error: Ingest blocked: lock service unavailable"},
      {"missing", "Not found: Card missing not found"},
  };
  for (const auto& [id, want] : cases) {
    auto r = load_clips(*runtime, app.events(), state, caps, id, returning(model::CardParseResult{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(card("blocked").status.kind, model::CardStatus::Kind::Identified);
  EXPECT_EQ(parses, 0);
  // The same card is blocked too, yet the answer is AdminRequired: the capability is checked
  // before the block.
  caps.removable_media_enabled = false;
  EXPECT_EQ(
      load_clips(*runtime, app.events(), state, caps, "blocked", returning(model::CardParseResult{})).error().kind(),
      AppError::Kind::AdminRequired);
}

TEST_F(ClipsTest, FailuresLeaveTheCardInErrorNeverLoading) {
  const struct {
    const char* name;
    model::CardFormat format;
    CardParser parser;
    std::string want;
  } cases[] = {
      {"parser error", kSony,
       [](const model::CardFormat&, const std::string&) -> Result<model::CardParseResult> {
         return fail(AppError::Io("card pulled"));
       },
       "IO error: card pulled"},
      {"parser task throws", kSony,
       [](const model::CardFormat&, const std::string&) -> Result<model::CardParseResult> {
         // An exception in the parser does not leave load_clips. It comes back as an Internal
         // error with the exception's text at the end, and is stored on the card like a returned
         // error.
         throw std::runtime_error("boom");
       },
       "Internal error: Spawn blocking failed: boom"},
      {"plug-in task throws", model::CardFormat::plugin("vendor"),
       [](const model::CardFormat&, const std::string&) -> Result<model::CardParseResult> {
         throw std::runtime_error("plugin crashed");
       },
       "Internal error: Spawn blocking failed: plugin crashed"},
      {"no plug-in declares the format", model::CardFormat::plugin("vendor"),
       default_card_parser(app.services().get<plugin::PluginRegistry>()), "Plugin error: No plugin for format: vendor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    // The clip stands for an earlier load. The card is Identified, so it does not spare the parse,
    // and it must survive the failure.
    add_card("c1", c.format, model::CardStatus::of(model::CardStatus::Kind::Identified), {clip("kept")});
    auto r = load_clips(*runtime, app.events(), state, caps, "c1", c.parser);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    const model::Card after = card("c1");
    // The status holds the full message with its prefix, the same text the caller gets, so "IO
    // error: card pulled" appears in both places.
    EXPECT_EQ(after.status, model::CardStatus::error(c.want));
    EXPECT_EQ(after.clips.size(), 1u);  // earlier clips are kept
    EXPECT_TRUE(sink->events().empty());
  }
}

// A card whose reader stops answering in the middle of the read (every read of it waits, as on
// a dying card reader): the load ends at its deadline with the reason and leaves the card in
// Error, never Loading, so that it can be ejected; a load while that read is still stuck waits
// for it rather than starting another, and once the card answers again a load reads it.
TEST_F(ClipsTest, ACardThatStopsAnsweringEndsInErrorAtTheDeadline) {
  std::promise<void> answers;
  // A shared future can be copied into the parser and waited on by several reads. The counter is
  // shared for the same reason: a read left behind after its load has ended still needs it.
  std::shared_future<void> gate = answers.get_future().share();
  auto reads = std::make_shared<std::atomic<int>>(0);
  const CardParser stuck = [gate, reads](const model::CardFormat&, const std::string&) -> Result<model::CardParseResult> {
    ++*reads;
    gate.wait();
    return model::CardParseResult{.clips = {clip("late")}};
  };
  const auto deadline = std::chrono::milliseconds(200);
  const std::string want = "IO error: The card at " + dir.path().string() + " did not answer: " +
                           base::deadlines::expired("the card's clip read deadline", deadline);
  add_card("c1", kSony);
  // Both loads run into the 200 ms deadline and give the same error, but for different waits: the
  // first on its own read, the second on the one still stuck.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = load_clips(*runtime, app.events(), state, caps, "c1", stuck, deadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(card("c1").status, model::CardStatus::error(want));
  }
  EXPECT_EQ(reads->load(), 1) << "the second load waited for the read left behind";
  // Opens the gate for good: the stuck read ends, and the parser no longer waits in the third
  // load. If an ASSERT above returns early, the promise's destruction releases the read too, so
  // the fixture's shutdown does not meet one that waits forever.
  answers.set_value();
  auto r = load_clips(*runtime, app.events(), state, caps, "c1", stuck, deadline);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(card("c1").status.kind, model::CardStatus::Kind::Ready);
}

TEST_F(ClipsTest, APluginCardTakesThePluginsClipsAndCameraFacts) {
  test::PluginFolder folder;
  auto registry = std::make_shared<plugin::PluginRegistry>();
  {
    // The mutex is held for the registration and released at the end of the block, before
    // match_format and the load use the registry.
    std::lock_guard lock(registry->mutex());
    ASSERT_TRUE(plugin::register_plugin(*registry, folder.add("barcam", "barcam.dll")));
  }
  const fs::path root = dir.path() / "BARCAM_CARD";
  fs::create_directories(root);
  std::ofstream(root / "BARCAM.XML") << "<barcam/>";
  EXPECT_EQ(registry->match_format(root), "barcam");
  add_card("p", model::CardFormat::plugin("barcam"));
  // add_card points the drive at the temporary folder itself, while the plug-in's files lie one
  // level below, so the mount point is moved there before the load.
  state.lock().value()->cards["p"].drive.mount_point = root.string();
  auto r = load_clips(*runtime, app.events(), state, caps, "p", default_card_parser(registry));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, base::card_clip_id("p", "barcam-A001")) << "a plug-in's id is named by the card too";
  EXPECT_EQ((*r)[0].file_path, (root / "CLIPS/A001C001.BRC").string());
  const model::Card after = card("p");
  EXPECT_EQ(after.status.kind, model::CardStatus::Kind::Ready);
  EXPECT_EQ(after.camera_model, "Barcam One");
  EXPECT_EQ(after.camera_serial, "BC-0042");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"card-updated"})) << "a plug-in parse has no warnings";
}

// The parser would return a clip, but for an Unknown format it is not run. The card ends Ready and
// empty, which does not count as loaded, so the second load goes the same way and announces
// card-updated again.
TEST_F(ClipsTest, UnknownFormatEndsReadyWithNoClipsEveryTime) {
  add_card("u", model::CardFormat::of(model::CardFormat::Kind::Unknown));
  for (int i = 0; i < 2; ++i) {
    auto r = load_clips(*runtime, app.events(), state, caps, "u",
                        returning(model::CardParseResult{{clip("never")}, {}, {}, {}}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(parses, 0);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"card-updated", "card-updated"}));
  EXPECT_EQ(card("u").status.kind, model::CardStatus::Kind::Ready);
}

TEST_F(ClipsTest, CardRemovedDuringParseStillAnswersButAnnouncesNothing) {
  add_card("c1", kSony);
  // The parser takes the state lock itself, so a load must not hold that lock while it parses.
  // After the parse the card has to be looked up again: here it is gone, and the clips go to the
  // caller without being stored.
  CardParser removing = [this](const model::CardFormat&, const std::string&) -> Result<model::CardParseResult> {
    state.lock().value()->cards.erase("c1");
    return model::CardParseResult{{clip("a")}, {}, {}, {}};
  };
  auto r = load_clips(*runtime, app.events(), state, caps, "c1", removing);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(sink->named("card-updated").empty());
}

TEST_F(ClipsTest, GenericCardWithManyFilesSkipsDetailAndWarnsOnce) {
  const auto root = dir.path() / "gen";
  fs::create_directories(root / "DCIM/100GOPRO");
  for (int i = 0; i < 401; ++i) std::ofstream(root / "DCIM/100GOPRO" / fmt::format("G{:04}.MP4", i)) << "v";
  add_card("g", model::CardFormat::of(model::CardFormat::Kind::Generic));
  state.lock().value()->cards["g"].drive.mount_point = root.string();
  auto r = load_clips(*runtime, app.events(), state, caps, "g",
                      default_card_parser(app.services().get<plugin::PluginRegistry>()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 401u);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"card-parse-warnings", "card-updated"}));
  EXPECT_EQ(sink->named("card-parse-warnings")[0].payload,
            R"({"card_id":"g","warnings":["401 video files found; detailed metadata skipped for speed"]})");
  // Cleared so that the check below sees the second load alone. The first left the card Ready with
  // 401 clips, so the second answers from memory and does not repeat the warning.
  sink->clear();
  auto again = load_clips(*runtime, app.events(), state, caps, "g",
                          default_card_parser(app.services().get<plugin::PluginRegistry>()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 401u);
  EXPECT_TRUE(sink->events().empty());
}

TEST(GenericReaderTest, CollectsVideoFilesInNameOrder) {
  TempDir dir;
  const auto root = dir.path();
  // The names probe one rule after another: upper-case extensions count, while hidden files and
  // folders, the system folder, sound and text files and an unfinished copy ending in .holvex-part
  // do not. Eight folders down is still read, nine is not.
  for (const char* f : {"b.MOV", "a.mp4", "Z/clip.mxf", "notes.txt", ".hidden.mov", "._a.mov", ".x/y.mov",
                        "System Volume Information/s.mov", "1/2/3/4/5/6/7/8/deep8.mov", "1/2/3/4/5/6/7/8/9/deep9.mov",
                        "clip.m2ts", "clip.wav", "part.mov.holvex-part"}) {
    fs::create_directories((root / f).parent_path());
    std::ofstream(root / f) << "1234";
  }
  fs::create_symlink(root / "a.mp4", root / "link.mp4");
  std::vector<std::string> names;
  for (const auto& p : parser::collect_generic_video_files(root)) names.push_back(fs::relative(p, root).string());
  // The order is by character code, not by alphabet: digits come before capitals and capitals
  // before small letters, so Z/clip.mxf stands ahead of a.mp4. The link to a.mp4 is left out, or
  // the clip would be listed twice.
  EXPECT_EQ(names, (std::vector<std::string>{"1/2/3/4/5/6/7/8/deep8.mov", "Z/clip.mxf", "a.mp4", "b.MOV", "clip.m2ts"}));
  auto parsed = parser::parse_generic_card(root.string());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->clips.size(), 5u);
  // Index 2 is a.mp4 in the order above. The clip's name drops the extension, and the size is the
  // four bytes written to the file.
  EXPECT_EQ(parsed->clips[2].name, "a");
  EXPECT_EQ(parsed->clips[2].file_size_bytes, 4u);
  EXPECT_EQ(parsed->clips[2].id.size(), 36u);
  EXPECT_NE(parsed->clips[2].id, parsed->clips[3].id);
  EXPECT_TRUE(parsed->warnings.empty());
  EXPECT_FALSE(parsed->camera_model);
  // A root that does not exist is an Io error, not a card without clips.
  EXPECT_EQ(parser::parse_generic_card((root / "missing").string()).error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace holvex::card
