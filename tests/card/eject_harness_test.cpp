/*
 * Sends eject and preflight commands to a harness process over a temporary card and checks the
 * JSON replies, the events and the log text. The CardFixture is built first, since the harness is
 * started with its data folder and environment. A reply carries "ok" or "err", while events are
 * waited for by name. In the eject test, later steps rely on the card state the earlier ones left.
 */
#include <gtest/gtest.h>

#include "support/card_fixture.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;

TEST(EjectHarnessTest, UnoffloadedCardIsBlockedThenForcedOut) {
  CardFixture f;
  f.clip("C0001.MXF", std::string(1000, 'x'));
  HarnessProcess h(f.data, f.env());
  ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
  auto card = h.wait_event("card-identified");
  ASSERT_TRUE(card);
  const std::string id = (*card)["id"];
  ASSERT_TRUE(wait_for_card(h, id));  // the record is stored after the event

  // "force" is left out here, so the argument is optional and its absence counts as not forced.
  EXPECT_EQ(err_of(h.call("eject_drive", {{"cardId", id}})),
            "Eject error: Eject blocked: this card has not been offloaded yet. Confirm to eject anyway.");
  auto blocked = h.wait_event("card-eject-blocked");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->dump(), nlohmann::json({{"card_id", id}, {"mismatched", 0}, {"reason", "this card has not been offloaded yet"},
                                             {"total", 0}, {"unverified", 0}, {"verified", 0}})
                                 .dump());
  EXPECT_EQ(h.call("get_cards")["ok"].size(), 1u);

  EXPECT_EQ(err_of(h.call("eject_drive", {{"cardId", "card-none"}, {"force", true}})), "Not found: Card card-none not found");
  EXPECT_TRUE(h.call("eject_drive", {{"cardId", id}, {"force", nullptr}}).contains("err"));  // null is not forced

  auto done = h.call("eject_drive", {{"cardId", id}, {"force", true}});
  ASSERT_TRUE(is_ok(done)) << done.dump();
  EXPECT_EQ(done["ok"], nullptr);
  auto ejected = h.wait_event("card-ejected");
  ASSERT_TRUE(ejected);
  EXPECT_EQ(*ejected, id);
  EXPECT_EQ(h.call("get_cards")["ok"], nlohmann::json::array());
  EXPECT_TRUE(h.wait_event("drive-unmounted"));  // the watcher sees the fixture go
  EXPECT_TRUE(fs::exists(f.card / "XDROOT" / "Clip" / "C0001.MXF"));  // a fixture's files stay
  h.finish();
  EXPECT_NE(h.stderr_text().find("Ejected card " + id + " at " + f.card.string()), std::string::npos);
}

TEST(EjectHarnessTest, PreflightAnswersInKeyOrder) {
  CardFixture f;
  f.clip("C0001.MXF", std::string(1000, 'x'));
  const fs::path dest = f.destination("backup");
  HarnessProcess h(f.data, f.env());
  auto r = h.call("preflight_offload", {{"sourceRoot", f.card.string()}, {"sources", nullptr}, {"destDirs", {dest.string()}}});
  ASSERT_TRUE(is_ok(r)) << r.dump();
  // The raw reply text is needed here, because parsing into a plain nlohmann::json sorts the keys
  // and would hide the order under test.
  const std::string text = h.call_text("preflight_offload", {{"sourceRoot", f.card.string()}, {"destDirs", {dest.string()}}});
  // 1000 source bytes plus the 2 % margin give 1020. The text stops at free_bytes, whose value
  // depends on the machine, and the search below picks up again behind it.
  EXPECT_NE(text.find(R"({"total_source_bytes":1000,"file_count":1,"largest_file_bytes":1000,"required_bytes":1020,"destinations":[{"dest_dir":")" +
                      dest.string() + R"(","exists":true,"writable":true,"free_bytes":)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("error":null,"warning":null}],"errors":[],"warnings":["Only one destination: add a second drive for a verified backup copy"],"ok":true})"),
            std::string::npos)
      << text;
  // rfind with position 0 matches only at the very start, so the tail of the message is left open.
  EXPECT_EQ(err_of(h.call("preflight_offload", {{"sourceRoot", f.card.string()}})).rfind("invalid args `destDirs` for command `preflight_offload`", 0), 0u);
  // An empty list is a valid argument: the command succeeds and puts the finding inside its
  // result, unlike the missing argument above.
  auto none = h.call("preflight_offload", {{"destDirs", nlohmann::json::array()}});
  ASSERT_TRUE(is_ok(none));
  EXPECT_EQ(none["ok"]["errors"], nlohmann::json({"Add at least one destination"}));
  EXPECT_EQ(none["ok"]["ok"], false);
  h.finish();
}

}  // namespace
}  // namespace holvex::test
