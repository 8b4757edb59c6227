/*
 * Checks how a plug-in's manifest and its parse result are read from JSON text: which shapes are
 * accepted, and which fault a refused text is given. Both readers take a record as an object or as
 * an array of its fields in order. The parse result carries its clip list as a string, so that
 * list is read in a second step, with faults of its own. The refusal tables compare the fault
 * apart from its place.
 */
#include <gtest/gtest.h>

#include "plugin/manifest.hpp"

namespace holvex::plugin {
namespace {

// A manifest with the given formats and extra members.
std::string manifest(const std::string& formats = "[]", const std::string& extra = "") {
  // Both arguments go in as raw text: formats has to be a whole JSON value, and extra has to bring
  // its own leading comma, because it lands right before the closing brace.
  return R"({"name":"p","version":"1.0","description":"d","author":"a","sdk_version":"1","formats":)" + formats + extra +
         "}";
}
const std::string kFormat =
    R"({"id":"f","display_name":"F","detection":{"required_dirs":["A"],"required_files":["B/c.xml"],"file_extensions":["r3d"]}})";

// The detail up to " at line": the fault without its place.
std::string fault_of(const AppError& e) {
  const auto at = e.detail().find(" at line ");
  return at == std::string::npos ? e.detail() : e.detail().substr(0, at);
}

TEST(PluginManifestTest, ReadsBothFormsWithWhatTheyCarry) {
  // Members the manifest does not know are skipped, nested values included, and whitespace after
  // the closing brace is no trailing text.
  auto m = read_plugin_manifest(manifest("[" + kFormat + "]", R"(,"homepage":{"x":[1,null]},"license":"MIT")") + "\n  ");
  ASSERT_TRUE(m) << m.error().detail();
  EXPECT_EQ(m->name, "p");
  EXPECT_EQ(m->sdk_version, "1");
  ASSERT_EQ(m->formats.size(), 1u);
  EXPECT_EQ(m->formats[0].id, "f");
  EXPECT_EQ(m->formats[0].detection.required_dirs, std::vector<std::string>{"A"});
  EXPECT_EQ(m->formats[0].detection.required_files, std::vector<std::string>{"B/c.xml"});
  EXPECT_EQ(m->formats[0].detection.file_extensions, std::vector<std::string>{"r3d"});
  EXPECT_FALSE(m->signature);

  // Six elements are enough here: the signature is the last field and may be left off. The format
  // and its detection are arrays too, so the short form works at each level.
  auto array = read_plugin_manifest(R"(["n","v","d","a","s",[["f","F",[[],[],[]]]]])");
  ASSERT_TRUE(array) << array.error().detail();
  EXPECT_EQ(array->formats[0].display_name, "F");
  EXPECT_FALSE(array->signature);
  auto signed_array = read_plugin_manifest(R"(["n","v","d","a","s",[],"sig"])");
  ASSERT_TRUE(signed_array);
  EXPECT_EQ(signed_array->signature, "sig");

  // Null and a text that is no real signature both read, since the reader does not judge the
  // signature's content.
  for (const char* sig : {R"(,"signature":null)", R"(,"signature":"anything")"}) {
    auto s = read_plugin_manifest(manifest("[]", sig));
    ASSERT_TRUE(s) << sig;
  }
  // Empty texts, empty lists and repeated ids are the registry's business, not the reader's.
  EXPECT_TRUE(read_plugin_manifest(
      R"({"name":"","version":"","description":"","author":"","sdk_version":"","formats":[)" + kFormat + "," + kFormat + "]}"));
}

TEST(PluginManifestTest, RefusesWithTheFirstFault) {
  // Names match by exact case, so "Name" is skipped as unknown and `name` is then missing. A
  // skipped value must still be well-formed, as the broken homepage shows. Too few array elements
  // give a length fault, but an eighth one is reported as trailing characters. The last text is
  // cut after 30 characters, just past the opening quote and first letter of "description", so the
  // input ends inside a string.
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"name":"p","version":"1","description":"d","author":"a","formats":[]})", "missing field `sdk_version`"},
      {R"({"Name":"p","version":"1","description":"d","author":"a","sdk_version":"1","formats":[]})",
       "missing field `name`"},
      {manifest("[]", R"(,"name":"p")"), "duplicate field `name`"},
      {manifest("[]", R"(,"signature":3)"), "invalid type: integer `3`, expected a string"},
      {manifest("[]", R"(,"signature":{})"), "invalid type: map, expected a string"},
      {manifest(R"({"f":{}})"), "invalid type: map, expected a sequence"},
      {manifest("[1]"), "invalid type: integer `1`, expected struct PluginFormatDecl"},
      {manifest(R"([{"id":"f","display_name":"F","detection":{"required_dirs":[],"required_files":[]}}])"),
       "missing field `file_extensions`"},
      {manifest(R"([{"id":"f","display_name":"F","detection":{"required_dirs":[1],"required_files":[],"file_extensions":[]}}])"),
       "invalid type: integer `1`, expected a string"},
      {manifest(R"([["f","F"]])"), "invalid length 2, expected struct PluginFormatDecl with 3 elements"},
      {manifest(R"([["f","F",[[],[]]]])"), "invalid length 2, expected struct FormatDetection with 3 elements"},
      {R"(["n","v","d","a","s"])", "invalid length 5, expected struct PluginManifest with 7 elements"},
      {R"(["n","v","d","a","s",[],null,"extra"])", "trailing characters"},
      {manifest("[]", R"(,"homepage":{"x":[1,}})"), "expected value"},
      {manifest() + " {}", "trailing characters"},
      {"\"just a string\"", "invalid type: string \"just a string\", expected struct PluginManifest"},
      {manifest().substr(0, 30), "EOF while parsing a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_plugin_manifest(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Plugin);
    EXPECT_EQ(fault_of(r.error()), c.fault);
    EXPECT_NE(r.error().detail().find(" at line 1 column "), std::string::npos) << r.error().detail();
  }
}

TEST(PluginParseResultTest, ClipsAndCameraFactsAsTheyCame) {
  // The backslashes are real characters here: the outer reader removes them when it decodes
  // clips_json, and what remains is the clip list's own JSON.
  const std::string clips = R"([{\"id\":\"c1\",\"name\":\"A001\",\"file_path\":\"/card/A001.BRC\",\"file_size_bytes\":1,\"duration_frames\":48}])";
  auto r = read_plugin_parse_result(R"({"success":true,"clips_json":")" + clips +
                                    R"(","error":"ignored","camera_model":"Barcam One","camera_serial":null,"ms":3})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->clips.size(), 1u);
  EXPECT_EQ(r->clips[0].file_path, "/card/A001.BRC");
  EXPECT_EQ(r->camera_model, "Barcam One");
  EXPECT_FALSE(r->camera_serial);
  EXPECT_TRUE(r->warnings.empty());

  // A missing clips_json, a null one and a list with nothing but whitespace in it give no clips
  // rather than a fault.
  const char* no_clips[] = {R"({"success":true})", R"([true,null,null,null,null])",
                            R"({"success":true,"clips_json":" [ ] \n"})"};
  for (const char* text : no_clips) {
    auto e = read_plugin_parse_result(text);
    ASSERT_TRUE(e) << text << ": " << e.error().message();
    EXPECT_TRUE(e->clips.empty());
    EXPECT_FALSE(e->camera_model || e->camera_serial);
  }
}

TEST(PluginParseResultTest, FailuresAndFaults) {
  // When success is false the clip list is not read, so "not json" raises no fault of its own. The
  // array form needs all five elements here, unlike the manifest with its optional last one.
  const struct {
    std::string text;
    std::string message;  // up to " at line" where the reader places the fault
  } cases[] = {
      {R"({"success":false})", "Plugin error: "},
      {R"({"success":false,"error":null})", "Plugin error: "},
      {R"({"success":false,"error":"card unreadable","clips_json":"not json"})", "Plugin error: card unreadable"},
      {R"({"success":"true"})", "Plugin error: Invalid parse result: invalid type: string \"true\", expected a boolean"},
      {R"({"success":1})", "Plugin error: Invalid parse result: invalid type: integer `1`, expected a boolean"},
      {R"({"error":"x"})", "Plugin error: Invalid parse result: missing field `success`"},
      {R"({"success":true,"success":true})", "Plugin error: Invalid parse result: duplicate field `success`"},
      {R"({"success":true,"clips_json":[]})", "Plugin error: Invalid parse result: invalid type: sequence, expected a string"},
      {R"({"success":true,"camera_model":7})", "Plugin error: Invalid parse result: invalid type: integer `7`, expected a string"},
      {R"([true,null,null,null])", "Plugin error: Invalid parse result: invalid length 4, expected struct FfiParseResult with 5 elements"},
      {R"({"success":true} x)", "Plugin error: Invalid parse result: trailing characters"},
      {R"({"success":true,"clips_json":"[] x"})", "Plugin error: Invalid clips JSON: trailing characters"},
      {R"({"success":true,"clips_json":"{}"})", "Plugin error: Invalid clips JSON: invalid type: map, expected a sequence"},
      {R"({"success":true,"clips_json":"[{\"id\":\"a\"}]"})", "Plugin error: Invalid clips JSON: missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_plugin_parse_result(c.text);
    ASSERT_FALSE(r);
    const std::string m = r.error().message();
    EXPECT_EQ(m.substr(0, m.find(" at line ")), c.message);
  }
  // The clip list's faults are placed within its own text.
  auto placed = read_plugin_parse_result(R"({"success":true,"clips_json":"[\n 1]"})");
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(),
            "Plugin error: Invalid clips JSON: invalid type: integer `1`, expected struct ClipInfo at line 2 column 2");
}

}  // namespace
}  // namespace holvex::plugin
