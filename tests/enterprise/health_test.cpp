/*
 * Tests connector health checks, settings validation and the capability listing against a real
 * database file in a temporary directory. A health check takes a connector key and a JSON config,
 * and the tests compare its returned status and message, and in places the database row it leaves.
 * They separate two outcomes: a result whose status reports a problem, and an error in place of a
 * result. Local cases use small scripts, HTTP cases use loopback peers, and the deadline case
 * starts programs that hang. The tests expect python3 and an ffmpeg with the mxf_opatom muxer on
 * the machine.
 */
#include <gtest/gtest.h>

#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "db/database.hpp"
#include "enterprise/capabilities.hpp"
#include "enterprise/health.hpp"
#include "enterprise/runtime.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A socket that takes connections (the kernel's backlog) and never answers.
class SilentSocket {
public:
  // The port stays zero from the empty initializer, so the kernel picks a free one and parallel
  // runs don't collide. Nothing here calls accept, yet a client's connect still completes.
  SilentSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The chosen port is known only after bind, so it is read back here and converted from network
    // byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentSocket() { ::close(fd_); }
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

// GoogleTest builds a new fixture for each test, so health rows from one test can't be seen in
// another. Members are destroyed in reverse order, so the runtime goes before the directory that
// holds its database file; keep dir_ declared first.
class ConnectorHealthTest : public ::testing::Test {
protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the tests may use runtime_
  // without a null check.
  void SetUp() override {
    auto opened = db::Database::open(dir_.path() / "holvex.db");
    ASSERT_TRUE(opened) << opened.error().message();
    runtime_ = std::make_unique<EnterpriseRuntime>(*opened, register_builtin_capabilities(), nullptr);
  }
  // Serializes the config, so what goes through this helper is well-formed JSON text. A malformed
  // config has to be passed to run_integration_health_check directly.
  Result<IntegrationHealthResult> check(const std::string& key, const json& config) {
    return run_integration_health_check(*runtime_, key, config.dump());
  }
  // Column 0 is the status and column 1 the message. A failed query and an absent row both come
  // back as nullopt.
  std::optional<db::Row> row(const std::string& key) {
    auto r = runtime_->db->query_opt("SELECT status, message FROM enterprise_adapter_health WHERE adapter_key = ?1", {key});
    return r ? *r : std::nullopt;
  }
  test::TempDir dir_;
  std::unique_ptr<EnterpriseRuntime> runtime_;
};

TEST_F(ConnectorHealthTest, LocalChecksAndTheirRows) {
  auto nfs = check("storage.nfs", json::object());
  ASSERT_TRUE(nfs) << nfs.error().message();
  // Comparing the serialized text pins the field names and their order as well as the values.
  EXPECT_EQ(to_json_text(base::write_fields(*nfs)), R"({"status":"healthy","message":"local builtin adapter","latency_ms":0})");
  auto stored = row("storage.nfs");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored->text(0), "healthy");
  EXPECT_EQ(*stored->text(1), "local builtin adapter");

  // The script has no work to do; with mode 0755 it merely has to be found as an executable
  // command.
  test::write_file(dir_.path() / "bin" / "handoff", "#!/bin/sh\n");
  ::chmod((dir_.path() / "bin" / "handoff").c_str(), 0755);
  const std::string handoff = (dir_.path() / "bin" / "handoff").string();
  const std::string root = dir_.path().string();
  struct Case {
    const char* key;
    json config;
    const char* status;
    std::string message;  // empty: only the status is checked
  };
  // Blank and non-string settings count as missing: "   " and the number 5 both give "endpoint_url
  // missing", even where the setting is api_base_url. The three archive.lto rows go from no root,
  // to a root that does not exist, to a complete config.
  const std::vector<Case> cases = {
      {"broadcast.mos", json::object(), "healthy", "MOS protocol adapter configured"},
      {"mam.mediacentral", {{"endpoint_url", "   "}}, "failed", "endpoint_url missing"},
      {"transfer.masv", {{"api_base_url", 5}}, "failed", "endpoint_url missing"},
      {"transfer.aspera", json::object(), "failed", "command_path missing"},
      {"transfer.aspera", {{"command_path", "holvex-no-such-ascp"}}, "failed",
       "Workflow error: command not found in PATH: holvex-no-such-ascp"},
      {"transfer.aspera", {{"command_path", handoff}}, "healthy", "command available at " + handoff},
      {"archive.lto", {{"handoff_command", handoff}}, "failed", "handoff_command and archive_root are required"},
      {"archive.lto", {{"handoff_command", handoff}, {"archive_root", root + "/missing"}}, "failed",
       "archive root does not exist: " + root + "/missing"},
      {"archive.lto", {{"handoff_command", handoff}, {"archive_root", root}}, "healthy",
       "handoff command " + handoff + " and archive root " + root + " available"},
      {"editorial.opatom_mxf", json::object(), "healthy", "ffmpeg mxf_opatom muxer available"},
      {"editorial.opatom_mxf", {{"ffmpeg_command", "holvex-no-ffmpeg"}}, "unhealthy", "ffmpeg not found: holvex-no-ffmpeg"},
      {"editorial.aaf", {{"python_command", 5}}, "unhealthy", ""},
      {"editorial.aaf", {{"python_command", "holvex-no-python"}}, "unhealthy", "Python not found: holvex-no-python"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.config.dump());
    auto r = check(c.key, c.config);
    // Even the "failed" and "unhealthy" cases must return a result; the problem is carried in the
    // status, not as an error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    if (!c.message.empty()) EXPECT_EQ(r->message, c.message);
  }
  // Without pyaaf2 the import fails and says why.
  auto aaf = check("editorial.aaf", json::object());
  ASSERT_TRUE(aaf);
  if (aaf->status != "healthy") EXPECT_TRUE(aaf->message->starts_with("pyaaf2 import failed: ")) << *aaf->message;

  // The archive's hand-off program missing fails the check itself, and nothing is stored.
  auto lto = check("archive.lto", {{"handoff_command", "holvex-no-handoff"}, {"archive_root", root}});
  // The same missing-command text appears for transfer.aspera above, but there it is the message
  // of a "failed" result, while here it is the error itself.
  ASSERT_FALSE(lto);
  EXPECT_EQ(lto.error().message(), "Workflow error: command not found in PATH: holvex-no-handoff");
  auto unknown = check("file_delivery", json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Plugin error: Unknown integration connector key: file_delivery");
  EXPECT_FALSE(row("file_delivery"));
  // An unclosed brace can't come out of dump(), so this call bypasses check().
  auto bad = run_integration_health_check(*runtime_, "storage.nfs", "{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Workflow error: Invalid integration config JSON for health: "));
}

TEST_F(ConnectorHealthTest, HttpProbes) {
  test::ServerProcess peer({"python3", (test::source_dir() / "tests" / "http" / "http_peer.py").string()});
  auto ok = check("broadcast.bxf", {{"endpoint_url", fmt::format("http://127.0.0.1:{}/status/204", peer.port())}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, "healthy");
  EXPECT_EQ(ok->message, "HTTP 204 No Content");
  // A 503 is still an answer from the peer, so the check succeeds with status "degraded" and its
  // row is written.
  auto degraded = check("transfer.masv", {{"api_base_url", fmt::format("http://127.0.0.1:{}/status/503", peer.port())}});
  ASSERT_TRUE(degraded) << degraded.error().message();
  EXPECT_EQ(degraded->status, "degraded");
  EXPECT_EQ(degraded->message, "HTTP 503 Service Unavailable");
  EXPECT_TRUE(degraded->latency_ms);
  EXPECT_EQ(*row("transfer.masv")->text(0), "degraded");

  // Connecting succeeds here, so the missing reply is what ends the check, not a refused
  // connection. The socket must stay in scope until the check returns.
  SilentSocket silent;
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = check("mam.mediacentral", {{"endpoint_url", fmt::format("http://127.0.0.1:{}/", silent.port())}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message().starts_with("Internal error: HTTP request failed: ")) << timed_out.error().message();
  // The lower bound shows that the check really waited for a reply; the upper one leaves room for
  // a slow machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
  // With no HTTP answer the check ends in an error and leaves no row, unlike the 503 case.
  EXPECT_FALSE(row("mam.mediacentral"));
  auto no_url = check("broadcast.vantage", {{"endpoint_url", "not a url"}});
  ASSERT_FALSE(no_url);
  EXPECT_TRUE(no_url.error().message().starts_with("Internal error: HTTP request failed: "));
}

// A program that never answers fails its check at the probe deadline, and is gone then.
TEST_F(ConnectorHealthTest, AHungProbeProgramFailsAtTheProbeDeadline) {
  const fs::path hung = dir_.path() / "bin" / "hung";
  // The shell appends its pid to hung.pids, and exec then turns that same process into sleep, so
  // the recorded pid stays right. Appending keeps the pids of both concurrent runs.
  test::write_file(hung, "#!/bin/sh\necho $$ >> \"$0.pids\"\nexec sleep 600\n");
  ::chmod(hung.c_str(), 0755);
  struct Case {
    const char* key;
    json config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"editorial.aaf", {{"python_command", hung.string()}},
       "python check failed: Workflow error: The aaf2 check stopped: the probe deadline of 15 s expired"},
      {"editorial.opatom_mxf", {{"ffmpeg_command", hung.string()}},
       "ffmpeg check failed: Workflow error: The ffmpeg formats check stopped: the probe deadline of 15 s expired"},
  };
  // Both at once: the deadline is the same for each.
  std::vector<std::thread> threads;
  // Sized up front, so each thread writes its own element without a lock or a reallocation. The
  // error filler makes an element that was not written fail the assertion below.
  std::vector<Result<IntegrationHealthResult>> results(cases.size(), fail(AppError::Internal("not run")));
  const auto start = std::chrono::steady_clock::now();
  // The index is captured by value because the loop goes on changing it; the rest is captured by
  // reference and outlives the threads, which are joined below.
  for (std::size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&, i] { results[i] = check(cases[i].key, cases[i].config); });
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key);
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_EQ(results[i]->status, "unhealthy");
    EXPECT_EQ(results[i]->message, cases[i].message);
  }
  // The lower bound sits just under the 15 s deadline. The upper one is far below the 600 s sleep,
  // so passing means the check did not wait for the program to finish.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 60s);
  const std::string pids = test::read_file(hung.string() + ".pids");
  std::istringstream words(pids);
  int n = 0;
  // The pid is used as a process group id, so this relies on each probe program leading its own
  // group.
  for (pid_t pid; words >> pid; ++n) EXPECT_FALSE(platform::group_has_live_members(pid)) << pid;
  // One pid is expected for each case. Without this count an empty file would let the loop above
  // pass having checked nothing.
  EXPECT_EQ(n, 2);
}

TEST(ConnectorValidationTest, RequiredSettingsAndCapabilities) {
  test::TempDir dir;
  auto opened = db::Database::open(dir.path() / "holvex.db");
  ASSERT_TRUE(opened);
  EnterpriseRuntime rt(*opened, register_builtin_capabilities(), nullptr);
  struct Case {
    const char* key;
    const char* config;
    std::vector<std::string> errors;
  };
  // The expected errors are compared in order. Blank or non-string required values count as
  // missing, and "[]" is treated like an object without settings. The optional output_dir may be
  // absent, but an empty string is an error. In the storage.nfs row the raw string holds JSON
  // escapes, so the path decodes to \\server\share.
  const Case cases[] = {
      {"archive.lto", "{}", {"handoff_command is required", "archive_root is required"}},
      {"broadcast.mos", R"({"ncs_host":"  ","mos_id":5})", {"ncs_host is required", "mos_id is required"}},
      {"storage.nfs", R"({"destination_path":"\\\\server\\share"})", {}},
      {"storage.smb_unc", "[]", {"destination_path is required"}},
      {"transfer.aspera", R"({"command_path":"ascp"})", {}},
      {"transfer.masv", "{}", {"api_base_url is required"}},
      {"mam.mediacentral", "{}", {"endpoint_url is required"}},
      {"editorial.edl", "{}", {}},
      {"editorial.edl", R"({"output_dir":""})", {"output_dir must not be empty"}},
      {"editorial.resolve", R"({"output_dir":7})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.config);
    auto r = validate_integration_connector(rt, c.key, c.config);
    // Invalid settings still give a result with valid set to false; an unknown key or unparsable
    // JSON gives an error instead.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->errors, c.errors);
    EXPECT_EQ(r->valid, c.errors.empty());
  }
  auto unknown = validate_integration_connector(rt, "file_delivery", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Plugin error: Unknown integration connector key: file_delivery");
  auto bad = validate_integration_connector(rt, "storage.nfs", "nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Workflow error: Invalid integration config JSON for validate: "));

  const auto caps = list_integration_capabilities(rt);
  ASSERT_EQ(caps.size(), 16u);
  std::set<std::string> ids;
  for (const auto& c : caps) {
    ids.insert(c.id);
    EXPECT_EQ(c.actions.size(), c.id == "broadcast.mos" ? 2u : 1u) << c.id;
    // Each built-in declares its settings, the required ones being those validation asks for.
    ASSERT_TRUE(c.config_fields && c.payload_fields) << c.id;
    // An empty config should draw one error for each required field, in declaration order. For
    // archive.lto that means handoff_command first, then archive_root, as in the table above.
    auto empty = validate_integration_connector(rt, c.id, "{}");
    ASSERT_TRUE(empty);
    std::vector<std::string> required;
    for (const auto& f : *c.config_fields)
      if (f.required) required.push_back(f.name + " is required");
    EXPECT_EQ(empty->errors, required) << c.id;
    for (const auto& f : *c.config_fields) EXPECT_NE(f.kind, "connector") << c.id << " " << f.name;
  }
  // A set drops duplicates, so 16 entries here mean that no two capabilities share an id.
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_EQ(list_integration_capabilities(rt).front().id, caps.front().id);

  // The AAF bridge's module is asked once, off the caller's thread; once known, the AAF
  // capability says whether it can run and why not.
  const bool have_aaf2 = platform::run_process("python3", {"-c", "import aaf2"})->exit_code == 0;
  IntegrationCapability aaf;
  // Listing is repeated until available has a value. An empty value means the answer is not known
  // yet, which differs from false.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& c : list_integration_capabilities(rt))
      if (c.id == "editorial.aaf") aaf = c;
    return aaf.available.has_value();
  }));
  EXPECT_EQ(*aaf.available, have_aaf2);
  if (!have_aaf2) {
    EXPECT_EQ(aaf.unavailable_reason,
              "the Python module aaf2 (pyaaf2) is not installed for python3; Debian has no package of it");
  }
  // This checks that available holds no value for the other capabilities, not that it holds false.
  for (const auto& c : list_integration_capabilities(rt))
    if (c.id != "editorial.aaf") EXPECT_FALSE(c.available) << c.id;
}

}  // namespace
}  // namespace holvex::enterprise
