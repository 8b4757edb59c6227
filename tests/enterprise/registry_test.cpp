/*
 * Drives IntegrationRegistry with small shared libraries built for the purpose, from opening a
 * file through calling its exports to unloading it. The fixture points an environment variable at
 * a log in a temporary folder; the libraries write their calls there, so a test can tell what ran
 * inside them and not only what the registry returned. Most tests let the registry open files
 * where they lie, while the trust test supplies a callback that verifies a file and stages a copy
 * first. The last test goes one level up, through EnterpriseRuntime, and checks the database row
 * an action leaves behind.
 */
#include <gtest/gtest.h>

#include <future>

#include "db/database.hpp"
#include "enterprise/capabilities.hpp"
#include "enterprise/health.hpp"
#include "enterprise/registry.hpp"
#include "enterprise/runtime.hpp"
#include "plugin/trust.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/log_capture.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

fs::path lib(const std::string& name) { return test::binary_dir() / "test-integration-libs" / (name + ".so"); }

// Every library opened where it lies: the loader itself is what these tests look at.
IntegrationRegistry open_in_place() {
  // The second argument maps the requested path to the path that is really opened. Returning the
  // path unchanged leaves out any signature check, so the outcome depends on the loader alone.
  return IntegrationRegistry(builtin_capabilities(), [](const fs::path& p) -> Result<fs::path> { return p; });
}

class IntegrationRegistryTest : public ::testing::Test {
protected:
  // The log is read afresh on each call, so a test can poll it while a library is still running.
  // An empty string is what a test expects when no library code has run.
  std::string calls() { return test::read_file(log_); }
  test::TempDir dir_;
  // Member order matters here: log_ is built from dir_, and env_ from log_, and C++ initializes
  // members in declaration order. Moving one of them up would read a member that does not exist
  // yet.
  fs::path log_ = dir_.path() / "calls.log";
  test::EnvGuard env_{"HOLVEX_TEST_LIB_LOG", log_.string()};
};

TEST_F(IntegrationRegistryTest, EveryLoadFailureIsReportedAndChangesNothing) {
  auto reg = open_in_place();
  // Only the start of each message is compared, because several of them end in text that varies,
  // such as the loader's own reason after the final colon.
  struct Case {
    std::string name;
    std::string prefix;
  };
  const Case cases[] = {
      {"nowhere", "Plugin error: Failed to load integration plugin " + lib("nowhere").string() + ": "},
      {"no_init", "Plugin error: Missing holvex_integration_init symbol: "},
      {"no_destroy", "Plugin error: Missing holvex_integration_destroy symbol: "},
      {"init_null", "Plugin error: Integration plugin init returned null"},
      {"bad_manifest", "Plugin error: Invalid integration manifest JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reg.load_integration_plugin(lib(c.name));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
  // All five refusals went through the same registry, so a half-finished load from any one of them
  // would show up here as a leftover library or key.
  EXPECT_TRUE(reg.libraries().empty());
  EXPECT_TRUE(reg.capability_index().empty());
  // Init runs only for init_null and bad_manifest (never without the destroy export); the
  // refused manifest was still handed back.
  EXPECT_EQ(calls(), "lib-a init\nlib-a init\nlib-a destroy\n");
  // The message names only the kind of failure; the manifest field at fault, here "author", is
  // found in the separate detail text.
  auto author = reg.load_integration_plugin(lib("bad_manifest"));
  EXPECT_NE(author.error().detail().find("author"), std::string::npos) << author.error().detail();
}

TEST_F(IntegrationRegistryTest, CallsThroughTheExports) {
  auto reg = open_in_place();
  ASSERT_EQ(reg.load_integration_plugin(lib("lib_a")).value(), "lib-a");
  // This library loads without a health export. Unlike init and destroy, that symbol is looked for
  // only when a health check is asked for, which the first fault below relies on.
  ASSERT_EQ(reg.load_integration_plugin(lib("no_health")).value(), "lib-nohealth");
  // Lookup by path gives back the library's announced name, "lib-a", not its file name "lib_a". A
  // path that was not loaded gives an empty result.
  EXPECT_EQ(reg.find_plugin_by_path(lib("lib_a")), "lib-a");
  EXPECT_FALSE(reg.find_plugin_by_path(lib("lib_b")));

  auto health = reg.check_connector_health_via_plugin("acme.a", json::object());
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, "ok");
  EXPECT_EQ(health->latency_ms, 5u);
  struct Fault {
    std::string key;
    json config;
    std::string message;
  };
  // The "answer" entry in the config steers what the test library returns. Latencies of 1.5 and -1
  // are both refused, so latency_ms has to be a whole number of zero or more; neither is rounded
  // or clamped. The last case fails on the key, before any library could be chosen.
  const Fault faults[] = {
      {"acme.nohealth", json::object(), "Plugin error: Missing symbol holvex_integration_health: "},
      {"acme.a", {{"answer", "null"}}, "Plugin error: Integration plugin returned null for holvex_integration_health"},
      {"acme.a", {{"answer", "{'status':'ok','latency_ms':1.5}"}}, "Plugin error: Invalid integration health result JSON: "},
      {"acme.a", {{"answer", "{'status':'ok','latency_ms':-1}"}}, "Plugin error: Invalid integration health result JSON: "},
      {"acme.unknown", json::object(), "Plugin error: Unknown integration connector key: acme.unknown"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.config.dump());
    auto r = reg.check_connector_health_via_plugin(f.key, f.config);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(f.message)) << r.error().message();
  }
  // No loaded library announces storage.nfs, so the registry answers for the built-in key itself.
  // Comparing the text also pins the field order: status, message, latency_ms.
  auto builtin = reg.check_connector_health_via_plugin("storage.nfs", json::object());
  EXPECT_EQ(to_json_text(base::write_fields(*builtin)), R"({"status":"healthy","message":"builtin adapter","latency_ms":0})");
  // Two levels of outcome are kept apart: the call succeeds and carries a verdict, and the verdict
  // says the config is invalid. An error result is kept for calls that gave no readable verdict,
  // as with "unreadable" below.
  auto valid = reg.validate_connector_via_plugin("acme.a", json::object());
  ASSERT_TRUE(valid);
  EXPECT_FALSE(valid->valid);
  EXPECT_EQ(valid->errors, (std::vector<std::string>{"url is required", "token is required"}));
  EXPECT_TRUE(reg.validate_connector_via_plugin("storage.nfs", json::object())->valid);
  auto unreadable = reg.validate_connector_via_plugin("acme.a", {{"unreadable", true}});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("Plugin error: Invalid integration validate result JSON: "))
      << unreadable.error().message();
  EXPECT_EQ(reg.validate_connector_via_plugin("acme.unknown", json::object()).error().message(),
            "Plugin error: Unknown integration connector key: acme.unknown");

  // The key and action stay fixed, and "mode" in the payload selects how the test library behaves.
  auto run = [&](const json& payload) {
    return reg.execute_connector_via_plugin(IntegrationExecuteRequest{"acme.a", "mam_publish", payload});
  };
  auto ok = run({{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->diagnostics, std::vector<std::string>{"lib-a executed"});
  EXPECT_EQ(ok->external_asset_id, "asset-7");
  // The library hands back the request it was given, which shows that the key, action and payload
  // travel together in one JSON object.
  EXPECT_EQ(ok->output["request"],
            json::parse(R"({"connector_key":"acme.a","action":"mam_publish","payload":{"a":"x","b":1}})"));
  // An answer without output becomes an empty object, not null, so callers can look up fields in
  // it directly.
  EXPECT_EQ(run({{"mode", "no_output"}})->output, json::object());
  // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character. Text from a
  // library that is not valid UTF-8 is repaired this way, and the call does not fail for it.
  EXPECT_EQ(run({{"mode", "bad_utf8"}})->diagnostics, std::vector<std::string>{"caf\xef\xbf\xbd"});
  // "fail" and "fail_message" differ in who words the error: the library's own message is used
  // when it gives one, otherwise the generic text.
  const std::pair<const char*, const char*> refused[] = {
      {"fail", "Plugin error: Integration execute failed"},
      {"fail_message", "Plugin error: MAM refused the asset"},
      {"bad_output", "Plugin error: Invalid integration output JSON: "},
      {"bad_answer", "Plugin error: Invalid integration execute JSON: "},
      {"null", "Plugin error: Integration plugin returned null for holvex_integration_execute"},
  };
  for (const auto& [mode, message] : refused) {
    auto r = run({{"mode", mode}});
    ASSERT_FALSE(r) << mode;
    EXPECT_TRUE(r.error().message().starts_with(message)) << r.error().message();
  }
  auto nobody = reg.execute_connector_via_plugin(IntegrationExecuteRequest{"acme.x.y", "mam_publish", json::object()});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "Plugin error: Unknown integration connector key: acme.x.y");
  EXPECT_EQ(reg.unload_integration_plugin("lib-zzz").error().message(), "Plugin error: Integration plugin not loaded: lib-zzz");
}

TEST_F(IntegrationRegistryTest, UnloadingOrReplacingTouchesOnlyThatLibrarysKeys) {
  auto reg = open_in_place();
  ASSERT_TRUE(reg.load_integration_plugin(lib("lib_a")));
  ASSERT_TRUE(reg.load_integration_plugin(lib("lib_b")));
  // Both libraries announce acme.a, and the one loaded last owns the key.
  EXPECT_EQ(reg.capability_index().at("acme.a"), "lib-b");
  // Unloading A leaves the key B took over with B.
  ASSERT_TRUE(reg.unload_integration_plugin("lib-a"));
  EXPECT_EQ(reg.capability_index().at("acme.a"), "lib-b");
  EXPECT_EQ(reg.capability_index().at("acme.b"), "lib-b");
  // Beyond the index entry, the call itself must still reach lib-b after lib-a has been closed.
  EXPECT_TRUE(reg.check_connector_health_via_plugin("acme.a", json::object()));

  // A namesake replaces the earlier library: the keys only the earlier one declared go.
  ASSERT_TRUE(reg.load_integration_plugin(lib("lib_a")));
  ASSERT_TRUE(reg.load_integration_plugin(lib("archive_lto")));
  EXPECT_EQ(reg.capability_index().at("archive.lto"), "lib-lto");
  fs::create_directories(dir_.path() / "plugins");
  // This file differs from lib_a but announces the same name, and the name decides what is
  // replaced. The path recorded for "lib-a" therefore changes to the new file.
  ASSERT_TRUE(reg.load_integration_plugin(lib("lib_a_again")));
  EXPECT_EQ(reg.libraries().at("lib-a")->path, lib("lib_a_again"));
  EXPECT_EQ(reg.capability_index().at("acme.a2"), "lib-a");
  // "acme.a" led to the replaced lib-a (it took the key back on its second load).
  EXPECT_FALSE(reg.capability_index().contains("acme.a"));
  EXPECT_EQ(reg.capability_index().at("acme.b"), "lib-b");
  ASSERT_TRUE(reg.unload_integration_plugin("lib-b"));
  EXPECT_FALSE(reg.capability_index().contains("acme.b"));
  // A library announcing a built-in key lists it twice, the built-in first.
  const auto caps = collect_integration_capabilities(reg);
  EXPECT_EQ(std::count_if(caps.begin(), caps.end(), [](const auto& c) { return c.id == "archive.lto"; }), 2);
  // Sixteen built-in entries plus two from libraries: acme.a2 from lib-a and archive.lto from
  // lib-lto. lib-b was unloaded just above and adds nothing.
  EXPECT_EQ(caps.size(), 16u + 2u);
}

TEST_F(IntegrationRegistryTest, ACallInProgressHoldsItsLibraryAndOnlyOtherLibraryCalls) {
  const fs::path gate = dir_.path() / "gate";
  // In "wait" mode the library holds its call until the file at this path appears, so the test
  // decides when the call ends.
  test::EnvGuard gate_env{"HOLVEX_TEST_LIB_GATE", gate.string()};
  auto reg = open_in_place();
  ASSERT_TRUE(reg.load_integration_plugin(lib("lib_a")));
  ASSERT_TRUE(reg.load_integration_plugin(lib("archive_lto")));
  // The future is declared after reg and is therefore destroyed first. A future from std::async
  // waits for its thread in its destructor, so the registry outlives the call.
  auto running = std::async(std::launch::async, [&] {
    return reg.execute_connector_via_plugin(IntegrationExecuteRequest{"acme.a", "mam_publish", json{{"mode", "wait"}}});
  });
  // Without this wait the unload below could come before the call has entered the library, and the
  // test would prove nothing about a call in progress.
  ASSERT_TRUE(test::eventually([&] { return calls().find("lib-a execute") != std::string::npos; }));

  // The lists answer meanwhile, and the library in use is taken out of them; it stays open
  // under the call (which would crash on returning into a closed library).
  EXPECT_EQ(reg.capability_index().at("acme.a"), "lib-a");
  ASSERT_TRUE(reg.unload_integration_plugin("lib-a"));
  EXPECT_FALSE(reg.capability_index().contains("acme.a"));
  EXPECT_FALSE(reg.libraries().contains("lib-a"));
  // A call into another library waits for the one in progress: calls stay one at a time.
  auto other = std::async(std::launch::async,
                          [&] { return reg.validate_connector_via_plugin("archive.lto", json{{"url", "x"}}); });
  // A timeout is the wanted result: 200 ms is ample for a validate call that is not held up.
  // launch::async matters too, since a deferred task would report deferred instead.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  test::write_file(gate, "");
  // This call returns normally although its library was unloaded from the registry while it ran.
  const auto done = running.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->diagnostics, std::vector<std::string>{"waited"});
  const auto validated = other.get();
  ASSERT_TRUE(validated) << validated.error().message();
  EXPECT_TRUE(validated->valid);
}

TEST_F(IntegrationRegistryTest, FolderScanTriesLibraryFilesOnly) {
  const fs::path folder = dir_.path() / "integrations";
  // A folder named like a library passes the name filter, is tried and fails to open. The log
  // check below expects exactly one such line for it.
  fs::create_directories(folder / "folder.so");
  fs::create_directories(folder / "sub");
  fs::copy_file(lib("lib_a"), folder / "a.so");
  fs::copy_file(lib("lib_a"), folder / "a2.dll");
  // The extension is compared with its case, so ".DLL" is passed over.
  fs::copy_file(lib("lib_b"), folder / "b.DLL");
  // std::filesystem treats a name whose only dot comes first as having no extension, so this file
  // is passed over too.
  fs::copy_file(lib("lib_b"), folder / ".dll");
  // The scan does not go down into subfolders.
  fs::copy_file(lib("lib_b"), folder / "sub" / "b.so");
  test::write_file(folder / "readme.txt", "x");
  auto reg = open_in_place();
  test::LogCapture log("holvex_lib::enterprise::registry");
  auto names = reg.load_integration_plugins(folder);
  // One name is returned for each successful load, so a.so and a2.dll both count. They share the
  // name lib-a, and the second replaces the first, which leaves one library.
  EXPECT_EQ(names, (std::vector<std::string>{"lib-a", "lib-a"}));
  EXPECT_EQ(reg.libraries().size(), 1u);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) {
                            return l.starts_with("Failed to load integration plugin " + (folder / "folder.so").string());
                          }),
            1);
  EXPECT_TRUE(log.has("Loaded integration plugin: lib-a"));

  // A folder that cannot be read gives an empty list and a log line, not an error the caller must
  // handle.
  auto none = reg.load_integration_plugins(dir_.path() / "missing");
  EXPECT_TRUE(none.empty());
  const auto after = log.lines();  // one copy: begin and end of the same vector
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& l) { return l.starts_with("Failed to read integration plugins directory "); }),
            1);
}

TEST_F(IntegrationRegistryTest, TheTrustGateComesFirst) {
  // This build has no verification key: every library is refused before it is opened.
  if (plugin::trust_mode().kind == plugin::TrustMode::Kind::Disabled) {
    IntegrationRegistry gated(builtin_capabilities());
    auto refused = gated.load_integration_plugin(lib("lib_a"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Plugin error: Plugins are disabled in this build");
    // An empty log shows that init was not reached.
    EXPECT_EQ(calls(), "");
  }
  test::SigningKey key;
  const auto mode = plugin::TrustMode::require_signature(*plugin::parse_public_key_hex(key.public_hex()));
  const fs::path cache = dir_.path() / "cache";
  // The lambda holds cache and mode by reference, so both must outlive the registry; declaring
  // them first ensures that.
  IntegrationRegistry signed_only(builtin_capabilities(), [&](const fs::path& p) {
    return plugin::verify_and_stage_library(p, cache, mode);
  });
  // Working on a copy keeps the signature file in the temporary folder and out of the build
  // output.
  const fs::path copy = dir_.path() / "acme.so";
  fs::copy_file(lib("lib_a"), copy);
  auto unsigned_lib = signed_only.load_integration_plugin(copy);
  ASSERT_FALSE(unsigned_lib);
  EXPECT_EQ(unsigned_lib.error().message(),
            "Plugin error: " + copy.string() + " is not signed (missing " + copy.string() + ".sig)");
  key.write_signature(copy);
  // The same path that was refused a moment ago now loads, so a refusal is not remembered.
  auto loaded = signed_only.load_integration_plugin(copy);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Filed under the folder's file, opened from the verified copy.
  EXPECT_EQ(signed_only.find_plugin_by_path(copy), "lib-a");
  EXPECT_FALSE(fs::is_empty(cache));
}

TEST_F(IntegrationRegistryTest, ALibraryActionIsRecorded) {
  auto opened = db::Database::open(dir_.path() / "holvex.db");
  ASSERT_TRUE(opened);
  // The null argument is the field key; recording an action works without one.
  EnterpriseRuntime rt(*opened, open_in_place(), nullptr);
  ASSERT_TRUE(rt.registry.load_integration_plugin(lib("lib_a")));
  ASSERT_TRUE(rt.registry.load_integration_plugin(lib("archive_lto")));
  auto r = execute_integration_action(rt, "acme.a", "mam_publish", R"({"title":"A001"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->output_path, "/out");
  EXPECT_FALSE(r->manifest_path);
  // The library reports only an asset id here, as the direct call did, and the same "asset-7" is
  // expected as the job id.
  EXPECT_EQ(r->external_job_id, "asset-7");
  EXPECT_EQ(r->external_asset_id, "asset-7");
  EXPECT_EQ(r->checksum_summary, json::array({1}));
  auto row = rt.db->query_one("SELECT status, result_json, connector_key FROM enterprise_delivery_attempts");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->text(0), "completed");
  // The stored result is the same JSON as the details handed to the caller, so the row alone is
  // enough to look the outcome up later.
  EXPECT_EQ(json::parse(*row->text(1)), r->details);
  EXPECT_EQ(*row->text(2), "acme.a");
  // A built-in key stays with the built-in check even when a library announces it.
  auto lto = run_integration_health_check(rt, "archive.lto", "{}");
  ASSERT_TRUE(lto);
  EXPECT_EQ(lto->message, "handoff_command and archive_root are required");
  EXPECT_EQ(list_integration_capabilities(rt).size(), 16u + 2u);
}

}  // namespace
}  // namespace holvex::enterprise
