/*
 * Drives a separate harness process through calls and events while real plug-in libraries lie in
 * its data folder. A test fills that folder, starts the process with an environment that carries
 * the public key or leaves it out, compares the JSON answers, and ends with finish(), which must
 * give exit code 0. The signing key lives in the test program, so its public half has to reach the
 * harness through the environment. Log text is read after finish().
 */
#include <gtest/gtest.h>

#include "base/util.hpp"
#include "plugin/marketplace_fixture.hpp"
#include "plugin/plugin_fixture.hpp"
#include "support/card_fixture.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The harness with its plug-ins folder holding signed copies of test plug-ins.
struct PluginHarness {
  // Must stay declared before `plugins`, whose initialiser reads f.data; members are initialised
  // in the order of declaration.
  CardFixture f;
  fs::path plugins = f.data / "plugins";

  // copy_file does not create parent folders, so the folder has to exist before the first add().
  PluginHarness() { fs::create_directories(plugins); }
  // `variant` picks the built library and `name` only the file name of the copy, so a .so build
  // can lie there as barcam.dll. The signature is written last because it has to match the bytes
  // now at that path.
  fs::path add(const std::string& variant, const std::string& name) {
    fs::copy_file(test_plugin_library(variant), plugins / name, fs::copy_options::overwrite_existing);
    plugin_signing_key().write_signature(plugins / name);
    return plugins / name;
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    auto e = f.env();
    e["HOLVEX_TEST_PLUGIN_KEY"] = plugin_signing_key().public_hex();
    // Assignment lets an extra value replace one already set, where insert() would keep the old
    // one.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
};

// The library carries a good signature and the environment comes from f.env(), not env(), so the
// missing key is the one reason left for the refusal.
TEST(PluginHarnessTest, WithoutAKeyNoLibraryIsOpened) {
  PluginHarness p;
  p.add("barcam", "barcam.dll");
  HarnessProcess h(p.f.data, p.f.env());
  EXPECT_EQ(h.call("get_plugins")["ok"], json::array());
  EXPECT_EQ(h.call("reload_plugins")["ok"], json::array());
  EXPECT_EQ(h.call("check_plugin_updates")["ok"], json::array());
  EXPECT_EQ(h.call("get_plugin_registry")["ok"], json::array()) << "no marketplace without its key";
  EXPECT_EQ(h.finish(), 0);
  EXPECT_NE(h.stderr_text().find("Failed to load plugin " + (p.plugins / "barcam.dll").string() +
                                 ": Plugin error: Plugins are disabled in this build"),
            std::string::npos);
  // The refusal comes before staging, so not even the cache folder is made.
  EXPECT_FALSE(fs::exists(p.f.data / "plugin-cache"));
}

TEST(PluginHarnessTest, ASignedPluginIsLoadedAndAnswersIdentification) {
  PluginHarness p;
  p.add("barcam", "barcam.dll");
  p.add("r3d", "redish.so");
  // Built-in signatures are tried before plug-ins, so the fixture card gives up its XDROOT folder
  // and gets the file that the barcam plug-in looks for.
  fs::remove_all(p.f.card / "XDROOT");
  write_file(p.f.card / "BARCAM.XML", "<barcam/>");
  HarnessProcess h(p.f.data, p.env());

  // Compared as raw text because a parsed json object sorts its keys: this also fixes the order of
  // the fields in the answer.
  EXPECT_EQ(h.call_text("get_plugins"),
            R"([{"name":"barcam","version":"1.2.9","description":"Barcam cards","author":"Holvex tests",)"
            R"("formats":["barcam"],"loaded":true},{"name":"redish","version":"1.0","description":)"
            R"("R3D anywhere near the root","author":"a","formats":["redish"],"loaded":true}])");
  // Both names come back on the second reload too: a plug-in already loaded is loaded again, not
  // skipped. The lists are sorted first because a scan follows the folder's order, which is
  // unspecified.
  auto first = h.call("reload_plugins")["ok"];
  auto again = h.call("reload_plugins")["ok"];
  std::sort(first.begin(), first.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(first, (json{"barcam", "redish"}));
  EXPECT_EQ(again, first);
  EXPECT_TRUE(fs::is_directory(p.f.data / "plugin-cache"));

  // A plug-in's format is an object holding the format id, while built-in results such as "Red"
  // and "Unknown" are plain strings.
  EXPECT_EQ(h.call("identify_card", {{"mountPoint", p.f.card.string()}})["ok"], (json{{"Plugin", "barcam"}}));
  // The built-in signatures come first: a plug-in cannot claim a RED card.
  TempDir red;
  write_file(red.path() / "a" / "b" / "clip.r3d", "");
  EXPECT_EQ(h.call("identify_card", {{"mountPoint", red.path().string()}})["ok"], "Red");
  TempDir empty;
  EXPECT_EQ(h.call("identify_card", {{"mountPoint", empty.path().string()}})["ok"], "Unknown");

  // The drive watcher lists the card only the plug-in knows, with the plug-in's clips.
  ASSERT_TRUE(is_ok(h.call("start_drive_watcher")));
  // wait_event may come back empty, so the result is asserted before it is dereferenced.
  auto identified = h.wait_event("card-identified");
  ASSERT_TRUE(identified);
  const json card = *identified;
  EXPECT_EQ(card["format"], (json{{"Plugin", "barcam"}}));
  EXPECT_EQ(card["write_protected"], true);
  // The clips are asked for only after this wait has succeeded for the id that the event carried.
  ASSERT_TRUE(wait_for_card(h, card["id"]));
  auto clips = h.call("get_clips", {{"cardId", card["id"]}})["ok"];
  ASSERT_EQ(clips.size(), 1u) << clips.dump();
  EXPECT_EQ(clips[0]["id"], base::card_clip_id(card["id"].get<std::string>(), "barcam-A001"))
      << "the plug-in's id, named by the card";
  EXPECT_EQ(clips[0]["file_path"], (p.f.card / "CLIPS/A001C001.BRC").string());
  const json listed = h.call("get_cards")["ok"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["camera_model"], "Barcam One");
  EXPECT_EQ(listed[0]["clips"].size(), 1u);
  p.f.list(false);
  // The event has to arrive before the cards are listed, or the answer could still hold the card
  // that was just taken away.
  ASSERT_TRUE(h.wait_event("drive-unmounted"));
  EXPECT_EQ(h.call("get_cards")["ok"], json::array());
  EXPECT_TRUE(is_ok(h.call("stop_drive_watcher")));
  EXPECT_EQ(h.finish(), 0);
  const std::string log = h.stderr_text();
  // Either order is right, for the same reason that the reload lists above are sorted.
  EXPECT_TRUE(log.find(R"(Loaded 2 plugins: ["barcam", "redish"])") != std::string::npos ||
              log.find(R"(Loaded 2 plugins: ["redish", "barcam"])") != std::string::npos)
      << log;
}

TEST(PluginHarnessTest, TheWatcherAnnouncesAndOnlyAReloadLoads) {
  PluginHarness p;
  // Started on an empty folder, so the library arrives while the process is already running.
  HarnessProcess h(p.f.data, p.env());
  EXPECT_EQ(h.call("get_plugins")["ok"], json::array());
  const fs::path lib = p.add("barcam", "barcam.dll");
  auto changed = h.wait_event("plugin-changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, lib.string());
  EXPECT_EQ(h.call("get_plugins")["ok"], json::array()) << "announced, not loaded";
  EXPECT_EQ(h.call("reload_plugins")["ok"], (json{"barcam"}));
  // Only the library goes; its .sig file stays behind. The event must name the library, and the
  // plug-in already in memory stays listed.
  fs::remove(lib);
  auto removed = h.wait_event("plugin-removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, lib.string());
  EXPECT_EQ(h.call("get_plugins")["ok"].size(), 1u) << "still loaded";
  // add() writes two files, barcam.dll and barcam.dll.sig. An event for the second would carry
  // another path and fail here.
  for (const auto& e : h.events()) {
    if (e["event"] == "plugin-changed" || e["event"] == "plugin-removed") {
      EXPECT_EQ(e["payload"], lib.string()) << "the signature file is no library";
    }
  }
  EXPECT_EQ(h.finish(), 0);
}

TEST(PluginHarnessTest, TheTestMarketplaceOffersAndInstalls) {
  TestMarketplace market;
  PluginHarness p;
  p.add("barcam", "barcam.dll");
  const std::string bytes = read_file(test_plugin_library("barcam_v2"));
  const fs::path signed_file = market.dir.path() / "barcam_v2.so";
  // sign_file() takes a path, so the bytes are put in a file for signing. The server is handed the
  // same `bytes`, which keeps download and signature in step.
  write_file(signed_file, bytes);
  const std::string signature = plugin_signing_key().sign_file(signed_file);
  // The entry leaves out "channel" on purpose: the answers below must show it as "stable". serve()
  // supplies the download address, so it runs before the registry text is made.
  const json entry = {{"name", "barcam"},
                      {"version", "2.0.0"},
                      {"description", "Barcam cards"},
                      {"download_url", market.serve("barcam_v2.so", bytes)},
                      {"signature", signature}};
  market.set_registry(json::array({entry}).dump());
  // One key serves both as plug-in key and marketplace key. SSL_CERT_FILE points the TLS library
  // at the test server's certificate, without which the HTTPS downloads would be refused.
  HarnessProcess h(p.f.data, p.env({{"HOLVEX_TEST_MARKETPLACE_URL", market.registry_url()},
                                    {"HOLVEX_TEST_MARKETPLACE_KEY", plugin_signing_key().public_hex()},
                                    {"SSL_CERT_FILE", (market.dir.path() / "cert.pem").string()}}));
  EXPECT_EQ(h.call_text("check_plugin_updates"),
            R"([{"name":"barcam","installed_version":"1.2.9","available_version":"2.0.0","download_url":")" +
                entry["download_url"].get<std::string>() + R"(","channel":"stable"}])");

  // The offered entries come back whole, signature included and the channel filled in, so that
  // the page can install an update it was shown.
  json offered = entry;
  offered["channel"] = "stable";
  EXPECT_EQ(h.call("get_plugin_registry")["ok"], json::array({offered}));
  auto from_list = h.call("install_plugin", {{"entry", h.call("get_plugin_registry")["ok"][0]}});
  ASSERT_TRUE(is_ok(from_list)) << from_list.dump();
  // No reload lies between the install and this call, so installing also loads the new version in
  // place of 1.2.9.
  EXPECT_EQ(h.call("get_plugins")["ok"][0]["version"], "2.0.0");

  auto no_entry = h.call("install_plugin", json::object());
  EXPECT_NE(err_of(no_entry).find("`entry`"), std::string::npos) << no_entry.dump();
  // Leaving "channel" out is allowed, as `entry` shows, but an explicit null is not taken as left
  // out.
  json with_null = entry;
  with_null["channel"] = nullptr;
  auto null_channel = h.call("install_plugin", {{"entry", with_null}});
  EXPECT_NE(err_of(null_channel).find("invalid type: null, expected a string"), std::string::npos) << null_channel.dump();

  // Installing the version already present succeeds again. The target is barcam.dll, made from the
  // plug-in's name, so the earlier copy of that name was overwritten and other_files is empty.
  auto installed = h.call("install_plugin", {{"entry", entry}});
  ASSERT_TRUE(is_ok(installed)) << installed.dump();
  EXPECT_EQ(installed["ok"], (json{{"path", (p.plugins / "barcam.dll").string()}, {"other_files", json::array()}}));
  EXPECT_EQ(h.call("get_plugins")["ok"][0]["version"], "2.0.0");
  EXPECT_EQ(h.call("check_plugin_updates")["ok"], json::array());
  EXPECT_EQ(h.finish(), 0);
}

// An update of a plug-in that was copied in by hand under another file name: the installed
// library is loaded, the install names the hand copy, and the copy stays on disk.
TEST(PluginHarnessTest, AnUpdateOfAHandCopiedPluginIsLoadedAndNamesTheCopy) {
  TestMarketplace market;
  PluginHarness p;
  // The copy lists after the installed library in some folders and before it in others.
  const fs::path first = p.add("barcam", "Barcam Reader.so");
  // Neither copy has the name barcam.dll that an install uses, and both declare the plug-in barcam
  // at 1.2.9, so one entry is listed before the install.
  const fs::path second = p.add("barcam", "zz-barcam.dylib");
  const std::string bytes = read_file(test_plugin_library("barcam_v2"));
  write_file(market.dir.path() / "barcam_v2.so", bytes);
  const json entry = {{"name", "barcam"},
                      {"version", "2.0.0"},
                      {"description", "Barcam cards"},
                      {"download_url", market.serve("barcam_v2.so", bytes)},
                      {"signature", plugin_signing_key().sign_file(market.dir.path() / "barcam_v2.so")}};
  market.set_registry(json::array({entry}).dump());
  HarnessProcess h(p.f.data, p.env({{"HOLVEX_TEST_MARKETPLACE_URL", market.registry_url()},
                                    {"HOLVEX_TEST_MARKETPLACE_KEY", plugin_signing_key().public_hex()},
                                    {"SSL_CERT_FILE", (market.dir.path() / "cert.pem").string()}}));
  EXPECT_EQ(h.call("get_plugins")["ok"][0]["version"], "1.2.9");
  auto installed = h.call("install_plugin", {{"entry", entry}});
  ASSERT_TRUE(is_ok(installed)) << installed.dump();
  EXPECT_EQ(installed["ok"]["path"], (p.plugins / "barcam.dll").string());
  // The order of other_files is not fixed. After sorting, "Barcam Reader.so" precedes
  // "zz-barcam.dylib" because capitals sort before small letters.
  auto others = installed["ok"]["other_files"];
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (json{first.string(), second.string()}));
  // The first pass checks the state the install left and then reloads; the second checks what that
  // reload chose. With three libraries of one name in the folder, 2.0.0 must win both times.
  for (int i = 0; i < 2; ++i) {
    const auto listed = h.call("get_plugins")["ok"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["version"], "2.0.0") << (i ? "after a reload" : "after the install");
    h.call("reload_plugins");
  }
  EXPECT_EQ(h.call("check_plugin_updates")["ok"], json::array());
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::test
