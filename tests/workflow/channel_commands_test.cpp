// The five channel commands through the harness process, with real peers on 127.0.0.1: the
// HTTP recorder for Slack, Teams and webhooks, aiosmtpd with STARTTLS for e-mail.
#include <gtest/gtest.h>

#include <regex>

#include "crypto/field.hpp"
#include "db/database.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"
#include "workflow/notify_fixture.hpp"

namespace holvex::workflow {
namespace {

using test::err_of;
using test::HarnessProcess;
using test::TempDir;
using testing::email_config;
using testing::HttpRecorder;
using testing::json;
using testing::SmtpRecorder;

// The answer of a command that has nothing to return; in the message column of the HTTP table
// below it means that the argument is left out.
const json kNull = nullptr;

// Creates a channel and answers its id.
std::string create(HarnessProcess& h, const std::string& name, const std::string& type, const std::string& config) {
  auto reply = h.call("create_notification_channel", {{"name", name}, {"channelType", type}, {"configJson", config}});
  // ASSERT_TRUE cannot be used in a function that returns a value, so a refusal is only recorded
  // here; reading the absent id below then throws and ends the test.
  EXPECT_TRUE(test::is_ok(reply)) << reply.dump();
  return reply["ok"]["id"].get<std::string>();
}

// The value of a reply: the answer, or the error text.
json outcome(const json& reply) { return test::is_ok(reply) ? reply["ok"] : json(err_of(reply)); }

// Takes one webhook and one e-mail channel through their whole life by commands, and after each
// kind of write looks past the commands at the database file itself.
TEST(ChannelCommandsTest, CreateListUpdateAndDeleteWithTheSettingsProtectedAtRest) {
  TempDir dir;
  HarnessProcess h(dir.path());
  const std::string hook = R"({"url":"https://hooks.lab.test/services/T1/B2?token=tok-7f3a9e"})";
  const std::string mail = email_config("smtp.lab.test", 587).dump();

  // The raw reply text is kept because the order of its keys is part of the check: ordered_json
  // keeps them as received, where nlohmann's default object type sorts them.
  const std::string created = h.call_text(
      "create_notification_channel", {{"name", "Lab"}, {"channelType", "webhook"}, {"configJson", hook}});
  const auto first = nlohmann::ordered_json::parse(created);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "channel_type", "config_json", "enabled", "created_at"}));
  const std::string id = first["id"];
  // A random UUID in lower case: the third group starts with the version digit 4, and the fourth
  // with one of the variant digits 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(first["name"], "Lab");
  EXPECT_EQ(first["channel_type"], "webhook");
  EXPECT_EQ(first["config_json"], hook);
  EXPECT_EQ(first["enabled"], true);
  const std::string mail_id = create(h, "Production", "email", mail);

  // A second connection to the file the running harness uses, so the test can see the column as
  // stored and not as the commands answer it.
  auto opened = db::Database::open(dir.path() / "holvex.db");
  ASSERT_TRUE(opened) << opened.error().message();
  // Both dereferences are unchecked: the row must exist and its column must hold text.
  auto stored = [&](const std::string& of) {
    return *(*opened)->query_one("SELECT config_json FROM notification_channels WHERE id = ?1", {of})->text(0);
  };
  const std::string stored_before = stored(id);
  EXPECT_TRUE(stored_before.starts_with("enc:v1:"));
  EXPECT_TRUE(stored(mail_id).starts_with("enc:v1:"));
  // Looks at the raw bytes of both files, since in SQLite's WAL mode a fresh write stays in the
  // -wal file until a checkpoint copies it into the database.
  auto secrets_at_rest = [&] {
    std::string bytes = test::read_file(dir.path() / "holvex.db") + test::read_file(dir.path() / "holvex.db-wal");
    return bytes.find("tok-7f3a9e") != std::string::npos || bytes.find(testing::kSmtpPassword) != std::string::npos;
  };
  EXPECT_FALSE(secrets_at_rest());

  auto list = h.call("get_notification_channels")["ok"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], mail_id) << "newest first";
  EXPECT_EQ(list[0]["config_json"], mail);
  // A listed channel has the same fields and values as the reply that created it.
  EXPECT_EQ(list[1], json::parse(created));

  // Only the fields named in an update change. The settings are still encrypted again, so the
  // stored text differs although the plain text is the same.
  auto off = h.call("update_notification_channel", {{"id", id}, {"enabled", false}})["ok"];
  EXPECT_EQ(off["name"], "Lab");
  EXPECT_EQ(off["config_json"], hook);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_NE(stored(id), stored_before) << "a fresh nonce on every save";
  // A null field counts as one left out: enabled stays false from the update before, while the
  // name and the settings are replaced.
  auto renamed = h.call("update_notification_channel",
                        {{"id", id}, {"name", "Lab 2"}, {"configJson", "{}"}, {"enabled", nullptr}})["ok"];
  EXPECT_EQ(renamed["name"], "Lab 2");
  EXPECT_EQ(renamed["config_json"], "{}");
  EXPECT_EQ(renamed["enabled"], false);
  EXPECT_EQ(renamed["created_at"], first["created_at"]);

  // Updating or testing an unknown id is an error that names it; deleting one succeeds with null,
  // so a repeated delete does no harm.
  const struct {
    const char* cmd;
    json args;
    json want;
  } unknown[] = {
      {"update_notification_channel", {{"id", "nope"}, {"enabled", true}}, "Not found: Channel not found: nope"},
      {"test_notification_channel", {{"id", "nope"}}, "Not found: Channel not found: nope"},
      {"delete_notification_channel", {{"id", "nope"}}, kNull},
  };
  for (const auto& c : unknown) EXPECT_EQ(outcome(h.call(c.cmd, c.args)), c.want) << c.cmd;

  EXPECT_EQ(outcome(h.call("delete_notification_channel", {{"id", id}})), kNull);
  list = h.call("get_notification_channels")["ok"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], mail_id);
  EXPECT_EQ(h.finish(), 0);
  // Searched again after the process has ended, which covers the later saves and whatever its
  // shutdown moved between the two files.
  EXPECT_FALSE(secrets_at_rest());
}

// An address SMTP could not carry is refused when the channel is saved, not at its first
// message: nothing is stored, and an update keeps the settings it had.
TEST(ChannelCommandsTest, AnAddressWithAControlAfterABackslashIsRefusedWhenSaved) {
  TempDir dir;
  HarnessProcess h(dir.path());
  json bad = email_config("smtp.lab.test", 587);
  bad["to_address"] = "\"\\\nBcc: evil@attacker.example\"@example.com";
  const std::string refused = "Workflow error: Invalid to_address: invalid character byte 0x0A after a backslash in the local part";
  EXPECT_EQ(outcome(h.call("create_notification_channel",
                           {{"name", "Prod"}, {"channelType", "email"}, {"configJson", bad.dump()}})),
            refused);
  EXPECT_EQ(h.call("get_notification_channels")["ok"], json::array());

  const std::string good = email_config("smtp.lab.test", 587).dump();
  const std::string id = create(h, "Prod", "email", good);
  // The same check runs on an update as on a creation, with the same error text.
  EXPECT_EQ(outcome(h.call("update_notification_channel", {{"id", id}, {"configJson", bad.dump()}})), refused);
  bad["to_address"] = "prod@lab.test";
  // The recipient is valid now, so the sender is what gets refused. After the backslash the
  // literal's \r is a carriage return, byte 0x0D, and not the letter r of a word.
  bad["from_address"] = "\"st\\\ration\"@lab.test";
  EXPECT_EQ(outcome(h.call("update_notification_channel", {{"id", id}, {"configJson", bad.dump()}})),
            "Workflow error: Invalid from_address: invalid character byte 0x0D after a backslash in the local part");
  // A line break followed by a space is how a long header is folded, yet it is refused as well.
  // The error names the first bad byte, the carriage return.
  bad["from_address"] = "Station\r\n <station@lab.test>";
  EXPECT_EQ(outcome(h.call("update_notification_channel", {{"id", id}, {"configJson", bad.dump()}})),
            "Workflow error: Invalid from_address: invalid character byte 0x0D in the display name");
  // Three updates were refused by now, and the settings are still those of the creation.
  EXPECT_EQ(h.call("get_notification_channels")["ok"][0]["config_json"], good);
  // Other kinds of channel carry no address to check.
  EXPECT_TRUE(test::is_ok(h.call("create_notification_channel",
                                 {{"name", "Hook"}, {"channelType", "webhook"}, {"configJson", bad.dump()}})));
  EXPECT_EQ(h.finish(), 0);
}

// One unreadable row must not hide the others. Listing shows it with empty settings, commands that
// need the settings fail, and deleting needs no settings and so works.
TEST(ChannelCommandsTest, ARowThatNoLongerDecryptsCanStillBeSeenAndDeleted) {
  TempDir dir;
  {
    // The rows are written before the harness starts, and the block closes this connection before
    // the process opens the same file.
    auto db = *db::Database::open(dir.path() / "holvex.db");
    // A key made up here, so the station's own key cannot decrypt what it encrypts.
    crypto::FieldKey lost;
    lost.fill(0x5a);
    const auto broken = *crypto::encrypt_field(lost, R"({"url":"http://127.0.0.1/x"})");
    // The plain row is protected by the start-up pass under the real key.
    ASSERT_TRUE(db->execute(
        "INSERT INTO notification_channels (id, name, channel_type, config_json, enabled, created_at) VALUES "
        "('lost', 'Old laptop key', 'webhook', ?1, 1, '2024-01-01T00:00:00+00:00'), "
        "('fine', 'Fine', 'webhook', '{\"url\":\"u\"}', 1, '2024-01-02T00:00:00+00:00')",
        {broken}));
  }
  HarnessProcess h(dir.path());
  auto list = h.call("get_notification_channels");
  ASSERT_TRUE(test::is_ok(list)) << list.dump();
  ASSERT_EQ(list["ok"].size(), 2u);
  // The row dated 2 January comes before the one of 1 January, and its settings are answered as
  // they were written.
  EXPECT_EQ(list["ok"][0]["config_json"], R"({"url":"u"})");
  EXPECT_EQ(list["ok"][1]["id"], "lost");
  // Empty text, not an error, marks the settings that could not be read.
  EXPECT_EQ(list["ok"][1]["config_json"], "");
  const std::string failed = "Internal error: Decryption failed \u2014 wrong key or corrupted data";
  EXPECT_EQ(err_of(h.call("update_notification_channel", {{"id", "lost"}, {"enabled", false}})), failed);
  EXPECT_EQ(err_of(h.call("test_notification_channel", {{"id", "lost"}})), failed);
  EXPECT_EQ(outcome(h.call("delete_notification_channel", {{"id", "lost"}})), kNull);
  EXPECT_EQ(h.call("get_notification_channels")["ok"].size(), 1u);
  EXPECT_EQ(h.finish(), 0);
  // The log is read after finish(), when the process has written all it will. The line carries
  // both name and id, so the row can be found and removed.
  EXPECT_NE(h.stderr_text().find("Notification channel 'Old laptop key' (lost) is listed without its settings: " +
                                 failed),
            std::string::npos)
      << h.stderr_text();
}

// Each row creates a channel, sends a test message through it, and compares both the command's
// answer and the request the recorder saw.
TEST(ChannelCommandsTest, TestMessagesToSlackTeamsAndWebhooks) {
  TempDir dir;
  HttpRecorder http(dir.path());
  HarnessProcess h(dir.path());
  // Nothing listens on this port, so the connection itself fails and the error text comes from the
  // client and not from a server's reply.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  // Bodies are compared byte for byte, so the order of keys counts: at each level of the card they
  // stand in alphabetical order.
  const std::string teams_card =
      R"({"attachments":[{"content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json",)"
      R"("body":[{"text":"Test Notification","type":"TextBlock","weight":"bolder"},)"
      R"({"text":"Test notification from Holvex","type":"TextBlock","wrap":true}],)"
      R"("type":"AdaptiveCard","version":"1.4"},"contentType":"application/vnd.microsoft.card.adaptive"}],)"
      R"("type":"message"})";
  // An empty message is not the same as none: it is sent as an empty body, while a missing one
  // gets the default text. Types are matched by exact case, so "Slack" can be saved but is unknown
  // when a message is to be sent.
  const struct {
    std::string type;
    std::string url;
    json message;     // null: no message
    json want;        // null, or the error text (its start when it ends in "…")
    std::string path;  // what the recorder saw; empty: nothing
    std::string body;
    bool enabled = true;
  } cases[] = {
      {"webhook", http.url("/hooks/night?team=7&token=s3cr3t-q"), kNull, kNull, "/hooks/night?team=7&token=s3cr3t-q",
       R"({"body":"Test notification from Holvex","subject":"Test Notification"})"},
      {"webhook", http.url("/hooks/empty"), "", kNull, "/hooks/empty", R"({"body":"","subject":"Test Notification"})"},
      {"webhook", http.url("/hooks/text"), "A001 \"done\" ✓\nnext", kNull, "/hooks/text",
       R"({"body":"A001 \"done\" ✓\nnext","subject":"Test Notification"})"},
      {"slack", http.url("/reply/400/no_team"), kNull, "Workflow error: Slack returned 400 Bad Request: no_team",
       "/reply/400/no_team", R"({"text":"Test notification from Holvex"})"},
      {"webhook", http.url("/reply/204"), kNull, kNull, "/reply/204",
       R"({"body":"Test notification from Holvex","subject":"Test Notification"})"},
      {"webhook", http.url("/reply/599/odd"), kNull, "Workflow error: Webhook returned 599 <unknown status code>: odd",
       "/reply/599/odd", R"({"body":"Test notification from Holvex","subject":"Test Notification"})"},
      {"teams", http.url("/teams"), kNull, kNull, "/teams", teams_card},
      {"webhook", closed + "/hook?token=closed-port-t0k", kNull, "Workflow error: Webhook POST failed: …", "", ""},
      {"Slack", http.url("/x"), kNull, "Workflow error: Unknown notification channel type: Slack", "", ""},
      {"webhook", http.url("/off"), kNull, "Workflow error: Notification channel 'Lab 10' is disabled", "", "", false},
  };
  // Counts the requests matched so far. The recorder returns its whole record each time, so this
  // is also the index of the next new request.
  std::size_t seen = 0;
  int n = 0;
  for (const auto& c : cases) {
    // The name follows the row's position. The disabled channel is the tenth row and its expected
    // error says 'Lab 10', so a row added before it changes that text.
    const std::string name = "Lab " + std::to_string(++n);
    const std::string id = create(h, name, c.type, json{{"url", c.url}}.dump());
    // A channel starts out enabled, so switching it off takes an update.
    if (!c.enabled) h.call("update_notification_channel", {{"id", id}, {"enabled", false}});
    json args = {{"id", id}};
    if (!c.message.is_null()) args["message"] = c.message;
    const json got = outcome(h.call("test_notification_channel", args));
    const std::string want_text = c.want.is_string() ? c.want.get<std::string>() : "";
    if (want_text.ends_with("…")) {
      ASSERT_TRUE(got.is_string()) << got.dump();
      // The mark "…" takes three bytes in UTF-8, hence the 3 cut off; what is left must be the
      // start of the error, and the rest depends on the system.
      EXPECT_TRUE(got.get<std::string>().starts_with(want_text.substr(0, want_text.size() - 3))) << got;
      // The path must stay out of the error just as the token does, because a webhook's address
      // can itself be what grants access.
      EXPECT_EQ(got.get<std::string>().find("closed-port-t0k"), std::string::npos) << got;
      EXPECT_EQ(got.get<std::string>().find("/hook"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << name;
    }
    const auto requests = http.requests();
    if (c.path.empty()) {
      // A row without a path must leave the record as it was, so a channel that is disabled or of
      // unknown type is stopped before any request goes out.
      EXPECT_EQ(requests.size(), seen) << name << ": nothing is sent";
      continue;
    }
    // Exactly one more request, even after a reply of 400 or 599: a failed message is not sent
    // again.
    ASSERT_EQ(requests.size(), seen + 1) << name << ": one POST";
    const auto& r = requests[seen++];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["version"], "HTTP/1.1");
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["body"], c.body) << name;
    for (const auto& hdr : r["headers"]) {
      std::string key = hdr[0];
      // HTTP header names have no fixed case, so they are lowered before the comparison. The list
      // is closed: one header more, such as a user agent, fails the test.
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      EXPECT_TRUE(key == "host" || key == "accept" || key == "content-type" || key == "content-length")
          << name << ": header " << key;
      if (key == "content-type") EXPECT_EQ(hdr[1], "application/json");
    }
  }
  EXPECT_EQ(h.finish(), 0);
  const std::string logs = h.stderr_text();
  const std::string origin = http.url("");
  // The line break straight after the host shows that the port, path and query are left out of the
  // log.
  EXPECT_NE(logs.find("Webhook notification sent to http://127.0.0.1\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Teams notification sent to http://127.0.0.1\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("[warning] Unknown notification channel type: Slack"), std::string::npos) << logs;
  for (const char* secret : {"s3cr3t-q", "closed-port-t0k", "/hooks/night"})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in the log";
}

// The station's peak resident memory so far (VmHWM), in bytes.
std::uint64_t peak_rss_bytes(pid_t pid) {
  const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  // Zero stands for "not found"; the caller asserts that its first reading is above zero.
  if (at == std::string::npos) return 0;
  // The 6 skips "VmHWM:", and stoull skips the blanks and stops before the unit. The kernel counts
  // in units of 1024 bytes, so "VmHWM:   5120 kB" gives 5120 * 1024 = 5242880.
  return std::stoull(status.substr(at + 6)) * 1024;
}

// The server answers with 256 MiB while the process may grow by less than 32 MiB, so the reply
// cannot have been held in memory, whether the status is a failure or a success.
TEST(ChannelCommandsTest, AHugeReplyIsNeitherKeptNorCopiedIntoTheError) {
  TempDir dir;
  HttpRecorder http(dir.path());
  HarnessProcess h(dir.path());
  constexpr std::uint64_t kFlood = std::uint64_t{256} << 20;
  const struct {
    int status;
    json want;  // null: delivered
  } cases[] = {
      {500, "Workflow error: Webhook returned 500 Internal Server Error: "},
      {200, kNull},
  };
  for (const auto& c : cases) {
    // The address tells the server which status and how many bytes to send, here
    // /flood/500/268435456 for the first row.
    const std::string id = create(h, "Flood " + std::to_string(c.status), "webhook",
                                  json{{"url", http.url(fmt::format("/flood/{}/{}", c.status, kFlood))}}.dump());
    // The peak never falls, so the difference also catches memory that was freed again before the
    // command answered. It is read anew for each row.
    const auto before = peak_rss_bytes(h.pid());
    ASSERT_GT(before, 0u);
    const json got = outcome(h.call("test_notification_channel", {{"id", id}}));
    const auto grown = peak_rss_bytes(h.pid()) - before;
    EXPECT_LT(grown, std::uint64_t{32} << 20) << c.status;
    if (c.want.is_null()) {
      EXPECT_EQ(got, kNull) << c.status;
      continue;
    }
    ASSERT_TRUE(got.is_string()) << got.dump();
    const std::string text = got;
    const std::string prefix = c.want;
    // The cut to 200 characters keeps a failure readable even if the whole reply had ended up in
    // the error.
    ASSERT_TRUE(text.starts_with(prefix)) << text.substr(0, 200);
    // The error holds exactly 4096 bytes of the body after the prefix, which bounds its length
    // whatever the server sends.
    EXPECT_EQ(text.substr(prefix.size()), std::string(4096, 'e')) << "the first 4 KiB of the reply, no more";
  }
  EXPECT_EQ(h.finish(), 0);
}

// Four servers differ in what they offer: full TLS, TLS with LOGIN as the sign-in method, a
// certificate from an unknown authority, and no STARTTLS. Each row compares the answer and the
// SMTP commands its server received.
TEST(ChannelCommandsTest, TestMessagesByEmailOverStartTls) {
  TempDir dir;
  const auto certs = testing::make_certificates(dir.path());
  SmtpRecorder tls(dir.path(), "tls", certs.server_options());
  // This server does not offer PLAIN, so the client has to choose LOGIN. The lambda is called on
  // the spot to add one option to the common ones.
  SmtpRecorder login_only(dir.path(), "login", [&] {
    auto o = certs.server_options();
    o.push_back("--exclude-plain");
    return o;
  }());
  SmtpRecorder untrusted(dir.path(), "untrusted", certs.untrusted_options());
  SmtpRecorder plain(dir.path(), "plain", {});
  // Names the test authority as the trusted root for the harness process; the certificate of the
  // "untrusted" server does not chain to it.
  HarnessProcess h(dir.path(), {{"SSL_CERT_FILE", certs.ca.string()}});

  // Takes the config by value, so each row changes a copy of its own.
  auto with = [](json config, const std::function<void(json&)>& change) {
    change(config);
    return config;
  };
  const struct {
    std::string what;
    json config;
    // Null where the failure must come before any connection; the session is then not compared.
    const SmtpRecorder* server;
    json want;  // null, or the error text (its start when it ends in "…")
    std::vector<std::string> session;
  } cases[] = {
      {"TLS server", email_config("localhost", tls.port()), &tls, kNull,
       {"EHLO", "STARTTLS", "EHLO", "AUTH PLAIN", "MAIL", "RCPT", "DATA"}},
      {"LOGIN only", email_config("localhost", login_only.port()), &login_only, kNull,
       {"EHLO", "STARTTLS", "EHLO", "AUTH LOGIN", "MAIL", "RCPT", "DATA"}},
      {"no STARTTLS", email_config("localhost", plain.port()), &plain, "Workflow error: Failed to send email: …",
       {"EHLO"}},
      {"unknown CA", email_config("localhost", untrusted.port()), &untrusted,
       "Workflow error: Failed to send email: …", {"EHLO"}},
      {"no user, no recipient",
       with(email_config("localhost", tls.port()), [](json& c) { c.erase("smtp_username"); c.erase("to_address"); }),
       nullptr, "Workflow error: Email config missing 'smtp_username'", {}},
      // Refused when the channel is saved already.
      {"two recipients",
       with(email_config("localhost", tls.port()), [](json& c) { c["to_address"] = "a@x.test, b@y.test"; }), nullptr,
       "Workflow error: Invalid to_address: a list of addresses where one mailbox is expected", {}},
      {"line break in a name",
       with(email_config("localhost", tls.port()),
            [](json& c) { c["from_address"] = "\"Holvex\r\nBcc: x@evil.test\" <station@lab.test>"; }),
       nullptr, "Workflow error: Invalid from_address: invalid character byte 0x0D in the display name", {}},
  };
  for (const auto& c : cases) {
    // The recorders live as long as the test, so only the commands past this count belong to the
    // row.
    const auto before = c.server ? c.server->commands().size() : 0;
    const json created =
        h.call("create_notification_channel", {{"name", c.what}, {"channelType", "email"}, {"configJson", c.config.dump()}});
    // A config refused on saving has no id to test, so its outcome is the creation's error. The
    // table therefore holds one expected text, whichever step refuses.
    const json got = test::is_ok(created) ? outcome(h.call("test_notification_channel", {{"id", created["ok"]["id"]}}))
                                          : outcome(created);
    const std::string want_text = c.want.is_string() ? c.want.get<std::string>() : "";
    if (want_text.ends_with("…")) {
      ASSERT_TRUE(got.is_string()) << c.what << ": " << got.dump();
      EXPECT_TRUE(got.get<std::string>().starts_with(want_text.substr(0, want_text.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
    if (!c.server) continue;
    const auto all = c.server->commands();
    const std::vector<std::string> session(all.begin() + before, all.end());
    // A refused certificate may still reach the server's STARTTLS step; nothing after it.
    if (c.what == "unknown CA" && session.size() == 2) EXPECT_EQ(session[1], "STARTTLS");
    else EXPECT_EQ(session, c.session) << c.what;
  }

  const auto steps = tls.steps();
  // Exactly the seven commands of the first row. Later rows also name this server's port, but they
  // must fail before connecting and so add nothing.
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[0], (json{{"cmd", "EHLO"}, {"arg", "[127.0.0.1]"}, {"tls", false}}));
  EXPECT_EQ(steps[2]["arg"], "[127.0.0.1]");
  // Only the first EHLO is recorded as sent in the clear; the STARTTLS entry already carries the
  // flag. The second EHLO is needed because SMTP starts its dialogue afresh under TLS.
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_TRUE(steps[i]["tls"].get<bool>()) << steps[i].dump();
  EXPECT_EQ(steps[3]["login"], testing::kSmtpUser);
  // The envelope carries the bare address, without the display name that the From header shows.
  EXPECT_EQ(steps[4]["arg"], "station@lab.test");
  EXPECT_EQ(steps[5]["arg"], "prod@lab.test");
  const std::string data = steps[6]["arg"];
  // The line breaks at both ends make each match a whole line. The last text begins with the blank
  // line that separates headers from body.
  for (const char* line : {"\r\nSubject: Test Notification\r\n", "\r\nContent-Type: text/plain; charset=utf-8\r\n",
                           "\r\nFrom: Holvex Station <station@lab.test>\r\n", "\r\nTo: prod@lab.test\r\n",
                           "\r\n\r\nTest notification from Holvex\r\n"})
    EXPECT_NE(data.find(line), std::string::npos) << line << " in " << data;
  for (const auto* server : {&plain, &untrusted})
    for (const auto& s : server->steps()) EXPECT_NE(s["cmd"], "AUTH") << "credentials never travel unprotected";

  EXPECT_EQ(h.finish(), 0);
  const std::string logs = h.stderr_text();
  EXPECT_NE(logs.find("Email notification sent to prod@lab.test via localhost"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(testing::kSmtpPassword), std::string::npos);
}

}  // namespace
}  // namespace holvex::workflow
