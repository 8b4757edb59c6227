/*
 * Runs the plugin directory watcher on real temporary directories and checks which file changes
 * come out as events and log lines. A Recorder is handed to start_plugin_watcher as its event sink
 * and keeps what it is given; the tests change files, poll with eventually until an expected event
 * or log line shows up, and then examine the whole record. What must not be reported can only be
 * judged after such a later signal has arrived, so the order of the file operations matters.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "base/events.hpp"
#include "base/json.hpp"
#include "plugin/watcher.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::plugin {
namespace {

namespace fs = std::filesystem;

// Events may arrive while the test is polling, so each access to seen holds mu.
struct Recorder : base::EventSink {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // name, payload JSON
  void emit(std::string_view name, const std::string& payload) override {
    std::lock_guard lock(mu);
    seen.emplace_back(name, payload);
  }
  bool has(const std::string& name, const fs::path& p) {
    std::lock_guard lock(mu);
    // The payload is the path as a JSON string, so it is compared with its quotes and escapes, not
    // as bare path text.
    const std::string payload = to_json_text(json(p.string()));
    return std::find(seen.begin(), seen.end(), std::pair{name, payload}) != seen.end();
  }
  // Returns a copy, so the caller can loop over it without holding the lock.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(PluginWatcherTest, ReportsLibraryFilesOnly) {
  test::TempDir dir;
  Recorder events;
  test::LogCapture log("holvex_lib::plugin::watcher");
  auto watch = start_plugin_watcher(dir.path(), events);
  ASSERT_TRUE(watch) << watch.error().message();
  const fs::path p = dir.path();

  // Waiting here makes sure X.dll was noticed before the rename below takes it away.
  test::write_file(p / "X.dll", "library");
  ASSERT_TRUE(test::eventually([&] { return events.has("plugin-changed", p / "X.dll"); }));
  EXPECT_TRUE(log.has("Plugin changed: " + (p / "X.dll").string()));
  fs::rename(p / "X.dll", p / "X.dll.bak");
  test::write_file(p / "notes.txt", "");
  // A library name can also appear through a rename, without the file being written under that
  // name.
  fs::rename(p / "notes.txt", p / "Y.dll");
  // A directory counts too: the name alone decides, not the kind of entry.
  fs::create_directory(p / "extra.dll");
  test::write_file(p / "X.so", "");
  test::write_file(p / "X.dylib", "");
  fs::remove(p / "Y.dll");
  // None of these is a library name.
  for (const char* name : {"X.DLL", ".dll", "noext", "X.dll.sig", ".X.dll.download", "X.dll.tmp"})
    test::write_file(p / name, "");
  // The parent_path check at the end fails if an event for this nested file is reported.
  test::write_file(p / "sub" / "inner.dll", "");
  // Serves as the end marker: once its event is recorded, the events of the steps before it are
  // expected to be there too.
  test::write_file(p / "last.so", "");
  ASSERT_TRUE(test::eventually([&] { return events.has("plugin-changed", p / "last.so"); }));

  EXPECT_TRUE(events.has("plugin-changed", p / "Y.dll"));
  EXPECT_TRUE(events.has("plugin-changed", p / "extra.dll"));
  EXPECT_TRUE(events.has("plugin-changed", p / "X.so"));
  EXPECT_TRUE(events.has("plugin-changed", p / "X.dylib"));
  EXPECT_TRUE(events.has("plugin-removed", p / "Y.dll"));
  EXPECT_TRUE(log.has("Plugin removed: " + (p / "Y.dll").string()));
  const std::set<std::string> libraries = {"X.dll", "Y.dll", "extra.dll", "X.so", "X.dylib", "last.so"};
  for (const auto& [name, payload] : events.all()) {
    EXPECT_TRUE(name == "plugin-changed" || name == "plugin-removed") << name;
    const fs::path path = json::parse(payload).get<std::string>();
    EXPECT_EQ(path.parent_path(), p) << payload;
    EXPECT_TRUE(libraries.contains(path.filename().string())) << payload;
  }
}

TEST(PluginWatcherTest, StartFailuresAndWatcherErrors) {
  test::TempDir dir;
  Recorder events;
  auto missing = start_plugin_watcher(dir.path() / "none", events);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Plugin error: Failed to watch " + (dir.path() / "none").string() + ": No such file or directory");

  test::LogCapture log("holvex_lib::plugin::watcher");
  fs::create_directory(dir.path() / "plugins");
  auto watch = start_plugin_watcher(dir.path() / "plugins", events);
  ASSERT_TRUE(watch);
  // Taking away the watched directory itself must be logged as an error and emit no event.
  fs::remove(dir.path() / "plugins");
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& l : log.lines())
      if (l.starts_with("Plugin watcher error: ")) return true;
    return false;
  }));
  EXPECT_TRUE(events.all().empty());
}

}  // namespace
}  // namespace holvex::plugin
