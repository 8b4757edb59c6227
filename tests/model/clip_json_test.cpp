/*
 * Checks that parse_clip_list_json turns JSON text into a list of clips, or into an error whose
 * detail ends in a line and column. The inputs are mostly built from one minimal clip, kBase,
 * which clip() extends and closes, so a case spells out just the part it is about. Accepted input
 * is followed into the resulting fields, while refused input is compared with the message it must
 * give. The expected columns mostly come from col_end, which measures the finished text, so they
 * stay right when kBase changes length.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "model/clip_json.hpp"

namespace holvex::model {
namespace {

// The closing brace is left off so that further keys can be appended. Whoever uses it must close
// the object.
const std::string kBase = R"({"id":"a","name":"n","file_path":"/p","duration_frames":1,"file_size_bytes":2)";

// `extra` must bring its own leading comma: `,"fps":25` gives
// `[{...,"file_size_bytes":2,"fps":25}]`. Left empty, the result is a list of one minimal clip.
std::string clip(const std::string& extra = "") { return "[" + kBase + extra + "}]"; }

// Column (1-based) of the last character of the first `needle` found at or after `from`.
std::size_t col_end(const std::string& text, const std::string& needle, std::size_t from = 0) {
  // find counts from 0, so start plus length is already the 1-based column of the last character:
  // `null` in `[{"id":null}]` starts at 7 and gives 7 + 4 = 11. A needle that is not found is
  // reported, but the function still returns, with a wrapped-round number.
  auto p = text.find(needle, from);
  EXPECT_NE(p, std::string::npos) << needle;
  return p + needle.size();
}

TEST(ClipListJsonTest, ReadsValidLists) {
  auto empty = parse_clip_list_json(" [ ] ");
  // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not called
  // on a successful result. ASSERT also leaves the test before the value is dereferenced.
  ASSERT_TRUE(empty) << empty.error().detail();
  EXPECT_TRUE(empty->empty());

  auto minimal = parse_clip_list_json(clip());
  ASSERT_TRUE(minimal) << minimal.error().detail();
  ASSERT_EQ(minimal->size(), 1u);
  const ClipInfo& c = (*minimal)[0];
  EXPECT_EQ(c.id, "a");
  EXPECT_EQ(c.duration_frames, 1u);
  EXPECT_EQ(c.file_size_bytes, 2u);
  // These are tested as optionals, not by value: a field that was set to 0 or to an empty string
  // would fail here too.
  EXPECT_FALSE(c.timecode_in || c.codec || c.resolution || c.fps || c.audio_channels || c.created_at ||
               c.thumbnail_path || c.color_info || c.extended_metadata);

  // Unknown keys are passed over whatever they hold, including one that merely starts like a known
  // key (`file_size_bytes_x`). The timecode gives its keys in reverse, so they must be matched by
  // name, and `fps` is written as an integer although the field is a double.
  auto full = parse_clip_list_json(
      clip(R"(,"unknown":{"deep":[1,{"x":null}]},"fps":25,"audio_channels":0,"resolution":[3840,2160],)"
           R"("timecode_in":{"fps":25,"frames":4,"seconds":3,"minutes":2,"hours":1},"codec":"ProRes \u00e9\n",)"
           R"("color_info":{"color_space":{"Rec709":null},"transfer_function":"LogC"},)"
           R"("extended_metadata":{"ISO":"800","ISO":"1600"},"file_size_bytes_x":1,"created_at":null)"));
  ASSERT_TRUE(full) << full.error().detail();
  const ClipInfo& f = (*full)[0];
  EXPECT_EQ(f.fps, 25.0);
  EXPECT_EQ(f.audio_channels, 0);
  EXPECT_EQ(f.resolution, (std::pair<std::uint32_t, std::uint32_t>{3840, 2160}));
  EXPECT_EQ(f.timecode_in, (Timecode{1, 2, 3, 4, 25.0}));
  EXPECT_EQ(f.codec, "ProRes \xc3\xa9\n");
  // An enum value may be a plain string or an object with the name as its one key and null as its
  // value. The input uses one form for each member.
  EXPECT_EQ(f.color_info, (ColorInfo{ColorSpace::Rec709, TransferFunction::LogC}));
  EXPECT_EQ(f.extended_metadata->at("ISO"), "1600") << "a key given twice keeps its later value";
  EXPECT_FALSE(f.created_at);

  // The largest values that fit: 2^32 - 1 frames and 2^64 - 1 bytes. The byte count would round to
  // 2^64 if it went through a double, so the exact comparison below shows it does not.
  auto max = parse_clip_list_json(R"([{"id":"a","name":"n","file_path":"/p","duration_frames":4294967295,)"
                                  R"("file_size_bytes":18446744073709551615,"color_info":{}}])");
  ASSERT_TRUE(max) << max.error().detail();
  EXPECT_EQ((*max)[0].file_size_bytes, 18446744073709551615ULL);
  // An empty object gives a ColorInfo that is present with nothing set. An absent one would
  // compare unequal.
  EXPECT_EQ((*max)[0].color_info, ColorInfo{});

  // A clip may also be an array, with values taken by position in the key order that
  // ClipInfo::to_json writes. The file size is the twelfth of the fourteen, and unset fields
  // before it need an explicit null.
  auto array_form = parse_clip_list_json(R"([["i","n","/p",3,null,null,null,null,null,null,null,9,null,null]])");
  ASSERT_TRUE(array_form) << array_form.error().detail();
  EXPECT_EQ((*array_form)[0].file_size_bytes, 9u);
}

TEST(ClipListJsonTest, FaultsWithPositions) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t column;
  };
  const std::string null_id = R"([{"id":null}])";
  // `Name` differs in case, so it is an unknown key and `name` counts as missing. That is known
  // only when the object ends, so the position is its closing brace, one before the final bracket:
  // size() - 1.
  const std::string missing_name =
      "[" + std::string(R"({"id":"a","Name":"n","file_path":"/p","duration_frames":1,"file_size_bytes":2})") + "]";
  // A null counts as the first giving of the key, so the second is a duplicate. The space before
  // the second colon lets col_end find that key and not the first.
  const std::string dup_fps = clip(R"(,"fps":null,"fps" :25)");
  const std::string too_long = R"([{"id":"a","name":"n","file_path":"/p","duration_frames":4294967296}])";
  const std::string negative = R"([{"id":"a","name":"n","file_path":"/p","duration_frames":-1}])";
  const std::string fraction = R"([{"id":"a","name":"n","file_path":"/p","duration_frames":1.0}])";
  const std::string audio = clip(R"(,"audio_channels":256)");
  // This is 2^64, one more than the field holds. No 64-bit integer can carry it, so it is reported
  // as a rounded floating point number, unlike 4294967296, which is still an integer and is only
  // out of range.
  const std::string huge =
      R"([{"id":"a","name":"n","file_path":"/p","duration_frames":1,"file_size_bytes":18446744073709551616}])";
  const std::string res3 = clip(R"(,"resolution":[1,2,3])");
  const std::string lower = clip(R"(,"color_info":{"color_space":"rec709"})");
  const std::string unit = clip(R"(,"color_info":{"transfer_function":{"LogC":1}})");
  const std::string two_keys = clip(R"(,"color_info":{"transfer_function":{"LogC":null,"Pq":null}})");
  const std::string number_enum = clip(R"(,"color_info":{"color_space":7})");
  const std::string thirteen = R"([["i","n","/p",3,null,null,null,null,null,null,null,9,null]])";
  const std::string trailing = "[]\n [1]";
  // The closing bracket is cut off to append a second clip without a name. One bad clip fails the
  // whole list, although the first is complete.
  const std::string second_bad = clip().substr(0, clip().size() - 1) + R"(,{"id":"b"}])";
  // The outer type is refused before its first character is consumed, hence column 0 in the table.
  const std::string not_array = R"({"id":"a"})";
  const std::string string_clip = R"(["clip"])";
  const std::string tc_missing = clip(R"(,"timecode_in":{"hours":1,"minutes":2,"seconds":3,"frames":4})");
  const std::string meta_int = clip(R"(,"extended_metadata":{"ISO":800})");
  // Columns restart on each line. The third line has four spaces, the five characters `"id":`, one
  // space and then the 5, which is column 11.
  const std::string multiline = "[\n  {\n    \"id\": 5\n  }\n]";
  const std::string res_short = clip(R"(,"resolution":[1])");

  const std::string cs_names =
      "one of `Rec709`, `Rec2020`, `DciP3`, `SGamut3`, `SGamut3Cine`, `VGamut`, `AlexaWideGamut`, "
      "`RedWideGamutRGB`, `CanonCinemaGamut`, `BMDWideGamut`";

  const Case cases[] = {
      {null_id, "invalid type: null, expected a string", col_end(null_id, "null")},
      {missing_name, "missing field `name`", missing_name.size() - 1},
      {dup_fps, "duplicate field `fps`", col_end(dup_fps, "\"fps\" ")},
      {too_long, "invalid value: integer `4294967296`, expected u32", col_end(too_long, "4294967296")},
      {negative, "invalid value: integer `-1`, expected u32", col_end(negative, "-1")},
      {fraction, "invalid type: floating point `1.0`, expected u32", col_end(fraction, "1.0")},
      {audio, "invalid value: integer `256`, expected u8", col_end(audio, "256")},
      {huge, "invalid type: floating point `18446744073709552000.0`, expected u64",
       col_end(huge, "18446744073709551616")},
      {res3, "trailing characters", col_end(res3, "[1,2,") + 1},
      {res_short, "invalid length 1, expected a tuple of size 2", col_end(res_short, "[1]")},
      {lower, "unknown variant `rec709`, expected " + cs_names, col_end(lower, "\"rec709\"")},
      {unit, "invalid type: integer `1`, expected unit", col_end(unit, "\"LogC\":1")},
      {two_keys, "expected value", col_end(two_keys, "null")},
      {number_enum, "expected value", col_end(number_enum, ":7")},
      {thirteen, "invalid length 13, expected struct ClipInfo with 14 elements", col_end(thirteen, "null]")},
      {trailing, "trailing characters", 2},
      {second_bad, "missing field `name`", second_bad.size() - 1},
      {not_array, "invalid type: map, expected a sequence", 0},
      {string_clip, "invalid type: string \"clip\", expected struct ClipInfo", col_end(string_clip, "\"clip\"")},
      {tc_missing, "missing field `fps`", col_end(tc_missing, "\"frames\":4}")},
      {meta_int, "invalid type: integer `800`, expected a string", col_end(meta_int, "800")},
      {multiline, "invalid type: integer `5`, expected a string", 11},
  };
  for (const auto& c : cases) {
    auto r = parse_clip_list_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only these two texts have a line break before their fault.
    const std::size_t line = c.text == trailing ? 2 : c.text == multiline ? 3 : 1;
    EXPECT_EQ(r.error().detail(), fmt::format("{} at line {} column {}", c.message, line, c.column)) << c.text;
  }
}

TEST(ClipListJsonTest, NestingLimitAndSyntax) {
  // 127 levels (the outer list counts) pass inside an ignored value; the 128th is refused.
  auto nested = [](int levels) {
    // Two of the levels are the list and the clip object around the value, so nested(127) puts 125
    // bracket pairs inside. The brackets balance, which leaves depth as the sole reason to refuse
    // nested(128).
    std::string inner(static_cast<std::size_t>(levels - 2), '[');
    inner += std::string(static_cast<std::size_t>(levels - 2), ']');
    return "[" + kBase + ",\"x\":" + inner + "}]";
  };
  EXPECT_TRUE(parse_clip_list_json(nested(127))) << parse_clip_list_json(nested(127)).error().detail();
  auto deep = parse_clip_list_json(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().detail().starts_with("recursion limit exceeded at line 1 column ")) << deep.error().detail();

  for (const char* bad : {"", "[", "[{", "[{\"id\"", "[{\"id\":\"a", "[1,]", "[{\"id\":\"a\",}]", "nul"}) {
    auto r = parse_clip_list_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().detail().find(" at line 1 column "), std::string::npos) << r.error().detail();
  }
}

}  // namespace
}  // namespace holvex::model

namespace holvex::model {
namespace {

// The plug-ins' clip lists at their edges: what the whole text and a clip's timecode may be.
TEST(ClipListJsonTest, CatalogueEdgeCases) {
  std::string second = kBase;
  // The first `"a"` in kBase is the value of the id, three characters with its quotes, so nothing
  // else changes.
  second.replace(second.find(R"("a")"), 3, R"("b")");
  const std::string two = "[" + kBase + "}," + second + "}]";
  auto listed = parse_clip_list_json(two + "\n");
  ASSERT_TRUE(listed) << listed.error().detail();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].id, "b");

  auto tc = [](const std::string& value) { return parse_clip_list_json(clip(R"(,"timecode_in":)" + value)); };
  const Timecode want{1, 2, 3, 4, 25.0};
  // The same timecode by name and by position. The five array values run from hours down to fps.
  for (const char* same : {R"({"hours":1,"minutes":2,"seconds":3,"frames":4,"fps":25})", "[1,2,3,4,25]"}) {
    auto r = tc(same);
    ASSERT_TRUE(r) << same << ": " << r.error().detail();
    EXPECT_EQ((*r)[0].timecode_in, want) << same;
  }
  // Drop frame is kept when given; a record without it is non-drop.
  Timecode drop = want;
  drop.drop_frame = true;
  for (const char* df : {R"({"drop_frame":true,"fps":25.0,"frames":4,"seconds":3,"minutes":2,"hours":1})",
                         "[1,2,3,4,25,true]"}) {
    auto r = tc(df);
    ASSERT_TRUE(r) << df << ": " << r.error().detail();
    EXPECT_EQ((*r)[0].timecode_in, drop) << df;
  }
  auto blank_null = tc(" \t\n null");
  ASSERT_TRUE(blank_null) << blank_null.error().detail();
  EXPECT_FALSE((*blank_null)[0].timecode_in);
  auto ntsc = tc(R"({"hours":0,"minutes":75,"seconds":0,"frames":0,"fps":29.97})");
  ASSERT_TRUE(ntsc) << ntsc.error().detail();
  EXPECT_EQ((*ntsc)[0].timecode_in->fps, 29.97);
  EXPECT_EQ((*ntsc)[0].timecode_in->minutes, 75) << "no bound beyond the 8 bits";

  // The table refuses a timecode of four values with a message that speaks of six elements, while
  // five are accepted above because the drop-frame flag may be left out. When given, that flag
  // must be a real boolean: 0 is refused.
  struct Bad {
    std::string text;
    std::string starts;  // the message up to its position
  } bad[] = {
      {"", "EOF while parsing a value"},
      {" \r\n\t", "EOF while parsing a value"},
      {"5", "invalid type: integer `5`, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"x", "expected value"},
      {two + "\nx", "trailing characters"},
      {clip(R"(,"timecode_in":[1,2,3,4])"), "invalid length 4, expected struct Timecode with 6 elements"},
      {clip(R"(,"timecode_in":[1,2,3,4,25,0])"), "invalid type: integer `0`, expected a boolean"},
      {clip(R"(,"timecode_in":[1,2,3,4,25,true,0])"), "trailing characters"},
      {clip(R"(,"timecode_in":{"hours":256,"minutes":0,"seconds":0,"frames":0,"fps":25})"),
       "invalid value: integer `256`, expected u8"},
      {clip(R"(,"timecode_in":{"hours":-1,"minutes":0,"seconds":0,"frames":0,"fps":25})"),
       "invalid value: integer `-1`, expected u8"},
      {clip(R"(,"timecode_in":{"hours":1,"minutes":0,"seconds":0,"frames":0,"fps":"25"})"),
       "invalid type: string \"25\", expected f64"},
      {clip(R"(,"timecode_in":nul)"), "expected ident"},
      {clip(R"(,"timecode_in":"01:00:00:00")"), "invalid type: string \"01:00:00:00\", expected struct Timecode"},
  };
  for (const auto& b : bad) {
    auto r = parse_clip_list_json(b.text);
    ASSERT_FALSE(r) << b.text;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The added
    // " at line " pins the end of the message as well: a longer one that begins with the same
    // words would fail.
    EXPECT_EQ(r.error().detail().rfind(b.starts + " at line ", 0), 0u) << b.text << " -> " << r.error().detail();
  }
}

}  // namespace
}  // namespace holvex::model
