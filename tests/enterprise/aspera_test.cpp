// The Aspera transfer against the bridge stand-in: the command line, the environment with
// the credential values only there, the staging files, and the failures.
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "enterprise/builtins/transfer/aspera.hpp"
#include "enterprise/transfer_support.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

// Every file below `dir`, and whether one holds `needle`.
bool any_file_holds(const fs::path& dir, const std::string& needle) {
  // Only regular files are opened; directories and other entries are passed over. The iterator
  // throws when `dir` does not exist, so a wrong path fails the test instead of reading as "not
  // found".
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && test::read_file(e.path()).find(needle) != std::string::npos) return true;
  return false;
}

class AsperaTransferTest : public ::testing::Test {
protected:
  AsperaTransferTest() : tmp_("TMPDIR", (dir_.path() / "tmp").string()), standin_(dir_.path() / "bin", "aspera_bridge") {
    fs::create_directories(dir_.path() / "tmp");
    for (const char* name : {"A001C003.mov", "A001C004.mov", "A001C005.mov"}) {
      sources_.push_back((dir_.path() / "card" / name).string());
      test::write_file(sources_.back(), name);
    }
  }
  // `update` overwrites keys of the same name and adds the rest, so a test can replace a default
  // or extend the set. There is no `username` among the defaults: a run that is to succeed has to
  // get one from `extra` or from the profile.
  IntegrationConnectorConfig connector(json extra = json::object()) const {
    json config = {{"command_path", standin_.program().string()}, {"host", "ingest.example"}, {"remote_path", "/dailies"}};
    config.update(extra);
    return test::connector_with("transfer.aspera", config);
  }
  // Returns the first entry that the directory iterator yields. Directory order is unspecified, so
  // the answer means something only while a test has made a single transfer.
  fs::path staging() const {
    for (const auto& e : fs::directory_iterator(dir_.path() / "tmp" / "holvex-enterprise")) return e.path();
    return {};
  }

  // Declaration order matters here: `tmp_` and `standin_` are built from `dir_.path()`, so `dir_`
  // has to be constructed first. It is also destroyed after them.
  test::TempDir dir_;
  test::EnvGuard tmp_;
  test::Standin standin_;
  std::vector<std::string> sources_;
};

TEST_F(AsperaTransferTest, RunsTheBridgeWithTheSecretOnlyInItsEnvironment) {
  // The process id makes the value differ between runs, so a match in a file or in the result can
  // hardly come from fixed text.
  const std::string secret = "pa55-" + std::to_string(::getpid()) + "-never-elsewhere";
  test::EnvGuard pass("HOLVEX_TEST_ASPERA_PASS", secret);
  test::EnvGuard no_key("HOLVEX_TEST_ASPERA_KEY", std::nullopt);
  standin_.answer("{\"job_id\": \"AS-7\"}", "warming up", 0);
  // `host` from the connector, `username` from the profile.
  const auto profile = test::profile_with({{"username", " dit "}, {"port", "22"}});
  // Neither port is usable: the profile's is a string and the connector's is negative. The run is
  // expected to fall back to 33001, in the arguments and in the manifest alike.
  const auto conn = connector({{"password_secret_ref", "HOLVEX_TEST_ASPERA_PASS"},
                               {"ssh_key_secret_ref", "HOLVEX_TEST_ASPERA_KEY"}, {"port", -5}});
  // A label of blanks counts as no label, so the dated default that is built below is expected.
  auto r = run_aspera_transfer("transfer.aspera", {{"source_paths", sources_}, {"package_label", "  "}}, &conn, &profile);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  const std::string label = "Aspera " + base::format_utc(base::Clock::now(), "%Y-%m-%d");
  const fs::path st = staging();
  EXPECT_TRUE(st.filename().string().starts_with("aspera_transfer-")) << st;
  const auto manifest = st / "aspera_manifest.json", list = st / "aspera_files.txt";
  const auto runs = standin_.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The whole array is compared, so order counts too. The padded username " dit " arrives as
  // "dit", and `--create-remote-dir` is there although no setting asks for it.
  EXPECT_EQ(runs[0]["argv"], json({"--manifest", manifest.string(), "--file-list", list.string(), "--host",
                                   "ingest.example", "--username", "dit", "--remote-path", "/dailies", "--port", "33001",
                                   "--label", label, "--create-remote-dir"}));
  const json& env = runs[0]["env"];
  EXPECT_EQ(env["ASPERA_SCP_PASS"], secret);
  EXPECT_EQ(env["HOLVEX_ASPERA_PASSWORD_REF"], "HOLVEX_TEST_ASPERA_PASS");
  EXPECT_EQ(env["HOLVEX_ASPERA_SSH_KEY_REF"], "HOLVEX_TEST_ASPERA_KEY");
  EXPECT_FALSE(env.contains("ASPERA_SSH_KEY"));  // the named variable is not set: no failure
  EXPECT_EQ(env["HOLVEX_TRANSFER_LABEL"], label);
  EXPECT_EQ(env["HOLVEX_REMOTE_TARGET"], "dit@ingest.example:/dailies");

  // The value is in the bridge's environment and nowhere else: not in its arguments, the
  // staging files or the result.
  EXPECT_EQ(runs[0]["argv"].dump().find(secret), std::string::npos);
  EXPECT_FALSE(any_file_holds(dir_.path() / "tmp", secret));
  // Even the name of the variable stays out of the staging files. The bridge learns that name
  // through its environment alone, as HOLVEX_ASPERA_PASSWORD_REF.
  EXPECT_FALSE(any_file_holds(dir_.path() / "tmp", "HOLVEX_TEST_ASPERA_PASS"));
  EXPECT_EQ(to_json_text(to_json(*r)).find(secret), std::string::npos);

  const std::string files = test::read_file(list);
  // Newlines separate the paths and do not end them: three paths give two newlines, and nothing
  // follows the last path.
  EXPECT_EQ(files, sources_[0] + "\n" + sources_[1] + "\n" + sources_[2]);
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 2);
  const json m = json::parse(test::read_file(manifest));
  EXPECT_EQ(m["port"], 33001);
  EXPECT_EQ(m["remote_target"], "dit@ingest.example:/dailies");
  EXPECT_EQ(m["package_label"], label);
  EXPECT_EQ(m["files"].size(), 3u);

  EXPECT_EQ(r->output_path, "dit@ingest.example:/dailies");
  EXPECT_EQ(r->manifest_path, manifest.string());
  // The single `job_id` of the bridge's JSON answer fills both external ids.
  EXPECT_EQ(r->external_job_id, "AS-7");
  EXPECT_EQ(r->external_asset_id, "AS-7");
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"transfer.aspera exit code 0", "stdout: {\"job_id\": \"AS-7\"}",
                                                      "stderr: warming up"}));
  EXPECT_EQ(r->details["status_code"], 0);
  EXPECT_EQ(r->details["stderr"], "warming up");
}

TEST_F(AsperaTransferTest, OptionalArguments) {
  // The profile wins over the connector: its `false` for `create_remote_dir` beats the connector's
  // `true`. Port 2222 is a number and so is used, unlike the string in the test above.
  const auto profile = test::profile_with({{"create_remote_dir", false}, {"rate_limit_mbps", 250}, {"port", 2222}});
  const auto conn = connector({{"create_remote_dir", true}, {"username", "u"}});
  auto r = run_aspera_transfer("transfer.aspera", {{"source_paths", {sources_[0]}}}, &conn, &profile);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const json args = standin_.runs().at(0)["argv"];
  const std::string label = "Aspera " + base::format_utc(base::Clock::now(), "%Y-%m-%d");
  // The last six arguments are enough to show that `--create-remote-dir` is gone: were it still
  // passed after the label, the window would shift and the comparison fail.
  EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
            (std::vector<std::string>{"--port", "2222", "--label", label, "--rate-limit-mbps", "250"}));
  EXPECT_FALSE(test::read_file(staging() / "aspera_files.txt").ends_with("\n"));
  EXPECT_FALSE(r->external_job_id.has_value());
}

TEST_F(AsperaTransferTest, Refusals) {
  const struct {
    const char* name;
    json config;
    int exit_code;
    std::string message;
  } cases[] = {
      {"nothing set", json::object(), 0, "Workflow error: transfer.aspera requires command_path"},
      {"no user", {{"command_path", standin_.program().string()}, {"host", "h"}, {"remote_path", "/r"}}, 0,
       "Workflow error: transfer.aspera requires host, username, and remote_path"},
      {"bridge fails", connector({{"username", "u"}}).config, 2,
       "Workflow error: Aspera bridge command failed with exit code 2: remote refused"},
  };
  // The first two cases script exit code 0, so their errors come from the check of the settings
  // and not from the bridge. In the last one the bridge fails with 2, and its stderr ends up in
  // the message without the trailing newline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.answer("", "remote refused\n", c.exit_code);
    const auto conn = test::connector_with("transfer.aspera", c.config);
    auto r = run_aspera_transfer("transfer.aspera", {{"source_paths", {sources_[0]}}}, &conn, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace holvex::enterprise
