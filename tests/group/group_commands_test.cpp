// Clip groups through their commands, across restarts and failed writes.
#include <gtest/gtest.h>

#include "metadata/catalogue_app.hpp"
#include "support/log_capture.hpp"

namespace holvex::catalogue_test {
namespace {

// Builds the object form of a clip ref, which is the form answers use. The commands also take a
// two-element array, and the first test mixes both forms.
json ref(const std::string& card, const std::string& clip) { return json{{"card_id", card}, {"clip_id", clip}}; }

// Reads the tables directly, past the commands, so a row left behind shows up even when no answer
// lists it.
std::int64_t count(db::Database& db, const std::string& sql) { return db.query_one(sql).value().i64(0).value(); }

// Follows one group from creation to deletion, with restarts in between, so the later answers
// depend on what was stored and not on what the running app still held.
TEST(GroupCommands, RepeatedRefsAreDroppedAndTheGroupComesBack) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  EXPECT_EQ(app.call_text("get_groups"), "[]");
  // A/c1 is given twice, so three refs become two. The order of first appearance stays: A/c1, then
  // B/c2.
  auto g = app.ok("create_group", {{"name", "Take 4"}, {"clipRefs", {json{"A", "c1"}, ref("B", "c2"), json{"A", "c1"}}}});
  EXPECT_EQ(g["clip_refs"], json({ref("A", "c1"), ref("B", "c2")}));
  const std::string id = g["id"];
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_group_refs"), 2);

  // A ref the group holds already changes nothing.
  EXPECT_EQ(app.ok("add_to_group", {{"groupId", id}, {"clipRef", {"B", "c2"}}}), nullptr);
  EXPECT_EQ(app.ok("add_to_group", {{"groupId", id}, {"clipRef", ref("C", "c3")}}), nullptr);
  // An empty name and an empty ref list are both accepted, and this group must come back unchanged
  // after the restart.
  auto empty = app.ok("create_group", {{"name", ""}, {"clipRefs", json::array()}});
  // An array ref has exactly two elements. Searching backwards from position 0 can match only at
  // the very start, so this is a prefix check that leaves the rest of the message open. The two
  // groups counted after the restart show that the refused call made none.
  EXPECT_EQ(app.err("create_group", {{"name", "x"}, {"clipRefs", {json{"A", "c1", "extra"}}}}).rfind("invalid args", 0), 0u);

  app.restart();
  auto groups = app.ok("get_groups");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["id"], id) << "groups list in the order they were made";
  EXPECT_EQ(groups[0]["name"], "Take 4");
  EXPECT_EQ(groups[0]["clip_refs"], json({ref("A", "c1"), ref("B", "c2"), ref("C", "c3")}));
  EXPECT_EQ(groups[0]["created_at"], g["created_at"]);
  EXPECT_EQ(groups[1], empty);

  EXPECT_EQ(app.ok("remove_from_group", {{"groupId", id}, {"clipRef", ref("A", "c1")}}), nullptr);
  EXPECT_EQ(app.ok("rename_group", {{"groupId", id}, {"newName", ""}}), nullptr);
  app.restart();
  EXPECT_EQ(app.ok("get_groups")[0]["clip_refs"], json({ref("B", "c2"), ref("C", "c3")}));
  EXPECT_EQ(app.ok("get_groups")[0]["name"], "");
  EXPECT_EQ(app.ok("delete_group", {{"groupId", id}}), nullptr);
  // The group that remains was made without refs, so zero rows means the deletion took B/c2 and
  // C/c3 with it.
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_group_refs"), 0);
  EXPECT_EQ(app.ok("get_groups").size(), 1u);
}

// Removing a ref answers with one text for two causes, an unknown group and a ref the group does
// not hold, so a caller cannot tell them apart from the message.
TEST(GroupCommands, UnknownGroupsAndRefsAnswerNotFound) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  // The group holds only A/c1. The last case asks for A/c2, which reaches the path where the group
  // exists and the ref does not.
  const std::string id = app.ok("create_group", {{"name", "G"}, {"clipRefs", {ref("A", "c1")}}})["id"];
  struct Case {
    const char* cmd;
    json args;
    std::string err;
  } cases[] = {
      {"rename_group", {{"groupId", "nope"}, {"newName", "x"}}, "Not found: Group nope not found"},
      {"delete_group", {{"groupId", "nope"}}, "Not found: Group nope not found"},
      {"add_to_group", {{"groupId", "nope"}, {"clipRef", ref("A", "c1")}}, "Not found: Group nope not found"},
      {"remove_from_group", {{"groupId", "nope"}, {"clipRef", ref("A", "c1")}}, "Not found: Group nope or clip not found"},
      {"remove_from_group", {{"groupId", id}, {"clipRef", ref("A", "c2")}}, "Not found: Group " + id + " or clip not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.err(c.cmd, c.args), c.err) << c.cmd;
  EXPECT_EQ(app.ok("get_groups")[0]["clip_refs"], json({ref("A", "c1")}));
}

// SQLite triggers that raise an error play the part of a full disk, so chosen writes fail while
// reads and all other writes go on working.
TEST(GroupCommands, AFailedWriteAnswersTheErrorAndChangesNothing) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string id = app.ok("create_group", {{"name", "G"}, {"clipRefs", {ref("A", "c1")}}})["id"];
  // Only inserts of refs fail here; a row in the groups table can still be written. That makes it
  // possible for a create to fail halfway, which the row count below checks for.
  ASSERT_TRUE(app.db()->exec_batch(
      "CREATE TRIGGER full_refs BEFORE INSERT ON clip_group_refs BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  test::LogCapture log("holvex_lib::group");

  EXPECT_EQ(app.err("create_group", {{"name", "H"}, {"clipRefs", {ref("A", "c1"), ref("B", "c2")}}}),
            "Database error: disk full");
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_groups"), 1) << "the group row goes with its refs";
  EXPECT_EQ(app.err("add_to_group", {{"groupId", id}, {"clipRef", ref("B", "c2")}}), "Database error: disk full");
  // The trigger is still in place, yet an unknown group is reported as not found and not as a
  // database error.
  EXPECT_EQ(app.err("add_to_group", {{"groupId", "nope"}, {"clipRef", ref("B", "c2")}}), "Not found: Group nope not found");
  // Read before any restart: the running app must not show B/c2, whose write failed.
  auto groups = app.ok("get_groups");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["clip_refs"], json({ref("A", "c1")}));
  EXPECT_TRUE(log.has("Failed to persist group in DB: Database error: disk full"));

  // These triggers come after the group was made, so the row exists and the rename and the
  // deletion each fail on a real target.
  ASSERT_TRUE(app.db()->exec_batch(
      "CREATE TRIGGER no_rename BEFORE UPDATE ON clip_groups BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
      "CREATE TRIGGER no_delete BEFORE DELETE ON clip_groups BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  EXPECT_EQ(app.err("rename_group", {{"groupId", id}, {"newName", "lost"}}), "Database error: disk full");
  EXPECT_EQ(app.err("delete_group", {{"groupId", id}}), "Database error: disk full");
  // After the restart the answer shows what was stored: the old name, the group itself and its
  // single ref.
  app.restart();
  groups = app.ok("get_groups");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "G");
  EXPECT_EQ(groups[0]["clip_refs"], json({ref("A", "c1")}));
}

}  // namespace
}  // namespace holvex::catalogue_test
