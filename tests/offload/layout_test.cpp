/*
 * Tables of inputs and expected results pin how layout templates become relative folder paths, how
 * names are made fit for folders and how a layout context is read from JSON. Resolving and reading
 * return a result that is tested for success before its value or error is used; sanitizing returns
 * a plain string. Error texts are compared word for word, so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include "offload/layout.hpp"

namespace holvex::offload {
namespace {

const LayoutContext kFeature{"Feature", "2024-05-01", "A001", "A001", "ALEXA 35", "ARRI"};

TEST(LayoutTest, ResolvedFolders) {
  struct Case {
    std::string tmpl;
    LayoutContext ctx;
    std::string expected;
  };
  // With only the card set, the empty project and date segments vanish instead of leaving stray
  // slashes.
  LayoutContext card_only{};
  card_only.card = "CARD_7";
  LayoutContext colon = kFeature;
  colon.project = "Show: Part 1/2";
  LayoutContext no_reel = kFeature;
  no_reel.reel = "";
  // A project value that itself looks like a token is still expanded: {project} becomes {date},
  // which becomes 2024-05-01.
  LayoutContext nested_token = kFeature;
  nested_token.project = "{date}";
  LayoutContext long_name = kFeature;
  long_name.project = std::string(200, 'p');
  LayoutContext multibyte = kFeature;
  multibyte.project = "";
  // The limit counts characters, not bytes: 130 two-byte letters are 260 bytes, and the cut to 120
  // letters leaves 240.
  for (int i = 0; i < 130; ++i) multibyte.project += "\xC3\xA9";  // é
  // A blank template falls back to project/date/card, a template of only dots falls back to the
  // card, and an unknown token such as {scene} stays as written.
  const Case cases[] = {
      {"", kFeature, "Feature/2024-05-01/A001"},
      {"  \t ", kFeature, "Feature/2024-05-01/A001"},
      {"{project}\\{date}\\{card}", kFeature, "Feature/2024-05-01/A001"},
      {"{project}/{date}/{card}", card_only, "CARD_7"},
      {"Dailies/{reel}", no_reel, "Dailies"},
      {"{project}", colon, "Show_ Part 1_2"},
      {"{project}//{camera}/ . . /../{format}/", kFeature, "Feature/ALEXA 35/ARRI"},
      {"..", kFeature, "A001"},
      {"{project}/{scene}", kFeature, "Feature/{scene}"},
      {"{project}", nested_token, "2024-05-01"},
      {"  {project} / {card}  ", kFeature, "Feature/A001"},
      {"{project}", long_name, std::string(120, 'p')},
      {"{project}", multibyte, multibyte.project.substr(0, 240)},
  };
  for (const auto& c : cases) {
    auto r = resolve_destination_layout(c.tmpl, c.ctx);
    ASSERT_TRUE(r) << c.tmpl << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.tmpl;
  }
}

TEST(LayoutTest, EmptyResultIsRefused) {
  // With an empty context even the fallback to the card yields nothing, so an error is returned
  // instead of an empty path.
  for (const char* tmpl : {"", "{project}/{date}/{card}", "..", "{reel}/./"}) {
    auto r = resolve_destination_layout(tmpl, LayoutContext{});
    ASSERT_FALSE(r) << tmpl;
    EXPECT_EQ(r.error().message(), "Processing error: Destination layout resolved to an empty folder name");
  }
}

TEST(LayoutTest, SanitizeFolderName) {
  const std::pair<std::string, std::string> cases[] = {
      {"A001", "A001"},
      {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("tab\there\x01\x7f", 10), "tab_here__"},
      {"x\xC2\x85y\xC2\x9F", "x_y_"},                 // C1 controls
      {"  ..name..  ", "name"},
      {" . . ", ""},
      {"...", ""},
      {"\xE3\x80\x80" "Caf\xC3\xA9\xC2\xA0", "Caf\xC3\xA9"},  // ideographic and no-break spaces
      {"Ångström", "Ångström"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_folder_name(in), out) << in;
  // Cut after trimming: a name cut at 120 characters may end in a space.
  const std::string name = std::string(119, 'a') + " b";
  // The input has 121 characters; the cut drops the final b and leaves the space as character 120.
  EXPECT_EQ(sanitize_folder_name(name), std::string(119, 'a') + " ");
}

TEST(LayoutTest, ContextFromJson) {
  const auto obj = json::parse(
      R"({"project":"P","date":"D","card":"C","reel":"R","camera":"K","format":"F","extra":1})");
  auto ok = layout_context_from_json(obj);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (LayoutContext{"P", "D", "C", "R", "K", "F"}));
  // An array is read by position, in the order project, date, card, reel, camera, format.
  auto arr = layout_context_from_json(json::parse(R"(["P","D","C","R","K","F"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, *ok);

  // Too few and too many array elements give different messages, and a number is not converted to
  // a string.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"project":"P","date":"D","card":"C","reel":"R","camera":"K"})", "missing field `format`"},
      {R"(["P","D","C"])", "invalid length 3, expected struct LayoutContext with 6 elements"},
      {R"(["P","D","C","R","K","F","X"])", "invalid length 7, expected fewer elements in array"},
      {R"("P/D/C")", "invalid type: string \"P/D/C\", expected struct LayoutContext"},
      {R"({"project":5,"date":"D","card":"C","reel":"R","camera":"K","format":"F"})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = layout_context_from_json(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().detail(), msg);
  }
}

}  // namespace
}  // namespace holvex::offload
