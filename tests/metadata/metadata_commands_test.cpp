// The clip marks through their commands, on a database that survives restarts.
#include <gtest/gtest.h>

#include <regex>

#include "metadata/catalogue_app.hpp"
#include "support/harness_process.hpp"
#include "support/log_capture.hpp"

namespace holvex::catalogue_test {
namespace {

// Elements of clipRefs spell their keys with underscores, while the arguments of a command, built
// by clip below, use camel case.
json ref(const std::string& card, const std::string& clip) { return json{{"card_id", card}, {"clip_id", clip}}; }
json clip(const std::string& card, const std::string& id) { return json{{"cardId", card}, {"clipId", id}}; }
// The base is taken by value, so the caller's object stays as it was. A key found in both takes
// its value from extra.
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

// Reads the first column of a single row, so it suits queries such as COUNT(*) that give one
// integer.
std::int64_t count(db::Database& db, const std::string& sql) { return db.query_one(sql).value().i64(0).value(); }

// Tags are compared after trimming and lower-casing, so "  Night " and "NIGHT" become one tag, and
// a tag that is empty after trimming is dropped.
TEST(MetadataCommands, TagsAreTrimmedAndLowerCasedByUnicode) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  // Some literals are split in two because a hex escape takes in every hex digit that follows: the
  // b of "b-roll" would otherwise become part of the escape before it.
  struct Case {
    json tags;
    json stored;
  } cases[] = {
      {{"  Night ", "NIGHT", ""}, {"night"}},
      {{"\xc3\x89"}, {"\xc3\xa9"}},                                      // É -> é
      {{"\xc2\xa0" "b-roll" "\xe3\x80\x80"}, {"b-roll"}},                 // no-break and ideographic spaces
      {{"\x0b" "vt" "\xc2\x85", "\t\n\r\f"}, {"vt"}},                     // vertical tab and NEL count too
      {{"\xc4\xb0" "STANBUL"}, {"i\xcc\x87" "stanbul"}},                  // İ by the full mapping
      {{"Two  Words", "two  words"}, {"two  words"}},                    // inner spaces stay
      {{"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xa3\xce\x91"}, {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xcf\x83\xce\xb1"}},  // ΟΔΟΣ, ΣΑ: final sigma
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a clip of its own, c1, c2 and so on, so the tags of one case do not mix with
    // those of another.
    const std::string id = fmt::format("c{}", ++n);
    auto r = app.ok("add_clip_tags", with(clip("A", id), {{"tags", c.tags}}));
    EXPECT_EQ(r["tags"], c.stored) << c.tags.dump();
  }
  // The same tag again changes nothing but the stamp.
  auto again = app.ok("add_clip_tags", with(clip("A", "c1"), {{"tags", {"night"}}}));
  EXPECT_EQ(again["tags"], json({"night"}));
  // The tag to remove is normalised like one being added, so " Night" finds the stored "night".
  auto removed = app.ok("remove_clip_tags", with(clip("A", "c1"), {{"tags", {" Night"}}}));
  EXPECT_EQ(removed["tags"], json::array());
  // The list comes in byte order, which puts the accented and Greek tags after the ASCII ones.
  // "night" is missing because c1 was the one clip that carried it.
  EXPECT_EQ(app.ok("get_all_tags"), json({"b-roll", "i\xcc\x87" "stanbul", "two  words", "vt", "\xc3\xa9",
                                         "\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xcf\x83\xce\xb1"}));
}

TEST(MetadataCommands, RatingAboveFiveChangesNothing) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  EXPECT_EQ(app.err("set_clip_rating", with(clip("A", "c1"), {{"rating", 6}})), "Metadata error: Rating must be 0-5");
  // The rating is refused before any clip is touched, so none of the three gets a record, as the
  // checks below confirm.
  EXPECT_EQ(app.err("bulk_set_rating", {{"clipRefs", {ref("A", "c1"), ref("A", "c2"), ref("B", "c3")}}, {"rating", 7}}),
            "Metadata error: Rating must be 0-5");
  // These fail while the arguments are read, with another message than 6 gets. Cut down to eight
  // bits, 256 would turn into 0, a valid rating. Searching backwards from position 0 can match at
  // the start alone, so rfind giving 0 means the text begins with that prefix.
  for (int bad : {256, -1})
    EXPECT_EQ(app.err("set_clip_rating", with(clip("A", "c1"), {{"rating", bad}})).rfind("invalid args `rating`", 0), 0u);
  // Null means the clip has no record at all, as opposed to a record holding default values.
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "c1")), nullptr);
  EXPECT_EQ(app.ok("get_all_metadata"), json::array());
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_metadata"), 0);
  // Five itself is allowed, so the limit is inclusive.
  EXPECT_EQ(app.ok("set_clip_rating", with(clip("A", "c1"), {{"rating", 5}}))["rating"], 5);
  EXPECT_EQ(app.ok("bulk_set_circle_take", {{"clipRefs", json::array()}, {"circleTake", true}}), json::array());
}

TEST(MetadataCommands, RecordsKeepTheirKeyOrderAndLabelsTheirNames) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  // Taken as text because the order of the keys is part of what is checked. Removing no tags from
  // a clip without marks still answers a complete record with default values.
  const std::string fresh = app.call_text("remove_clip_tags", with(clip("A", "c1"), {{"tags", json::array()}}));
  // The stamp differs from run to run, so it is matched by shape: whole seconds with a Z at the
  // end.
  EXPECT_TRUE(std::regex_match(fresh, std::regex(R"(\{"card_id":"A","clip_id":"c1","rating":0,"color_label":null,)"
                                                 R"("tags":\[\],"notes":"","circle_take":false,)"
                                                 R"("updated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << fresh;
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_metadata"), 1) << "the first change of any kind makes the row";

  EXPECT_EQ(app.ok("set_clip_color_label", with(clip("A", "c1"), {{"colorLabel", "Purple"}}))["color_label"], "Purple");
  EXPECT_EQ(app.db()->query_one("SELECT color_label FROM clip_metadata").value().text(0).value(), "Purple");
  EXPECT_EQ(app.ok("set_clip_color_label", with(clip("A", "c1"), {{"colorLabel", nullptr}}))["color_label"], nullptr);
  // Clearing a label stores SQL NULL, not an empty text or the word null.
  EXPECT_TRUE(app.db()->query_one("SELECT color_label FROM clip_metadata").value().is_null(0));
  // Label names are case-sensitive as arguments. The same "red" already sitting in a stored row is
  // treated more mildly and reads as no label, as the restart test shows.
  EXPECT_EQ(app.err("set_clip_color_label", with(clip("A", "c1"), {{"colorLabel", "red"}})).rfind("invalid args", 0), 0u);

  // Notes keep their outer blanks, unlike tags.
  auto notes = app.ok("set_clip_notes", with(clip("A", "c1"), {{"notes", "  focus buzz at 12s "}}));
  EXPECT_EQ(notes["notes"], "  focus buzz at 12s ");
  EXPECT_EQ(app.ok("set_clip_circle_take", with(clip("A", "c1"), {{"circleTake", true}}))["circle_take"], true);
}

TEST(MetadataCommands, TagListFollowsTheClipsAndBulkRepeatsAClip) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  // Both cards have a clip c1, which shows that marks belong to the pair of card and clip and not
  // to the clip id alone.
  app.ok("add_clip_tags", with(clip("A", "c1"), {{"tags", {"b-roll", "interview"}}}));
  app.ok("add_clip_tags", with(clip("B", "c1"), {{"tags", {"a-cam", "interview"}}}));
  EXPECT_EQ(app.ok("get_all_tags"), json({"a-cam", "b-roll", "interview"}));
  // A clip reference may also be an array in the order card, clip. The second element uses that
  // form.
  auto removed = app.ok("bulk_remove_tags", {{"clipRefs", {ref("A", "c1"), json{"B", "c1"}}}, {"tags", {"interview"}}});
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["tags"], json({"b-roll"}));
  EXPECT_EQ(removed[1]["tags"], json({"a-cam"}));
  // "interview" leaves the list once neither clip carries it.
  EXPECT_EQ(app.ok("get_all_tags"), json({"a-cam", "b-roll"}));

  // The answer has one record for each reference, so a repeated clip appears twice, yet the tag is
  // stored once.
  auto twice = app.ok("bulk_add_tags", {{"clipRefs", {ref("A", "c1"), ref("A", "c1")}}, {"tags", {"Hero"}}});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0]["tags"], twice[1]["tags"]);
  EXPECT_EQ(twice[1]["tags"], json({"b-roll", "hero"}));
}

TEST(MetadataCommands, MarksSurviveARestartAndAnUnreadableRowIsSkipped) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  app.ok("add_clip_tags", with(clip("A", "c1"), {{"tags", {"night", "b-roll"}}}));
  app.ok("set_clip_rating", with(clip("A", "c1"), {{"rating", 4}}));  // a row write keeps the tag rows
  app.ok("set_clip_color_label", with(clip("A", "c2"), {{"colorLabel", "Green"}}));
  // These rows are written past the commands, so they can hold what a command would refuse: a
  // rating of 300 and an unknown label. The tag "lost" belongs to the row that cannot be read.
  ASSERT_TRUE(app.db()->exec_batch(
      "INSERT INTO clip_metadata (card_id, clip_id, rating, color_label, notes, circle_take, updated_at) "
      "VALUES ('A', 'bad', 300, NULL, NULL, 0, '2024-05-01T10:00:00Z'), "
      "('A', 'odd', 1, 'red', NULL, 0, '2024-05-01T10:00:00Z');"
      "INSERT INTO clip_tags (card_id, clip_id, tag) VALUES ('A', 'bad', 'lost');"));
  // Opened before the restart because the rows are read, and the warning written, during start-up.
  test::LogCapture log("holvex_lib::metadata");
  app.restart();

  auto c1 = app.ok("get_clip_metadata", clip("A", "c1"));
  EXPECT_EQ(c1["rating"], 4);
  // A clip's own tags come back in the order they were added, while the list of all tags below is
  // sorted.
  EXPECT_EQ(c1["tags"], json({"night", "b-roll"}));
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "c2"))["color_label"], "Green");
  auto odd = app.ok("get_clip_metadata", clip("A", "odd"));
  EXPECT_EQ(odd["color_label"], nullptr) << "an unknown label text reads as no label";
  EXPECT_EQ(odd["notes"], "");
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "bad")), nullptr);
  // "lost" does not appear, so the tags of a skipped row are dropped along with it.
  EXPECT_EQ(app.ok("get_all_tags"), json({"b-roll", "night"}));
  // The three are c1, c2 and odd.
  EXPECT_EQ(app.ok("get_all_metadata").size(), 3u);
  const auto lines = log.lines();
  // One line means that the unknown label of "odd" is accepted without a warning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Skipped an unreadable clip_metadata row A::bad: Database error: rating 300", 0), 0u)
      << lines[0];
}

// An edit of a clip whose stored marks the registry could not read (the start-up read
// failed as a whole, or the clip's own row is unreadable) writes only the field it changes:
// the other stored marks stay as they were.
TEST(MetadataCommands, AnEditNeverWritesDefaultsOverMarksItCouldNotRead) {
  // Reads the tables directly, since in these scenarios the application could not load the marks
  // itself. quote() keeps a missing label apart from a text: NULL against 'Green'.
  const auto stored = [](db::Database& db) {
    auto row = db.query_one("SELECT rating, typeof(color_label), quote(color_label), notes, circle_take FROM "
                            "clip_metadata WHERE card_id = 'A' AND clip_id = 'c1'")
                   .value();
    auto tags = db.query("SELECT tag FROM clip_tags WHERE card_id = 'A' AND clip_id = 'c1' ORDER BY tag").value();
    std::string tag_list;
    // A comma follows each tag, so two tags give "extra,night," and none gives an empty text.
    for (const auto& t : tags) tag_list += t.text(0).value() + ",";
    return fmt::format("rating={} label={} notes={} circle={} tags={}", row.i64(0).value(), row.text(2).value(),
                       row.opt_text(3).value().value_or("NULL"), row.i64(4).value(), tag_list);
  };
  // Renaming clip_tags makes the start-up read fail, and renaming it back lets the edit write. In
  // the second scenario the row stays unreadable, with 300 as the rating that other edits must
  // leave alone.
  const struct {
    const char* name;
    const char* before_restart;  // SQL run on the stored marks before the restart
    const char* after_restart;   // and after it
    const char* rating;          // the stored rating the edits of other fields keep
  } scenarios[] = {
      {"the start-up read failed", "ALTER TABLE clip_tags RENAME TO clip_tags_away;",
       "ALTER TABLE clip_tags_away RENAME TO clip_tags;", "4"},
      {"the clip's row is unreadable", "UPDATE clip_metadata SET rating = 300;", "", "300"},
  };
  // The {} stands for the scenario's stored rating. The rating edit has none because it sets that
  // field itself, so it expects 2 in both scenarios.
  const struct {
    const char* cmd;
    json args;
    std::string want;  // the stored marks after the edit, before any other
  } edits[] = {
      {"set_clip_rating", {{"rating", 2}}, "rating=2 label='Green' notes=keep me circle=1 tags=night,"},
      {"set_clip_notes", {{"notes", "new"}}, "rating={} label='Green' notes=new circle=1 tags=night,"},
      {"set_clip_color_label", {{"colorLabel", "Blue"}}, "rating={} label='Blue' notes=keep me circle=1 tags=night,"},
      {"set_clip_circle_take", {{"circleTake", false}}, "rating={} label='Green' notes=keep me circle=0 tags=night,"},
      {"add_clip_tags", {{"tags", {"extra"}}}, "rating={} label='Green' notes=keep me circle=1 tags=extra,night,"},
      {"remove_clip_tags", {{"tags", {"night"}}}, "rating={} label='Green' notes=keep me circle=1 tags="},
  };
  for (const auto& sc : scenarios) {
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(sc.name) + ": " + e.cmd);
      // Each of the twelve combinations starts from a new folder. The application is declared
      // after it and is therefore destroyed first, while its folder still exists.
      test::TempDir dir;
      CatalogueApp app(dir.path());
      app.ok("add_clip_tags", with(clip("A", "c1"), {{"tags", {"night"}}}));
      app.ok("set_clip_rating", with(clip("A", "c1"), {{"rating", 4}}));
      app.ok("set_clip_color_label", with(clip("A", "c1"), {{"colorLabel", "Green"}}));
      app.ok("set_clip_notes", with(clip("A", "c1"), {{"notes", "keep me"}}));
      app.ok("set_clip_circle_take", with(clip("A", "c1"), {{"circleTake", true}}));
      ASSERT_TRUE(app.db()->exec_batch(sc.before_restart));
      app.restart();
      // An empty text means there is nothing to run. The table must not return before the restart,
      // or the start-up read would succeed.
      if (*sc.after_restart) ASSERT_TRUE(app.db()->exec_batch(sc.after_restart));
      const auto reply = app.call(e.cmd, with(clip("A", "c1"), e.args));
      ASSERT_TRUE(reply.contains("ok")) << reply.dump();
      // The pattern is known at run time only, hence fmt::runtime. With rating 4 the notes edit
      // expects "rating=4 label='Green' notes=new circle=1 tags=night,".
      EXPECT_EQ(stored(*app.db()), fmt::format(fmt::runtime(e.want), sc.rating));
    }
  }
}

TEST(MetadataCommands, AFailedWriteAnswersTheErrorAndChangesNothing) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  auto before = app.ok("add_clip_tags", with(clip("A", "c1"), {{"tags", {"keep"}}}));
  app.ok("set_clip_rating", with(clip("A", "c1"), {{"rating", 2}}));
  // Read again so that the reference record includes the rating as well as the tag.
  before = app.ok("get_clip_metadata", clip("A", "c1"));
  // ABORT undoes just the statement that fired the trigger. Row and tags therefore stay consistent
  // only if the whole write is rolled back.
  ASSERT_TRUE(app.db()->exec_batch(
      "CREATE TRIGGER full_tags BEFORE INSERT ON clip_tags BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  test::LogCapture log("holvex_lib::metadata");

  // Row and tags are one write: the rating of the same record is not stored either.
  EXPECT_EQ(app.err("add_clip_tags", with(clip("A", "c1"), {{"tags", {"more"}}})), "Database error: disk full");
  // The clip never had this tag, yet the write fails: the trigger fires on inserts, so the tags
  // that remain are inserted again even on a removal.
  EXPECT_EQ(app.err("remove_clip_tags", with(clip("A", "c1"), {{"tags", {"nothing"}}})), "Database error: disk full");
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "c1")), before);
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_tags WHERE tag = 'keep'"), 1) << "never half the tags";
  EXPECT_EQ(app.db()->query_one("SELECT updated_at FROM clip_metadata").value().text(0).value(), before["updated_at"]);
  // A failed first write leaves no trace: no record to read and no row, so the count stays at the
  // one for c1.
  EXPECT_EQ(app.err("add_clip_tags", with(clip("A", "new"), {{"tags", {"x"}}})), "Database error: disk full");
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "new")), nullptr);
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_metadata"), 1);
  EXPECT_EQ(app.ok("get_all_tags"), json({"keep"}));
  EXPECT_TRUE(log.has("Failed to persist metadata to DB: Database error: disk full"));

  // A bulk change stops at the first clip whose write fails; the clips before it keep theirs.
  ASSERT_TRUE(app.db()->exec_batch(
      "DROP TRIGGER full_tags;"
      "CREATE TRIGGER full_row BEFORE INSERT ON clip_metadata WHEN NEW.clip_id = 'c3' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  // c2 is written before the trigger stops c3, and c4 is never reached. The caller gets the error
  // alone, although c2 now has its new rating.
  EXPECT_EQ(app.err("bulk_set_rating", {{"clipRefs", {ref("A", "c2"), ref("A", "c3"), ref("A", "c4")}}, {"rating", 3}}),
            "Database error: disk full");
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "c2"))["rating"], 3);
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "c3")), nullptr);
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "c4")), nullptr);
  EXPECT_TRUE(log.has("bulk_set_rating failed for A::c3: Database error: disk full"));

  app.restart();
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "c1")), before) << "what was answered is what comes back";
  EXPECT_EQ(app.ok("get_clip_metadata", clip("A", "c2"))["rating"], 3);
}

// The commands answer the same through the headless harness, the program's own start-up.
TEST(MetadataCommands, HarnessRegistersTheCatalogueServices) {
  test::TempDir dir;
  {
    // The block ends the first process before the second opens the same data folder, so the values
    // read afterwards must come from disk.
    test::HarnessProcess h(dir.path());
    EXPECT_EQ(h.call("set_clip_rating", with(clip("A", "c1"), {{"rating", 3}}))["ok"]["rating"], 3);
    EXPECT_TRUE(test::is_ok(h.call("create_group", {{"name", "G"}, {"clipRefs", {ref("A", "c1")}}})));
    // A clip without subclips answers an empty array, not null or an error.
    EXPECT_EQ(h.call("get_subclips", {{"sourceClipId", "c1"}, {"sourceCardId", "A"}})["ok"], json::array());
    EXPECT_EQ(h.finish(), 0);
  }
  test::HarnessProcess h(dir.path());
  EXPECT_EQ(h.call("get_clip_metadata", clip("A", "c1"))["ok"]["rating"], 3);
  EXPECT_EQ(h.call("get_groups")["ok"][0]["name"], "G");
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::catalogue_test
