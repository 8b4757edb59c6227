/*
 * Loads real plug-in libraries, built as variants of one test plug-in, and checks what load_plugin
 * and call_plugin_parse make of them. Each test places a variant in its own plug-ins folder, loads
 * it and, if that succeeds, calls its parse export through the loaded plug-in. The plug-in counts
 * the texts it has handed out, which lets a test see that each one went back to its destroy
 * export. Failures are compared by message, since the message shows which step refused.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "plugin/loader.hpp"
#include "plugin/plugin_fixture.hpp"
#include "plugin/trust.hpp"

namespace holvex::plugin {
namespace {

namespace fs = std::filesystem;

// Texts the plug-in handed out that the host has not given back.
int live_texts(const LoadedPlugin& p) { return (*p.library.function<int()>("holvex_test_live_texts"))(); }

struct LoaderTest : ::testing::Test {
  test::PluginFolder folder;
};

TEST_F(LoaderTest, LoadsAndParsesThroughTheThreeExports) {
  const fs::path lib = folder.add("barcam", "barcam.dll");
  auto p = load_plugin(lib);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->manifest.name, "barcam");
  EXPECT_EQ(p->manifest.version, "1.2.9");
  EXPECT_EQ(p->library_path, lib) << "the plug-ins folder's file, not the staged copy";
  EXPECT_EQ(live_texts(*p), 0) << "the manifest text went back to destroy";

  // The quotes test two layers of escaping: the plug-in escapes the path inside the clip list,
  // then escapes that whole list again as a string in its result. Both must be undone to get the
  // path back.
  auto r = call_plugin_parse(*p, "/media/card \"one\"");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->clips.size(), 1u);
  EXPECT_EQ(r->clips[0].file_path, "/media/card \"one\"/CLIPS/A001C001.BRC");
  EXPECT_EQ(r->camera_model, "Barcam One");
  EXPECT_EQ(r->camera_serial, "BC-0042");
  EXPECT_TRUE(r->warnings.empty());
  // The result of parse is counted as well, so it must have gone back to destroy like the
  // manifest.
  EXPECT_EQ(live_texts(*p), 0);

  // A path that is no UTF-8 reaches the plug-in with U+FFFD in its place.
  auto lossy = call_plugin_parse(*p, fs::path("/media/\xff"));
  ASSERT_TRUE(lossy);
  // The single byte 0xFF has become the three bytes that encode U+FFFD in UTF-8.
  EXPECT_EQ(lossy->clips[0].file_path, "/media/\xef\xbf\xbd/CLIPS/A001C001.BRC");
}

TEST_F(LoaderTest, LoadFailures) {
  const struct {
    const char* variant;
    std::string message;  // the start of the message
  } cases[] = {
      {"init_null", "Plugin error: Plugin init returned null"},
      {"no_destroy", "Plugin error: Missing holvex_plugin_destroy: "},
      {"no_sdk", "Plugin error: Invalid manifest JSON: missing field `sdk_version` at line 1 column "},
  };
  // Only the start of each message is compared, because the tail comes from the dynamic loader or
  // gives a position in the manifest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    auto p = load_plugin(folder.add(c.variant, std::string(c.variant) + ".dll"));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with(c.message)) << p.error().message();
  }
  auto missing = load_plugin(folder.add("no_destroy", "again.dll"));
  EXPECT_NE(missing.error().message().find("undefined symbol: holvex_plugin_destroy"), std::string::npos);

  // Not a library at all, though signed.
  const fs::path text = folder.plugins / "notes.dll";
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // it is signed.
  std::ofstream(text) << "not a library";
  // The signature takes the file past the gate, so that opening it as a library is the step that
  // fails.
  test::plugin_signing_key().write_signature(text);
  auto not_lib = load_plugin(text);
  ASSERT_FALSE(not_lib);
  EXPECT_TRUE(not_lib.error().message().starts_with("Plugin error: Failed to load " + text.string() + ": "))
      << not_lib.error().message();
  // Unsigned: refused by the gate, before anything is opened.
  auto unsigned_lib = load_plugin(folder.add_unsigned("barcam", "plain.dll"));
  ASSERT_FALSE(unsigned_lib);
  EXPECT_NE(unsigned_lib.error().message().find("is not signed"), std::string::npos);
}

TEST_F(LoaderTest, ParseFailuresLeaveThePluginLoaded) {
  // Loading succeeds without a parse export, which is missed only when parse is called; a missing
  // destroy export already stops the load.
  auto no_parse = load_plugin(folder.add("no_parse", "no_parse.dll"));
  ASSERT_TRUE(no_parse) << no_parse.error().message();
  auto r = call_plugin_parse(*no_parse, "/card");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Plugin error: Missing holvex_plugin_parse: ")) << r.error().message();

  auto bare = load_plugin(folder.add("fail_bare", "fail_bare.dll"));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->manifest.name, "failbare") << "the array form of the manifest";
  auto f = call_plugin_parse(*bare, "/card");
  ASSERT_FALSE(f);
  // The plug-in reports failure without an error text, so nothing follows the prefix.
  EXPECT_EQ(f.error().message(), "Plugin error: ");
  // A result that reports failure is still a text of the plug-in and has to be given back too.
  EXPECT_EQ(live_texts(*bare), 0);

  // The length 7 is passed because the string would otherwise end at the NUL. "/card" fills
  // positions 0 to 4, so the NUL is at 5. The message differs from this variant's usual bare
  // failure, so the path is checked before the plug-in's answer counts.
  auto nul = call_plugin_parse(*bare, fs::path(std::string("/card\0x", 7)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "Plugin error: Invalid path: nul byte found in provided data at position: 5");
}

}  // namespace
}  // namespace holvex::plugin
