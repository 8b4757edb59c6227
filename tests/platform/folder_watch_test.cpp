/*
 * Drives FolderWatch with real changes in temporary folders and checks what its handlers are told.
 * The handlers run on the watcher's thread, so whatever they share with the test is kept under a
 * mutex or in an atomic, and the test polls with eventually instead of expecting an event at once.
 * What the handlers capture is declared before the watch, so it outlives it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/folder_watch.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the handlers saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<FolderChangeKind, std::string>> changes;
  std::vector<std::string> errors;

  FolderWatchHandlers handlers() {
    // Captures this, so the object must stay in place for as long as the watch runs.
    return {[this](const FolderChange& c) {
              std::lock_guard lock(mu);
              // Keeps the last path component and marks folders with a slash, so a new folder
              // extra.dll is recorded as "extra.dll/".
              changes.emplace_back(c.kind, c.path.filename().string() + (c.is_dir ? "/" : ""));
            },
            [this](std::string_view e) {
              std::lock_guard lock(mu);
              errors.emplace_back(e);
            }};
  }
  bool has(FolderChangeKind k, const std::string& name) {
    std::lock_guard lock(mu);
    return std::find(changes.begin(), changes.end(), std::pair{k, name}) != changes.end();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return changes.size();
  }
};

TEST(FolderWatchTest, ReportsTheFolderOwnEntriesWithFullPaths) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  Seen seen;
  std::vector<fs::path> paths;
  std::mutex mu;
  auto handlers = seen.handlers();
  // Copied before on_change is replaced, so that the wrapper can pass each change on to the
  // recorder.
  auto inner = handlers.on_change;
  handlers.on_change = [&](const FolderChange& c) {
    {
      std::lock_guard lock(mu);
      paths.push_back(c.path);
    }
    inner(c);
  };
  auto watch = FolderWatch::start(dir.path(), std::move(handlers));
  ASSERT_TRUE(watch) << watch.error().description;

  test::write_file(dir.path() / "X.dll", "one");
  // Waits for the later of the two events; Created comes before it and can then be checked without
  // waiting. The rename below does the same with RenamedTo.
  ASSERT_TRUE(test::eventually([&] { return seen.has(FolderChangeKind::Modified, "X.dll"); }));
  EXPECT_TRUE(seen.has(FolderChangeKind::Created, "X.dll"));

  fs::rename(dir.path() / "X.dll", dir.path() / "X.dll.bak");
  ASSERT_TRUE(test::eventually([&] { return seen.has(FolderChangeKind::RenamedTo, "X.dll.bak"); }));
  EXPECT_TRUE(seen.has(FolderChangeKind::RenamedFrom, "X.dll"));

  fs::remove(dir.path() / "X.dll.bak");
  fs::create_directory(dir.path() / "extra.dll");
  test::write_file(dir.path() / "sub" / "inside.dll", "not reported");
  test::write_file(dir.path() / "last.so", "x");
  // last.so is written last and serves as a marker: once it is reported, the earlier changes have
  // been too, so the absence of inside.dll means something.
  ASSERT_TRUE(test::eventually([&] { return seen.has(FolderChangeKind::Modified, "last.so"); }));
  EXPECT_TRUE(seen.has(FolderChangeKind::Removed, "X.dll.bak"));
  EXPECT_TRUE(seen.has(FolderChangeKind::Created, "extra.dll/"));
  std::lock_guard lock(mu);
  for (const auto& p : paths) {
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_NE(p.filename(), "inside.dll");
  }
  EXPECT_TRUE(seen.errors.empty());
}

TEST(FolderWatchTest, StartFailuresSayWhichStep) {
  test::TempDir dir;
  test::write_file(dir.path() / "file", "");
  for (const auto& [path, text] : {std::pair{dir.path() / "missing", "No such file or directory"},
                                   std::pair{dir.path() / "file", "Not a directory"}}) {
    // Empty handlers will do, as no watch comes about to call them.
    auto watch = FolderWatch::start(path, {});
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().stage, FolderWatchError::Stage::Watch);
    EXPECT_EQ(watch.error().description, text);
  }
}

TEST(FolderWatchTest, StopEndsTheHandlersAndTheThread) {
  test::TempDir dir;
  Seen seen;
  auto watch = FolderWatch::start(dir.path(), seen.handlers());
  ASSERT_TRUE(watch);
  test::write_file(dir.path() / "a.so", "a");
  // A new file with content gives at least two changes, Created and Modified.
  ASSERT_TRUE(test::eventually([&] { return seen.count() >= 2; }));
  (*watch)->stop();
  // Counted after stop() has returned: from then on no handler may add to it.
  const auto before = seen.count();
  test::write_file(dir.path() / "b.so", "b");
  std::this_thread::sleep_for(100ms);  // time for an event that must not come
  EXPECT_EQ(seen.count(), before);
  watch->reset();  // stopping twice is harmless
}

TEST(FolderWatchTest, AHandlerMayDropItsOwnWatcher) {
  test::TempDir dir;
  std::unique_ptr<FolderWatch> watch;
  std::atomic<bool> dropped{false};
  std::mutex mu;
  auto started = FolderWatch::start(dir.path(), {[&](const FolderChange&) {
                                                   std::lock_guard lock(mu);
                                                   // Still null until the test has handed the watch
                                                   // over, so an earlier event would be passed by.
                                                   if (watch) {
                                                     // This destroys the watcher on its own thread, where
                                                     // joining that thread would mean waiting for itself.
                                                     watch.reset();
                                                     dropped = true;
                                                   }
                                                 },
                                                 {}});
  ASSERT_TRUE(started);
  {
    std::lock_guard lock(mu);
    // Moved out so that this pointer is the sole owner and the reset in the handler really
    // destroys the watcher. The file is written only afterwards, so its event finds the pointer
    // set.
    watch = std::move(*started);
  }
  test::write_file(dir.path() / "c.so", "c");
  EXPECT_TRUE(test::eventually([&] { return dropped.load(); }));
}

TEST(FolderWatchTest, TheWatchedFolderGoingIsAnError) {
  test::TempDir parent;
  const fs::path dir = parent.path() / "plugins";
  fs::create_directory(dir);
  Seen seen;
  auto watch = FolderWatch::start(dir, seen.handlers());
  ASSERT_TRUE(watch);
  fs::remove(dir);
  ASSERT_TRUE(test::eventually([&] {
    // The lock is held for one poll at a time, which leaves the handler room to add the error.
    std::lock_guard lock(seen.mu);
    return !seen.errors.empty();
  }));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.errors[0], "the watched folder " + dir.string() + " was removed or moved");
}

}  // namespace
}  // namespace holvex::platform
