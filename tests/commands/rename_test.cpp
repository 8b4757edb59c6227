// Batch renames: the pattern forms, and the commands on a fixture card.
#include <functional>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "commands/rename.hpp"
#include "metadata/catalogue_app.hpp"

namespace holvex::commands {
namespace {

// Checks renaming at two levels: the pattern function on a made-up clip, then the commands on a
// catalogue app. The pattern tables give a pattern, a name and a number, and compare the new name
// or the exact error text. The command tests each share one app from start to end, so a step
// relies on the names and ids left by the steps before it. The last test sends names of 4096 and
// 4097 bytes through the other commands that take a name.
model::ClipInfo sample_clip(const std::string& name = "A001C002") {
  model::ClipInfo c;
  c.id = "c";
  c.name = name;
  c.created_at = "2024-05-01T10:00:00Z";
  c.timecode_in = model::Timecode{1, 2, 3, 4, 25.0};
  c.codec = "XAVC";
  c.resolution = std::pair<std::uint32_t, std::uint32_t>{3840, 2160};
  return c;
}

// Only a pattern that begins with a lower-case "s/" is a find and replace; anything else is a
// template, so "s" and "S/a/b/" come back as they are. In a template the width after "n:0" is a
// minimum: 7 at width 3 gives 007, while 123 at width 2 stays 123. A token that is not understood,
// such as {foo} or {n:3}, is left in the name as text.
TEST(RenamePattern, TemplatesAndFindReplace) {
  struct Case {
    std::string pattern;
    std::string name;
    std::uint32_t number;
    std::string want;
  } cases[] = {
      {"Shot_{n:03}", "x", 7, "Shot_007"},
      {"{n:02}", "x", 123, "123"},
      {"{n:00}-{n}-{n:3}-{n:0}-{n:}", "x", 5, "5-5-{n:3}-{n:0}-{n:}"},
      {"{n:0\xd9\xa3}", "x", 5, "5"},  // digits of another script: width 1
      {"{n:099999999999999999999}", "x", 5, "5"},  // a width beyond 64 bits reads as 1
      {"{name}_{date}_{tc}_{cam}_{codec}_{res}", "A001", 1, "A001_2024-05-01_01-02-03-04_FX9_XAVC_3840x2160"},
      {"", "A001", 1, ""},
      {"s", "A001", 1, "s"},
      {"S/a/b/", "A001", 1, "S/a/b/"},
      {"{foo}", "A001", 1, "{foo}"},
      {"{name}", "A{tc}", 1, "A01-02-03-04"},  // tokens a name brings in expand too
      {"s/a/", "banana", 1, "bnn"},
      {"s/a//", "banana", 1, "bnn"},
      {"s/a/b/c/", "a", 1, "b/c"},
      {"s/a/b/g", "aa", 1, "b/gb/g"},
      {"s//-/", "AB", 1, "-A-B-"},
      {"s//-/", "A\xc3\x89", 1, "-A-\xc3\x89-"},  // never inside a character
      {"s/a*/-/", "baaa", 1, "-b-"},
      {"s/(A)(B)/$2$1/", "AB01", 1, "BA01"},
      {"s/A/$$/", "A1", 1, "$1"},
      {"s/(?P<cam>[A-Z])(\\d+)/${cam}-${2}/", "A001", 1, "A-001"},
      {"s/(A)/$1x$9/", "A", 1, ""},  // "$1x" names no group; $9 does not exist
      {"s/(A)|(B)/[$2]/", "A", 1, "[]"},
      {"s/(A)/${1/", "A", 1, "${1"},
      {"s/(A)/$/", "A", 1, "$"},
      {"s/\\d+/#/", "C\xd9\xa3\xd9\xa4" "1", 1, "C#"},  // \d is Unicode
      {"s/\\w+/w/", "\xc3\xa9t\xc3\xa9 x", 1, "w w"},
      {"s/[\\s_]+/./", "a\xe3\x80\x80_b", 1, "a.b"},
      {"s/\\D/-/", "a1", 1, "-1"},
      {"s/(?i)\xc3\xa9/E/", "\xc3\x89", 1, "E"},
      {"s/\\Q\\d\\E/x/", "\\d1", 1, "x1"},
      {"s/[]a]/x/", "]a", 1, "xx"},
      {"s/[[:digit:]]/x/", "a1", 1, "ax"},
  };
  // The clip's date, timecode, codec and resolution are the same for every row; only the name and
  // number vary. A failed ASSERT ends the whole test, because the next line reads the value.
  for (const auto& c : cases) {
    auto clip = sample_clip(c.name);
    auto r = apply_rename_pattern(c.pattern, clip, "FX9", c.number);
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.pattern << " on " << c.name;
  }

  // The date here is nine characters, one short of the ten that a full date takes, so it reads as
  // unknown just as a missing codec does. An empty camera name also reads as unknown, but a
  // missing timecode becomes zeros.
  auto bare = sample_clip();
  bare.created_at = "2024-05-0";
  bare.timecode_in.reset();
  bare.codec.reset();
  bare.resolution.reset();
  EXPECT_EQ(apply_rename_pattern("{date}|{tc}|{cam}|{codec}|{res}", bare, "", 1).value(),
            "unknown|00-00-00-00|unknown|unknown|unknown");
  bare.created_at = "2024-05-0\xc3\xa9";  // the tenth byte starts a character that the cut would split
  // A codec that is present but empty is used as it is: the result ends right after the bar, where
  // a missing codec would have written "unknown".
  bare.codec = "";
  EXPECT_EQ(apply_rename_pattern("{date}|{codec}", bare, "", 1).value(), "unknown|");

  // The first two have no separator after the find part and are refused before any matching. The
  // third has both separators but an unclosed group, so the message quotes the expression and then
  // the reason it did not compile.
  for (const auto& [pattern, err] : std::vector<std::pair<std::string, std::string>>{
           {"s/", "Metadata error: Invalid regex pattern: missing separator after find"},
           {"s/abc", "Metadata error: Invalid regex pattern: missing separator after find"},
           {"s/(/x/", "Metadata error: Invalid regex '(': missing ): ("},
       }) {
    auto r = apply_rename_pattern(pattern, bare, "", 1);
    ASSERT_FALSE(r) << pattern;
    EXPECT_EQ(r.error().message(), err);
  }

  // A linear-time engine: a backtracking one would not come back from these.
  const std::string as(10000, 'a');
  // The 10000 letters are one single match, replaced by one x.
  EXPECT_EQ(apply_rename_pattern("s/(a+)+$/x/", sample_clip(as), "", 1).value(), "x");
  // With a b at the end no run of a's reaches the end of the name, so nothing matches and the name
  // comes back unchanged.
  EXPECT_EQ(apply_rename_pattern("s/(a+)+$/x/", sample_clip(as + "b"), "", 1).value(), as + "b");
}

// Matches never start or end inside a character, \b and \B read words as Unicode does,
// and no pattern makes a name past 4096 bytes: every name given is valid UTF-8.
TEST(RenamePattern, NamesStayWholeCharactersAndBounded) {
  // Eight bytes but five characters, so a match that stepped by bytes would find extra positions
  // inside each é and give a different result.
  const std::string ete = "\xc3\xa9 \xc3\xa9t\xc3\xa9";  // "é été"
  const std::string too_long = "Metadata error: Rename pattern expands past 4096 bytes";
  // The shared end of three messages: a word boundary in the middle of an expression, in one
  // branch of an alternation or inside a group is refused rather than matched in some other way.
  const std::string only_edges =
      "\\b and \\B are taken only at the start or the end of the expression";
  // The limit is on the finished name, in bytes. A width of 4096 just fits, as 4095 zeros and a 1,
  // and 4097 fails. Three fields of 2000 fail together at 6000 though each would fit alone. An
  // empty find on 3000 letters matches at 3001 places, so putting in "xx" would make 3000 + 6002 =
  // 9002 bytes.
  struct Case {
    std::string pattern;
    std::string name;
    std::string want;  // the new name, or the error's display text
    // Rows that succeed leave this out. When it is true, want is compared with the error text
    // instead of the name.
    bool fails = false;
  } cases[] = {
      {"s/\\B/-/", ete, "\xc3\xa9 \xc3\xa9-t-\xc3\xa9"},
      {"s/\\b/|/", ete, "|\xc3\xa9| |\xc3\xa9t\xc3\xa9|"},
      {"s/\\b\xc3\xa9/E/", ete, "E E" "t\xc3\xa9"},
      {"s/\xc3\xa9\\b/E/", ete, "E \xc3\xa9tE"},
      {"s/\\Bt/T/", ete, "\xc3\xa9 \xc3\xa9T\xc3\xa9"},
      {"s/\\w+\\b/w/", ete, "w w"},
      {"s/\\Q\\b\\E/x/", "a\\bc", "axc"},
      {"s//-/", ete, "-\xc3\xa9- -\xc3\xa9-t-\xc3\xa9-"},
      {"s/(?:)/-/", "\xe2\x82\xac", "-\xe2\x82\xac-"},
      {"s/x*/-/", "\xc3\xa9x", "-\xc3\xa9-"},
      {"s/^\\C//", ete, "Metadata error: Invalid regex '^\\C': \\C (one byte) is not allowed in a rename", true},
      {"s/[\\C]//", ete, "Metadata error: Invalid regex '[\\C]': \\C (one byte) is not allowed in a rename", true},
      {"s/a\\bb/x/", "ab", "Metadata error: Invalid regex 'a\\bb': " + only_edges, true},
      {"s/\\ba|b/x/", "ab", "Metadata error: Invalid regex '\\ba|b': " + only_edges, true},
      {"s/(\\b)a/x/", "ab", "Metadata error: Invalid regex '(\\b)a': " + only_edges, true},
      {"{n:04096}", "x", std::string(4095, '0') + "1"},
      {"{n:04097}", "x", too_long, true},
      {"{n:065535}", "x", too_long, true},
      {"{n:0100000}", "x", too_long, true},
      {"{n:02000}{n:02000}{n:02000}", "x", too_long, true},
      {"{name}{name}", std::string(3000, 'a'), too_long, true},
      {[] {
         std::string p;
         // The pattern is 30000 bytes long, yet with an empty clip name it expands to nothing,
         // which shows that the length of the pattern itself is not what the limit counts.
         for (int i = 0; i < 5000; ++i) p += "{name}";
         return p;
       }(), "", ""},  // long patterns that shrink to a short name are fine
      {"s/a/" + std::string(4097, 'x') + "/", "a", too_long, true},
      {"s//xx/", std::string(3000, 'a'), too_long, true},
  };
  for (const auto& c : cases) {
    // Both texts are cut because some rows hold thousands of bytes, which would swamp a failure
    // message.
    SCOPED_TRACE(c.pattern.substr(0, 60) + " on " + c.name.substr(0, 20));
    auto r = apply_rename_pattern(c.pattern, sample_clip(c.name), "", 1);
    if (c.fails) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), c.want);
      // A failed result holds no name, so the checks below must not read it.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
    // Rows that compare equal are already whole characters as long as want is; this also catches a
    // row whose expected text was typed wrongly.
    EXPECT_TRUE(base::is_valid_utf8(*r));
  }
}

// The rewrite works on the text of an expression before it is compiled. A class inside brackets is
// replaced by bare members, so [\d] becomes [\p{Nd}] with no second pair of brackets, while a
// negated class inside brackets is left alone.
TEST(RenamePattern, PerlClassesWidenedToUnicode) {
  EXPECT_EQ(unicode_perl_classes(R"(\d[\d]\D)"), R"(\p{Nd}[\p{Nd}]\P{Nd})");
  // Three things must stay untouched here: \D inside brackets, the \w quoted between \Q and \E,
  // and the last w, which follows an escaped backslash and is therefore a plain letter.
  EXPECT_EQ(unicode_perl_classes(R"([^\D]\Q\w\E\\w)"), R"([^\D]\Q\w\E\\w)");
  // Outside brackets the negated space class becomes a bracket of its own that begins with ^.
  EXPECT_EQ(unicode_perl_classes(R"(\S)"), R"([^\t-\r\x{85}\p{Z}])");
}

TEST(RenameCommands, OnAFixtureCard) {
  test::TempDir dir;
  catalogue_test::CatalogueApp app(dir.path() / "data");
  catalogue_test::write_sony_card(dir.path() / "A001", {{1}, {2}, {3}});
  // The last argument is the camera name, which comes back below wherever a pattern has {cam}.
  const auto clips = app.mount_sony("A", dir.path() / "A001", "PXW-FX9");
  ASSERT_EQ(clips.size(), 3u);
  // The order of the ids sets the numbering: from a start of 7 the three clips get 7, 8 and 9.
  const json ids = {clips[0].id, clips[1].id, clips[2].id};
  const json args{{"cardId", "A"}, {"clipIds", ids}, {"pattern", "Shot_{n:03}_{cam}"}, {"startNum", 7}};

  // The preview has to run before the rename, while the stored names are still the old ones; both
  // replies carry old_name and are compared whole further down.
  auto preview = app.ok("preview_batch_rename", args);
  ASSERT_EQ(preview.size(), 3u);
  EXPECT_EQ(preview[0], (json{{"clip_id", clips[0].id}, {"old_name", "C0001"}, {"new_name", "Shot_007_PXW-FX9"}}));
  EXPECT_EQ(preview[2]["new_name"], "Shot_009_PXW-FX9");
  EXPECT_EQ(app.ok("batch_rename_clips", args), preview) << "preview and apply agree";
  // Read back from the catalogue, since the reply alone would not show that the name was stored.
  EXPECT_EQ(app.ok("get_cards")[0]["clips"][1]["name"], "Shot_008_PXW-FX9");

  // The start is the largest 32-bit unsigned number, so the second clip's number wraps round to 0
  // instead of failing. This is only a preview and leaves the names as they were.
  auto wrap = app.ok("preview_batch_rename",
                     {{"cardId", "A"}, {"clipIds", {clips[0].id, clips[1].id}}, {"pattern", "{n}"}, {"startNum", 4294967295u}});
  EXPECT_EQ(wrap[0]["new_name"], "4294967295");
  EXPECT_EQ(wrap[1]["new_name"], "0");

  // A repeated id: the preview works from the unchanged name, the rename from the new one.
  const json twice{{"cardId", "A"}, {"clipIds", {clips[0].id, clips[0].id}}, {"pattern", "s/^/x/"}, {"startNum", 1}};
  EXPECT_EQ(app.ok("preview_batch_rename", twice)[1]["new_name"], "xShot_007_PXW-FX9");
  EXPECT_EQ(app.ok("batch_rename_clips", twice)[1]["new_name"], "xxShot_007_PXW-FX9");

  // The third id is unknown: the first two keep their new names.
  EXPECT_EQ(app.err("batch_rename_clips",
                    {{"cardId", "A"}, {"clipIds", {clips[0].id, clips[1].id, "nope"}}, {"pattern", "R{n}"}, {"startNum", 1}}),
            "Not found: Clip nope not found");
  // Later steps build on these names: the next rename_clip must answer with R2 as the name it
  // replaces, and the third clip is used again under its Shot_009 name.
  auto names = app.ok("get_cards")[0]["clips"];
  EXPECT_EQ(names[0]["name"], "R1");
  EXPECT_EQ(names[1]["name"], "R2");
  EXPECT_EQ(names[2]["name"], "Shot_009_PXW-FX9");

  // Names stored by a byte-level match would be broken UTF-8: these stay whole characters.
  ASSERT_EQ(app.ok("rename_clip", {{"cardId", "A"}, {"clipId", clips[1].id}, {"newName", "\xc3\xa9 \xc3\xa9t\xc3\xa9"}}), "R2");
  // The replies are dropped because the last pattern is refused; only the stored name matters. The
  // first pattern puts a dash on both sides of the t, the second adds one at each of the eight
  // positions around the seven characters, and the third changes nothing.
  for (const char* pattern : {"s/\\B/-/", "s//-/", "s/^\\C//"})
    (void)app.call("batch_rename_clips", {{"cardId", "A"}, {"clipIds", {clips[1].id}}, {"pattern", pattern}, {"startNum", 1}});
  const std::string stored = app.ok("get_cards")[0]["clips"][1]["name"];
  // Three dashes stand on each side of the t: one from the first pattern, with one from the second
  // before and after it.
  EXPECT_EQ(stored, "-\xc3\xa9- -\xc3\xa9---t---\xc3\xa9-");
  EXPECT_TRUE(base::is_valid_utf8(stored));

  // A name is kept to 4096 bytes of whole characters, as the batch rename keeps it; a longer
  // one is refused and changes nothing.
  std::string most;
  // 2048 characters of two bytes each make exactly 4096 bytes, so a limit that counted characters
  // would wrongly let the longer name below through.
  for (int i = 0; i < 2048; ++i) most += "\xc3\xa9";
  for (const auto& [name, refused] : std::vector<std::pair<std::string, std::string>>{
           {most + "x", "Metadata error: A clip's name may be at most 4096 bytes long; this one is 4097 bytes"},
           {std::string(32 << 20, 'n'), "Metadata error: A clip's name may be at most 4096 bytes long; this one is 33554432 bytes"}}) {
    EXPECT_EQ(app.err("rename_clip", {{"cardId", "A"}, {"clipId", clips[2].id}, {"newName", name}}), refused);
    // Checked after each refusal, so that a name cut to fit and stored anyway would be noticed.
    EXPECT_EQ(app.ok("get_cards")[0]["clips"][2]["name"], "Shot_009_PXW-FX9");
  }
  // The command answers with the name it replaced. Each call here therefore proves what the one
  // before it stored: the next reply is the full 4096 bytes, with nothing cut off.
  ASSERT_EQ(app.ok("rename_clip", {{"cardId", "A"}, {"clipId", clips[2].id}, {"newName", most}}), "Shot_009_PXW-FX9");
  EXPECT_EQ(app.ok("rename_clip", {{"cardId", "A"}, {"clipId", clips[2].id}, {"newName", "Shot_009_PXW-FX9"}}), most);
  // An empty name is accepted by this command, so the clip has no name from here on.
  EXPECT_EQ(app.ok("rename_clip", {{"cardId", "A"}, {"clipId", clips[2].id}, {"newName", ""}}), "Shot_009_PXW-FX9");
  EXPECT_EQ(app.err("rename_clip", {{"cardId", "Z"}, {"clipId", clips[2].id}, {"newName", "x"}}), "Not found: Card Z not found");
  // With no ids there is nothing to rename and the reply is an empty list, but the card is still
  // looked up: the same call for card Z fails.
  EXPECT_EQ(app.ok("preview_batch_rename", {{"cardId", "A"}, {"clipIds", json::array()}, {"pattern", "x"}, {"startNum", 0}}),
            json::array());
  EXPECT_EQ(app.err("preview_batch_rename", {{"cardId", "Z"}, {"clipIds", json::array()}, {"pattern", "x"}, {"startNum", 0}}),
            "Not found: Card Z not found");
  // A negative start does not fit the unsigned number and is refused by argument name. Searching
  // backwards from position 0 can match only at the very start, so just the beginning of the
  // message is fixed here.
  EXPECT_EQ(app.err("batch_rename_clips", {{"cardId", "A"}, {"clipIds", ids}, {"pattern", "x"}, {"startNum", -1}})
                .rfind("invalid args `startNum`", 0),
            0u);
}


// Every name a user gives (a workflow, its step, a channel, a schema, its field, a group, a
// subclip, a cloud provider, a report template) is kept to 4096 bytes as a clip's is: one
// longer is refused with its length and stored nowhere, one of 4096 bytes is kept whole.
TEST(RenameCommands, EveryNameAUserGivesIsKeptTo4KiB) {
  test::TempDir dir;
  catalogue_test::CatalogueApp app(dir.path() / "data");
  // One record of each kind is made first, because the update and rename rows need an id to work
  // on. A workflow must exist before its step, and a schema before its field.
  const std::string workflow = app.ok("create_workflow", {{"name", "Dailies"}, {"description", nullptr}})["id"];
  const std::string step = app.ok("add_workflow_step", {{"workflowId", workflow}, {"stepType", "notification"},
                                                        {"name", "Tell"}, {"configJson", nullptr}, {"sortOrder", nullptr}})["id"];
  // The config goes in as a string that itself holds JSON, hence the dump; the provider's
  // credentials below are passed in the same way.
  const std::string channel =
      app.ok("create_notification_channel", {{"name", "Lab"}, {"channelType", "webhook"},
                                             {"configJson", json({{"url", "http://127.0.0.1:9/h"}}).dump()}})["id"];
  const std::string schema = app.ok("create_schema", {{"name", "Camera"}, {"description", nullptr}})["id"];
  const std::string field = app.ok("add_schema_field", {{"schemaId", schema}, {"name", "Lens"}, {"fieldType", "Text"},
                                                        {"required", false}, {"sortOrder", 0}, {"options", nullptr},
                                                        {"defaultValue", nullptr}})["id"];
  const std::string group = app.ok("create_group", {{"name", "Scene 4"}, {"clipRefs", json::array()}})["id"];
  const std::string templ = app.ok("create_report_template", {{"template", {{"name", "Day"}}}})["id"];
  // Used both to make the first subclip and as a row of the table, so the two calls differ only in
  // the name.
  const auto subclip_args = [](const std::string& n) {
    return json{{"sourceClipId", "c1"}, {"sourceCardId", "A"}, {"name", n}, {"markIn", 0}, {"markOut", 25}};
  };
  const std::string subclip = app.ok("create_subclip", subclip_args("Take 2"))["id"];
  const std::string credentials = json({{"access_key", "a"}, {"secret_key", "b"}, {"endpoint_url", "http://127.0.0.1:9"}, {"force_path_style", true}}).dump();
  const std::string provider = app.ok("add_cloud_provider", {{"name", "Lab"}, {"providerType", "MinIO"},
                                                             {"credentialsJson", credentials}, {"bucket", "dailies"},
                                                             {"prefix", nullptr}})["id"];
  // Each row builds complete, otherwise valid arguments around the name it is given, so that the
  // name's length is the only reason for a refusal. The text in what is the start of the expected
  // message.
  struct Case {
    const char* cmd;
    const char* what;
    // A std::function, since many rows capture ids from above, which a plain function pointer
    // could not hold. They capture by reference, so those strings must outlive the table.
    std::function<json(const std::string&)> args;
  };
  const Case cases[] = {
      {"create_workflow", "A workflow's name", [](const std::string& n) { return json{{"name", n}, {"description", nullptr}}; }},
      {"update_workflow", "A workflow's name", [&](const std::string& n) { return json{{"id", workflow}, {"name", n}}; }},
      {"add_workflow_step", "A step's name",
       [&](const std::string& n) {
         return json{{"workflowId", workflow}, {"stepType", "notification"}, {"name", n}, {"configJson", nullptr}, {"sortOrder", nullptr}};
       }},
      {"update_workflow_step", "A step's name", [&](const std::string& n) { return json{{"stepId", step}, {"name", n}}; }},
      {"create_notification_channel", "A channel's name",
       [](const std::string& n) {
         return json{{"name", n}, {"channelType", "webhook"}, {"configJson", json({{"url", "http://127.0.0.1:9/h"}}).dump()}};
       }},
      {"update_notification_channel", "A channel's name", [&](const std::string& n) { return json{{"id", channel}, {"name", n}}; }},
      {"create_schema", "A schema's name", [](const std::string& n) { return json{{"name", n}, {"description", nullptr}}; }},
      {"update_schema", "A schema's name", [&](const std::string& n) { return json{{"id", schema}, {"name", n}}; }},
      {"add_schema_field", "A field's name",
       [&](const std::string& n) {
         return json{{"schemaId", schema}, {"name", n}, {"fieldType", "Text"}, {"required", false},
                     {"sortOrder", 1}, {"options", nullptr}, {"defaultValue", nullptr}};
       }},
      {"update_schema_field", "A field's name", [&](const std::string& n) { return json{{"fieldId", field}, {"name", n}}; }},
      {"create_group", "A group's name", [](const std::string& n) { return json{{"name", n}, {"clipRefs", json::array()}}; }},
      {"rename_group", "A group's name", [&](const std::string& n) { return json{{"groupId", group}, {"newName", n}}; }},
      {"create_report_template", "A template's name", [](const std::string& n) { return json{{"template", {{"name", n}}}}; }},
      {"update_report_template", "A template's name",
       [&](const std::string& n) { return json{{"id", templ}, {"updates", {{"name", n}}}}; }},
      {"create_subclip", "A subclip's name", subclip_args},
      {"rename_subclip", "A subclip's name", [&](const std::string& n) { return json{{"subclipId", subclip}, {"newName", n}}; }},
      {"add_cloud_provider", "A provider's name",
       [&](const std::string& n) {
         return json{{"name", n}, {"providerType", "MinIO"}, {"credentialsJson", credentials}, {"bucket", "dailies"}, {"prefix", nullptr}};
       }},
      {"update_cloud_provider", "A provider's name", [&](const std::string& n) { return json{{"id", provider}, {"name", n}}; }},
  };
  std::string most;
  for (int i = 0; i < 2048; ++i) most += "\xc3\xa9";
  // Joins the lists of all these kinds into one text, so a single comparison shows whether a
  // refused call changed any of them.
  const auto listed = [&] {
    return app.ok("get_all_workflows").dump() + app.ok("get_notification_channels").dump() +
           app.ok("get_all_schemas").dump() + app.ok("get_groups").dump() + app.ok("list_report_templates").dump() + app.ok("get_cloud_providers").dump() +
           app.ok("get_all_subclips").dump();
  };
  // The row number, written as two digits, takes the place of the first two-byte é. Each name thus
  // stays at 4096 bytes and at whole characters, which holds while there are no more than 100
  // rows.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // A name of its own each (a schema's fields are named apart), of 4096 bytes.
    const std::string name = fmt::format("{:02}", n++) + most.substr(2);
    // Taken afresh for each row, since the rows before it have added records and changed names.
    const std::string before = listed();
    // One more byte makes 4097, the shortest name that is refused.
    EXPECT_EQ(app.err(c.cmd, c.args(name + "x")),
              fmt::format("Metadata error: {} may be at most 4096 bytes long; this one is 4097 bytes", c.what));
    EXPECT_EQ(listed(), before);
    // The same command now gets the name without the extra byte. The search below looks for it
    // with its JSON quotes on, so a name that had been cut short or added to would not match.
    const json kept = app.ok(c.cmd, c.args(name));
    // The reply holds it, or the list does where the reply is none.
    EXPECT_NE((kept.dump() + listed()).find(json(name).dump()), std::string::npos) << kept.dump().substr(0, 200);
  }
}

}  // namespace
}  // namespace holvex::commands
