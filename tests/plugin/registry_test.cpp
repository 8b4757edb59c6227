#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "plugin/plugin_fixture.hpp"
#include "plugin/registry.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::plugin {
namespace {

namespace fs = std::filesystem;

struct RegistryTest : ::testing::Test {
  test::PluginFolder folder;
  PluginRegistry registry;
  std::vector<std::string> scan() {
    // The scan takes the lock itself.
    return scan_plugins_dir(registry, folder.plugins);
  }
};

TEST_F(RegistryTest, ScansOnlyLibraryNamesAndLogsFailures) {
  folder.add("barcam", "barcam.dll");
  folder.add("r3d", "redish.so");
  folder.add("barcam", "UPPER.DLL");          // skipped: the extension is case-sensitive
  folder.add("barcam", "barcam.dll.bak");     // skipped
  folder.add("barcam", ".dll");               // no extension at all
  test::write_file(folder.plugins / "readme.txt", "text");
  fs::create_directory(folder.plugins / "folder.dll");  // handed to loading, and fails
  test::write_file(folder.plugins / "sub" / "inner.dll", "never looked at");

  test::LogCapture log("holvex_lib::plugin::registry");
  auto names = scan();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"barcam", "redish"}));
  EXPECT_TRUE(log.has("Loaded plugin: barcam"));
  std::size_t failures = 0;
  for (const auto& l : log.lines()) {
    if (!l.starts_with("Failed to load plugin ")) continue;
    ++failures;
    EXPECT_TRUE(l.starts_with("Failed to load plugin " + (folder.plugins / "folder.dll").string() + ": Plugin error: "))
        << l;
  }
  EXPECT_EQ(failures, 1u);

  const auto list = list_plugins(registry);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "barcam") << "listed by name";
  EXPECT_EQ(list[0].formats, std::vector<std::string>{"barcam"});
  EXPECT_TRUE(list[0].loaded);
  EXPECT_EQ(list[1].description, "R3D anywhere near the root");
}

TEST_F(RegistryTest, AnUnreadableFolderIsAWarningAndNothing) {
  test::LogCapture log("holvex_lib::plugin::registry");
  const fs::path missing = folder.dir.path() / "missing";
  EXPECT_TRUE(scan_plugins_dir(registry, missing).empty());
  EXPECT_TRUE(log.has("Failed to read plugins directory " + missing.string() + ": No such file or directory"));
}

TEST_F(RegistryTest, ReloadingLoadsAgainAndALaterNameReplaces) {
  folder.add("barcam", "a.dll");
  EXPECT_EQ(scan(), std::vector<std::string>{"barcam"});
  EXPECT_EQ(scan(), std::vector<std::string>{"barcam"}) << "loaded again, not skipped";

  // A second library of the same name: both load, one entry remains.
  folder.add("barcam_v2", "b.dll");
  auto names = scan();
  EXPECT_EQ(names, (std::vector<std::string>{"barcam", "barcam"}));
  ASSERT_EQ(registry.plugins_by_name.size(), 1u);
  const auto& kept = registry.plugins_by_name.at("barcam");
  EXPECT_EQ(registry.format_owners.at("barcam"), "barcam");

  // A deleted library stays listed, detectable and parses.
  const fs::path kept_path = kept.library_path;
  fs::remove(kept_path);
  fs::remove(kept_path.string() + ".sig");
  scan();
  ASSERT_EQ(list_plugins(registry).size(), 1u);
  test::TempDir card;
  test::write_file(card.path() / "BARCAM.XML", "<x/>");
  EXPECT_EQ(registry.match_format(card.path()), "barcam");
  std::lock_guard lock(registry.mutex());
  auto parsed = parse_with_plugin(registry, "barcam", card.path());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->camera_serial, "BC-0042");
  auto none = parse_with_plugin(registry, "nobody", card.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Plugin error: No plugin for format: nobody");
}

// Libraries of the folder in the order a scan lists them.
std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (is_plugin_library_name(e.path())) out.push_back(e.path());
  return out;
}

// A plug-in installed under its file name and a copy of it put in by hand under another:
// the installed library is the one loaded, wherever the copy lists, and no file is removed.
TEST_F(RegistryTest, TheLibraryAtTheInstallsFileNameWinsOverAHandCopy) {
  const fs::path installed = folder.add("barcam_v2", "barcam.dll");  // 2.0.0
  // Hand copies (1.2.9) until one lists after the installed library, where it used to win.
  std::vector<fs::path> copies;
  auto after_installed = [&] {
    const auto order = listing(folder.plugins);
    const auto at = std::find(order.begin(), order.end(), installed);
    return std::any_of(at, order.end(), [&](const fs::path& p) { return p != installed && p.extension() == ".so"; });
  };
  while (!after_installed()) {
    ASSERT_LT(copies.size(), 64u) << "no copy lists after the installed library";
    copies.push_back(folder.add("barcam", "hand-" + std::to_string(copies.size()) + ".so"));
  }

  std::vector<ScannedLibrary> scanned;
  test::LogCapture log("holvex_lib::plugin::registry");
  scan_plugins_dir(registry, folder.plugins, nullptr, &scanned);
  ASSERT_EQ(registry.plugins_by_name.size(), 1u);
  EXPECT_EQ(registry.plugins_by_name.at("barcam").library_path, installed);
  EXPECT_EQ(registry.plugins_by_name.at("barcam").manifest.version, "2.0.0");
  ASSERT_EQ(scanned.size(), copies.size() + 1);
  std::size_t passed_over = 0;
  bool seen_installed = false;
  for (const auto& lib : scanned) {
    EXPECT_EQ(lib.name, "barcam");
    seen_installed = seen_installed || lib.library == installed;
    // Copies listed before the installed library are replaced by it, later ones passed over.
    EXPECT_EQ(lib.entered, !seen_installed || lib.library == installed) << lib.library;
    if (!lib.entered) {
      ++passed_over;
      EXPECT_TRUE(log.has("Plugin barcam in " + lib.library.string() + " is not loaded: " + installed.string() +
                          " declares the same plugin"));
    }
  }
  EXPECT_GE(passed_over, 1u);
  for (const auto& f : copies) EXPECT_TRUE(fs::exists(f)) << f;

  // Without a library at the install's file name the later listed one wins, as before.
  fs::remove(installed);
  fs::remove(installed.string() + ".sig");
  scan();
  EXPECT_EQ(registry.plugins_by_name.at("barcam").library_path, listing(folder.plugins).back());
  EXPECT_EQ(registry.plugins_by_name.at("barcam").manifest.version, "1.2.9");
}

TEST(PluginDetectionTest, ExtensionsDepthAndCase) {
  test::TempDir card;
  test::write_file(card.path() / "A" / "B" / "clip.r3d", "");
  test::write_file(card.path() / "X" / "Y" / "Z" / "deep.braw", "");
  test::write_file(card.path() / "root.ÉXT", "");
  test::write_file(card.path() / ".hidden", "");
  fs::create_directories(card.path() / "dir.mxf");
  const struct {
    std::vector<std::string> ext;
    bool want;
  } cases[] = {
      {{"R3D"}, true},     // two folders down
      {{"braw"}, false},   // three folders down
      {{"éxt"}, true},     // full Unicode lower-casing on both sides
      {{"ÉXT"}, true},
      {{".r3d"}, false},   // declared without the dot
      {{"hidden"}, false}, // a name whose only dot leads it has no extension
      {{"mxf"}, false},    // a folder is no file
      {{"x", "r3d"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext[0]);
    EXPECT_EQ(matches_format_detection(card.path(), {{}, {}, c.ext}), c.want);
  }
  EXPECT_TRUE(has_file_with_extension(card.path() / "X", {"braw"}, 3));
  EXPECT_FALSE(has_file_with_extension(card.path(), {"r3d"}, 2));
  EXPECT_FALSE(has_file_with_extension(card.path(), {"r3d"}, 0));
  EXPECT_TRUE(matches_format_detection(card.path(), {})) << "three empty lists match every card";
  EXPECT_TRUE(matches_format_detection(card.path(), {{"A/B"}, {"A/B/clip.r3d"}, {}}));
  EXPECT_FALSE(matches_format_detection(card.path(), {{"A/B/clip.r3d"}, {}, {}}));
  EXPECT_FALSE(matches_format_detection(card.path(), {{}, {"A/B"}, {}}));
}

TEST_F(RegistryTest, TheLastRegisteredOwnsAFormatId) {
  const fs::path barcam = folder.add("barcam", "barcam.dll");
  const fs::path clone = folder.add("clone", "clone.dll");
  std::lock_guard lock(registry.mutex());
  ASSERT_TRUE(register_plugin(registry, barcam));
  ASSERT_TRUE(register_plugin(registry, clone));
  EXPECT_EQ(registry.format_owners.at("barcam"), "barclone");
  test::TempDir card;
  test::write_file(card.path() / "BARCAM.XML", "");
  // barcam's rules matched, the clone parses.
  auto r = parse_with_plugin(registry, "barcam", card.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->camera_model, "Clone");
  ASSERT_TRUE(register_plugin(registry, barcam));
  EXPECT_EQ(parse_with_plugin(registry, "barcam", card.path())->camera_model, "Barcam One");
}

TEST(PluginFileNameTest, MapsNamesToSafeLibraryNames) {
  const std::pair<const char*, const char*> ok[] = {
      {"My Plug-in 2.0", "My_Plug-in_2_0.dll"},
      {"../../tools", "tools.dll"},
      {"_barcam_", "barcam.dll"},
      {"Kamera für Kühe", "Kamera_f_r_K_he.dll"},  // one "_" per character, not per byte
      {"a/b\\c", "a_b_c.dll"},
  };
  for (const auto& [name, file] : ok) EXPECT_EQ(plugin_file_name(name).value(), file) << name;
  for (const char* bad : {"", "___", "...", " / ", "ü"}) {
    auto r = plugin_file_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Plugin error: Plugin name is not usable as a file name");
  }
}

}  // namespace
}  // namespace holvex::plugin
