/*
 * Checks the text that passes between the page and the native shell in both directions. Calls
 * posted by the page are parsed into an id, a command and arguments, while replies and events
 * travel back as script text with JSON values in it. Scripts are compared as exact strings, so any
 * change to their shape fails here. The last test pins the wording of the fatal dialog.
 */
#if HOLVEX_HAS_SHELL
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/page_bridge.hpp"
#include "shell/settings.hpp"

using namespace holvex;
using namespace holvex::shell;

TEST(ShellPageBridge, ParsesPostedCalls) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t id;
    const char* cmd;
    const char* args;
  };
  // Missing `args` becomes an empty object, and an array is accepted as it is. The id must be a
  // non-negative integer and `cmd` a string, so -1, 1.5 and "1" are all refused.
  for (const auto& c : std::vector<Case>{
           {R"({"id":7,"cmd":"get_cards","args":{"a":1}})", true, 7, "get_cards", R"({"a":1})"},
           {R"({"id":1,"cmd":"get_cards"})", true, 1, "get_cards", "{}"},
           {R"({"id":2,"cmd":"x","args":[1,2]})", true, 2, "x", "[1,2]"},
           {R"({"id":-1,"cmd":"x"})", false, 0, "", ""},
           {R"({"id":1.5,"cmd":"x"})", false, 0, "", ""},
           {R"({"id":"1","cmd":"x"})", false, 0, "", ""},
           {R"({"cmd":"x"})", false, 0, "", ""},
           {R"({"id":1,"cmd":5})", false, 0, "", ""},
           {R"([1,2])", false, 0, "", ""},
           {R"({"id":1,"cmd":"x")", false, 0, "", ""},
           {"", false, 0, "", ""},
       }) {
    SCOPED_TRACE(c.text);
    auto m = parse_bridge_message(c.text);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->cmd, c.cmd);
    // Compared as parsed JSON, so spacing and key order in the text do not matter.
    EXPECT_EQ(m->args, json::parse(c.args));
  }
}

TEST(ShellPageBridge, RepliesAndEventsAreScriptsWithJsonValues) {
  EXPECT_EQ(reply_script(3, bridge::Reply::success(R"({"a":[1,"x"]})")),
            R"(window.__HOLVEX__&&window.__HOLVEX__.__reply(3,true,{"a":[1,"x"]});)");
  EXPECT_EQ(reply_script(4, bridge::Reply::failure("Command nope not found")),
            R"(window.__HOLVEX__&&window.__HOLVEX__.__reply(4,false,"Command nope not found");)");
  // Text that is not JSON would run as code in the page: the call fails instead.
  for (const char* bad : {"alert(1)", "", "1);alert(2"}) {
    // Pasted in raw, `1);alert(2` would close the `__reply` call early and run the rest as a
    // second statement.
    const auto s = reply_script(5, bridge::Reply::success(bad));
    EXPECT_EQ(s, R"(window.__HOLVEX__&&window.__HOLVEX__.__reply(5,false,"Internal error: malformed reply");)");
  }

  EXPECT_EQ(event_script("card-updated", R"({"id":"card-1"})"),
            R"(window.__HOLVEX__&&window.__HOLVEX__.__event("card-updated",{"id":"card-1"});)");
  // The event name is written as a JSON string, so a quote inside it cannot end the literal.
  EXPECT_EQ(event_script(R"(a"b)", "null"), R"(window.__HOLVEX__&&window.__HOLVEX__.__event("a\"b",null);)");
  // An event with a malformed payload gives no script at all, whereas a malformed reply still
  // answers its id with a failure.
  EXPECT_FALSE(event_script("x", "{").has_value());
  EXPECT_FALSE(event_script("x", "alert(1)").has_value());
}

TEST(ShellSettings, FatalDialogText) {
  EXPECT_EQ(fatal_dialog_text("Database error: disk I/O error", "help@example.org"),
            "Database error: disk I/O error\n\nHolvex will now quit. If this keeps happening, email help@example.org "
            "and attach the Holvex log file.");
  EXPECT_EQ(kFatalTitle, "Holvex could not start");
}
#endif
