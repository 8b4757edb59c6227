/*
 * Checks the cube text parser, the loader for bundled tables, the registry operations and the
 * harness commands against exact results and exact message texts. Small cube texts go straight to
 * parse_cube_lut or are written below a temporary folder, from where the manifest loader or the
 * import reads them into a LutRegistry. What arrived is then read back through lut_entries and
 * load_lut_data. In the bundled tests the order matters: folder and manifest must be in place
 * before the loader runs, and the log capture must be open by then too. The last test repeats
 * import, fetch and suggestion through the command interface.
 */
#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "lut/mod.hpp"
#include "parser/fixture.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace holvex::lut {
namespace {

namespace fs = std::filesystem;

// Each line carries three values, so n lines add 3n to the count that the parser reports: 7 lines
// give the 21 in the first refusal.
std::string data_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "0.1 0.2 0.3\n";
  return out;
}

// Size and line count are separate so that a test can make them disagree. A table of size N needs
// N^3 lines, so cube(2, 8) is complete with 24 values and cube(2, 7) is not.
std::string cube(int size, int lines) { return "LUT_3D_SIZE " + std::to_string(size) + "\n" + data_lines(lines); }

TEST(CubeParse, RefusalsNameTheFault) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // Sizes are judged before data is counted, so 257 is refused as a size while 256 passes and
  // fails on its missing 3 * 256^3 = 50331648 values. The two domain cases hold a complete table,
  // so the domain line alone causes the refusal. In the last case five malformed lines are dropped
  // without an error of their own, which leaves a count of 0.
  const Case cases[] = {
      {"seven data lines for N 2", cube(2, 7), "LUT error: Expected 24 data values (2^3 * 3), got 21"},
      {"nine data lines for N 2", cube(2, 9), "LUT error: Expected 24 data values (2^3 * 3), got 27"},
      {"negative size", "LUT_3D_SIZE -2\n", "LUT error: Invalid LUT_3D_SIZE: -2"},
      {"fractional size", "LUT_3D_SIZE 2.0\n", "LUT error: Invalid LUT_3D_SIZE: 2.0"},
      {"bare keyword", "LUT_3D_SIZE\n", "LUT error: Invalid LUT_3D_SIZE: "},
      {"beyond 32 bits", "LUT_3D_SIZE 4294967296\n", "LUT error: Invalid LUT_3D_SIZE: 4294967296"},
      // 3 x N^3 would wrap around; a size this large is refused before any data is counted.
      {"huge size without data", "LUT_3D_SIZE 4194304\n", "LUT error: Invalid LUT_3D_SIZE: 4194304"},
      {"just above the largest", "LUT_3D_SIZE 257\n", "LUT error: Invalid LUT_3D_SIZE: 257"},
      {"the largest, without data", "LUT_3D_SIZE 256\n", "LUT error: Expected 50331648 data values (256^3 * 3), got 0"},
      {"lower-case keywords are data lines", "lut_3d_size 2\n" + data_lines(8), "LUT error: Missing LUT_3D_SIZE"},
      {"a 1D LUT", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n", "LUT error: Missing LUT_3D_SIZE"},
      {"a byte-order mark hides the keyword", "\xEF\xBB\xBFLUT_3D_SIZE 2\n" + data_lines(8),
       "LUT error: Missing LUT_3D_SIZE"},
      {"carriage returns alone make one line", "LUT_3D_SIZE 2\r0 0 0\r", "LUT error: Invalid LUT_3D_SIZE: 2\r0 0 0"},
      {"two domain values", "DOMAIN_MIN 0 0\n" + cube(2, 8), "LUT error: Expected 3 float values, got 2: '0 0'"},
      {"a domain value that is no number", "DOMAIN_MAX 1 x 1\n" + cube(2, 8), "LUT error: Invalid float: x"},
      {"skipped data lines show in the count",
       "LUT_3D_SIZE 1\n0 0 0 0\n0 x 0\n0 0 0 # comment\n0,0,0\n0x1 0 0\n", "LUT error: Expected 3 data values (1^3 * 3), got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_cube_lut(c.text);
    // An accepted text has no error to read, so the test stops here instead of going on to the
    // message.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
  }
}

TEST(CubeParse, AcceptedTables) {
  // Returns an empty table after a failed parse, so the caller's checks still run and report.
  // EXPECT is needed here because the ASSERT macros cannot be used in a function that returns a
  // value.
  auto ok = [](const std::string& text) {
    auto r = parse_cube_lut(text);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : LutData{};
  };
  // Comment and blank lines are passed over, and the quotes around the title are not part of the
  // name. With no DOMAIN lines the range falls back to 0 to 1 on each axis.
  const LutData two = ok("# comment\n\nTITLE \"Film Look\"\n" + cube(2, 8));
  EXPECT_EQ(two.name, "Film Look");
  EXPECT_EQ(two.size, 2u);
  EXPECT_EQ(two.data.size(), 24u);
  EXPECT_EQ(two.domain_min, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(two.domain_max, (std::array<float, 3>{1, 1, 1}));

  // Carriage return and line feed read as line feeds; "+2" is 2; keywords need no blank.
  const LutData crlf = ok("TITLE Look\r\nLUT_3D_SIZE+2\r\nDOMAIN_MIN 0 0 0.5\r\nDOMAIN_MAX 1 1e1 inf\r\n" +
                          std::string("0.1 0.2 0.3\r\n") + data_lines(7));
  EXPECT_EQ(crlf.name, "Look");
  EXPECT_EQ(crlf.size, 2u);
  EXPECT_EQ(crlf.domain_min, (std::array<float, 3>{0, 0, 0.5f}));
  EXPECT_EQ(crlf.domain_max[1], 10.0f);
  EXPECT_TRUE(std::isinf(crlf.domain_max[2]));

  // Data may stand anywhere; only its own order counts. A later size replaces an earlier one.
  const LutData mixed = ok("1 2 3\nLUT_3D_SIZE 5\nTITLE a\nLUT_3D_SIZE 1\nTITLE \"\"b\"\"\n");
  EXPECT_EQ(mixed.data, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(mixed.size, 1u);
  EXPECT_EQ(mixed.name, "b");

  // The words for not-a-number and infinity count as values in mixed case and with a sign. They
  // are tested one by one because NaN never compares equal, not even to itself.
  const LutData words = ok("LUT_3D_SIZE 1\nNaN Infinity -INF\n");
  ASSERT_EQ(words.data.size(), 3u);
  EXPECT_TRUE(std::isnan(words.data[0]));
  EXPECT_TRUE(std::isinf(words.data[1]) && words.data[2] < 0);

  // No title: an empty name. Size 0 without data is an empty table.
  const LutData empty = ok("LUT_3D_SIZE 0\n");
  EXPECT_EQ(empty.size, 0u);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.name, "");
}

TEST(CubeParse, FloatTriplets) {
  // A run of blanks separates like a single one. The parentheses around the array keep the macro
  // from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(*parse_float_triplet("0 0.5   1"), (std::array<float, 3>{0, 0.5f, 1}));
  EXPECT_EQ(parse_float_triplet("0 0").error().message(), "LUT error: Expected 3 float values, got 2: '0 0'");
  EXPECT_EQ(parse_float_triplet("").error().message(), "LUT error: Expected 3 float values, got 0: ''");
  EXPECT_EQ(parse_float_triplet("1 x 1").error().message(), "LUT error: Invalid float: x");
  // A missing digit on one side of the point, a leading plus and a capital exponent are accepted.
  // A point with no digit at all, or an exponent without digits, is refused below.
  EXPECT_EQ(*parse_float_triplet("-.5 +1. 2E-1"), (std::array<float, 3>{-0.5f, 1.0f, 0.2f}));
  EXPECT_EQ(parse_float_triplet("1 1,5 1").error().message(), "LUT error: Invalid float: 1,5") << "never a locale comma";
  EXPECT_EQ(parse_float_triplet("1 . 1").error().message(), "LUT error: Invalid float: .");
  EXPECT_EQ(parse_float_triplet("1e 1 1").error().message(), "LUT error: Invalid float: 1e");
  // Numbers beyond the range of float are not errors: too large becomes infinity with its sign
  // kept, too small becomes zero.
  EXPECT_EQ((*parse_float_triplet("1e999 -1e999 1e-999")), (std::array<float, 3>{std::numeric_limits<float>::infinity(),
                                                                                  -std::numeric_limits<float>::infinity(),
                                                                                  0.0f}));
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty registry
// and its own folder.
class BundledLuts : public ::testing::Test {
protected:
  void write(const std::string& rel, const std::string& text) { test::write_file(base.path() / rel, text); }
  // Keeps the order in which lut_entries lists the tables, so a comparison with a whole vector
  // checks the order too.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : lut_entries(registry)) out.push_back(e.id);
    return out;
  }
  test::TempDir base;
  LutRegistry registry;
};

TEST_F(BundledLuts, NoFolderOrNoManifestLoadsNothing) {
  {
    // The inner block ends this capture before the second one opens. A missing folder is reported
    // in the log but still counts as success.
    test::LogCapture log("holvex_lib::lut");
    ASSERT_TRUE(load_bundled_luts(registry, base.path()));
    EXPECT_TRUE(log.has("No bundled LUTs directory found under " + base.path().string()));
  }
  // resources/luts wins even without a manifest, though luts has one.
  fs::create_directories(base.path() / "resources" / "luts");
  write("luts/manifest.json", R"([{"key":"a","name":"A","file":"a.cube"}])");
  write("luts/a.cube", cube(1, 1));
  test::LogCapture log("holvex_lib::lut");
  ASSERT_TRUE(load_bundled_luts(registry, base.path()));
  EXPECT_TRUE(log.has("No LUT manifest found at " + (base.path() / "resources" / "luts" / "manifest.json").string()));
  EXPECT_TRUE(ids().empty());
}

TEST_F(BundledLuts, EntriesLoadSkipAndReplace) {
  // Entries may be objects or arrays in field order, and an unknown key such as "extra" is
  // ignored. The first and last entries share a key to show that the later one wins.
  write("luts/manifest.json", R"([
    {"key":"slog3-to-rec709","name":"S-Log3 to Rec.709","file":"s.cube","camera_log":"S-Log3","extra":1},
    {"key":"missing","name":"Missing","file":"nothing.cube"},
    {"key":"broken","name":"Broken","file":"broken.cube","camera_log":null},
    ["vlog-to-rec709","V-Log","v.cube",null],
    {"key":"slog3-to-rec709","name":"S-Log3 again","file":"sub/s2.cube"}
  ])");
  write("luts/s.cube", cube(1, 1));
  // Size 2 tells this table apart from the size 1 table it replaces.
  write("luts/sub/s2.cube", cube(2, 8));
  write("luts/broken.cube", cube(2, 1));
  write("luts/v.cube", "TITLE ignored\n" + cube(1, 1));
  test::LogCapture log("holvex_lib::lut");
  ASSERT_TRUE(load_bundled_luts(registry, base.path()));
  EXPECT_TRUE(log.has("Bundled LUT file not found: " + (base.path() / "luts" / "nothing.cube").string()));
  EXPECT_TRUE(log.has("Failed to load bundled LUT broken.cube: LUT error: Expected 24 data values (2^3 * 3), got 3"));
  EXPECT_TRUE(log.has("Loaded bundled LUT: V-Log (1x1x1)"));
  EXPECT_TRUE(log.has("Loaded bundled LUT: S-Log3 again (2x2x2)"));
  // Three files load, but two of them share a key, so the total counts 2 tables and not 3 loads.
  EXPECT_TRUE(log.has("Loaded 2 bundled LUTs"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"slog3-to-rec709", "vlog-to-rec709"}));
  const auto later = load_lut_data(registry, "slog3-to-rec709");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->name, "S-Log3 again");
  EXPECT_EQ(later->size, 2u);
  EXPECT_EQ(later->source, LutSource::bundled("slog3-to-rec709"));
  const auto v = load_lut_data(registry, "vlog-to-rec709");
  // Comparing text rather than parsed JSON also pins the key order. The name comes from the
  // manifest, not from the TITLE line in v.cube.
  EXPECT_EQ(to_json_text(lut_entry_to_json(to_lut_entry(*v))),
            R"({"id":"vlog-to-rec709","name":"V-Log","size":1,"source":{"Bundled":{"key":"vlog-to-rec709"}},"camera_log":null})");
}

TEST_F(BundledLuts, AFaultyManifestLoadsNothingAndStartUpLogsIt) {
  struct Case {
    const char* what;
    std::string manifest;
    std::string logged;
  };
  // The array form needs its fourth element even when it is null, whereas an object may leave
  // camera_log out. An unknown key is ignored once but refused when repeated. The byte 0xff cannot
  // occur in UTF-8, so that case fails as a read error before any JSON is parsed.
  const Case cases[] = {
      {"an object", R"({"key":"a"})",
       "Failed to load bundled LUTs: LUT error: Failed to parse LUT manifest: invalid type: map, expected a sequence"},
      {"an entry without file", R"([{"key":"a","name":"A"}])",
       "Failed to load bundled LUTs: LUT error: Failed to parse LUT manifest: missing field `file`"},
      {"an entry array too short", R"([["a","A","a.cube"]])",
       "Failed to load bundled LUTs: LUT error: Failed to parse LUT manifest: invalid length 3, expected struct "
       "BundledLutEntry with 4 elements"},
      {"a name that is a number", R"([{"key":"a","name":5,"file":"a.cube"}])",
       "Failed to load bundled LUTs: LUT error: Failed to parse LUT manifest: invalid type: integer `5`, expected a "
       "string"},
      {"a key given twice", R"([{"key":"a","name":"A","file":"a.cube","name":"B"}])",
       "Failed to load bundled LUTs: LUT error: Failed to parse LUT manifest: duplicate field `name`"},
      {"an ignored key given twice", R"([{"key":"a","name":"A","file":"a.cube","x":1,"x":2}])",
       "Failed to load bundled LUTs: LUT error: Failed to parse LUT manifest: duplicate field `x`"},
      {"not UTF-8", "[\xff]", "Failed to load bundled LUTs: IO error: stream did not contain valid UTF-8"},
  };
  // The table the manifests name does exist, so an empty registry must come from the manifest and
  // not from a missing file.
  write("luts/a.cube", cube(1, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("luts/manifest.json", c.manifest);
    test::LogCapture log("holvex_lib");
    // The registry is shared by the cases, so an entry left behind by one would also fail those
    // after it.
    app::load_bundled_luts_at_startup(registry, base.path());
    EXPECT_TRUE(log.has(c.logged)) << (log.lines().empty() ? "" : log.lines().back());
    EXPECT_TRUE(ids().empty());
  }
}

TEST(LutRegistryOps, ImportFetchAndSuggest) {
  test::TempDir dir;
  const fs::path file = dir.path() / "look.cube";
  test::write_file(file, "TITLE \"Day\"\nLUT_3D_SIZE 1\n0.25 0.5 1\n");
  LutRegistry registry;
  // Importing the same path twice gives two entries with different ids and the same source, so a
  // path does not identify a table.
  auto a = import_lut_file(registry, file);
  auto b = import_lut_file(registry, file);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->id.size(), 36u);
  EXPECT_EQ(a->source, LutSource::user_loaded(file.string()));
  EXPECT_EQ(b->source, a->source);
  EXPECT_EQ(lut_entries(registry).size(), 2u);
  auto data = load_lut_data(registry, a->id);
  ASSERT_TRUE(data);
  // The path is inserted unescaped, which matches as long as it holds no quote or backslash. The
  // data values are exact in binary, so they print in short form.
  EXPECT_EQ(to_json_text(lut_data_to_json(*data)),
            R"({"id":")" + a->id + R"(","name":"Day","size":1,"domain_min":[0.0,0.0,0.0],"domain_max":[1.0,1.0,1.0],)" +
                R"("data":[0.25,0.5,1.0],"source":{"UserLoaded":{"path":")" + file.string() + R"("}}})");

  EXPECT_EQ(load_lut_data(registry, "nope").error().message(), "Not found: LUT not found: nope");
  // The bad byte is found before parsing, so the answer is a read error and not the missing size.
  test::write_file(dir.path() / "bad.cube", "TITLE x\n\xff\n");
  EXPECT_EQ(import_lut_file(registry, dir.path() / "bad.cube").error().message(),
            "IO error: stream did not contain valid UTF-8");
  EXPECT_EQ(import_lut_file(registry, dir.path() / "absent.cube").error().message(),
            "IO error: Cannot open " + (dir.path() / "absent.cube").string() + ": No such file or directory");
  EXPECT_EQ(lut_entries(registry).size(), 2u) << "a failed import changes nothing";

  using Opt = std::optional<std::string>;
  // Each row is model, codec and expected key. A given model settles the matter: Canon with XAVC
  // gets nothing, while the same codec without a model, in any mix of case, gives slog3-to-rec709.
  const std::tuple<Opt, Opt, Opt> suggestions[] = {
      {"Sony", "ProRes", "slog3-to-rec709"}, {"Sony", std::nullopt, "slog3-to-rec709"},
      {"Canon", "XAVC", std::nullopt},       {std::nullopt, "XaVc S", "slog3-to-rec709"},
      {"Panasonic", std::nullopt, "vlog-to-rec709"}, {"ARRI ALEXA", std::nullopt, "logc-to-rec709"},
      {"RED", std::nullopt, "redlog-to-rec709"}, {"Blackmagic", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt}};
  for (const auto& [model, codec, expected] : suggestions)
    EXPECT_EQ(suggest_lut(model, codec), expected) << model.value_or("-") << "/" << codec.value_or("-");
}

TEST(LutCommands, ThroughTheHarness) {
  test::TempDir dir;
  const fs::path file = dir.path() / "looks" / "day.cube";
  test::write_file(file, "LUT_3D_SIZE 1\n0 0 0\n");
  test::HarnessProcess h(dir.path() / "data");
  EXPECT_EQ(h.call_text("get_luts"), "[]");
  const auto imported = h.call("import_user_lut", {{"path", file.string()}});
  ASSERT_TRUE(test::is_ok(imported)) << imported;
  const std::string id = imported["ok"]["id"];
  EXPECT_EQ(imported["ok"]["source"], (json{{"UserLoaded", {{"path", file.string()}}}}));
  EXPECT_EQ(h.call("get_luts")["ok"].size(), 1u);
  EXPECT_EQ(h.call("load_lut_data", {{"lutId", id}})["ok"]["data"], (json{0.0, 0.0, 0.0}));
  EXPECT_EQ(test::err_of(h.call("load_lut_data", {{"lutId", "nope"}})), "Not found: LUT not found: nope");
  // The path leads back to the file imported above, so it is refused for its ".." and not because
  // the file is missing.
  const std::string traversal = (dir.path() / "looks" / ".." / "looks" / "day.cube").string();
  EXPECT_EQ(test::err_of(h.call("import_user_lut", {{"path", traversal}})),
            "IO error: Path traversal not allowed: " + traversal);
  EXPECT_EQ(h.call_text("suggest_lut", {{"cameraModel", "Sony"}}), "\"slog3-to-rec709\"");
  EXPECT_EQ(h.call_text("suggest_lut", {{"cameraModel", "Canon"}, {"codec", "XAVC"}}), "null");
  // An explicit null is accepted like an argument left out.
  EXPECT_EQ(h.call_text("suggest_lut", {{"cameraModel", nullptr}, {"codec", nullptr}}), "null");
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::lut
