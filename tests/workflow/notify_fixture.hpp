/*
 * Starts scripted HTTP and SMTP servers as separate processes and reads back what they saw. Each
 * recorder passes its server a log path, the server writes one JSON object per line there, and the
 * accessors parse that file again on every call, so a test can compare counts before and after a
 * delivery. The SMTP recorder takes its certificate from make_certificates, and a client accepts
 * it once SSL_CERT_FILE names the matching CA. email_config supplies settings with the login the
 * server expects.
 */
#pragma once
// Real peers for the notification tests: the HTTP and SMTP recorders of this folder, run
// with Debian's Python, and a CA with server certificates made by openssl.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/loopback.hpp"

namespace holvex::workflow::testing {

using nlohmann::json;

inline constexpr const char* kPython = "/usr/bin/python3";
// The login the SMTP recorder accepts.
inline constexpr const char* kSmtpUser = "dit";
// email_config sends this pair, so a change here has to match what smtp_recorder.py accepts.
inline constexpr const char* kSmtpPassword = "s3cret-Pa55";

// Built from the source folder, so the tests find the scripts whatever directory they are run
// from.
inline std::string script(const char* name) { return (test::source_dir() / "tests" / "workflow" / name).string(); }

// Blank lines are skipped, while a line that is not valid JSON makes json::parse throw and fails
// the test.
inline std::vector<json> json_lines(const std::filesystem::path& file) {
  std::vector<json> out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Records every request; /reply/<code>/<text> answers that, anything else 200.
class HttpRecorder {
public:
  explicit HttpRecorder(const std::filesystem::path& dir)
      : log_(dir / "http-requests.jsonl"), server_({kPython, script("http_recorder.py"), log_.string()}) {}
  // The port is known only once the server runs, so a URL has to be asked for and cannot be a
  // constant. The argument must begin with its own slash.
  std::string url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path_and_query;
  }
  std::vector<json> requests() const { return json_lines(log_); }

private:
  // Must stay declared before server_: members are initialised in this order, and the server's
  // arguments are built from this path.
  std::filesystem::path log_;
  test::ServerProcess server_;
};

// Options: "--cert", "--key", "--exclude-plain", "--port".
class SmtpRecorder {
public:
  // Recorders that share a folder need different names, or they would write to the same log.
  SmtpRecorder(const std::filesystem::path& dir, const std::string& name, std::vector<std::string> options)
      : log_(dir / ("smtp-" + name + ".jsonl")), server_(argv(log_, std::move(options))) {}
  int port() const { return server_.port(); }
  std::vector<json> steps() const { return json_lines(log_); }
  // "EHLO", "STARTTLS", "AUTH PLAIN", "MAIL", ...: what the client did, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    // Only AUTH carries its argument along, giving "AUTH PLAIN", because the mechanism matters to
    // the tests. Other commands are reduced to their verb, so expected sessions need no addresses.
    for (const auto& s : steps())
      out.push_back(s["cmd"].get<std::string>() + (s["cmd"] == "AUTH" ? " " + s["arg"].get<std::string>() : ""));
    return out;
  }

private:
  // Static because it runs while the object is still being constructed; it gets the log path as an
  // argument.
  static std::vector<std::string> argv(const std::filesystem::path& log, std::vector<std::string> options) {
    std::vector<std::string> a{kPython, script("smtp_recorder.py"), "--log", log.string()};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  std::filesystem::path log_;
  test::ServerProcess server_;
};

// A CA the tests trust (through SSL_CERT_FILE) with a certificate for localhost and
// 127.0.0.1, and a second one signed by a CA nobody trusts.
struct Certificates {
  // The second CA's certificate has no field here, so a test cannot trust it through this struct.
  std::filesystem::path ca;
  std::filesystem::path cert, key;
  std::filesystem::path untrusted_cert, untrusted_key;

  std::vector<std::string> server_options() const { return {"--cert", cert.string(), "--key", key.string()}; }
  std::vector<std::string> untrusted_options() const {
    return {"--cert", untrusted_cert.string(), "--key", untrusted_key.string()};
  }
};

// Returns void because the ASSERT macros require it; a failure therefore reaches the test through
// gtest and not through a return value.
inline void openssl(const std::vector<std::string>& args) {
  auto out = platform::run_process("openssl", args);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
}

inline Certificates make_certificates(const std::filesystem::path& dir) {
  const auto p = [&](const char* name) { return (dir / name).string(); };
  // Openssl does not copy extensions from a request by default, so they are given at signing. Both
  // names are listed because a client compares the certificate with the host it was told to
  // connect to, be that localhost or 127.0.0.1.
  test::write_file(dir / "server.ext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // Makes two separate self-signed roots. The -nodes option leaves the keys without a passphrase,
  // so no step waits for input.
  for (const std::string ca : {"ca", "other-ca"}) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p((ca + ".key").c_str()), "-out", p((ca + ".pem").c_str()), "-days", "2", "-subj",
             "/CN=Holvex test " + ca, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
  }
  // Both server certificates get the same subject and extensions and differ in key and signer.
  // When a client refuses the untrusted one, the cause is its CA and not a wrong host name.
  for (const auto& [name, ca] : {std::pair<std::string, std::string>{"server", "ca"}, {"untrusted", "other-ca"}}) {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             p((name + ".key").c_str()), "-out", p((name + ".csr").c_str()), "-subj", "/CN=localhost"});
    openssl({"x509", "-req", "-in", p((name + ".csr").c_str()), "-CA", p((ca + ".pem").c_str()), "-CAkey",
             p((ca + ".key").c_str()), "-CAcreateserial", "-out", p((name + ".pem").c_str()), "-days", "2",
             "-extfile", p("server.ext")});
  }
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "untrusted.pem", dir / "untrusted.key"};
}

// Complete, valid settings that tests then damage one member at a time. The port is stored as a
// JSON number, as a string would be ignored in favour of the default.
inline json email_config(const std::string& host, int port) {
  return {{"smtp_host", host},           {"smtp_port", port},
          {"smtp_username", kSmtpUser},  {"smtp_password", kSmtpPassword},
          {"from_address", "Holvex Station <station@lab.test>"}, {"to_address", "prod@lab.test"}};
}

}  // namespace holvex::workflow::testing
