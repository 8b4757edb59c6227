/*
 * Tests the marketplace from its pure parts up to whole installs. The first tests call the
 * version, update, registry and key functions on literal values. The MarketplaceTest cases share a
 * fixture with a local HTTPS server, a plug-in folder and a registry: entry() publishes and signs
 * a library, and install() fetches it into the folder and loads it. Refused installs are judged by
 * the message, by the folder's content and by what stays loaded, because a failed install must
 * leave the earlier state.
 */
#include <gtest/gtest.h>

#include "base/util.hpp"
#include "plugin/marketplace.hpp"
#include "plugin/marketplace_fixture.hpp"
#include "plugin/plugin_fixture.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace holvex::plugin {
namespace {

namespace fs = std::filesystem;

TEST(VersionTripleTest, NumbersNotText) {
  // Lower-case v's in front are skipped, but "V2" is no number. A part that is no number is
  // dropped and the later ones move up: "1.x.3" gives 1, 3, 0, and "V2.0" keeps just its 0. The
  // same happens to a part too large for 64 bits: 18446744073709551615 is the largest that fits,
  // so one more is dropped and the 1 after it comes first. Parts after the third are ignored.
  const std::pair<const char*, VersionTriple> cases[] = {
      {"1.2.3", {1, 2, 3}},     {"v2.0", {2, 0, 0}},    {"vv2.1", {2, 1, 0}},   {"1.2.3.9", {1, 2, 3}},
      {"1..2", {1, 2, 0}},      {"01.002", {1, 2, 0}},  {"1.x.3", {1, 3, 0}},   {"V2.0", {0, 0, 0}},
      {"", {0, 0, 0}},          {"word", {0, 0, 0}},    {"1.2.10", {1, 2, 10}},
      // A pre-release or build suffix ends the version: never a later patch.
      {"2.0.0-beta.1", {2, 0, 0}}, {"2.0.0-rc", {2, 0, 0}}, {"2.0.0+build.7", {2, 0, 0}}, {"1.2-3.4", {1, 2, 0}},
      {"18446744073709551615.1", {18446744073709551615ull, 1, 0}}, {"18446744073709551616.1", {1, 0, 0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version_triple(text), want) << text;
}

PluginManifest installed(std::string name, std::string version) {
  PluginManifest m;
  m.name = std::move(name);
  m.version = std::move(version);
  return m;
}
PluginRegistryEntry offered(std::string name, std::string version, std::string channel = "stable") {
  // Built first, because the return statement moves version away and the address would otherwise
  // lose it.
  std::string url = "https://h/" + version;
  return {std::move(name), std::move(version), "d", std::move(url), "sig", std::move(channel)};
}

TEST(FindPluginUpdatesTest, PairsByExactNameInRegistryOrder) {
  // An update needs a strictly greater triple. 1.2.10 beats 1.2.9 as numbers although it sorts
  // lower as text, and "none" reads as 0, 0, 0, so 0.0.1 is newer. A fourth number or a suffix
  // does not count.
  const struct {
    const char* installed;
    const char* offered;
    bool update;
  } cases[] = {
      {"1.2.9", "1.2.10", true}, {"1.2", "v1.2.0", false},  {"1.2.3", "1.2.3.1", false},
      {"2.0.0", "2.0.0-beta.1", false}, {"2.0.0", "2.0.0-rc", false}, {"none", "0.0.1", true},
      {"2.0.0-rc", "2.0.0", false},  // the same triple: no update
  };
  for (const auto& c : cases) {
    auto u = find_plugin_updates({installed("p", c.installed)}, {offered("p", c.offered)});
    EXPECT_EQ(u.size(), c.update ? 1u : 0u) << c.installed << " vs " << c.offered;
  }
  // "P" differs in case and "x" is not installed, so neither pairs; q has no offer. Both offers
  // for p are above 1.0.0 and both are returned, since an offer on a second channel does not
  // replace the first.
  auto two = find_plugin_updates({installed("p", "1.0.0"), installed("q", "1")},
                                 {offered("P", "9"), offered("p", "1.1.0"), offered("x", "5"), offered("p", "1.2.0", "beta")});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].available_version, "1.1.0");
  EXPECT_EQ(two[1].channel, "beta");
  EXPECT_EQ(to_json_text(base::write_field_value(two[1])),
            R"({"name":"p","installed_version":"1.0.0","available_version":"1.2.0","download_url":"https://h/1.2.0","channel":"beta"})");
  EXPECT_TRUE(find_plugin_updates({}, {offered("p", "9")}).empty());
}

TEST(RegistryDocumentTest, OneFaultyEntryRefusesTheDocument) {
  // Left without its closing brace so that a case can add members before closing it.
  const std::string e = R"({"name":"n","version":"1","description":"d","download_url":"https://h/x","signature":"s")";
  // An absent channel is fine but a null one is refused, while null in an unknown member does no
  // harm. The array form takes five elements, with the channel as an optional sixth. In the case
  // with three entries the middle one lacks its signature, and the valid ones around it do not
  // save the document.
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {"[]", true},
      {" \n[ ]\t\r\n", true},
      {"[] x", false},
      {"{\"plugins\":[]}", false},
      {"\xEF\xBB\xBF[]", false},
      {"[" + e + "}]", true},
      {"[" + e + R"(,"channel":null})" + "]", false},
      {"[" + e + R"(,"author":{"x":1},"homepage":null})" + "]", true},
      {"[" + e + R"(,"version":"1"})" + "]", false},
      {R"([{"name":"n","version":"1","description":"d","downloadUrl":"u","signature":"s"}])", false},
      {R"([["n","1","d","u","s"]])", true},
      {R"([["n","1","d","u"]])", false},
      {R"([["n","1","d","u","s","c","x"]])", false},
      {"[" + e + "}," + R"({"name":"n","version":"1","description":"d","download_url":"u"},)" + e + "}]", false},
      {"", false},
      {"[" + std::string(200, '[') + std::string(200, ']') + "]", false},
  };
  for (const auto& c : cases) {
    auto r = read_registry_document(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
  }
  auto defaults = read_registry_document("[" + e + "}," + R"(["a","b","c","d","e"]])");
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)[0].channel, "stable");
  EXPECT_EQ((*defaults)[1].signature, "e");
  EXPECT_EQ((*defaults)[1].channel, "stable");
}

TEST(RegistryEntryArgumentTest, TheReaderDescribesTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"n","version":"1","description":"d","signature":"s"})", "missing field `download_url`"},
      {R"({"name":"n","version":2,"description":"d","download_url":"u","signature":"s"})",
       "invalid type: integer `2`, expected a string"},
      {R"(["n","1","d","u"])", "invalid length 4, expected struct PluginRegistryEntry with 6 elements"},
      {R"(["n","1","d","u","s","c","x"])", "invalid length 7, expected fewer elements in array"},
      {R"("n")", "invalid type: string \"n\", expected struct PluginRegistryEntry"},
  };
  for (const auto& [text, fault] : cases) {
    // The value is parsed beforehand, so the fault has no line or column and the detail can be
    // compared whole.
    auto r = base::read_json_value<PluginRegistryEntry>(json::parse(text), {AppError::Kind::Plugin});
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().detail(), fault);
  }
}

TEST(Ed25519KeyTest, PointsThatDoNotDecompress) {
  test::SigningKey k;
  EXPECT_TRUE(check_ed25519_public_key(*parse_public_key_hex(k.public_hex())));
  // A key is the y coordinate, lowest byte first, with the sign of x in the top bit of byte 31.
  // Setting byte 0 alone therefore gives y that small value.
  Ed25519PublicKey y{};
  for (std::uint8_t v : {2, 7, 8}) {
    y.fill(0);
    y[0] = v;
    auto r = check_ed25519_public_key(y);
    ASSERT_FALSE(r) << int(v);
    EXPECT_EQ(r.error().detail(), "signature error: Cannot decompress Edwards point");
  }
  y.fill(0);
  y[0] = 3;
  EXPECT_TRUE(check_ed25519_public_key(y));
  y.fill(0);
  y[0] = 1;
  EXPECT_TRUE(check_ed25519_public_key(y));  // x = 0
  y[31] = 0x80;
  EXPECT_FALSE(check_ed25519_public_key(y));  // x = 0 with the sign bit set
  // Together with the next line this sets each bit except the sign bit, which makes y 2^255 - 1,
  // above the prime p = 2^255 - 19.
  y.fill(0xff);
  y[31] = 0x7f;
  EXPECT_FALSE(check_ed25519_public_key(y));  // y not below p
}

// A marketplace whose key is the one the test plug-ins are signed with, so that what it
// installs also passes the trust gate.
struct MarketplaceTest : ::testing::Test {
  test::TestMarketplace market;
  test::PluginFolder folder;
  PluginRegistry registry;
  // Has to stay below market: members are initialised in the order they are declared, and the
  // address needs the server's port.
  MarketplaceConfig config{market.registry_url(), *parse_public_key_hex(test::plugin_signing_key().public_hex())};

  std::string file_bytes(const std::string& variant) { return test::read_file(test::test_plugin_library(variant)); }
  std::string signature_of(const std::string& bytes) {
    // Kept in the server's folder rather than the plug-in folder, where it would show up in
    // folder_names(). Each call overwrites it.
    const fs::path f = market.dir.path() / "to-sign";
    test::write_file(f, bytes);
    return test::plugin_signing_key().sign_file(f);
  }
  // An entry offering the variant's library; `version` as its manifest declares it.
  PluginRegistryEntry entry(const std::string& name, const std::string& variant, const std::string& file,
                            const std::string& version = "1.2.9") {
    // Serving and signing the same bytes makes the signature match, so a refusal comes from what a
    // test changes or from the library itself. The file is published as soon as the entry is
    // built, not at install.
    const std::string bytes = file_bytes(variant);
    return {name, version, "d", market.serve(file, bytes), signature_of(bytes), "stable"};
  }
  std::vector<std::string> folder_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder.plugins)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; without the sort the list comparisons could fail by
    // chance.
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<fs::path> install(const PluginRegistryEntry& e) { return install_plugin(e, config, folder.plugins, registry); }
};

TEST_F(MarketplaceTest, WithoutAKeyNothingIsAsked) {
  MarketplaceConfig off{market.registry_url(), {}};
  EXPECT_FALSE(off.is_available());
  auto updates = check_plugin_updates(registry, off);
  ASSERT_TRUE(updates);
  EXPECT_TRUE(updates->empty());
  // The ftp address would not do either, so this message shows that availability is judged before
  // the entry.
  auto refused = install_plugin({"", "1", "d", "ftp://x", "", "stable"}, off, folder.plugins, registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Plugin error: The plugin marketplace is not available in this build");
  EXPECT_TRUE(market.requests().empty());
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(MarketplaceTest, UpdateCheckAgainstTheLoadedPlugins) {
  folder.add("barcam", "barcam.dll");
  scan_plugins_dir(registry, folder.plugins);
  // The loaded library is 1.2.9. The first entry is newer, the beta one repeats the loaded
  // version, and "other" is not installed, which leaves one update.
  market.set_registry(R"([{"name":"barcam","version":"1.2.10","description":"d","download_url":"https://h/b","signature":"s"},)"
                      R"(["barcam","1.2.9","same","u","s","beta"],["other","9","d","u","s"]])");
  auto updates = check_plugin_updates(registry, config);
  ASSERT_TRUE(updates) << updates.error().message();
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ((*updates)[0].installed_version, "1.2.9");
  EXPECT_EQ((*updates)[0].available_version, "1.2.10");
  EXPECT_EQ((*updates)[0].channel, "stable");

  market.set_registry("");
  EXPECT_EQ(check_plugin_updates(registry, config).error().message(),
            "Plugin error: Failed to parse registry JSON: error decoding response body");
  // Valid JSON with missing fields gets the same message as a body that is no JSON; the reader's
  // detail is not passed on.
  market.set_registry(R"([{"name":"barcam"}])");
  EXPECT_EQ(check_plugin_updates(registry, config).error().message(),
            "Plugin error: Failed to parse registry JSON: error decoding response body");
  market.set_registry_status(503);
  EXPECT_EQ(check_plugin_updates(registry, config).error().message(),
            "Plugin error: Registry returned status 503 Service Unavailable");
  // Four checks and four requests: neither a bad body nor a 503 is retried.
  EXPECT_EQ(market.requests().size(), 4u);

  // Nothing listens on this port, so the connection fails. The reason after the address can differ
  // between systems, so just the start is compared.
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/r";
  auto unreachable = check_plugin_updates(registry, {closed, config.public_key});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("Plugin error: Failed to fetch registry: error sending request "
                                                         "for url (" + closed + "): "))
      << unreachable.error().message();
}

TEST_F(MarketplaceTest, InstallsASignedDownloadAndLoadsIt) {
  auto e = entry("My Plug-in 2.0", "market", "market.so");
  e.download_url = "HTTPS" + e.download_url.substr(5);  // the scheme is read without regard to case
  auto path = install(e);
  ASSERT_TRUE(path) << path.error().message();
  // In the file name the spaces and the dot become underscores and the hyphen stays: "My Plug-in
  // 2.0" turns into My_Plug-in_2_0 before .dll is added.
  EXPECT_EQ(*path, folder.plugins / "My_Plug-in_2_0.dll");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"My_Plug-in_2_0.dll", "My_Plug-in_2_0.dll.sig"}));
  EXPECT_EQ(test::read_file(*path), file_bytes("market"));
  EXPECT_EQ(test::read_file(folder.plugins / "My_Plug-in_2_0.dll.sig"), e.signature);
  ASSERT_EQ(list_plugins(registry).size(), 1u);
  EXPECT_EQ(list_plugins(registry)[0].version, "1.2.9");

  // The later version replaces both files and the registry entry.
  auto v2 = entry("My Plug-in 2.0", "market_v2", "market_v2.so", "2.0.0");
  // Replacing two characters keeps the length, so the refusal comes from decoding and not from the
  // length check.
  v2.signature = "zz" + v2.signature.substr(2);  // 128 bytes, but not hexadecimal
  EXPECT_EQ(install(v2).error().message(), "Internal error: Hex decode error: invalid digit found in string");
  v2 = entry("My Plug-in 2.0", "market_v2", "market_v2.so", "2.0.0");
  ASSERT_TRUE(install(v2));
  EXPECT_EQ(test::read_file(*path), file_bytes("market_v2"));
  EXPECT_EQ(list_plugins(registry)[0].version, "2.0.0");

  // Served through a redirect, as a mirror would; a redirect to plain http is not followed.
  auto moved = entry("redish", "r3d", "r3d.so", "1.0");
  // The signature covers the bytes and not the address, so the one made for the direct file still
  // fits.
  moved.download_url = market.url("/redirect/files/r3d.so");
  auto m = install(moved);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(test::read_file(*m), file_bytes("r3d"));
  moved.download_url = market.url("/redirect/http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/x");
  auto down = install(moved);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("Plugin error: Download failed: error sending request for url ("))
      << down.error().message();

  // The leading path parts do not survive into the file name, so the file lands in the plug-in
  // folder and not two levels above it.
  auto tools = entry("../../tools", "tools", "tools.so", "1.0");
  auto t = install(tools);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, folder.plugins / "tools.dll");
}

TEST_F(MarketplaceTest, RefusalsLeaveTheFolderAsItWas) {
  auto good = entry("barcam", "barcam", "barcam.so");
  const std::string port = std::to_string(test::closed_loopback_port());
  // The requested flag tells whether the refusal comes before or after the download. Scheme,
  // address and name are checked first, while the signature's length and match are checked once
  // the bytes are there. The signature is 128 characters of hexadecimal, so the added newline
  // makes 129: it is not trimmed.
  const struct {
    const char* what;
    PluginRegistryEntry e;
    std::string message;
    bool requested;
  } cases[] = {
      {"http", {"barcam", "1", "d", "http://127.0.0.1:" + port + "/x", good.signature, "stable"},
       "Plugin error: Plugin downloads must use HTTPS", false},
      {"relative", {"barcam", "1", "d", "files/barcam.so", good.signature, "stable"},
       "Plugin error: Invalid download URL: relative URL without a base", false},
      {"name", {"..//__", "1", "d", good.download_url, good.signature, "stable"},
       "Plugin error: Plugin name is not usable as a file name", false},
      {"404", {"barcam", "1", "d", market.url("/files/missing.so"), good.signature, "stable"},
       "Plugin error: Download returned status 404 Not Found", true},
      {"129 bytes", {"barcam", "1", "d", good.download_url, good.signature + "\n", "stable"},
       "Plugin error: Signature length mismatch", true},
      {"tampered", {"barcam", "1", "d", market.serve("other.so", file_bytes("r3d")), good.signature, "stable"},
       "Plugin error: Plugin signature verification failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = market.requests().size();
    auto r = install(c.e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(market.requests().size() > before, c.requested);
    EXPECT_TRUE(folder_names().empty());
  }
  // A peer trickling 4 bytes a second passes any stall guard; the download's deadline ends it.
  MarketplaceConfig impatient = config;
  // Cut to 1500 ms so the test ends soon; the data keeps coming, so it takes a limit on the whole
  // download to stop it.
  impatient.download_deadline = std::chrono::milliseconds(1500);
  const std::string trickle = market.url("/trickle/100000");
  auto slow = install_plugin({"barcam", "1", "d", trickle, good.signature, "stable"}, impatient, folder.plugins, registry);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "Plugin error: Download failed: error sending request for url (" + trickle +
                                        "): the plug-in download deadline of 1500 ms expired");
  EXPECT_TRUE(folder_names().empty());
  EXPECT_EQ(MarketplaceConfig{}.download_deadline, base::deadlines::kPluginDownload);

  MarketplaceConfig bad_key = config;
  // Gives y = 2, one of the values refused in Ed25519KeyTest. The entry itself is valid, so the
  // key is the only fault.
  bad_key.public_key.fill(0);
  bad_key.public_key[0] = 2;
  auto k = install_plugin(good, bad_key, folder.plugins, registry);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "Plugin error: Invalid public key: signature error: Cannot decompress Edwards point");
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(MarketplaceTest, AFailedReplacementKeepsTheOldPair) {
  ASSERT_TRUE(install(entry("barcam", "barcam", "barcam.so")));
  const std::string old_lib = test::read_file(folder.plugins / "barcam.dll");
  const std::string old_sig = test::read_file(folder.plugins / "barcam.dll.sig");
  // A folder where the old signature would be put aside: the library moves aside first,
  // the signature cannot, and both are put back.
  test::write_file(folder.plugins / ".barcam.dll.sig.old" / "x", "");
  // The new library is served and signed properly, so it gets as far as replacing the files, and
  // the failure comes from the folder in the way.
  auto r = install(entry("barcam", "barcam_v2", "barcam_v2.so", "2.0.0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Plugin error: Failed to install plugin: ")) << r.error().message();
  EXPECT_EQ(test::read_file(folder.plugins / "barcam.dll"), old_lib);
  EXPECT_EQ(test::read_file(folder.plugins / "barcam.dll.sig"), old_sig);
  EXPECT_EQ(folder_names(), (std::vector<std::string>{".barcam.dll.sig.old", "barcam.dll", "barcam.dll.sig"}));
}

TEST_F(MarketplaceTest, AnInstallThatDoesNotLoadIsNoSuccess) {
  // Signed and verified, but no library: the command fails and the folder is as it was.
  const std::string text = "not a library at all";
  // The signature is made over this same text, so it verifies and the refusal comes from loading.
  PluginRegistryEntry e{"notes", "1", "d", market.serve("notes.so", text), signature_of(text), "stable"};
  auto r = install(e);
  ASSERT_FALSE(r);
  // The message names the final path, so loading is tried with the file already in place. With no
  // earlier pair to put back, both files are removed.
  EXPECT_TRUE(r.error().message().starts_with("Plugin error: Installed plugin did not load: Failed to load " +
                                              (folder.plugins / "notes.dll").string() + ": "))
      << r.error().message();
  EXPECT_TRUE(folder_names().empty());
  EXPECT_TRUE(list_plugins(registry).empty());
}

// An update that fails in any way after the new files are in place puts the working pair
// back, loaded as before; a signed library is installed only as the entry it declares itself.
TEST_F(MarketplaceTest, AFailedUpdateLeavesTheWorkingLibraryInPlaceAndLoaded) {
  ASSERT_TRUE(install(entry("barcam", "barcam", "barcam.so")));
  const std::string old_lib = test::read_file(folder.plugins / "barcam.dll");
  const std::string old_sig = test::read_file(folder.plugins / "barcam.dll.sig");
  const fs::path card = folder.plugins.parent_path() / "BARCAM_CARD";
  test::write_file(card / "BARCAM.XML", "<barcam/>");
  // All three libraries are signed and pass verification, so they fail at loading or when the
  // declared name and version are compared with the offer. barcam_v2 declares 2.0.0, so offering
  // it as 99.0.0 is refused.
  const struct {
    const char* what;
    PluginRegistryEntry e;
    std::string message;
  } cases[] = {
      {"init answers null", entry("barcam", "init_null", "init_null.so", "2.0.0"),
       "Plugin error: Installed plugin did not load: Plugin init returned null"},
      {"another version than offered", entry("barcam", "barcam_v2", "barcam_v2.so", "99.0.0"),
       "Plugin error: Installed plugin declares \"barcam\" 2.0.0, not the offered \"barcam\" 99.0.0"},
      {"another plug-in than offered", entry("barcam", "clone", "clone.so", "1"),
       "Plugin error: Installed plugin declares \"barclone\" 1, not the offered \"barcam\" 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = install(c.e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"barcam.dll", "barcam.dll.sig"}));
    EXPECT_EQ(test::read_file(folder.plugins / "barcam.dll"), old_lib);
    EXPECT_EQ(test::read_file(folder.plugins / "barcam.dll.sig"), old_sig);
    const auto listed = list_plugins(registry);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "barcam");
    EXPECT_EQ(listed[0].version, "1.2.9");
    // format_owners is read straight from the registry, hence the lock. It ends with the loop pass
    // and is free again before the next install.
    std::lock_guard lock(registry.mutex());
    EXPECT_EQ(registry.format_owners.at("barcam"), "barcam");
    auto parsed = parse_with_plugin(registry, "barcam", card);
    EXPECT_TRUE(parsed) << parsed.error().message();
  }
  // A fresh install of a library that is not the entry leaves nothing behind either.
  auto other = install(entry("redish", "market", "market.so"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "Plugin error: Installed plugin declares \"My Plug-in 2.0\" 1.2.9, not the offered \"redish\" 1.2.9");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"barcam.dll", "barcam.dll.sig"}));
  EXPECT_EQ(list_plugins(registry).size(), 1u);
  std::lock_guard lock(registry.mutex());
  EXPECT_FALSE(registry.format_owners.contains("market"));
}

// An update whose library declares another installed plug-in: refused, and both working
// plug-ins stay loaded, whichever order the folder lists them in (the refused library, entered
// under the other's name, took that plug-in out of the registry with it).
TEST_F(MarketplaceTest, AnUpdateDeclaringAnotherInstalledPluginLeavesBothLoaded) {
  ASSERT_TRUE(install(entry("barcam", "barcam", "barcam.so")));
  ASSERT_TRUE(install(entry("redish", "r3d", "r3d.so", "1.0")));
  const fs::path card = folder.plugins.parent_path() / "BARCAM_CARD";
  test::write_file(card / "BARCAM.XML", "<barcam/>");
  // barcam_v2 is put where redish's library was, but declares the name of the other plug-in.
  // Undoing this has to bring back redish and must not take barcam out: the list has to show 1.2.9
  // and 1.0 again.
  auto r = install(entry("redish", "barcam_v2", "barcam_v2.so", "3.0.0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Plugin error: Installed plugin declares \"barcam\" 2.0.0, not the offered \"redish\" 3.0.0");
  std::vector<std::string> loaded;
  for (const auto& p : list_plugins(registry)) loaded.push_back(p.name + " " + p.version);
  EXPECT_EQ(loaded, (std::vector<std::string>{"barcam 1.2.9", "redish 1.0"}));
  std::lock_guard lock(registry.mutex());
  EXPECT_EQ(registry.format_owners.at("barcam"), "barcam");
  // The list alone would not show whether barcam's library can still be called, so a real parse is
  // made through it.
  auto parsed = parse_with_plugin(registry, "barcam", card);
  EXPECT_TRUE(parsed) << parsed.error().message();
}

}  // namespace
}  // namespace holvex::plugin
