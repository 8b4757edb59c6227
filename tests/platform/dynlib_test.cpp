/*
 * Loads a small test plugin through DynamicLibrary and checks the whole life of a handle: open,
 * typed look-up, call, move and close. Failures come back as the loader's own text, so the
 * expected strings are those of the Linux loader. The plugin has to be built into the test-plugins
 * folder beside the test binary first.
 */
#include <gtest/gtest.h>

#include "platform/dynlib.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/temp_dir.hpp"

namespace holvex::platform {
namespace {

namespace fs = std::filesystem;

fs::path test_plugin(const char* name) { return test::binary_dir() / "test-plugins" / (std::string(name) + ".so"); }

TEST(DynamicLibraryTest, OpensCallsAndLooksUpByExactName) {
  auto lib = DynamicLibrary::open(test_plugin("barcam"));
  ASSERT_TRUE(lib) << lib.error();
  auto init = lib->function<const char*()>("holvex_plugin_init");
  auto destroy = lib->function<void(const char*)>("holvex_plugin_destroy");
  auto live = lib->function<int()>("holvex_test_live_texts");
  // Each look-up gives a result that may hold an error, so all three are checked before any is
  // dereferenced.
  ASSERT_TRUE(init && destroy && live);
  const char* text = (*init)();
  ASSERT_NE(text, nullptr);
  // The first 17 characters run up to the comma after the name; what follows in the JSON is left
  // open.
  EXPECT_EQ(std::string(text).substr(0, 17), R"({"name":"barcam",)");
  // The plugin counts the texts it has handed out: one after init, none once destroy has taken it
  // back.
  EXPECT_EQ((*live)(), 1);
  (*destroy)(text);
  EXPECT_EQ((*live)(), 0);

  // The loader's own words for a symbol that is not exported (names are not decorated).
  for (const char* missing : {"holvex_plugin_nope", "HOLVEX_PLUGIN_INIT", "json_escape"}) {
    auto s = lib->symbol(missing);
    ASSERT_FALSE(s) << missing;
    EXPECT_NE(s.error().find(std::string("undefined symbol: ") + missing), std::string::npos) << s.error();
  }
}

TEST(DynamicLibraryTest, FailuresCarryTheLoaderText) {
  test::TempDir dir;
  test::write_file(dir.path() / "notes.so", std::string(200, 'x'));  // long enough to have its header read
  struct Case {
    fs::path path;
    const char* text;
  };
  const Case cases[] = {
      {dir.path() / "absent.so", "No such file or directory"},
      {dir.path() / "notes.so", "invalid ELF header"},
      {dir.path(), "cannot read file data"},
      // A bare name is the working folder's file, never a library found on the search path.
      {"libc.so.6", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto lib = DynamicLibrary::open(c.path);
    ASSERT_FALSE(lib);
    EXPECT_NE(lib.error().find(c.text), std::string::npos) << lib.error();
  }
}

TEST(DynamicLibraryTest, MovesOwnershipAndClosesOnce) {
  auto lib = DynamicLibrary::open(test_plugin("barcam"));
  ASSERT_TRUE(lib) << lib.error();
  DynamicLibrary moved = std::move(*lib);
  // The moved-from handle is empty, so only the new one closes the library.
  EXPECT_FALSE(*lib);
  EXPECT_TRUE(moved);
  // A look-up on an empty handle is an error result, not a crash.
  EXPECT_FALSE(lib->symbol("holvex_plugin_init"));
  EXPECT_TRUE(moved.symbol("holvex_plugin_init"));
  moved.close();
  EXPECT_FALSE(moved);
  moved.close();  // nothing left to close
}

}  // namespace
}  // namespace holvex::platform
