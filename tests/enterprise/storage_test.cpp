/*
 * Runs file deliveries into a temporary folder through execute_builtin and deliver_to_storage,
 * then checks the copies, the manifest written beside them, the returned result and the exact
 * error texts. The fixture builds two source files and a destination path for each test, and
 * payload() turns them into the request. Steps within a test build on what earlier steps left in
 * the destination, so their order matters. The last test touches no files and checks which
 * connector keys the dispatcher accepts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "enterprise/builtins/dispatch.hpp"
#include "enterprise/builtins/storage.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

// Hashes with the system tool, so the expected value does not come from the code under test. The
// tool prints 64 hex digits before the file name, and substr keeps just those. If the process
// gives no result the text is empty, which then fails the comparison with a real checksum.
std::string sha256sum(const fs::path& p) {
  auto out = platform::run_process("sha256sum", {p.string()});
  return out ? out->stdout_text.substr(0, 64) : std::string();
}

// directory_iterator has no defined order, so the names are sorted to let callers compare them by
// position.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StorageDeliveryTest : public ::testing::Test {
protected:
  void SetUp() override {
    src_ = dir_.path() / "card";
    // The destination is not created here. Unless a test writes into it first, the delivery has to
    // create it, including the missing parent and a name with a space in it.
    dest_ = dir_.path() / "share" / "day 1";
    // 3 * 1024 * 1024 + 17 is 3145745 bytes, which is not a whole number of MiB. The faulty copy
    // test also needs a file long enough to overwrite a byte past the first MiB.
    test::write_file(src_ / "A001.mov", std::string(3 * 1024 * 1024 + 17, 'a'));
    test::write_file(src_ / "sub" / "A002.wav", "wave data");
  }
  // With verify left at true the verify_checksum key is omitted, so the tests also prove that
  // checksums are on by default. Just payload(false) writes the key.
  json payload(bool verify = true) const {
    json p = {{"destination_path", dest_.string()},
              {"source_paths", {(src_ / "A001.mov").string(), (src_ / "sub" / "A002.wav").string()}}};
    if (!verify) p["verify_checksum"] = false;
    return p;
  }
  test::TempDir dir_;
  fs::path src_, dest_;
};

TEST_F(StorageDeliveryTest, DeliversVerifiedCopiesAndAManifest) {
  // A leftover partial file must not stop the delivery or survive it: the count of three below
  // leaves room for two copies and one manifest.
  test::write_file(dest_ / "A001.mov.partial", "left by an interrupted delivery");
  auto r = execute_builtin("file_delivery", "storage.nfs", payload(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const auto files = names_in(dest_);
  // Uppercase sorts before lowercase by byte value, so the manifest, which starts with a small d,
  // is last at index 2.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], "A001.mov");
  EXPECT_EQ(files[1], "A002.wav");
  EXPECT_TRUE(std::regex_match(files[2], std::regex(R"(delivery_\d{8}T\d{6}Z\.manifest\.json)"))) << files[2];
  EXPECT_EQ(test::read_file(dest_ / "A001.mov"), test::read_file(src_ / "A001.mov"));
  // The source lies in card/sub, but the copy lands directly in the destination: only the file
  // name is kept, not the folder.
  EXPECT_EQ(test::read_file(dest_ / "A002.wav"), "wave data");

  const std::string text = test::read_file(dest_ / files[2]);
  // The layout of the manifest text is checked as well as its content: two spaces per level and no
  // newline at the end.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"checksums\": {\n    \"A001.mov\": "), std::string::npos) << text;
  const json m = json::parse(text);
  std::vector<std::string> keys;
  // The manifest's keys are expected in alphabetical order. The result further down goes through
  // ojson, which keeps insertion order, so that list fixes the sequence of the fields.
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"checksums", "connector_key", "created_at", "delivered_files",
                                            "destination_path", "job_type", "verify_checksum"}));
  // The hash is taken from the delivered copy, not the source, and manifest entries are keyed by
  // bare file name.
  EXPECT_EQ(m["checksums"]["A001.mov"], sha256sum(dest_ / "A001.mov"));
  EXPECT_EQ(m["checksums"]["A002.wav"], sha256sum(dest_ / "A002.wav"));
  EXPECT_EQ(m["connector_key"], "storage.nfs");
  EXPECT_TRUE(m["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(m["delivered_files"], json({(dest_ / "A001.mov").string(), (dest_ / "A002.wav").string()}));
  EXPECT_EQ(m["destination_path"], dest_.string());
  EXPECT_EQ(m["job_type"], "file_delivery");
  EXPECT_EQ(m["verify_checksum"], true);

  const ojson out = to_json(*r);
  std::vector<std::string> result_keys;
  for (auto it = out.begin(); it != out.end(); ++it) result_keys.push_back(it.key());
  EXPECT_EQ(result_keys, (std::vector<std::string>{"success", "connector_key", "job_type", "output_path",
                                                   "manifest_path", "checksum", "checksum_summary", "external_job_id",
                                                   "external_asset_id", "diagnostics", "details"}));
  EXPECT_EQ(out["success"], true);
  EXPECT_EQ(out["output_path"], dest_.string());
  EXPECT_EQ(out["manifest_path"], (dest_ / files[2]).string());
  // The single checksum field stays null in a delivery; the hashes per file are in
  // checksum_summary and must equal those in the manifest.
  EXPECT_TRUE(out["checksum"].is_null());
  EXPECT_EQ(out["checksum_summary"], to_ordered(m["checksums"]));
  EXPECT_EQ(out["diagnostics"], ojson({"Delivered files to " + dest_.string()}));
  // Comparing the serialized text also catches a change in key order inside details, not just a
  // changed value.
  EXPECT_EQ(to_json_text(out["details"]),
            to_json_text(json{{"checksums", m["checksums"]},
                              {"delivered_files", m["delivered_files"]},
                              {"destination_path", dest_.string()},
                              {"manifest_path", (dest_ / files[2]).string()}}));

  // The same folder again within the second: a manifest of its own; earlier copies replaced.
  test::write_file(src_ / "A001.mov", "new take");
  auto again = execute_builtin("file_delivery", "storage.smb_unc", payload(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(test::read_file(dest_ / "A001.mov"), "new take");
  auto third = execute_builtin("file_delivery", "storage.smb_unc", payload(false), nullptr, nullptr, nullptr);
  ASSERT_TRUE(third);
  // Manifest names carry a stamp of one second, so three quick deliveries can ask for the same
  // name. Three distinct names prove that none overwrote another. The prefix test is looser than
  // the pattern above because a name that avoids a clash may differ from it.
  std::set<std::string> manifests;
  for (const auto& n : names_in(dest_))
    if (n.starts_with("delivery_")) manifests.insert(n);
  EXPECT_EQ(manifests.size(), 3u);
  const json unverified = json::parse(test::read_file(*third->manifest_path));
  // Without verification the checksums key stays, as an empty object rather than null or missing,
  // in both the manifest and the result.
  EXPECT_EQ(unverified["checksums"], json::object());
  EXPECT_EQ(unverified["verify_checksum"], false);
  EXPECT_EQ(*third->checksum_summary, json::object());
}

TEST_F(StorageDeliveryTest, SettingsAndRefusals) {
  // Only the rows with with_connector set get this connector, whose destination serves as the
  // fallback.
  IntegrationConnectorConfig connector;
  connector.config = {{"destination_path", dest_.string()}};
  struct Case {
    const char* name;
    json payload;
    bool with_connector;
    std::string error;  // empty: delivers
  };
  const fs::path a = src_ / "A001.mov";
  fs::create_symlink(a, src_ / "linked.mov");
  // A destination given as text is used even when blank, and is then refused although the
  // connector has one; a number or null falls back to the connector. In the assets row
  // source_paths holds just the number 1, and the delivery takes its file from assets instead. The
  // last row compares A001.mov with a001.MOV ignoring case, and is refused for the name although
  // its second source was never created.
  const std::vector<Case> cases = {
      {"linked source", {{"destination_path", dest_.string()}, {"source_paths", {(src_ / "linked.mov").string()}}}, false,
       ""},
      {"blank destination", {{"destination_path", "   "}, {"source_paths", {a.string()}}}, true,
       "Workflow error: storage delivery requires destination_path"},
      {"no destination", {{"source_paths", {a.string()}}}, false,
       "Workflow error: storage delivery requires destination_path"},
      {"numeric destination falls back", {{"destination_path", 5}, {"source_paths", {a.string()}}}, true, ""},
      {"null destination falls back", {{"destination_path", nullptr}, {"source_paths", {a.string()}}}, true, ""},
      {"no sources", {{"destination_path", dest_.string()}, {"source_paths", json::array()}}, false,
       "Workflow error: storage delivery requires source_paths or assets"},
      {"assets", {{"destination_path", dest_.string()}, {"source_paths", {1}}, {"assets", {{{"source_path", a.string()}}}}},
       false, ""},
      {"dot-dot", {{"destination_path", dest_.string()}, {"source_paths", {(src_ / "..").string()}}}, false,
       "Workflow error: Invalid source path for delivery: " + (src_ / "..").string()},
      {"missing source", {{"destination_path", dest_.string()}, {"source_paths", {(src_ / "gone.mov").string()}}}, false,
       "Workflow error: Failed to copy " + (src_ / "gone.mov").string() + " -> " + (dest_ / "gone.mov.partial").string() +
           ": No such file or directory"},
      {"folder source", {{"destination_path", dest_.string()}, {"source_paths", {(src_ / "sub").string()}}}, false,
       "Workflow error: Failed to copy " + (src_ / "sub").string() + " -> " + (dest_ / "sub.partial").string() +
           ": Is a directory"},
      {"duplicate names",
       {{"destination_path", dest_.string()}, {"source_paths", {a.string(), (dir_.path() / "other" / "a001.MOV").string()}}},
       false, "Workflow error: Duplicate file name in delivery: a001.MOV"},
  };
  // The rows share one destination, so files from earlier rows are still there for later ones. A
  // failed ASSERT ends the whole loop, and SCOPED_TRACE says which row it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = execute_builtin("file_delivery", "storage.nfs", c.payload, c.with_connector ? &connector : nullptr, nullptr,
                             nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->output_path, dest_.string());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(test::read_file(dest_ / "linked.mov"), test::read_file(a));
  // A refused duplicate copies nothing at all.
  EXPECT_FALSE(fs::exists(dest_ / "a001.MOV"));
  // A001.mov is present from earlier rows, so only the other spelling can show that nothing was
  // copied. This relies on a file system that tells upper and lower case apart.
  EXPECT_FALSE(fs::exists(dest_ / "a001.MOV.partial"));
  EXPECT_FALSE(fs::exists(dest_ / "sub.partial"));
}

TEST_F(StorageDeliveryTest, AFaultyCopyNeverTakesTheFinalName) {
  // An earlier good delivery under that name stays whole.
  test::write_file(dest_ / "A001.mov", "earlier delivery");
  StorageDeliveryHooks flip;
  // The hook gets the path of the partial file once it is copied and before it is hashed. Opening
  // with both in and out keeps the content, and put replaces the byte at offset 1048581, an a,
  // with b. The size stays the same, so only the checksum can reveal the change. The stream closes
  // when the lambda returns, which writes the byte out before the check reads the file.
  flip.before_verify = [](const fs::path& partial) {
    std::fstream f(partial, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1024 * 1024 + 5);
    f.put('b');
  };
  auto r = deliver_to_storage("file_delivery", "storage.nfs", payload(), nullptr, flip);
  ASSERT_FALSE(r);
  // The message names the final path, although the bad bytes were in the partial file.
  EXPECT_EQ(r.error().message(), "Workflow error: Checksum mismatch for " + (dest_ / "A001.mov").string());
  EXPECT_EQ(test::read_file(dest_ / "A001.mov"), "earlier delivery");
  EXPECT_FALSE(fs::exists(dest_ / "A001.mov.partial"));
  // The first mismatch ends the delivery, so the second source never appears.
  EXPECT_FALSE(fs::exists(dest_ / "A002.wav"));

  // A folder in the way of the final name.
  fs::remove(dest_ / "A001.mov");
  // A file cannot be renamed over a folder, least of all one with content. The folder must come
  // through untouched.
  fs::create_directories(dest_ / "A001.mov" / "inside");
  auto blocked = deliver_to_storage("file_delivery", "storage.nfs", payload(), nullptr);
  ASSERT_FALSE(blocked);
  // Only the start is compared, since the rest is the reason reported by the system.
  EXPECT_TRUE(blocked.error().message().starts_with("Workflow error: Failed to replace existing delivery " +
                                                     (dest_ / "A001.mov").string() + ": "))
      << blocked.error().message();
  EXPECT_TRUE(fs::is_directory(dest_ / "A001.mov" / "inside"));
}

TEST(BuiltinDispatchTest, KeysAreMatchedExactly) {
  EXPECT_EQ(kBuiltinConnectorKeys.size(), 16u);
  for (auto k : kBuiltinConnectorKeys) EXPECT_TRUE(is_builtin_connector(k)) << k;
  struct Case {
    const char* key;
    const char* error;
  };
  // Apart from the MOS key these are near misses: a capital letter, a leading space, a job type in
  // place of a key, and an unknown name behind a familiar-looking prefix. Nothing is trimmed or
  // lowercased before the lookup.
  const Case cases[] = {
      {"broadcast.mos", "Workflow error: MOS protocol uses persistent connections; use MosService API instead of execute_builtin"},
      {"Storage.nfs", "Workflow error: unsupported builtin connector: Storage.nfs"},
      {" storage.nfs", "Workflow error: unsupported builtin connector:  storage.nfs"},
      {"file_delivery", "Workflow error: unsupported builtin connector: file_delivery"},
      {"editorial.unknown", "Workflow error: unsupported builtin connector: editorial.unknown"},
  };
  for (const auto& c : cases) {
    // broadcast.mos is exempt here because it may count as builtin and still be refused by
    // execute_builtin. The string_view makes this a comparison of text rather than of pointers.
    EXPECT_FALSE(is_builtin_connector(c.key) && std::string_view(c.key) != "broadcast.mos") << c.key;
    auto r = execute_builtin("file_delivery", c.key, json::object(), nullptr, nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace holvex::enterprise
