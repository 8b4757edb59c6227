/*
 * Checks how the shell answers `plugin:` calls from the page: the access list, updater, file
 * chooser, version, restart and automation events. Most tests build a `ShellOps` on the fixture's
 * app and a fake host, send one call through `call`, and compare the reply's JSON text. The fake
 * host records what reached it, which shows that refused calls had no effect. The final test wires
 * `ShellOps` into a complete application and sends calls through its bridge instead.
 */
#if HOLVEX_HAS_SHELL
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "base/version.hpp"
#include "shell/shell_ops.hpp"
#include "support/temp_dir.hpp"

using namespace holvex;
using namespace holvex::shell;

namespace {

// `called` tells a call that was never answered from one that was answered with a failure.
struct Answer {
  bool called = false;
  bridge::Reply reply;
};

// Runs one operation and returns its answer. The callback holds a reference to the local `a`, so
// this helper suits only operations that reply before `handle` returns. A second reply is reported
// as a test failure.
Answer call(ShellOps& ops, const std::string& name, json args = json::object()) {
  Answer a;
  bridge::PendingCall c;
  c.name = name;
  c.body = std::move(args);
  c.reply = [&a](bridge::Reply r) {
    EXPECT_FALSE(a.called) << "answered twice";
    a.called = true;
    a.reply = std::move(r);
  };
  ops.handle(std::move(c));
  return a;
}

// Member order matters: `app` is built from `tmp` and `runtime`, so they come first and are
// destroyed after it.
class ShellOpsTest : public ::testing::Test {
protected:
  test::TempDir tmp{"holvex-shellops"};
  std::shared_ptr<base::Runtime> runtime = std::make_shared<base::Runtime>();
  bridge::App app{base::AppPaths::under(tmp.path()), runtime};
  std::vector<DialogOptions> dialogs;
  int restarts = 0;

  // Stands in for the native window. The chooser records its options and replies at once with a
  // fixed path, and the restart counts the attempt and returns an error text. Both lambdas capture
  // the fixture, so the host must not outlive it.
  ShellHost host() {
    ShellHost h;
    h.open_dialog = [this](DialogOptions o, std::function<void(bridge::Reply)> reply) {
      dialogs.push_back(o);
      reply(bridge::Reply::success(R"("/picked")"));
    };
    h.restart = [this] {
      ++restarts;
      return std::string("Restart failed: test");
    };
    return h;
  }
};

}  // namespace

TEST_F(ShellOpsTest, OnlyTheListedOperationsPassTheAcl) {
  ShellOps ops(app, host(), BuildSettings{}, /*automation=*/false);
  // Names are matched whole: `plugin:dialog|open ` with a trailing space is refused although the
  // same name without it is allowed. `plugin:automation|emit` is refused here only because
  // automation is off, as the last line of the test shows.
  for (const char* refused : {"plugin:fs|read_file", "plugin:shell|open", "plugin:dialog|save", "plugin:dialog|open ",
                              "plugin:process|exit", "plugin:updater|", "plugin:", "plugin:automation|emit"}) {
    SCOPED_TRACE(refused);
    auto a = call(ops, refused);
    ASSERT_TRUE(a.called);
    EXPECT_FALSE(a.reply.ok);
    EXPECT_EQ(a.reply.json_text, to_json_text(json(std::string("Command ") + refused + " not allowed by ACL")));
  }
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(ShellOps::allowed("plugin:automation|emit", true));
}

TEST_F(ShellOpsTest, UpdaterWithoutEndpointOrKeyNeverStarts) {
  const std::vector<BuildSettings> settings = {
      {"s@x", "", ""}, {"s@x", "updates.example.org", ""}, {"s@x", "", "RWQkey"}};
  for (const auto& s : settings) {
    ShellOps ops(app, host(), s, false);
    for (const char* op : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                           "plugin:updater|download_and_install"}) {
      SCOPED_TRACE(op);
      auto a = call(ops, op);
      ASSERT_TRUE(a.called);
      EXPECT_FALSE(a.reply.ok);
      // This text differs from the access list refusal, so all four operations are allowed by name
      // and stopped later by the missing configuration.
      EXPECT_EQ(a.reply.json_text, to_json_text(json(std::string(kUpdaterNotConfigured))));
    }
  }
}

TEST_F(ShellOpsTest, DialogOptionsAreCheckedBeforeTheChooserOpens) {
  ShellOps ops(app, host(), BuildSettings{}, false);
  // In these JSON initialisers a braced list of name and value pairs becomes an object, so the
  // extra braces around the filter are what make `filters` an array of one.
  auto a = call(ops, "plugin:dialog|open",
                {{"options",
                  {{"directory", false},
                   {"multiple", true},
                   {"title", "Pick LUTs"},
                   {"filters", {{{"name", "LUT"}, {"extensions", {"cube"}}}}}}}});
  ASSERT_TRUE(a.reply.ok);
  EXPECT_EQ(a.reply.json_text, R"("/picked")");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].multiple);
  EXPECT_EQ(dialogs[0].title, "Pick LUTs");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"cube"});

  // Each row breaks one rule: options that are not an object, a flag given as text, a numeric
  // title, a filter without extensions, an extension that is not a string, and filters that are
  // not a list.
  for (const json& bad : std::vector<json>{
           {{"options", "folder"}},
           {{"options", {{"directory", "yes"}}}},
           {{"options", {{"title", 5}}}},
           {{"options", {{"filters", {{{"name", "x"}}}}}}},
           {{"options", {{"filters", {{{"name", "x"}, {"extensions", {1}}}}}}}},
           {{"options", {{"filters", "cube"}}}},
       }) {
    SCOPED_TRACE(bad.dump());
    auto r = call(ops, "plugin:dialog|open", bad);
    ASSERT_TRUE(r.called);
    EXPECT_FALSE(r.reply.ok);
    // Only the start of the message and the command name are pinned, which leaves the named
    // argument and the detail free to vary by case.
    EXPECT_TRUE(r.reply.json_text.starts_with("\"invalid args `")) << r.reply.json_text;
    EXPECT_NE(r.reply.json_text.find("for command `plugin:dialog|open`: "), std::string::npos);
  }
  // The count is still one from the valid call, so none of the bad calls reached the chooser.
  EXPECT_EQ(dialogs.size(), 1u);

  // No options at all: a single-file chooser.
  auto plain = call(ops, "plugin:dialog|open", json::object());
  EXPECT_TRUE(plain.reply.ok);
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_FALSE(dialogs[1].directory);
  EXPECT_FALSE(dialogs[1].multiple);
}

TEST_F(ShellOpsTest, TheVersionIsTheProgramsOwn) {
  ShellOps ops(app, host(), BuildSettings{}, false);
  auto a = call(ops, "plugin:app|version");
  EXPECT_TRUE(a.reply.ok);
  EXPECT_EQ(a.reply.json_text, "\"" + std::string(base::kVersion) + "\"");
}

TEST_F(ShellOpsTest, RestartFailureIsAnswered) {
  ShellOps ops(app, host(), BuildSettings{}, false);
  auto a = call(ops, "plugin:process|restart");
  EXPECT_EQ(restarts, 1);
  // A text returned by the host's `restart` is the reason it failed, and the page receives it as
  // the error.
  EXPECT_FALSE(a.reply.ok);
  EXPECT_EQ(a.reply.json_text, R"("Restart failed: test")");
}

TEST_F(ShellOpsTest, AutomationEmitReachesTheEventSinks) {
  auto sink = std::make_shared<base::RecordingSink>();
  // The sink has to be attached before the call, or the event would go unrecorded.
  app.events().attach(sink);
  ShellOps ops(app, host(), BuildSettings{}, /*automation=*/true);
  auto a = call(ops, "plugin:automation|emit", {{"event", "e2e-ping"}, {"payload", {{"n", 1}}}});
  EXPECT_TRUE(a.reply.ok);
  auto bad = call(ops, "plugin:automation|emit", {{"payload", 1}});
  EXPECT_FALSE(bad.reply.ok);
  // The call without an event name fails and emits nothing, so the sink holds only the first
  // event.
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "e2e-ping");
  EXPECT_EQ(sink->events()[0].payload, R"({"n":1})");
}

TEST(ShellRouter, PluginNamesGoToTheShellNotTheDispatcher) {
  test::TempDir tmp("holvex-router");
  auto application = app::build_application(base::RuntimeCapabilities{}, base::AppPaths::under(tmp.path()));
  ShellOps ops(*application->app, ShellHost{}, BuildSettings{}, false);
  // The router keeps a reference to `ops`, which is destroyed before `application`. That is why
  // the bridge is stopped at the end of the test, while `ops` still exists.
  application->bridge->set_shell_router([&ops](bridge::PendingCall c) { ops.handle(std::move(c)); });

  // Sends a call through the bridge and waits for the reply, which may come from another thread.
  // There is no time limit, so a call that is never answered hangs the test in `get`.
  auto ask = [&](const std::string& name) {
    auto done = std::make_shared<std::promise<bridge::Reply>>();
    auto f = done->get_future();
    bridge::PendingCall c;
    c.name = name;
    c.reply = [done](bridge::Reply r) { done->set_value(std::move(r)); };
    application->bridge->invoke(std::move(c));
    return f.get();
  };
  EXPECT_EQ(ask("plugin:updater|check").json_text, to_json_text(json(std::string(kUpdaterNotConfigured))));
  // The `plugin:` prefix alone decides the route. This name gets the shell's refusal, while the
  // unprefixed unknown name below gets the dispatcher's "not found".
  EXPECT_EQ(ask("plugin:get_cards|x").json_text, R"("Command plugin:get_cards|x not allowed by ACL")");
  EXPECT_EQ(ask("no_such_command").json_text, R"("Command no_such_command not found")");
  auto caps = ask("get_runtime_capabilities");
  EXPECT_TRUE(caps.ok);
  EXPECT_EQ(caps.json_text, R"({"removable_media_enabled":true,"admin_required_at_launch":false,"launch_mode":"normal"})");
  application->bridge->stop();
}
#endif
