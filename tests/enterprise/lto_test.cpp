// The LTO archive hand-off against the hand-off stand-in: command line, environment, the
// three files in the staging folder, the receipt, and the failures.
#include <gtest/gtest.h>

#include <regex>

#include "base/time.hpp"
#include "enterprise/builtins/transfer/lto.hpp"
#include "enterprise/transfer_support.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

// Hashes a file with the system tool, so expected digests do not come from the code under test.
// The tool prints the digest before the file name, and a SHA-256 digest is 64 hex characters. The
// fallback text equals no digest, so a failed run shows up as a failed comparison.
std::string sha256sum(const fs::path& file) {
  auto run = platform::run_process("sha256sum", {file.string()});
  return run && run->exit_code == 0 ? run->stdout_text.substr(0, 64) : "sha256sum failed";
}

class LtoHandoffTest : public ::testing::Test {
protected:
  LtoHandoffTest() : standin_(dir_.path() / "bin", "lto_handoff") {
    a_ = (dir_.path() / "card" / "A001C003.mov").string();
    b_ = (dir_.path() / "card" / "A001C004.mov").string();
    test::write_file(a_, "first clip");
    test::write_file(b_, "second clip, longer");
    // Only the path is set; the folder is not created, so a test can tell from its existence
    // whether the hand-off got as far as making it.
    root_ = (dir_.path() / "tape" / "root").string();
  }
  IntegrationConnectorConfig connector(json extra = json::object()) const {
    json config = {{"handoff_command", standin_.program().string()}, {"archive_root", root_}};
    // Keys in extra replace the defaults of the same name and the others stay.
    config.update(extra);
    return test::connector_with("archive.lto", config);
  }
  json payload() const { return {{"source_paths", {a_, b_}}, {"metadata", {{"show", "Night Shift"}}}}; }
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> out;
    // Without this check, iterating over a missing staging folder would throw; a hand-off that
    // staged nothing gives an empty list instead.
    if (fs::is_directory(fs::path(root_) / "staging"))
      for (const auto& e : fs::directory_iterator(fs::path(root_) / "staging")) out.push_back(e.path());
    return out;
  }

  // Must stay declared before standin_, whose initializer uses its path; members are built in
  // declaration order.
  test::TempDir dir_;
  test::Standin standin_;
  std::string a_, b_, root_;
};

TEST_F(LtoHandoffTest, HandsThePackageToTheCommandAndWritesTheReceipt) {
  standin_.answer("Queued on library 2\nexternal_job_id=ARC-42", "", 0);
  // A blank command in the profile does not hide the connector's.
  const auto profile = test::profile_with({{"handoff_command", "   "}, {"verify_after_handoff", "false"}});
  const auto conn = connector();
  auto r = run_lto_archive_handoff("archive.lto", payload(), &conn, &profile);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // With no label in the request and no template in the settings, the label is this prefix and the
  // current UTC date.
  const std::string label = "HOLVEX-" + base::format_utc(base::Clock::now(), "%Y-%m-%d");

  const auto folders = staging_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path staging = folders[0];
  // The folder name is a UTC time to the second followed by a random version 4 UUID, which keeps
  // runs within the same second apart.
  EXPECT_TRUE(std::regex_match(staging.filename().string(),
                               std::regex("archive-\\d{8}T\\d{6}Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << staging;
  const auto manifest = staging / "archive_manifest.json", job = staging / "archive_job.json",
             receipt = staging / "archive_receipt.json";

  const auto runs = standin_.runs();
  ASSERT_EQ(runs.size(), 1u);
  // Flags sit at even positions and their values at odd ones, so the label is item 7 and the
  // format item 9, as the next test relies on.
  EXPECT_EQ(runs[0]["argv"], json({"--job-spec", job.string(), "--manifest", manifest.string(), "--archive-root", root_,
                                   "--volume-label", label, "--manifest-format", "json"}));
  EXPECT_EQ(runs[0]["env"]["HOLVEX_ARCHIVE_ROOT"], root_);
  EXPECT_EQ(runs[0]["env"]["HOLVEX_VOLUME_LABEL"], label);
  // The command read both files while it ran; the receipt came after it.
  EXPECT_EQ(runs[0]["files"]["--manifest"], test::read_file(manifest));
  EXPECT_EQ(runs[0]["files"]["--job-spec"], test::read_file(job));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(staging)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"archive_job.json", "archive_manifest.json", "archive_receipt.json"}));

  const std::string manifest_text = test::read_file(manifest);
  // Fixes the layout as well as the content: two-space indentation, archive_label first and no
  // final newline.
  EXPECT_TRUE(manifest_text.starts_with("{\n  \"archive_label\": \"" + label + "\",\n  \"archive_root\": ")) << manifest_text;
  EXPECT_FALSE(manifest_text.ends_with("\n"));
  const json m = json::parse(manifest_text);
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and UTC is written as +00:00,
  // not Z.
  EXPECT_TRUE(std::regex_match(m["created_at"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00")))
      << m["created_at"];
  EXPECT_EQ(m["connector_key"], "archive.lto");
  EXPECT_EQ(m["job_type"], "lto_archive");
  EXPECT_EQ(m["metadata"], json({{"show", "Night Shift"}}));
  ASSERT_EQ(m["files"].size(), 2u);
  // Files keep the order of source_paths, so the second clip is at index 1; its text is 19 bytes
  // long.
  EXPECT_EQ(m["files"][1], json({{"file_name", "A001C004.mov"},
                                 {"path", b_},
                                 {"sha256", sha256sum(b_)},
                                 {"size_bytes", 19}}));

  const json j = json::parse(test::read_file(job));
  // Comparing the whole object also catches a key too many.
  EXPECT_EQ(j, json({{"archive_label", label},
                     {"archive_root", root_},
                     {"manifest_format", "json"},
                     {"manifest_path", manifest.string()},
                     {"source_paths", {a_, b_}},
                     {"verify_after_handoff", true}}));  // the text "false" counts for nothing
  const std::string receipt_text = test::read_file(receipt);
  EXPECT_FALSE(receipt_text.ends_with("\n"));
  const json rc = json::parse(receipt_text);
  // Taken from the external_job_id= line that the command printed.
  EXPECT_EQ(rc["external_job_id"], "ARC-42");
  EXPECT_EQ(rc["status_code"], 0);
  EXPECT_EQ(rc["stdout"], "Queued on library 2\nexternal_job_id=ARC-42");
  EXPECT_EQ(rc["stderr"], "");
  EXPECT_TRUE(rc["completed_at"].get<std::string>().ends_with("+00:00"));

  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->connector_key, "archive.lto");
  EXPECT_EQ(r->job_type, "lto_archive");
  EXPECT_EQ(r->output_path, receipt.string());
  EXPECT_EQ(r->manifest_path, manifest.string());
  // The result's checksum covers the manifest, not the clips, whose digests are inside it.
  EXPECT_EQ(r->checksum, sha256sum(manifest));
  EXPECT_EQ(r->external_job_id, "ARC-42");
  EXPECT_EQ(r->external_asset_id, "ARC-42");
  // The exit code comes first, then one entry for each line of stdout; the empty stderr adds none.
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"archive.lto exit code 0", "stdout: Queued on library 2",
                                                      "stdout: external_job_id=ARC-42"}));
  // The clips hold 10 and 19 bytes.
  EXPECT_EQ((*r->checksum_summary)["total_bytes"], 29);
  EXPECT_EQ(r->details["job_spec_path"], job.string());
  EXPECT_EQ(r->details["receipt_path"], receipt.string());
  EXPECT_EQ(r->details["checksum_summary"], *r->checksum_summary);
}

// Surrounding spaces are trimmed from the format, and the template is filled from the connector
// key and the two sources, giving "archive.lto-2". A real boolean false in the connector turns
// verification off, where the text "false" in the test above did not.
TEST_F(LtoHandoffTest, SettingsFromProfileAndConnector) {
  const auto profile = test::profile_with({{"manifest_format", " xml "}, {"volume_label_template", "{{connector}}-{{file_count}}"}});
  const auto conn = connector({{"verify_after_handoff", false}});
  ASSERT_TRUE(run_lto_archive_handoff("archive.lto", payload(), &conn, &profile).has_value());
  const auto args = standin_.runs().at(0)["argv"];
  EXPECT_EQ(args[7], "archive.lto-2");
  EXPECT_EQ(args[9], "xml");
  EXPECT_EQ(json::parse(standin_.runs().at(0)["files"]["--job-spec"].get<std::string>())["verify_after_handoff"], false);

  // A label in the request wins, as written; two runs stage apart and leave the first alone.
  json p = payload();
  p["archive_label"] = "Day 12 {{date}}";
  standin_.answer("", "", 0);
  auto r = run_lto_archive_handoff("archive.lto", p, &conn, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(standin_.runs().at(1)["argv"][7], "Day 12 {{date}}");
  EXPECT_EQ(staging_folders().size(), 2u);
  EXPECT_EQ(r->external_job_id, std::nullopt);  // the command printed nothing
  EXPECT_EQ(json::parse(test::read_file(*r->output_path))["external_job_id"], nullptr);
}

TEST_F(LtoHandoffTest, AFailedCommandLeavesNoReceipt) {
  standin_.answer("", "  boom\r\n", 3);
  const auto conn = connector();
  auto r = run_lto_archive_handoff("archive.lto", payload(), &conn, nullptr);
  ASSERT_FALSE(r.has_value());
  // The message ends with the command's stderr, trimmed of its leading spaces and line ending.
  EXPECT_EQ(r.error().message(), "Workflow error: LTO handoff command failed with exit code 3: boom");
  const auto folders = staging_folders();
  ASSERT_EQ(folders.size(), 1u);
  // The manifest and job spec are written before the command runs and are kept after it fails;
  // only the receipt depends on success.
  EXPECT_TRUE(fs::exists(folders[0] / "archive_manifest.json"));
  EXPECT_TRUE(fs::exists(folders[0] / "archive_job.json"));
  EXPECT_FALSE(fs::exists(folders[0] / "archive_receipt.json"));
}

TEST_F(LtoHandoffTest, RefusalsBeforeTheCommandRuns) {
  const struct {
    const char* name;
    json payload;
    json config;
    std::string message;
    // Whether root_ exists after the case. The cases share one fixture, so the one that creates
    // the folder has to stay last, or later cases expecting no folder would fail.
    bool root_made;
  } cases[] = {
      {"no settings", payload(), json::object(), "Workflow error: archive.lto requires handoff_command and archive_root",
       false},
      {"blank root", payload(), {{"handoff_command", "x"}, {"archive_root", " "}},
       "Workflow error: archive.lto requires handoff_command and archive_root", false},
      {"mistyped label", {{"source_paths", {a_}}, {"archive_label", 5}}, connector().config,
       "Workflow error: Invalid transfer request: archive_label: invalid type: integer `5`, expected a string", false},
      {"no sources", {{"assets", json::array()}}, connector().config,
       "Workflow error: transfer/archive job requires source_paths or assets", false},
      {"unknown command", payload(), {{"handoff_command", "holvex-no-such-handoff"}, {"archive_root", root_}},
       "Workflow error: command not found in PATH: holvex-no-such-handoff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto conn = test::connector_with("archive.lto", c.config);
    auto r = run_lto_archive_handoff("archive.lto", c.payload, &conn, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(fs::exists(root_), c.root_made);
  }
  EXPECT_TRUE(standin_.runs().empty());
}

}  // namespace
}  // namespace holvex::enterprise
