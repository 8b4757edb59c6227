// Delivery through send_notification itself: what a disabled channel, unusable settings and
// the SMTP port setting do. The message cases of the channel test command are in
// channel_commands_test.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "workflow/notification.hpp"
#include "workflow/notify_fixture.hpp"

namespace holvex::workflow {
namespace {

using testing::email_config;
using testing::HttpRecorder;
using testing::json;
using testing::SmtpRecorder;

// The name "Night desk" is repeated in the log line that the disabled channel test expects, so the
// two change together. The config is JSON text, which lets a case pass something that does not
// parse.
NotificationChannel channel(std::string type, std::string config, bool enabled = true) {
  return {"id-1", "Night desk", std::move(type), std::move(config), enabled, "2024-01-01T00:00:00+00:00"};
}

// Turns both outcomes into one string, so a table can hold the expected result and a failure
// prints what really came back. It uses message(), which carries the "Workflow error: " prefix.
std::string error_of(const Result<void>& r) { return r ? std::string("<success>") : r.error().message(); }

// Two of the configs could not be used by an enabled channel, one not being JSON and the other
// being empty. Their success shows that the enabled flag is looked at before the settings are.
TEST(NotificationTest, ADisabledChannelSendsNothingWhateverItsSettings) {
  test::TempDir dir;
  HttpRecorder http(dir.path());
  test::LogCapture log("holvex_lib::workflow::notification");
  const NotificationChannel cases[] = {
      channel("webhook", json{{"url", http.url("/hook")}}.dump(), false),
      channel("Slack", "not json at all", false),
      channel("email", "{}", false),
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(send_notification(c, "s", "b")), "<success>") << c.channel_type;
  EXPECT_TRUE(http.requests().empty());
  const auto lines = log.lines();
  // One line for each of the three channels: skipping counts as success, so the log is the only
  // trace it leaves.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Notification channel 'Night desk' is disabled, skipping"), 3)
      << ::testing::PrintToString(lines);
}

TEST(NotificationTest, UnusableSettingsFailBeforeAnythingIsSent) {
  // Nothing listens on this port. A case that slipped past the checks and tried to connect would
  // end in a connection error and not in the message it wants.
  const int closed = test::closed_loopback_port();
  // Starts each time from complete settings and applies one change, so the rest of the config
  // cannot cause the error. The case that breaks from_address and also removes to_address shows
  // that missing members are reported before addresses are parsed.
  auto email = [&](const std::function<void(json&)>& change) {
    json c = email_config("127.0.0.1", closed);
    change(c);
    return c.dump();
  };
  const struct {
    std::string type;
    std::string config;
    std::string subject;
    std::string want;  // whole message, or its start when it ends in "…"
  } cases[] = {
      {"slack", "not json", "s", "Workflow error: Slack config missing 'url'"},
      {"slack", R"({"url":5})", "s", "Workflow error: Slack config missing 'url'"},
      {"teams", R"(["url"])", "s", "Workflow error: Teams config missing 'url'"},
      {"webhook", "{}", "s", "Workflow error: Webhook config missing 'url'"},
      {"webhook", R"({"url":""})", "s", "Workflow error: Webhook POST failed: …"},
      {"webhook", R"({"url":"file:///etc/passwd"})", "s", "Workflow error: Webhook POST failed: …"},
      {" slack", R"({"url":"http://127.0.0.1/"})", "s", "Workflow error: Unknown notification channel type:  slack"},
      {"", "{}", "s", "Workflow error: Unknown notification channel type: "},
      {"email", "{}", "s", "Workflow error: Email config missing 'smtp_host'"},
      {"email", email([](json& c) { c.erase("smtp_password"); }), "s",
       "Workflow error: Email config missing 'smtp_password'"},
      {"email", email([](json& c) { c["from_address"] = "broken"; c.erase("to_address"); }), "s",
       "Workflow error: Email config missing 'to_address'"},
      {"email", email([](json& c) { c["from_address"] = "not an address"; }), "s",
       "Workflow error: Invalid from_address: missing '@' in the address"},
      {"email", email([](json& c) { c["smtp_host"] = "lab.test/x?y#z"; }), "s",
       "Workflow error: Failed to create SMTP transport: smtp_host 'lab.test/x?y#z' is not a host name or address"},
      {"email", email([](json&) {}), "Done\r\nBcc: x@evil.test",
       "Workflow error: Failed to build email: the subject contains a line break"},
      {"email", email([](json& c) { c["to_address"] = "\"Prod\nBcc: x@evil.test\" <prod@lab.test>"; }), "s",
       "Workflow error: Invalid to_address: invalid character byte 0x0A in the display name"},
  };
  test::LogCapture log("holvex_lib::workflow::notification");
  for (const auto& c : cases) {
    const auto got = error_of(send_notification(channel(c.type, c.config), c.subject, "b"));
    // The "…" takes three bytes in UTF-8, hence the 3. It marks cases where only the fixed start
    // of the message is compared and the detail after it is left open.
    if (c.want.ends_with("…")) EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    else EXPECT_EQ(got, c.want) << c.type << " " << c.config;
  }
  // The two blanks before "slack" matter: the type is neither trimmed nor corrected, so " slack"
  // is unknown and is logged just as it was stored.
  EXPECT_TRUE(log.has("Unknown notification channel type:  slack"));
}

TEST(NotificationTest, TheSmtpPortIsAWholeNumberFrom1To65535AndStillStartsTls) {
  // Ports 465 and 587 are privileged and may be in use on the host. A network namespace of its own
  // lets the test bind both.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  test::TempDir dir;
  const auto certs = testing::make_certificates(dir.path());
  // The recorders show certificates signed by this CA, and the client must trust it or STARTTLS
  // would fail in every case.
  test::EnvGuard trust("SSL_CERT_FILE", certs.ca.string());
  // The settings without their port member, as text, so that the number is written as given.
  json base = email_config("127.0.0.1", 1);
  // Each case puts its own port member back, so a leftover one would make the key appear twice.
  base.erase("smtp_port");
  const std::string without_port = base.dump();
  const struct {
    std::string port_member;  // "" leaves smtp_port out
    // A value that is not an integer from 1 to 65535 falls back to 587. That includes the string
    // "465" and also 465.0 and 4.65e2, which equal 465 but are floating-point numbers in JSON.
    int expected;
  } cases[] = {
      {"", 587},   {R"("smtp_port":"465",)", 587}, {R"("smtp_port":465,)", 465},  {R"("smtp_port":70000,)", 587},
      {R"("smtp_port":0,)", 587}, {R"("smtp_port":-25,)", 587}, {R"("smtp_port":465.0,)", 587},
      {R"("smtp_port":4.65e2,)", 587}, {R"("smtp_port":null,)", 587},
  };
  const bool made = test::run_in_new_net_namespace([&] {
    // The lambda is called on the spot to add the port to the shared certificate options. The name
    // "587" also goes into the log's file name, which keeps the two recorders' logs apart in one
    // folder.
    SmtpRecorder submission(dir.path(), "587", [&] {
      auto o = certs.server_options();
      o.insert(o.end(), {"--port", "587"});
      return o;
    }());
    SmtpRecorder smtps(dir.path(), "465", [&] {
      auto o = certs.server_options();
      o.insert(o.end(), {"--port", "465"});
      return o;
    }());
    for (const auto& c : cases) {
      // The logs grow over the whole table, so only the change during a case tells which server it
      // reached.
      const auto before587 = submission.steps().size(), before465 = smtps.steps().size();
      // Splices the member in after the opening brace: for 465 the text becomes {"smtp_port":465,
      // followed by the rest of the settings. The member's own trailing comma makes this valid,
      // and an empty member leaves the settings as they were.
      const std::string config = "{" + c.port_member + without_port.substr(1);
      ASSERT_EQ(error_of(send_notification(channel("email", config), "Port check", "b")), "<success>") << config;
      auto& used = c.expected == 587 ? submission : smtps;
      auto& other = c.expected == 587 ? smtps : submission;
      EXPECT_EQ(other.steps().size(), c.expected == 587 ? before465 : before587) << config;
      const auto commands = used.commands();
      // The last seven commands are this case's session, one for each entry in the list below. A
      // longer or shorter session shifts the window and fails.
      const std::vector<std::string> session(commands.end() - 7, commands.end());
      // The same sequence is wanted on both ports, so 465 starts in plain text and upgrades as 587
      // does. AUTH comes after STARTTLS, which keeps the password off the unencrypted connection.
      // The second EHLO is needed because the upgrade discards what the first one learned.
      EXPECT_EQ(session, (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH PLAIN", "MAIL", "RCPT", "DATA"}))
          << config;
    }
  });
  if (!made) GTEST_SKIP() << "network namespaces cannot be made here";
}

TEST(NotificationTest, APeerThatNeverAnswersEndsAtTheDeliverysDeadline) {
  test::TempDir dir;
  HttpRecorder http(dir.path());
  test::SilentListener smtp;
  using namespace std::chrono_literals;
  // The first value limits a webhook POST, the second a whole SMTP exchange. The limit for a
  // single SMTP step is the third and keeps its default here.
  const NotificationDeadlines short_ones{700ms, 1s};
  const struct {
    std::string type;
    std::string config;
    std::string want;
  } cases[] = {
      {"webhook", json{{"url", http.url("/silent?token=t0k")}}.dump(),
       "Workflow error: Webhook POST failed: the webhook deadline of 700 ms expired"},
      {"slack", json{{"url", http.url("/silent")}}.dump(),
       "Workflow error: Slack POST failed: the webhook deadline of 700 ms expired"},
      {"teams", json{{"url", http.url("/silent")}}.dump(),
       "Workflow error: Teams POST failed: the webhook deadline of 700 ms expired"},
      // No greeting ever comes: the whole exchange's deadline ends it, long before a step's 60 s.
      {"email", email_config("127.0.0.1", smtp.port()).dump(),
       "Workflow error: Failed to send email: the SMTP exchange deadline of 1 s expired"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    // The whole text is compared, so this also shows that the first URL's query with its token
    // does not turn up in the error.
    EXPECT_EQ(error_of(send_notification(channel(c.type, c.config), "s", "b", short_ones)), c.want);
    // The bound is loose enough for a slow machine yet far below the 60 s of a step, so a deadline
    // that was ignored still shows.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.type;
  }
  // A step's deadline ends a server that stops answering well within the exchange's, and the
  // error names it.
  const NotificationDeadlines short_step{700ms, 30s, 1s};
  // With 1 s for a step and 30 s for the exchange, the step's limit must run out first. The table
  // above has it the other way round, so between them both messages are seen.
  EXPECT_EQ(error_of(send_notification(channel("email", email_config("127.0.0.1", smtp.port()).dump()), "s", "b",
                                       short_step)),
            "Workflow error: Failed to send email: the SMTP step deadline of 1 s expired");
}

}  // namespace
}  // namespace holvex::workflow
