/*
 * Starts a harness process on a fixture card and checks its card commands, its events and the
 * ingest lock rows in holvex.db. The CardFixture comes first, because its data folder and
 * environment are handed to the process. The tests then start the drive watcher, wait for
 * card-identified and take the id or fingerprint from that event for later calls. Database checks
 * open the file in that same data folder and are left out where the fixture has no database.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "db/database.hpp"
#include "support/card_fixture.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;

// timegm takes the fields as UTC, where mktime would apply the local zone. The format ends at the
// seconds, so a fraction or a trailing Z stays unread; the text must begin with a full date and
// time.
std::time_t epoch_of(const std::string& rfc3339) {
  std::tm tm{};
  strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return timegm(&tm);
}

TEST(CardsHarnessTest, FixtureCardIsIdentifiedLockedAndReleased) {
  CardFixture f;
  HarnessProcess h(f.data, f.env());
  EXPECT_EQ(h.call("get_cards")["ok"], nlohmann::json::array());
  ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
  auto mounted = h.wait_event("drive-mounted");
  ASSERT_TRUE(mounted);
  EXPECT_EQ((*mounted)["mount_point"], f.card.string());
  EXPECT_EQ((*mounted)["name"], "A001");
  auto card = h.wait_event("card-identified");
  ASSERT_TRUE(card);
  EXPECT_TRUE(std::regex_match((*card)["id"].get<std::string>(), std::regex("card-[0-9a-f]{16}")));
  EXPECT_EQ((*card)["format"], "SonyXdcamFam");
  const bool db = f.has_database();
  if (db) {
    EXPECT_EQ((*card)["status"], "Identified");
    EXPECT_EQ((*card)["write_protected"], true);  // a fixture's protection acts on the fixture only
    auto conn = db::Database::open(f.data / "holvex.db");
    ASSERT_TRUE(conn);
    auto rows = (*conn)->query("SELECT card_fingerprint, card_name, locked_at, expires_at FROM ingest_locks");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = (*rows)[0];
    EXPECT_EQ(row.text(0).value(), (*card)["fingerprint"]);
    EXPECT_EQ(row.text(1).value(), "A001");
    // A lock runs for two hours, 2 * 3600 = 7200 seconds; a difference from 7198 to 7202 is
    // accepted.
    EXPECT_NEAR(static_cast<double>(epoch_of(row.text(3).value()) - epoch_of(row.text(2).value())), 7200.0, 2.0);
  }
  auto listed = h.call("get_cards");
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["id"], (*card)["id"]);
  EXPECT_EQ(h.call("identify_card", {{"mountPoint", f.card.string()}})["ok"], "SonyXdcamFam");
  EXPECT_EQ(h.call("get_drives")["ok"].size(), 1u);

  // Takes the card off the drive list while the watcher runs. The event that follows carries the
  // bare mount point, not an object as drive-mounted does.
  f.list(false);
  auto gone = h.wait_event("drive-unmounted");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, f.card.string());
  EXPECT_EQ(h.call("get_cards")["ok"], nlohmann::json::array());
  EXPECT_TRUE(is_ok(h.call("stop_drive_watcher")));
  EXPECT_EQ(h.finish(), 0);
  EXPECT_NE(h.stderr_text().find("Drive mounted: A001 at " + f.card.string()), std::string::npos);
  EXPECT_NE(h.stderr_text().find("Drive unmounted: " + f.card.string()), std::string::npos);
  // The skip comes last, so the event and command checks above still count without a database.
  // With one, the row count must have gone from 1 to 0.
  if (!db) GTEST_SKIP() << "the start-up hook registers no Database yet: lock outcome not checked";
  auto conn = db::Database::open(f.data / "holvex.db");
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->query_one("SELECT COUNT(*) FROM ingest_locks").value().i64(0).value(), 0);
}

TEST(CardsHarnessTest, CardLockedByAnotherStationIsBlocked) {
  CardFixture f;
  HarnessProcess first(f.data, f.env());
  ASSERT_TRUE(is_ok(first.call("start_drive_watcher")));
  auto card = first.wait_event("card-identified");
  ASSERT_TRUE(card);
  first.finish();
  if ((*card)["status"] != "Identified") GTEST_SKIP() << "the start-up hook registers no Database yet";
  const std::string fp = (*card)["fingerprint"];
  {
    // The first run was needed to learn the fingerprint; its own row now gives way to one from
    // another station. The expiry in 2999 keeps that row in force, and the connection closes with
    // this block, before the next process starts.
    auto conn = db::Database::open(f.data / "holvex.db");
    ASSERT_TRUE(conn);
    (*conn)->execute("DELETE FROM ingest_locks").value();
    (*conn)
        ->execute("INSERT INTO ingest_locks (card_fingerprint, instance_id, hostname, locked_at, card_name, expires_at) "
                  "VALUES (?1, '4be1d2c0-other', 'EDIT-02', '2026-01-01T00:00:00Z', 'A001', '2999-01-01T00:00:00Z')",
                  {fp})
        .value();
  }
  HarnessProcess h(f.data, f.env());
  ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
  card = h.wait_event("card-identified");
  ASSERT_TRUE(card);
  // The holder's text is built from the planted row as hostname, then instance_id in brackets. The
  // status, the warning event and the get_clips refusal must agree on it.
  EXPECT_EQ((*card)["status"], (nlohmann::json{{"Error", "Ingest locked by another instance: EDIT-02 (4be1d2c0-other)"}}));
  auto dup = h.wait_event("ingest-duplicate-warning");
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, (nlohmann::json{{"card_id", (*card)["id"]}, {"locked_by", "EDIT-02 (4be1d2c0-other)"}}));
  EXPECT_EQ(err_of(h.call("get_clips", {{"cardId", (*card)["id"]}})),
            "Render farm error: Ingest blocked: EDIT-02 (4be1d2c0-other)");
  h.finish();
}

TEST(CardsHarnessTest, CardCommandsAnswerAndRefuse) {
  CardFixture f;
  HarnessProcess h(f.data, f.env());
  ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
  auto card = h.wait_event("card-identified");
  ASSERT_TRUE(card);
  const std::string id = (*card)["id"];
  ASSERT_TRUE(wait_for_card(h, id));  // the record is stored after the event

  // rename_card answers with the name it replaces, so each answer also proves what the rename
  // before it stored. The last one answers "", which shows that the two refused renames in between
  // left the empty name alone.
  EXPECT_EQ(h.call("rename_card", {{"cardId", id}, {"newName", "Day 1 A"}})["ok"], "A001");
  EXPECT_EQ(h.call("rename_card", {{"cardId", id}, {"newName", ""}})["ok"], "Day 1 A");
  EXPECT_EQ(h.call("get_cards")["ok"][0]["drive"]["name"], "");
  EXPECT_EQ(err_of(h.call("rename_card", {{"cardId", "card-none"}, {"newName", "x"}})), "Not found: Card card-none not found");
  // 32 << 20 is 33,554,432 bytes, the length quoted in the message. The limit is inclusive: the
  // next call passes with exactly 4096.
  EXPECT_EQ(err_of(h.call("rename_card", {{"cardId", id}, {"newName", std::string(32 << 20, 'n')}})),
            "Metadata error: A card's name may be at most 4096 bytes long; this one is 33554432 bytes");
  EXPECT_EQ(h.call("rename_card", {{"cardId", id}, {"newName", std::string(4096, 'n')}})["ok"], "");
  EXPECT_EQ(h.call("get_cards")["ok"][0]["drive"]["name"], std::string(4096, 'n'));

  if (f.has_database()) {
    EXPECT_EQ(h.call("get_card_write_protection", {{"cardId", id}})["ok"], true);
    EXPECT_TRUE(is_ok(h.call("set_card_write_protection", {{"cardId", id}, {"enabled", false}})));
    auto ev = h.wait_event("card-write-protected");
    ASSERT_TRUE(ev);
    EXPECT_EQ(*ev, (nlohmann::json{{"card_id", id}, {"write_protected", false}}));
    EXPECT_EQ(h.call("get_card_write_protection", {{"cardId", id}})["ok"], false);
  }
  EXPECT_EQ(err_of(h.call("get_card_write_protection", {{"cardId", "card-none"}})),
            "Not found: Card card-none not found");
  h.finish();
}

}  // namespace
}  // namespace holvex::test
