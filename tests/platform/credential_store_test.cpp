// The real credential store, exercised inside a private D-Bus session with gnome-keyring.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "crypto/key_setup.hpp"
#include "db/database.hpp"
#include "platform/credential_store.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/harness_process.hpp"
#include "support/silent_keyring.hpp"
#include "support/temp_dir.hpp"

namespace holvex::platform {
namespace {

namespace fs = std::filesystem;

// Compares with exactly "1", so an unset variable or any other value means outside. The script of
// the first test sets it for the inner run, and it splits the tests in two: the outer one skips
// when it is set, the in-session ones skip when it is not.
bool in_keyring_session() {
  const char* v = std::getenv("HOLVEX_IN_KEYRING_SESSION");
  return v && std::string(v) == "1";
}

// Only the exit status counts: the shell's own lookup on PATH ends with 0 when the program is
// found, and its output is dropped.
bool have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

// Returns standard output untrimmed, which lets callers compare it whole. The exit status is
// dropped, and a command that cannot be started gives an empty string, so a caller that needs the
// status has to make the command print it.
std::string run(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Outside the session: start one (with its own HOME, so no real keyring is touched) and run
// the tests of this suite again inside it.
TEST(CredentialStoreKeyringTest, RunsInsideAPrivateKeyringSession) {
  if (in_keyring_session()) GTEST_SKIP() << "already inside";
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring not installed";
  test::TempDir home;
  // Resolved here because the inner shell would find its own binary behind /proc/self/exe.
  const auto self = fs::read_symlink("/proc/self/exe");
  // {0} is the temporary home and {1} this test binary. The order matters: the exports come first
  // so that the daemon works in the private folders, the runtime folder exists before the daemon
  // starts, and the eval puts the variables the daemon prints into the shell that then runs the
  // tests. The password reaches --unlock on standard input.
  const std::string script = fmt::format(
      "export HOME='{0}' XDG_DATA_HOME='{0}/data' XDG_CONFIG_HOME='{0}/config' XDG_RUNTIME_DIR='{0}/run'; "
      "mkdir -p \"$XDG_RUNTIME_DIR\" && chmod 700 \"$XDG_RUNTIME_DIR\"; "
      "eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\"; "
      "HOLVEX_IN_KEYRING_SESSION=1 '{1}' --gtest_filter='CredentialStoreInSession*'",
      home.path().string(), self.string());
  // The script travels inside double quotes through the shell that popen starts. The four
  // characters still special there get a backslash, so "$XDG_RUNTIME_DIR" becomes
  // \"\$XDG_RUNTIME_DIR\" and is expanded by the inner bash after its export, not by the outer
  // shell before it.
  const std::string cmd = "dbus-run-session -- bash -c " + std::string("\"") + [&] {
    std::string esc;
    for (char ch : script) {
      if (ch == '"' || ch == '\\' || ch == '$' || ch == '`') esc += '\\';
      esc += ch;
    }
    return esc;
  }() + "\" 2>&1";
  // The echo brings back the status of the session, which run() does not return.
  const std::string out = run(cmd + "; echo \"exit=$?\"");
  // The count is that of the CredentialStoreInSession tests in this file and has to follow when
  // one is added or removed. Skipped tests are not counted as passed, so an inner run that skipped
  // them fails here.
  EXPECT_NE(out.find("[  PASSED  ] 3 tests."), std::string::npos) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

TEST(CredentialStoreInSessionTest, KeepsReadsAndRemovesSecrets) {
  if (!in_keyring_session()) GTEST_SKIP() << "runs inside the keyring session only";
  auto store = system_credential_store();
  // A missing entry is a successful read holding no value; an error would leave nothing to
  // dereference.
  EXPECT_EQ(*store->get("holvex-test", "nobody"), std::nullopt);
  ASSERT_TRUE(store->set("holvex-test", "master", "s3cr3t"));
  EXPECT_EQ(*store->get("holvex-test", "master"), "s3cr3t");
  // A second set under the same service and user replaces the first value.
  ASSERT_TRUE(store->set("holvex-test", "master", "second"));
  EXPECT_EQ(*store->get("holvex-test", "master"), "second");
  // Read by another program, which proves that the value is in the keyring itself and pins the
  // attribute names, service and user, under which it is filed.
  EXPECT_EQ(run("secret-tool lookup service holvex-test user master"), "second");
  ASSERT_TRUE(store->remove("holvex-test", "master"));
  EXPECT_EQ(*store->get("holvex-test", "master"), std::nullopt);
  // Removing what is already gone counts as success.
  EXPECT_TRUE(store->remove("holvex-test", "master"));
}

TEST(CredentialStoreInSessionTest, StartUpKeepsTheFieldKeyInTheKeyring) {
  if (!in_keyring_session()) GTEST_SKIP() << "runs inside the keyring session only";
  test::TempDir dir;
  // Both starts share one data folder, so the second meets what the first left behind. Neither may
  // report falling back from the keyring.
  for (int start = 0; start < 2; ++start) {
    test::HarnessProcess h(dir.path());
    ASSERT_TRUE(test::is_ok(h.call("get_busy_state")));
    ASSERT_EQ(h.finish(), 0);
    EXPECT_EQ(h.stderr_text().find("OS keychain unavailable"), std::string::npos) << h.stderr_text();
  }
  // With the keyring at hand no key file may appear next to the data.
  EXPECT_FALSE(fs::exists(dir.path() / "config" / crypto::kKeyFileName));
  // Only the length is checked: 64 hex digits stand for 32 bytes.
  const std::string hex = run("secret-tool lookup service holvex-encryption-key user master");
  EXPECT_EQ(hex.size(), 64u) << hex;
}

TEST(CredentialStoreInSessionTest, CloudProviderCredentialsLiveInTheKeyringNotInTheRow) {
  if (!in_keyring_session()) GTEST_SKIP() << "runs inside the keyring session only";
  test::TempDir dir;
  const std::string creds =
      R"({"access_key":"AK","secret_key":"SK","region":"eu-west-1","endpoint_url":"http://127.0.0.1:9","force_path_style":true})";
  // What the page gets: the same credentials without their secret key.
  const std::string shown =
      R"({"access_key":"AK","secret_key":"","region":"eu-west-1","endpoint_url":"http://127.0.0.1:9","force_path_style":true})";
  std::string id;
  {
    // The process lives in this block only and has finished before the keyring and the database
    // are read from outside.
    test::HarnessProcess h(dir.path());
    auto added = h.call("add_cloud_provider", {{"name", "Lab"}, {"providerType", "MinIO"}, {"credentialsJson", creds},
                                               {"bucket", "dailies"}, {"prefix", nullptr}});
    ASSERT_TRUE(test::is_ok(added)) << added.dump();
    id = added["ok"]["id"];
    EXPECT_EQ(h.call("get_cloud_providers")["ok"][0]["credentials_json"], shown);
    // The key itself is blanked in the answer, so this flag is what tells that one is stored.
    EXPECT_EQ(h.call("get_cloud_providers")["ok"][0]["secret_set"], true);
    ASSERT_EQ(h.finish(), 0);
    EXPECT_EQ(h.stderr_text().find("Keychain unavailable"), std::string::npos) << h.stderr_text();
  }
  // The keyring entry is filed under the provider's id and holds the whole JSON as it was given,
  // secret key included.
  EXPECT_EQ(run(fmt::format("secret-tool lookup service holvex-cloud-credentials user '{}'", id)), creds);
  {
    auto conn = db::Database::open(dir.path() / "holvex.db");
    ASSERT_TRUE(conn);
    // The row holds just a pointer to the entry: id "abc" would give "keychain:abc".
    EXPECT_EQ((*conn)->query_one("SELECT credentials_json FROM cloud_providers WHERE id = ?1", {id})->text(0).value(),
              "keychain:" + id);
  }
  // A new process has only the row and the keyring to rebuild the answer from.
  test::HarnessProcess h(dir.path());
  EXPECT_EQ(h.call("get_cloud_providers")["ok"][0]["credentials_json"], shown) << "read back after a restart";
  EXPECT_EQ(h.call("get_cloud_providers")["ok"][0]["secret_set"], true) << "the secret is still found after a restart";
  EXPECT_TRUE(test::is_ok(h.call("delete_cloud_provider", {{"id", id}})));
  ASSERT_EQ(h.finish(), 0);
  // Deleting the provider takes its keyring entry along, so the lookup prints nothing.
  EXPECT_EQ(run(fmt::format("secret-tool lookup service holvex-cloud-credentials user '{}'", id)), "");
}

// A keyring that takes calls and never answers: each call ends at its deadline, and while
// one is still unanswered every later call fails at once instead of waiting again.
TEST(CredentialStoreSilentKeyringTest, ACallEndsAtItsDeadlineAndLaterOnesAtOnce) {
  test::TempDir dir;
  test::SilentKeyring keyring(dir.path() / "bus");
  if (!keyring.ready()) GTEST_SKIP() << keyring.why();
  // Set before the store is made, so that its calls go to the test's own bus.
  test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", keyring.address());
  auto store = secret_service_store(std::chrono::milliseconds(1500));
  // No Secret Service on the bus yet: a failure at once, which is no missing entry.
  auto none = store->get("holvex-test", "master");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().detail().find("Credential store read failed"), std::string::npos) << none.error().detail();

  ASSERT_TRUE(keyring.hang()) << keyring.why();
  const std::string no_answer = "The system keyring did not answer within 1500 ms";
  // Runs on another thread so that this one can watch the request arrive and limit the wait: 20 s
  // leaves ample room above the 1.5 s deadline.
  auto first = std::async(std::launch::async, [&] { return store->get("holvex-test", "master"); });
  ASSERT_TRUE(test::eventually([&] { return keyring.calls() > 0; })) << "the keyring was never asked";
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the call outlived its deadline";
  const auto read = first.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().detail(), no_answer);
  // Taken once the first call has failed; the last check compares with it to show that the later
  // calls never reached the keyring.
  const std::size_t asked = keyring.calls();
  // Both calls run while the list is built, set before remove, and each must give the text of the
  // first failure.
  for (const auto& later : {store->set("holvex-test", "master", "s3cr3t"), store->remove("holvex-test", "master")}) {
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().detail(), no_answer);
  }
  auto again = store->get("holvex-test", "master");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(), no_answer);
  EXPECT_EQ(keyring.calls(), asked) << "the unanswered call is not asked again";
}

// A start with a keyring that hangs goes on with the key file and says so; a provider added
// then keeps its credentials encrypted in its row, and nothing waits under the database lock.
TEST(CredentialStoreSilentKeyringTest, AStartWithAKeyringThatHangsGoesOnWithTheKeyFile) {
  test::TempDir dir;
  test::SilentKeyring keyring(dir.path() / "bus");
  if (!keyring.ready()) GTEST_SKIP() << keyring.why();
  ASSERT_TRUE(keyring.hang()) << keyring.why();
  const fs::path data = dir.path() / "data";
  // The keyring's environment is handed to the child, so this process needs no guard of its own.
  test::HarnessProcess h(data, keyring.env());
  EXPECT_TRUE(test::is_ok(h.call("get_cards")));
  // Without this the test would also pass if the start never tried the keyring.
  EXPECT_GT(keyring.calls(), 0u);
  const std::string creds =
      R"({"access_key":"AK","secret_key":"SK","region":"eu-west-1","endpoint_url":"http://127.0.0.1:9","force_path_style":true})";
  auto added = h.call("add_cloud_provider", {{"name", "Lab"}, {"providerType", "MinIO"}, {"credentialsJson", creds},
                                             {"bucket", "dailies"}, {"prefix", nullptr}});
  ASSERT_TRUE(test::is_ok(added)) << added;
  EXPECT_EQ(h.call("get_cloud_providers")["ok"][0]["secret_set"], true);
  ASSERT_EQ(h.finish(), 0);
  const std::string log = h.stderr_text();
  // The start uses a deadline of 10 s, and its message names it just as the 1500 ms one is named
  // above.
  EXPECT_NE(log.find("OS keychain unavailable for encryption key (The system keyring did not answer within 10 s)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Keychain unavailable for provider"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(data / "config" / crypto::kKeyFileName));
  auto conn = db::Database::open(data / "holvex.db");
  ASSERT_TRUE(conn);
  // The prefix tells where the credentials live: "enc:v1:" for encrypted in the row, "keychain:"
  // for an entry in the keyring.
  EXPECT_TRUE((*conn)->query_one("SELECT credentials_json FROM cloud_providers")->text(0)->starts_with("enc:v1:"));
}

}  // namespace
}  // namespace holvex::platform
