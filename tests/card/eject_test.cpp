/*
 * Tests when eject_card refuses, goes ahead or fails, and what it leaves behind in the card state
 * and the event stream. A test puts cards into an AppState and, where needed, offload history into
 * a real database, calls eject() and compares the result with the recorded events and the mount
 * points that reached a fake platform eject. The database gets to eject_card only through the
 * app's services, so a test that wants its history seen calls register_db() first. The counting of
 * verified clips is also tested directly on the same tables.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/events.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "card/eject.hpp"
#include "support/temp_dir.hpp"

namespace holvex::card {
namespace {

using test::TempDir;
using Kind = model::CardStatus::Kind;

// One copied file as the history stores it: a row in ingest_clips plus one clip_checksums row per
// entry, as a file may be hashed with several algorithms. No entries means that no checksum was
// stored.
struct Clip {
  std::vector<std::pair<int, int>> checksums;  // (verified, mismatch)
  std::string status = "verified";
};
// One offload run. The cases fill it by position, so the member order matters; the last two come
// last so that cases without warnings can leave them out.
struct Session {
  std::string started_at;
  std::string status;
  int error_count = 0;
  std::vector<Clip> clips;
  int warning_count = 0;  // destinations left without an ASC MHL generation or their card's folder
  std::string notes;      // why a folder was passed over, one line each
};

// Members are built in this order and destroyed in reverse: the folder comes first because the
// app's data and the database live in it, and the runtime precedes the app that takes it.
struct EjectTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<base::Runtime> runtime = std::make_shared<base::Runtime>(1, 1);
  bridge::App app{base::AppPaths::under(dir.path() / "data"), runtime};
  std::shared_ptr<base::RecordingSink> sink = std::make_shared<base::RecordingSink>();
  AppState state;
  base::RuntimeCapabilities caps;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");
  std::vector<std::string> ejected_mounts;
  // What the fake platform eject returns: success, unless a test replaces it.
  Result<void> eject_result{};
  // Shared by sessions, clips and checksums, so the numbers never repeat: the first session is s1,
  // its first clip c2 and that clip's first checksum k3.
  int rows = 0;

  EjectTest() { app.events().attach(sink); }
  // Ends the runtime while the app still exists, since members are destroyed only after this body.
  ~EjectTest() override { runtime->shutdown(); }

  // Kept out of the constructor, so that a test can also run eject_card without a database.
  void register_db() { app.services().manage(db); }

  // An id already present is replaced, which lets one test reuse card-1 with a different status
  // each time. The mount point follows from the id: card-1 sits at /media/card-1.
  void add_card(const std::string& id, Kind kind = Kind::Ready, bool copying = false) {
    model::Card c;
    c.id = id;
    c.drive.mount_point = "/media/" + id;
    c.status = model::CardStatus::of(kind);
    c.has_active_ingest = copying;
    auto g = state.lock();
    (*g)->cards[id] = c;
  }

  // Writes the session row first, then its clips and their checksums, since each child row carries
  // its parent's id. A failed ASSERT only leaves this helper, so the calling test goes on after
  // it.
  void add_session(const std::string& card_id, const Session& s) {
    const std::string sid = "s" + std::to_string(++rows);
    ASSERT_TRUE(db->execute("INSERT INTO ingest_sessions (id, card_id, card_name, card_format, started_at, status, "
                            "source_path, error_count, warning_count, notes) VALUES (?1, ?2, 'A001', 'ArriAlexa', ?3, ?4, "
                            "'/media/x', ?5, ?6, ?7)",
                            {sid, card_id, s.started_at, s.status, static_cast<std::int64_t>(s.error_count),
                             static_cast<std::int64_t>(s.warning_count), s.notes}));
    for (const auto& clip : s.clips) {
      const std::string cid = "c" + std::to_string(++rows);
      ASSERT_TRUE(db->execute("INSERT INTO ingest_clips (id, session_id, clip_id, clip_name, file_path, status) "
                              "VALUES (?1, ?2, 'clip', 'clip', '/media/x/clip', ?3)",
                              {cid, sid, clip.status}));
      for (auto [verified, mismatch] : clip.checksums) {
        ASSERT_TRUE(db->execute("INSERT INTO clip_checksums (id, ingest_clip_id, algorithm, source_hash, verified, "
                                "mismatch) VALUES (?1, ?2, 'xxh64', 'ab', ?3, ?4)",
                                {"k" + std::to_string(++rows), cid, static_cast<std::int64_t>(verified),
                                 static_cast<std::int64_t>(mismatch)}));
      }
    }
  }

  // Runs eject_card with the fixture's parts. The callback notes the mount point before it returns
  // eject_result, so an empty ejected_mounts shows that a refusal came before the platform step.
  Result<void> eject(const std::string& id, bool force) {
    return eject_card(id, force, app.services().get<db::Database>(), app.events(), state, caps,
                      [this](std::string_view mp) -> Result<void> {
                        ejected_mounts.emplace_back(mp);
                        return eject_result;
                      });
  }

  // Returns a copy, so the lock is released before the caller looks at the card; none means it is
  // gone from the state.
  std::optional<model::Card> card(const std::string& id) {
    auto g = state.lock();
    auto it = (*g)->cards.find(id);
    if (it == (*g)->cards.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : sink->events()) names.push_back(e.name);
    return names;
  }
};

// Force lifts the verification check but not an operation in progress. A copying card that was
// never offloaded gets the copying message even without force, so that check comes before the one
// on the history. A refusal here leaves the status as it was and sends no event.
TEST_F(EjectTest, RefusalsThatForceDoesNotLift) {
  struct Case {
    const char* name;
    Kind kind;
    bool copying;
    bool force;
    const char* error;
  };
  const Case cases[] = {
      {"loading", Kind::Loading, false, true, "Eject error: Card has active operations"},
      {"ejecting", Kind::Ejecting, false, true, "Eject error: Card has active operations"},
      {"copying, forced", Kind::Ready, true, true,
       "Eject error: An offload is copying from this card. Cancel the offload before ejecting."},
      {"copying, not forced", Kind::Ready, true, false,
       "Eject error: An offload is copying from this card. Cancel the offload before ejecting."},
  };
  register_db();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    add_card("card-1", c.kind, c.copying);
    auto r = eject("card-1", c.force);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(ejected_mounts.empty());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(card("card-1")->status.kind, c.kind);
  }
}

// An unknown id is an error even with force. With removable media disabled the error has its own
// kind, and the platform step is not reached.
TEST_F(EjectTest, UnknownCardAndDisabledMediaAreRefused) {
  register_db();
  auto missing = eject("card-x", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Not found: Card card-x not found");

  add_card("card-1");
  caps.removable_media_enabled = false;
  auto off = eject("card-1", true);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), AppError::Kind::AdminRequired);
  EXPECT_TRUE(ejected_mounts.empty());
}

// The newest session decides whether the card may go, while the counts in the event run over all
// its sessions: two good clips in the older run plus one good and one bad in the newest give 4
// total, 3 verified, 1 mismatched.
TEST_F(EjectTest, OffloadOutcomeDecidesAnUnforcedEject) {
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::optional<std::string> reason;  // none: the eject goes ahead
    // In the order total, verified, mismatched, unverified; not looked at when the eject goes
    // ahead.
    VerificationCounts counts;
  };
  const Clip good{{{1, 0}}};
  const Clip bad{{{0, 1}}, "failed"};
  const Clip pending{{}, "pending"};
  // warning_count covers both kinds of trouble and notes has one line per folder passed over, so
  // the destinations without a hash list are the difference: 2 warnings with 1 line leave 1, while
  // 2 warnings with 2 lines leave 0 and that part of the message drops out.
  const Case cases[] = {
      {"never offloaded", {}, "this card has not been offloaded yet", {0, 0, 0, 0}},
      {"newest completed with errors",
       {{"2026-01-01T10:00:00Z", "completed", 0, {good, good}}, {"2026-01-02T10:00:00Z", "completed", 1, {good, bad}}},
       "the last offload of this card did not verify every file",
       {4, 3, 1, 0}},
      {"newest failed, older clean", {{"2026-01-01T10:00:00Z", "completed", 0, {good}},
                                      {"2026-01-03T10:00:00Z", "failed", 0, {pending}}},
       "the last offload of this card did not verify every file",
       {2, 1, 0, 1}},
      // Status "completed" alone is not enough: a clip that never verified keeps the card.
      {"completed but a clip unverified", {{"2026-01-01T10:00:00Z", "completed", 0, {good, pending}}},
       "the last offload of this card did not verify every file",
       {2, 1, 0, 1}},
      // Every file arrived, but the hash list that proves them is missing on one destination.
      {"completed without its ASC MHL on one destination",
       {{"2026-01-01T10:00:00Z", "completed", 0, {good}, 1}},
       "the last offload of this card wrote no ASC MHL hash list on 1 destination",
       {1, 1, 0, 0}},
      // Every file arrived and verified, but not in the card's own folder: its damaged history
      // could not tell whether it held the card.
      {"completed into another folder than the card's",
       {{"2026-01-01T10:00:00Z", "completed", 0, {good}, 2, "the folder /d1/A001 was passed over because X"}},
       "the last offload of this card did not use the card's folder: the folder /d1/A001 was passed over because X; "
       "and it wrote no ASC MHL hash list on 1 destination",
       {1, 1, 0, 0}},
      {"passed over on two destinations",
       {{"2026-01-01T10:00:00Z", "completed", 0, {good}, 2, "the folder /d1/A001 was A\nthe folder /d2/A001 was B"}},
       "the last offload of this card did not use the card's folder: the folder /d1/A001 was A; the folder /d2/A001 "
       "was B",
       {1, 1, 0, 0}},
      // Verify unticked: the copies are in place, never read back.
      {"completed without read-back", {{"2026-01-01T10:00:00Z", "completed", 0, {Clip{{{0, 0}}, "copied"}}}},
       "the last offload of this card was not verified (its copies were not read back)",
       {1, 0, 0, 1}},
      {"newest clean, older failed", {{"2026-01-01T10:00:00Z", "failed", 2, {bad}},
                                      {"2026-01-02T10:00:00Z", "completed", 0, {good}}},
       std::nullopt,
       {}},
  };
  register_db();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    ejected_mounts.clear();
    // The database is shared by the whole loop, so a new id per case keeps the histories apart.
    const std::string id = "card-" + std::to_string(++n);
    add_card(id);
    for (const auto& s : c.sessions) add_session(id, s);
    auto r = eject(id, false);
    if (!c.reason) {
      EXPECT_TRUE(r);
      EXPECT_EQ(ejected_mounts, std::vector<std::string>{"/media/" + id});
      EXPECT_EQ(event_names(), std::vector<std::string>{"card-ejected"});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Eject error: Eject blocked: " + *c.reason + ". Confirm to eject anyway.");
    EXPECT_TRUE(ejected_mounts.empty());
    auto blocked = sink->named("card-eject-blocked");
    ASSERT_EQ(blocked.size(), 1u);
    const std::string expected = nlohmann::json{{"card_id", id},
                                                {"mismatched", c.counts.mismatched},
                                                {"reason", *c.reason},
                                                {"total", c.counts.total},
                                                {"unverified", c.counts.unverified},
                                                {"verified", c.counts.verified}}
                                     .dump();
    EXPECT_EQ(blocked[0].payload, expected);
    // Still Ready, so a forced eject can follow the refusal.
    EXPECT_EQ(card(id)->status.kind, Kind::Ready);
  }
}

// register_db() is left out on purpose. Null says that nothing could be counted, whereas a card
// with a database but no offloads gets zeros.
TEST_F(EjectTest, WithoutADatabaseTheCardCountsAsNeverOffloadedWithNullCounts) {
  add_card("card-1");
  auto r = eject("card-1", false);
  ASSERT_FALSE(r);
  auto blocked = sink->named("card-eject-blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].payload,
            R"({"card_id":"card-1","mismatched":null,"reason":"this card has not been offloaded yet","total":null,"unverified":null,"verified":null})");
}

// No session is added, so without force this eject would be refused. The event's payload is the
// bare id as a JSON string, hence the quotes.
TEST_F(EjectTest, ForcedEjectRemovesTheCard) {
  register_db();
  add_card("card-1");
  ASSERT_TRUE(eject("card-1", true));
  EXPECT_EQ(ejected_mounts, std::vector<std::string>{"/media/card-1"});
  EXPECT_FALSE(card("card-1"));
  auto done = sink->named("card-ejected");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload, "\"card-1\"");
}

// A failure in the platform step comes after the checks have passed. The same text is returned,
// stored in the card's status and sent as an event, and the card stays in the state. An error
// status does not stop the next attempt, unlike Loading and Ejecting.
TEST_F(EjectTest, PlatformFailureLeavesTheCardInErrorAndTellsTheFrontEnd) {
  register_db();
  add_card("card-1");
  eject_result = fail(AppError::Eject("Failed to eject /media/card-1: umount: /media/card-1: target is busy."));
  auto r = eject("card-1", true);
  ASSERT_FALSE(r);
  const std::string text = "Eject error: Failed to eject /media/card-1: umount: /media/card-1: target is busy.";
  EXPECT_EQ(r.error().message(), text);
  auto c = card("card-1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, model::CardStatus::error(text));
  auto failed = sink->named("card-eject-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload, nlohmann::json({{"card_id", "card-1"}, {"error", text}}).dump());
  EXPECT_TRUE(sink->named("card-ejected").empty());

  // Once the cause is gone the card can be ejected again.
  eject_result = {};
  EXPECT_TRUE(eject("card-1", true));
  EXPECT_FALSE(card("card-1"));
}

TEST_F(EjectTest, BrokenStateIsReported) {
  add_card("card-1");
  // The card goes in first, because add_card takes the same lock that is poisoned here.
  state.poison_for_test();
  auto r = eject("card-1", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Internal error: poisoned lock: another task failed inside");
  EXPECT_TRUE(ejected_mounts.empty());
}

// Counts clips, not checksum rows, over both sessions of card-1 and nothing of card-2. The clip
// with a verified and a mismatched checksum counts in both columns, so five clips give 2 verified,
// 2 mismatched and 5 - 2 - 2 = 1 unverified. An unknown card gives zeros, not an error.
TEST_F(EjectTest, VerificationCountsOverTheWholeHistory) {
  add_session("card-1", {"2026-01-01T10:00:00Z", "completed", 0,
                         {Clip{{{1, 0}, {1, 0}}},        // two algorithms, counted once
                          Clip{{{1, 0}, {0, 1}}},        // verified and mismatched at once
                          Clip{{}, "pending"},           // no checksum yet
                          Clip{{{0, 0}}, "copied"}}});   // hashed, not verified
  add_session("card-1", {"2026-01-02T10:00:00Z", "failed", 1, {Clip{{{0, 1}}, "failed"}}});
  add_session("card-2", {"2026-01-02T10:00:00Z", "completed", 0, {Clip{{{1, 0}}}}});
  auto c = card_verification_counts(*db, "card-1");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (VerificationCounts{5, 2, 2, 1}));
  EXPECT_EQ(card_verification_counts(*db, "card-none").value(), (VerificationCounts{}));
}

}  // namespace
}  // namespace holvex::card
