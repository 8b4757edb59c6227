// Subclips through their commands: marks, the table and the run's registry, restarts.
#include <gtest/gtest.h>

#include "metadata/catalogue_app.hpp"
#include "base/util.hpp"
#include "db/migrations.hpp"
#include "parser/common.hpp"
#include "subclip/registry.hpp"

namespace holvex::catalogue_test {
namespace {

// The marks are taken as json rather than as integers, so one helper can send a negative number as
// well as one above the signed 64-bit range.
json subclip(const std::string& card, const std::string& clip, const std::string& name, json in, json out) {
  return json{{"sourceCardId", card}, {"sourceClipId", clip}, {"name", name}, {"markIn", in}, {"markOut", out}};
}

// Keeps the order of the reply, so comparing the result also checks the order of the list.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["name"]);
  return out;
}

TEST(SubclipCommands, MarksAreCheckedAndKeptWhole) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string order = "Subclip error: mark_out must be greater than mark_in";
  const std::string range = "Subclip error: mark_in and mark_out must not exceed 9223372036854775807";
  // Equal marks are refused because a subclip must span at least one unit. In the last case
  // mark_out is greater than mark_in, so only the range check can answer; 9223372036854775808 is
  // one above the largest signed 64-bit value.
  struct Case {
    json in, out;
    std::string err;
  } cases[] = {
      {100, 100, order},
      {100, 99, order},
      {0, 9223372036854775808ULL, range},
      {9223372036854775808ULL, 18446744073709551615ULL, range},
  };
  for (const auto& c : cases) EXPECT_EQ(app.err("create_subclip", subclip("A", "c1", "x", c.in, c.out)), c.err);
  // A negative mark fails while the arguments are read, before the subclip's own checks, hence the
  // other wording. rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(app.err("create_subclip", subclip("A", "c1", "x", -1, 5)).rfind("invalid args `markIn`", 0), 0u);
  // None of the refused requests may leave a subclip behind.
  EXPECT_EQ(app.call_text("get_all_subclips"), "[]");

  // The smallest accepted span, 0 to 1, and an empty name, which is no error.
  auto first = app.ok("create_subclip", subclip("A", "c1", "", 0, 1));
  EXPECT_EQ(first["mark_in"], 0);
  EXPECT_EQ(first["mark_out"], 1);
  auto largest = app.ok("create_subclip", subclip("A", "c1", "end", 5, 9223372036854775807ULL));
  // The restart ends the run that created both subclips, so the listing below must come from what
  // was stored.
  app.restart();
  auto listed = app.ok("get_subclips", {{"sourceClipId", "c1"}, {"sourceCardId", "A"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], first) << "in creation order, from the table";
  EXPECT_EQ(listed[1], largest);
  EXPECT_EQ(listed[1]["mark_out"].get<std::uint64_t>(), 9223372036854775807ULL);

  // A stored negative mark lists as 0.
  ASSERT_TRUE(app.db()->exec_batch("UPDATE subclips SET mark_in = -5 WHERE name = 'end'"));
  // Index 1 is the subclip named 'end', because the listing follows the order of creation.
  EXPECT_EQ(app.ok("get_all_subclips")[1]["mark_in"], 0);
}

TEST(SubclipCommands, TwoCamerasClipsAtOnePathAreTwoClips) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  // Both cameras write XDROOT/Clip/C000101.MXF: the clips are named by their card as well.
  write_sony_card(dir.path() / "cardA", {{1}});
  write_sony_card(dir.path() / "cardB", {{1}});
  const std::string a = app.mount_sony("A", dir.path() / "cardA").at(0).id;
  const std::string b = app.mount_sony("B", dir.path() / "cardB").at(0).id;
  EXPECT_NE(a, b);
  EXPECT_EQ(app.mount_sony("A", dir.path() / "cardA").at(0).id, a) << "the same card reads the same ids";
  app.ok("create_subclip", subclip("A", a, "a-take", 0, 10));
  app.ok("create_subclip", subclip("B", b, "b-take", 0, 10));
  // The subclip is held in two places during this run, yet it must be listed once.
  EXPECT_EQ(names(app.ok("get_subclips", {{"sourceClipId", a}, {"sourceCardId", "A"}})), std::vector<std::string>{"a-take"})
      << "from the run's registry and the table alike";
  // The clip id is real but belongs to the other card: both values must match, and a mismatch
  // gives an empty list, not an error.
  EXPECT_EQ(app.ok("get_subclips", {{"sourceClipId", a}, {"sourceCardId", "B"}}), json::array());

  app.restart();
  EXPECT_EQ(names(app.ok("get_subclips", {{"sourceClipId", a}, {"sourceCardId", "A"}})), std::vector<std::string>{"a-take"});
  EXPECT_EQ(names(app.ok("get_subclips", {{"sourceClipId", b}, {"sourceCardId", "B"}})), std::vector<std::string>{"b-take"});
  EXPECT_EQ(app.ok("get_subclips", {{"sourceClipId", b}, {"sourceCardId", "A"}}), json::array());
  // Leaving out the card is an argument error; it does not mean any card.
  EXPECT_TRUE(app.err("get_subclips", {{"sourceClipId", a}}).starts_with("invalid args `sourceCardId`"));
}

TEST(SubclipCommands, WhatWasStoredBeforeClipsWereNamedByCardStaysWithTheClip) {
  test::TempDir dir;
  // The old key is made from the path alone, so the clips of both cards below would share it.
  const std::string key = base::uuid_v5(parser::kClipIdNamespace, "XDROOT/Clip/C000101.MXF");
  {
    // A data folder of the version that named a clip by its path alone.
    auto db = *db::Database::open_unmigrated(dir.path() / "holvex.db");
    // Stopping at migration 12 leaves the tables in their older shape for the rows below; the app
    // then opens the same folder.
    ASSERT_TRUE(db->with([](db::Connection& c) { return db::run_migrations(c, 12); }));
    // No columns are named, so the values must follow the column order the table has after
    // migration 12.
    ASSERT_TRUE(db->execute("INSERT INTO subclips VALUES ('s-old', ?1, 'A', 'before', 5, 25, '2024-01-01T00:00:00Z')",
                            {key}));
    ASSERT_TRUE(db->execute("INSERT INTO clip_metadata (card_id, clip_id, rating, updated_at) VALUES ('A', ?1, 4, 't')",
                            {key}));
  }
  write_sony_card(dir.path() / "cardA", {{1}});
  write_sony_card(dir.path() / "cardB", {{1}});
  CatalogueApp app(dir.path());
  const std::string a = app.mount_sony("A", dir.path() / "cardA").at(0).id;
  const std::string b = app.mount_sony("B", dir.path() / "cardB").at(0).id;
  // The row was stored under the path-only key but is asked for by the id the mount gave. Card B
  // has a clip at the same path, so only the stored card 'A' tells whose row it is.
  EXPECT_EQ(names(app.ok("get_subclips", {{"sourceClipId", a}, {"sourceCardId", "A"}})), std::vector<std::string>{"before"});
  EXPECT_EQ(app.ok("get_subclips", {{"sourceClipId", b}, {"sourceCardId", "B"}}), json::array());
  EXPECT_EQ(app.ok("get_clip_metadata", {{"cardId", "A"}, {"clipId", a}})["rating"], 4);
  // Card B's clip has no metadata of its own, and the reply is null, not an object of defaults.
  EXPECT_EQ(app.ok("get_clip_metadata", {{"cardId", "B"}, {"clipId", b}}), nullptr);
}

TEST(SubclipCommands, RenameAndDeleteInTableAndRegistry) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string kept = app.ok("create_subclip", subclip("A", "c1", "kept", 0, 10))["id"];
  app.restart();
  // Known only to the table now.
  EXPECT_EQ(app.ok("rename_subclip", {{"subclipId", kept}, {"newName", "renamed"}}), nullptr);
  EXPECT_EQ(app.ok("get_all_subclips")[0]["name"], "renamed");
  // An id that neither the table nor the registry knows is an error, so the null reply above
  // stands for a real rename.
  EXPECT_EQ(app.err("rename_subclip", {{"subclipId", "nope"}, {"newName", "x"}}), "Not found: Subclip nope not found");

  // Known only to the registry: the table's row went elsewhere.
  const std::string fresh = app.ok("create_subclip", subclip("A", "c2", "fresh", 0, 10))["id"];
  // Deleting the row by SQL goes round the command, so the registry is not told and still holds
  // the subclip.
  ASSERT_TRUE(app.db()->execute("DELETE FROM subclips WHERE id = ?1", {fresh}));
  EXPECT_EQ(names(app.ok("get_subclips", {{"sourceClipId", "c2"}, {"sourceCardId", "A"}})), std::vector<std::string>{"fresh"});

  EXPECT_EQ(app.ok("delete_subclip", {{"subclipId", kept}}), nullptr);
  // The second delete must fail: it proves that the first one left nothing behind in either place.
  EXPECT_EQ(app.err("delete_subclip", {{"subclipId", kept}}), "Not found: Subclip " + kept + " not found");
  // Finding the subclip in the registry alone is enough for a delete to succeed.
  EXPECT_EQ(app.ok("delete_subclip", {{"subclipId", fresh}}), nullptr);
  EXPECT_EQ(app.ok("get_all_subclips"), json::array());
}

TEST(EditorialSubclipRef, ReadFromRequests) {
  using subclip::EditorialSubclipRef;
  EXPECT_EQ(EditorialSubclipRef::from_json(json::object()).value(), EditorialSubclipRef{});
  const EditorialSubclipRef full{"s", "c", "A", 10, 20};
  // Keys may come in any order, and the unknown key "x" is ignored.
  EXPECT_EQ(EditorialSubclipRef::from_json(
                {{"mark_out", 20}, {"source_card_id", "A"}, {"subclip_id", "s"}, {"source_clip_id", "c"}, {"mark_in", 10}, {"x", 1}})
                .value(),
            full);
  // An array is read by position, in the order of the struct's fields; it may be shorter than the
  // struct, as the next check shows, but not longer.
  EXPECT_EQ(EditorialSubclipRef::from_json(json::array({"s", "c", "A", 10, 20})).value(), full);
  EXPECT_EQ(EditorialSubclipRef::from_json(json::array({"s"})).value().subclip_id, "s");
  // Going through text checks that the written form can be read back, not just the json value in
  // memory.
  EXPECT_EQ(EditorialSubclipRef::from_json(json::parse(full.to_json().dump())).value(), full);
  struct Bad {
    json v;
    std::string err;
  } bad[] = {
      {json::array({"s", "c", "A", 1, 2, 3}), "invalid length 6, expected fewer elements in array"},
      {{{"mark_in", -1}}, "invalid value: integer `-1`, expected u64"},
      {{{"mark_out", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {{{"subclip_id", 7}}, "invalid type: integer `7`, expected a string"},
      {"s", "invalid type: string \"s\", expected struct EditorialSubclipRef"},
  };
  // The messages are compared whole, so a change of wording in the reader fails here; the dumped
  // value shows which case it was.
  for (const auto& b : bad) EXPECT_EQ(EditorialSubclipRef::from_json(b.v).error().detail(), b.err) << b.v.dump();
}

}  // namespace
}  // namespace holvex::catalogue_test
