/*
 * Checks that integration libraries are loaded and unloaded as their files appear, move and
 * vanish. The watcher puts plugin events on a hub, listeners attached to that hub change the
 * runtime, and a recorder keeps the events, so both the event and its effect can be checked. The
 * first test works through the file system and has to wait for results. The second emits events
 * itself and looks at once.
 */
#include <gtest/gtest.h>

#include "base/events.hpp"
#include "db/database.hpp"
#include "enterprise/capabilities.hpp"
#include "enterprise/events.hpp"
#include "enterprise/health.hpp"
#include "enterprise/runtime.hpp"
#include "enterprise/watcher.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

fs::path lib(const std::string& name) { return test::binary_dir() / "test-integration-libs" / (name + ".so"); }

class IntegrationWatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder has to exist before a watch starts, since a missing one is refused.
    fs::create_directories(folder_);
    auto opened = db::Database::open(dir_.path() / "holvex.db");
    ASSERT_TRUE(opened);
    // The registry is given a function that hands each library path back unchanged.
    runtime_ = std::make_shared<EnterpriseRuntime>(
        *opened, IntegrationRegistry(builtin_capabilities(), [](const fs::path& p) -> Result<fs::path> { return p; }),
        nullptr);
    hub_->attach(recorder_);
    hub_->attach(integration_plugin_listener(runtime_, events::kPluginChanged.name));
    hub_->attach(integration_plugin_listener(runtime_, events::kPluginRemoved.name));
  }
  bool listed(const std::string& id) {
    const auto caps = list_integration_capabilities(*runtime_);
    return std::any_of(caps.begin(), caps.end(), [&](const auto& c) { return c.id == id; });
  }
  // Event payloads are JSON, so a path arrives as a quoted string and must be parsed. A payload of
  // bare text would throw here.
  std::vector<std::string> paths_of(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : recorder_->named(event)) out.push_back(json::parse(e.payload).get<std::string>());
    return out;
  }
  test::TempDir dir_;
  fs::path folder_ = dir_.path() / "integrations";
  std::shared_ptr<EnterpriseRuntime> runtime_;
  std::shared_ptr<base::EventHub> hub_ = std::make_shared<base::EventHub>();
  std::shared_ptr<base::RecordingSink> recorder_ = std::make_shared<base::RecordingSink>();
};

TEST_F(IntegrationWatcherTest, LibrariesComeAndGoWithTheirFiles) {
  auto watch = start_integration_watcher(folder_, hub_);
  ASSERT_TRUE(watch) << watch.error().message();
  const fs::path target = folder_ / "acme.so";
  // The library is copied outside the watched folder and then renamed into it, so it appears there
  // complete and under its final name in one step. A direct copy could be noticed half written.
  fs::copy_file(lib("lib_a"), dir_.path() / "acme.so.tmp");
  fs::rename(dir_.path() / "acme.so.tmp", target);
  ASSERT_TRUE(test::eventually([&] { return listed("acme.a"); }));
  // Read without another wait, so this relies on the event being recorded by the time the library
  // is listed. Only the first path is compared, because the number of change events is not fixed.
  const auto changed = paths_of(events::kPluginChanged.name);
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.front(), target.string());

  // Files that are no library of this name cause nothing.
  test::write_file(folder_ / "X.DLL", "x");
  test::write_file(folder_ / ".dll", "x");
  test::write_file(folder_ / "acme.dll.tmp", "x");
  test::write_file(folder_ / "notes.txt", "x");
  fs::remove(target);
  ASSERT_TRUE(test::eventually([&] { return !listed("acme.a"); }));
  EXPECT_EQ(paths_of(events::kPluginRemoved.name), std::vector<std::string>{target.string()});

  // Moved out of the folder is removed as well.
  fs::copy_file(lib("lib_a"), dir_.path() / "acme.so.tmp");
  fs::rename(dir_.path() / "acme.so.tmp", target);
  ASSERT_TRUE(test::eventually([&] { return listed("acme.a"); }));
  fs::rename(target, dir_.path() / "moved.so");
  ASSERT_TRUE(test::eventually([&] { return !listed("acme.a"); }));
  EXPECT_EQ(paths_of(events::kPluginRemoved.name), (std::vector<std::string>{target.string(), target.string()}));
  // Covers events of both kinds from the whole test, so a stray file or the name moved.so would
  // fail here.
  for (const auto& e : recorder_->events()) {
    const auto p = json::parse(e.payload).get<std::string>();
    EXPECT_EQ(p, target.string()) << e.name;
  }
}

TEST_F(IntegrationWatcherTest, ListenersReloadUnloadAndLogFailures) {
  // Without the watcher an emitted event still reloads or unloads.
  fs::copy_file(lib("lib_a"), folder_ / "a.so");
  // Capturing starts before the first event so that the failed reload below is included.
  test::LogCapture log("holvex_lib::enterprise");
  // The effect is checked straight away, which requires the listeners to have finished when emit
  // returns.
  base::emit(*hub_, events::kPluginChanged, (folder_ / "a.so").string());
  EXPECT_TRUE(listed("acme.a"));
  // A rename away: the old name's reload fails (logged), the new name loads.
  fs::rename(folder_ / "a.so", folder_ / "b.so");
  // The file is gone, so loading fails, but the capability must vanish too: a failed reload does
  // not leave the old library listed.
  base::emit(*hub_, events::kPluginChanged, (folder_ / "a.so").string());
  EXPECT_FALSE(listed("acme.a"));
  const auto logged = log.lines();  // one copy: begin and end of the same vector
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& l) {
    return l.starts_with("Failed to reload integration plugin " + (folder_ / "a.so").string() + ": Plugin error: ");
  }));
  // This payload is a path without JSON quotes, and the listener has to accept that form as well.
  hub_->emit(events::kPluginChanged.name, (folder_ / "b.so").string());  // a bare text payload
  EXPECT_TRUE(listed("acme.a"));
  // Removing a file never loaded changes nothing.
  base::emit(*hub_, events::kPluginRemoved, (folder_ / "never.so").string());
  EXPECT_TRUE(listed("acme.a"));
  // Unloading goes by path: removing never.so left the capability in place, while removing b.so,
  // the path it was loaded from, takes it away.
  base::emit(*hub_, events::kPluginRemoved, (folder_ / "b.so").string());
  EXPECT_FALSE(listed("acme.a"));

  // This folder was never created, so the call must return an error that names it instead of a
  // watch.
  auto missing = start_integration_watcher(dir_.path() / "gone", hub_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Plugin error: Failed to watch integration plugins dir " +
                                                    (dir_.path() / "gone").string() + ": "))
      << missing.error().message();
}

}  // namespace
}  // namespace holvex::enterprise
