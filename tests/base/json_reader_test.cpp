/*
 * Checks how JSON is read into typed records and which faults are reported. Two sample records and
 * an enum are described by json_record and json_enum overloads; the same inputs are then read once
 * as text and once as a parsed value, since only text can give a line and column. Further tests
 * cover repeated keys, number and nesting limits, and the wording of faults in settings. One test
 * scans the project's sources so that no other code parses JSON text directly.
 */
#include <gtest/gtest.h>

#include "base/json_reader.hpp"

#include <regex>

#include "support/sources.hpp"

namespace holvex::base {
namespace {

enum class Mode { Fast, Safe };
// The description in json_enum holds a pointer to this list, so it must outlive the call; the
// static local does.
const std::vector<std::string>& mode_names() {
  static const std::vector<std::string> names = {"Fast", "Safe"};
  return names;
}
// An empty result makes the reader report an unknown variant. The names it then offers come from
// mode_names, so the two functions must list the same names.
std::optional<Mode> mode_from_name(std::string_view s) {
  if (s == "Fast") return Mode::Fast;
  if (s == "Safe") return Mode::Safe;
  return std::nullopt;
}

struct Inner {
  std::string name;
  std::optional<std::int32_t> delta;
  std::vector<std::string> tags;
};

// Holds one member for each kind of shape: nested record, enum, boolean, map, pair, raw JSON and a
// small integer. extra takes any JSON value but must still be present.
struct Outer {
  Inner inner;
  Mode mode = Mode::Fast;
  bool on = false;
  std::map<std::string, double> gains;
  std::pair<std::uint8_t, std::uint8_t> pair;
  json extra;
  std::uint16_t count = 0;
};

auto json_enum(std::type_identity<Mode>) { return JsonEnumDesc<Mode>{&mode_names(), &mode_from_name}; }

// The order of the fields matters twice: it is the order of names in the unknown-field message,
// and it gives the positions when the record is written as an array.
auto json_record(std::type_identity<Inner>) {
  auto r = json_record_desc("Inner", json_field("name", &Inner::name), json_field("delta", &Inner::delta),
                            json_field("tags", &Inner::tags));
  // With this set, a stray key such as `x` is a fault. Outer leaves it unset, and the key
  // `unknown` in kGood is skipped.
  r.unknown = UnknownFields::Refuse;
  return r;
}

auto json_record(std::type_identity<Outer>) {
  auto r = json_record_desc("Outer", json_field("inner", &Outer::inner), json_field("mode", &Outer::mode),
                            json_field("on", &Outer::on), json_field("gains", &Outer::gains),
                            json_field("pair", &Outer::pair), json_field("extra", &Outer::extra),
                            json_field_or_default("count", &Outer::count));
  // Reading starts from this object. The 7 differs from the member's own default of 0, so a test
  // can tell that the initial value came from here.
  r.initial = [] {
    Outer o;
    o.count = 7;
    return o;
  };
  return r;
}

constexpr JsonReadOptions kPlain{AppError::Kind::Internal};
// The second member turns on the field path in front of the message, as in `inner.tags[1]: `.
constexpr JsonReadOptions kWithPath{AppError::Kind::Internal, true};

// Besides plain values this uses the looser forms the reader takes: a variant as a map with one
// key and null, a whole number for a double, and a key that Outer does not know. count is left out
// on purpose.
const std::string kGood =
    R"({"inner":{"name":"n","delta":-3,"tags":["a","b"]},"mode":{"Safe":null},"on":true,)"
    R"("gains":{"r":1,"g":0.5},"pair":[1,2],"extra":{"any":[null]},"unknown":[1,{"x":2}]})";

TEST(JsonReaderTest, ReadsEveryShapeFromTextAndFromAValue) {
  auto from_text = read_json_text<Outer>(kGood, kPlain);
  ASSERT_TRUE(from_text) << from_text.error().detail();
  auto from_value = read_json_value<Outer>(json::parse(kGood), kPlain);
  ASSERT_TRUE(from_value) << from_value.error().detail();
  // Both results go through the same checks, so a shape that only one source reads correctly fails
  // here.
  for (const Outer* o : {&*from_text, &*from_value}) {
    EXPECT_EQ(o->inner.name, "n");
    EXPECT_EQ(o->inner.delta, -3);
    EXPECT_EQ(o->inner.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o->mode, Mode::Safe);
    EXPECT_TRUE(o->on);
    EXPECT_EQ(o->gains, (std::map<std::string, double>{{"g", 0.5}, {"r", 1.0}}));
    EXPECT_EQ(o->pair, (std::pair<std::uint8_t, std::uint8_t>{1, 2}));
    EXPECT_EQ(o->extra, json::parse(R"({"any":[null]})"));
    EXPECT_EQ(o->count, 7) << "a missing defaulted field keeps the initial value";
  }
  // Array form: a defaulted field may be left off the end, an optional may not.
  auto array = read_json_text<Outer>(R"([["n",null,[]],"Fast",false,{},[0,0],null])", kPlain);
  // The outer array has six elements for seven fields, and only count, the last, is missing.
  // Inner's array must still give null for delta, although the object form may leave that key out.
  ASSERT_TRUE(array) << array.error().detail();
  EXPECT_FALSE(array->inner.delta);
  EXPECT_EQ(array->count, 7);
}

// The integer cases lie just outside the type's range: i32 ends at 2147483647 and -2147483648. The
// fault met first wins: the first text has no `mode` either, yet it is the bad delta that is
// reported.
TEST(JsonReaderTest, FaultsReadTheSameFromTextAndValueWhereTheReaderAgrees) {
  struct Case {
    std::string text;
    std::string message;  // the same for both sources; the text's adds a position
  } cases[] = {
      {R"({"inner":{"name":"n","tags":[],"delta":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"inner":{"name":"n","tags":[],"delta":-2147483649}})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"inner":{"name":"n","tags":[],"delta":1.5}})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"inner":{"name":"n","tags":[],"x":1}})", "unknown field `x`, expected one of `name`, `delta`, `tags`"},
      {R"({"inner":{"name":"n","tags":["a",7]}})", "invalid type: integer `7`, expected a string"},
      {R"({"inner":{"name":"n","tags":[]},"mode":"Slow"})", "unknown variant `Slow`, expected `Fast` or `Safe`"},
      {R"({"inner":{"name":"n","tags":[]},"mode":"Fast","on":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"inner":{"name":"n","tags":[]},"mode":"Fast","on":true,"gains":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"inner":{"name":"n","tags":[]},"mode":"Fast","on":true,"gains":{},"pair":[1]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"inner":{"name":"n","tags":[]},"mode":"Fast","on":true,"gains":{},"pair":[1,-1]})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"inner":{"name":"n","tags":[]},"mode":"Fast","on":true,"gains":{},"pair":[1,2]})",
       "missing field `extra`"},
      {R"({"inner":{"name":"n","tags":[]},"mode":"Fast","on":true,"gains":{},"pair":[1,2],"extra":0,"count":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"([["n",null]])", "invalid length 2, expected struct Inner with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer"},
  };
  for (const auto& c : cases) {
    auto t = read_json_text<Outer>(c.text, kPlain);
    ASSERT_FALSE(t) << c.text;
    // Only the start is compared, as the column differs from case to case. The value's message
    // must match exactly, which shows that it carries no position.
    EXPECT_TRUE(t.error().detail().starts_with(c.message + " at line 1 column ")) << t.error().detail();
    auto v = read_json_value<Outer>(json::parse(c.text), kPlain);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().detail(), c.message) << c.text;
    EXPECT_EQ(v.error().kind(), AppError::Kind::Internal);
  }
}

// Reading text meets the input piece by piece, while a parsed value is known as a whole. So the
// array with a fourth element is trailing characters at column 23, where the 4 stands, but for the
// value it is a wrong length of 4.
TEST(JsonReaderTest, WhereTextAndValueDiffer) {
  struct Case {
    std::string text;
    std::string from_text;
    std::string from_value;
  } cases[] = {
      // A fixed-length array with more: the text reader stops at the extra element.
      {R"({"inner":["n",null,[],4]})", "trailing characters at line 1 column 23",
       "invalid length 4, expected fewer elements in array"},
      {R"({"inner":{"name":"n","tags":[]},"mode":{"Fast":null,"Safe":null}})", "expected value at line 1 column 51",
       "invalid value: map, expected map with a single key"},
      {R"({"inner":{"name":"n","tags":[]},"mode":{"Fast":1}})", "invalid type: integer `1`, expected unit at line 1 column 48",
       "invalid type: integer `1`, expected unit variant"},
      // A parsed value cannot repeat a key; the text can, and a record refuses it.
      {R"({"inner":{"name":"n","name":"m","tags":[]}})", "duplicate field `name` at line 1 column 27",
       "missing field `mode`"},
  };
  for (const auto& c : cases) {
    auto t = read_json_text<Outer>(c.text, kPlain);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().detail(), c.from_text) << c.text;
    // json::parse keeps the last of two equal keys, so in the last case the repeated `name` is
    // gone before the record is read, and the next fault, the missing `mode`, shows instead.
    auto v = read_json_value<Outer>(json::parse(c.text), kPlain);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().detail(), c.from_value) << c.text;
  }
}

TEST(JsonReaderTest, FaultsCanNameTheField) {
  // The bad element is the 7: index 1 of tags and character 34 of the text. The path goes in front
  // of the message and the position behind it, so both can be present.
  const std::string text = R"({"inner":{"name":"n","tags":["a",7]}})";
  EXPECT_EQ(read_json_value<Outer>(json::parse(text), kWithPath).error().detail(),
            "inner.tags[1]: invalid type: integer `7`, expected a string");
  EXPECT_EQ(read_json_text<Outer>(text, kWithPath).error().detail(),
            "inner.tags[1]: invalid type: integer `7`, expected a string at line 1 column 34");
  // For a missing field the path names the record that lacks it, as the field itself has no place
  // in the input.
  EXPECT_EQ(read_json_value<Outer>(json::parse(R"({"inner":{"tags":[]}})"), kWithPath).error().detail(),
            "inner: missing field `name`");
  using Named = std::map<std::string, Inner>;
  // A map's key becomes a step in the path just as a field's name does, so the entry `k` gives
  // `k.name`.
  EXPECT_EQ(read_json_value<Named>(json::parse(R"({"k":{"name":5}})"), kWithPath).error().detail(),
            "k.name: invalid type: integer `5`, expected a string");
}

TEST(JsonReaderTest, ParsedTextKeepsRepeatedKeysForRecords) {
  const std::string repeated_in_record = R"({"inner":{"name":"n","tags":[],"tags":["x"]}})";
  auto parsed = parse_json_text(repeated_in_record, AppError::Kind::Mhl);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value["inner"]["tags"], json::parse(R"(["x"])")) << "the value keeps the last";
  // The whole parse result is passed, not its value member: the value alone holds only the last
  // `tags`, and the repeat could no longer be reported. Unlike a direct read of the text, the
  // message has no position.
  EXPECT_EQ(read_json_value<Outer>(*parsed, kPlain).error().detail(), "duplicate field `tags`");

  // Repeats in maps and in what a record ignores are no fault, nor are those of a value
  // that a later repeat replaced.
  const std::string elsewhere =
      R"({"k":{"name":"a","name":"b","tags":[]},"k":{"name":"c","tags":[]},"j":{"name":"d","tags":[],"tags":[]}})";
  auto map_parsed = parse_json_text(elsewhere, AppError::Kind::Mhl);
  ASSERT_TRUE(map_parsed);
  // k stands twice, and its first value repeats `name`, but that value was replaced by the second
  // k. Only j, which is still in the map, can cause the fault.
  auto map = read_json_value<std::map<std::string, Inner>>(*map_parsed, kPlain);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().detail(), "duplicate field `tags`") << "only j repeats a field";
  auto without_j = parse_json_text(R"({"k":{"name":"a","name":"b","tags":[]},"k":{"name":"c","tags":[]}})",
                                   AppError::Kind::Mhl);
  auto kept = read_json_value<std::map<std::string, Inner>>(*without_j, kPlain);
  ASSERT_TRUE(kept) << kept.error().detail();
  EXPECT_EQ(kept->at("k").name, "c");
  auto ignored = parse_json_text(R"({"unknown":{"a":1,"a":2},"inner":{"name":"n","tags":[]}})", AppError::Kind::Mhl);
  // The repeated `a` lies under a key that Outer ignores, so reading goes on to the missing
  // `mode`.
  EXPECT_EQ(read_json_value<Outer>(*ignored, kPlain).error().detail(), "missing field `mode`");
}

TEST(JsonReaderTest, ParseFaultsAndLimits) {
  // Columns count from 1 and name the character at which the fault was noticed: in the first text
  // the x is the ninth. The empty text has no character to name and gives column 0.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1} x)", "parse error: trailing characters at line 1 column 9"},
      {R"({"a":[)", "parse error: EOF while parsing a list at line 1 column 6"},
      {"[1,]", "parse error: trailing comma at line 1 column 4"},
      {"\"\\ud800\"", "parse error: unexpected end of hex escape at line 1 column 7"},
      {"1e999", "parse error: number out of range at line 1 column 5"},
      {"", "parse error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_json_text(text, AppError::Kind::Mhl);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "MHL error: " + message) << text;
  }
  // 127 levels is the deepest nesting taken. The 128th opening bracket is refused as it is met,
  // hence column 128 below.
  EXPECT_TRUE(parse_json_text(std::string(127, '[') + std::string(127, ']'), AppError::Kind::Mhl));
  auto deep = parse_json_text(std::string(128, '[') + std::string(128, ']'), AppError::Kind::Mhl);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().detail(), "parse error: recursion limit exceeded at line 1 column 128");
  // These are the edges of the 64-bit integers: 18446744073709551615 is the largest unsigned one
  // and -9223372036854775808 the smallest signed one. The number one past the unsigned maximum is
  // no fault; it is expected as a double.
  auto numbers = parse_json_text(R"([0,-0,18446744073709551615,-9223372036854775808,18446744073709551616,1.5])",
                                 AppError::Kind::Mhl);
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->value, json::parse(R"([0,0,18446744073709551615,-9223372036854775808,18446744073709551616.0,1.5])"));
}

// A text kept to be read later is refused only when it nests past the reader's bound: the
// scan agrees with the reader on the bound and is blind to brackets inside strings.
TEST(JsonReaderTest, RefusesOnlyTextsNestedPastTheBound) {
  const auto nest = [](std::size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // The escaped quote sits between the two runs of brackets. A scan that took it for the end of
  // the string would count the 300 braces after it as nesting.
  const std::string brackets_in_text = "\"" + std::string(300, '[') + "\\\"" + std::string(300, '{') + "\"";
  const struct {
    const char* name;
    std::string text;
    const char* refused;  // null: passes
  } cases[] = {
      {"127 arrays", nest(127, '[', ']'), nullptr},
      {"128 arrays", nest(128, '[', ']'), "parse error: recursion limit exceeded at line 1 column 128"},
      {"100 000 objects", [] {
         // Each level adds five characters, so the 128th brace is at 127 * 5 + 1 = 636, the column
         // expected below.
         std::string t;
         for (int i = 0; i < 100000; ++i) t += "{\"a\":";
         return t + "1" + std::string(100000, '}');
       }(), "parse error: recursion limit exceeded at line 1 column 636"},
      {"brackets inside a string", "[" + brackets_in_text + "]", nullptr},
      {"not JSON at all", "not json", nullptr},
      {"siblings, each shallow", "[" + nest(100, '[', ']') + "," + nest(100, '[', ']') + "]", nullptr},
      {"deep and broken", "x" + std::string(500, '['), "parse error: expected value at line 1 column 1"},
  };
  // A text that is merely malformed passes, since only depth is judged. Once a text is too deep,
  // the message is the parser's own first fault: for the x before 500 brackets that is column 1,
  // not the recursion limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refuse_deep_json_text(c.text, AppError::Kind::JobQueue);
    if (!c.refused) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::JobQueue);
    EXPECT_EQ(r.error().detail(), c.refused);
  }
}

// Texts from outside taken only when they are JSON: one value, within the nesting the reader
// takes, or nothing.
TEST(JsonReaderTest, AValueOrNoneTakesOneValueWithinTheNesting) {
  EXPECT_EQ(json_value_or_none(R"({"a":[1,2]})"), (json{{"a", {1, 2}}}));
  // Blanks around the value are accepted, and the value may be a bare string; it need not be an
  // object or an array.
  EXPECT_EQ(json_value_or_none(" \"accepted\" "), json("accepted"));
  // The four rejected texts are an empty one, one that is not JSON, two values in a row, and one
  // nested far past the bound.
  for (const std::string& none : {std::string(), std::string("OK"), std::string("{} {}"), std::string(100000, '[') +
                                                                                            std::string(100000, ']')})
    EXPECT_FALSE(json_value_or_none(none)) << none.substr(0, 20);
}

// Any other parse of a JSON text would take a value nested without bound (one that crashes
// whatever copies or writes it later): a peer's reply, a program's report, a card's sidecar.
TEST(JsonReaderTest, OnlyTheStrictReaderParsesJsonText) {
  // The second alternative is needed for names such as nlohmann::ordered_json, where the
  // underscore before json leaves no word boundary for the first. The closing \b keeps
  // json::parse_error out, because an underscore continues the word.
  const std::regex parse(R"(\bo?json::(sax_)?parse\b|\bnlohmann::[a-z_]*json::parse\b)");
  // Each form is caught as it was found before.
  for (const char* caught : {"  json value = json::parse(body, nullptr, false);", "  return ojson::parse(to_json_text(v));",
                             "    v = json::parse(text.begin(), text.end(), cb, true, false);",
                             "  auto j = nlohmann::json::parse(text);", "  json::sax_parse(text, &handler);"})
    EXPECT_TRUE(std::regex_search(std::string(caught), parse)) << caught;
  EXPECT_FALSE(std::regex_search(std::string("  } catch (const json::parse_error& e) {"), parse));

  const auto scan = test::source_lines_matching(parse);
  // With no files scanned the list of matches would be empty and the test would pass without
  // having looked at anything.
  EXPECT_GT(scan.files, 100u) << "the sources were found";
  std::string shown;
  // Matches are gathered with file and line before the comparison, so one failure shows them all.
  // The reader's own source is the one place exempt.
  for (const auto& l : scan.lines)
    if (l.file != "src/base/json_reader.cpp") shown += l.file + ":" + std::to_string(l.number) + ": " + l.text + "\n";
  EXPECT_EQ(shown, "") << "read the text through base::parse_json_text (or json_value_or_none) instead";
}

}  // namespace
}  // namespace holvex::base

namespace holvex::base {
namespace {

// Settings a person wrote are told what is wrong in words; a fault of another shape is kept.
TEST(JsonReaderTest, SettingsFaultsInWords) {
  // A path before the fault is kept and quoted in front of the words. Both ways of listing
  // choices, `A` or `B` and one of `A`, `B`, end as the same comma-separated list. The
  // wrong-length fault and the empty text come back unchanged, so the caller still has something
  // to show when a shape is not known.
  const std::pair<std::string, std::string> cases[] = {
      {"missing field `container`", "“container” is missing"},
      {"watermark.logo: missing field `opacity`", "“watermark.logo”: “opacity” is missing"},
      {"unknown field `colour`, expected `codec` or `width`", "“colour” is not one of its settings"},
      {"unknown variant `wav`, expected `Wav24` or `Bwf24`", "“wav” is not one of Wav24, Bwf24"},
      {"unknown variant `Left`, expected one of `TopLeft`, `Center`", "“Left” is not one of TopLeft, Center"},
      {"invalid type: null, expected struct ProxyConfig", "no settings are given"},
      {"invalid type: string \"wide\", expected i32", "the text \"wide\" is given where a whole number is wanted"},
      {"width: invalid type: floating point `1.5`, expected i32", "“width”: the number 1.5 is given where a whole number is wanted"},
      {"invalid type: boolean `true`, expected a string", "true is given where a text is wanted"},
      {"invalid type: map, expected a sequence", "a group of settings is given where a list is wanted"},
      {"invalid length 2, expected fewer elements in array", "invalid length 2, expected fewer elements in array"},
      {"", ""},
  };
  for (const auto& [fault, words] : cases) EXPECT_EQ(settings_fault_words(fault), words) << fault;
}

}  // namespace
}  // namespace holvex::base
