// The package kit: staging folders, labels, file entries, the checksum summary, external job
// ids and diagnostics lines.
#include <gtest/gtest.h>

#include <regex>

#include "base/time.hpp"
#include "enterprise/builtins/transfer/kit.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

using Paths = std::vector<std::string>;

// A fixed instant makes the date and timestamp placeholders expand to known text.
base::Clock::time_point march_14() { return *base::parse_rfc3339("2025-03-14T10:15:00Z"); }

TEST(TransferKitTest, ExpandsLabelTemplates) {
  const Paths two{"D:/A001C003.mov", "D:/A001C004.mov"};
  struct Case {
    const char* tmpl;
    const char* key;
    Paths sources;
    const char* expected;
  };
  // An unknown placeholder such as {{count}} stays as written. Without sources the count is 0 and
  // the stem becomes asset. The stem loses only its last extension, so clip.tar.gz gives clip.tar,
  // and the leading dot of .profile does not start an extension. In the last row {{connector}}
  // first becomes {{file_count}}x, and the count of one source then turns that into 1x.
  const Case cases[] = {
      {"{{connector}}-{{file_count}}-{{first_file_stem}}", "transfer.aspera", two, "transfer.aspera-2-A001C003"},
      {"{{count}} {{date}}", "transfer.aspera", two, "{{count}} 2025-03-14"},
      {"{{timestamp}}/{{date}}/{{date}}", "archive.lto", two, "20250314T101500Z/2025-03-14/2025-03-14"},
      {"{{file_count}} {{first_file_stem}}", "archive.lto", {}, "0 asset"},
      {"{{first_file_stem}}", "archive.lto", {"/m/clip.tar.gz"}, "clip.tar"},
      {"{{first_file_stem}}", "archive.lto", {"/m/.profile"}, ".profile"},
      {"{{first_file_stem}}", "archive.lto", {"/m/noext"}, "noext"},
      // A value holding the placeholder of a later row is replaced again by that row.
      {"{{connector}}", "{{file_count}}x", {"/m/x.mov"}, "1x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand_label_template(c.tmpl, c.key, c.sources, march_14()), c.expected) << c.tmpl;
}

TEST(TransferKitTest, ChoosesTheRequestLabelOrATemplate) {
  // default_package_label takes no time argument, so the expected date is read from the clock, in
  // UTC.
  const std::string today = base::format_utc(base::Clock::now(), "%Y-%m-%d");
  TransferJobRequest r;
  // A label of blanks counts as no label: the template applies, or the word for the kind plus the
  // date when there is no template.
  r.archive_label = "   ";
  EXPECT_EQ(default_package_label(r, "archive.lto", std::nullopt, LabelKind::Archive, {}), "Archive " + today);
  EXPECT_EQ(default_package_label(r, "archive.lto", "HOLVEX-{{date}}", LabelKind::Archive, {}), "HOLVEX-" + today);
  // A label with any visible text is returned exactly as given: its blanks are kept and its
  // placeholder is not expanded.
  r.archive_label = " {{date}} ";
  EXPECT_EQ(default_package_label(r, "archive.lto", "HOLVEX-{{date}}", LabelKind::Archive, {}), " {{date}} ");
  // archive_label is still set here, yet the result is the default, because the Package kind looks
  // only at package_label.
  EXPECT_EQ(default_package_label(r, "transfer.masv", std::nullopt, LabelKind::Package, {}), "Transfer " + today);
  r.package_label = "Dailies";
  EXPECT_EQ(default_package_label(r, "transfer.masv", "X", LabelKind::Package, {}), "Dailies");
}

TEST(TransferKitTest, DescribesFilesAndSumsTheirSizes) {
  test::TempDir dir;
  const auto a = (dir.path() / "A001C003.mov").string();
  const auto b = (dir.path() / "empty.wav").string();
  test::write_file(a, "abc");
  test::write_file(b, "");
  auto entries = collect_file_manifest_entries({a, b});
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  // The digest is written out so that the hashing is checked against a fixed value for the three
  // bytes abc; the next one is that of empty input.
  EXPECT_EQ((*entries)[0], (json{{"path", a},
                                 {"file_name", "A001C003.mov"},
                                 {"size_bytes", 3},
                                 {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
  EXPECT_EQ((*entries)[1]["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The manifest keeps path, sha256 and size_bytes of each entry and drops file_name. The total is
  // 3 + 0 = 3.
  EXPECT_EQ(build_file_manifest(*entries).dump(),
            json({{"files", {{{"path", a}, {"sha256", (*entries)[0]["sha256"]}, {"size_bytes", 3}},
                             {{"path", b}, {"sha256", (*entries)[1]["sha256"]}, {"size_bytes", 0}}}},
                  {"total_bytes", 3}})
                .dump());

  // A negative size is left out of the sum: 100 + 250 gives 350, where adding the -4 would give
  // 346.
  EXPECT_EQ(build_file_manifest({json{{"size_bytes", 100}}, json{{"size_bytes", 250}}, json{{"size_bytes", -4}}})
                ["total_bytes"],
            350);
  EXPECT_EQ(build_file_manifest({}).dump(), R"({"files":[],"total_bytes":0})");
  // Fields an entry lacks appear as null instead of being omitted, so rows have the same keys.
  EXPECT_EQ(build_file_manifest({json{{"path", "p"}}})["files"][0].dump(),
            R"({"path":"p","sha256":null,"size_bytes":null})");

  const auto gone = (dir.path() / "gone").string();
  // One unreadable file fails the whole call, even though the entry before it was fine.
  auto missing = collect_file_manifest_entries({a, gone});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Workflow error: Failed to stat source file " + gone + ": No such file or directory");
}

TEST(TransferKitTest, FindsTheExternalJobIdInCommandOutput) {
  // job_id wins over id although id comes first in the text. The line rule drops the closing brace
  // after 17 but keeps the round bracket in 7781). Stderr is used when stdout holds no id, the
  // line ending is cut from P-3, and a key followed only by blanks yields nothing.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {R"({"external_job_id":"J-9"})", "", "J-9"},
      {R"({"job_id": 17})", "", "17"},  // not text as JSON: the line rule takes it
      {R"({"id":"X1","job_id":"J2"})", "", "J2"},
      {"external_job_id=ARC-42", "", "ARC-42"},
      {"Queued (job_id: 7781)", "", "7781)"},
      {"{\n  \"state\": \"queued\",\n  \"job_id\": \"J-1\",\n  \"n\": 2\n}", "", "J-1"},
      {"done", "archive_id: A-77", "A-77"},
      {"   ", "package_id=P-3\r\n", "P-3"},
      {"job_id=   ", "", std::nullopt},
      {"nothing here", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& [out, err, id] : cases) EXPECT_EQ(extract_external_job_id(out, err), id) << out << " | " << err;
}

TEST(TransferKitTest, DiagnosticsKeepFiveLinesOfEachStream) {
  EXPECT_EQ(command_diagnostics("transfer.aspera", 0, "1\n2\n\n4\n5\n6\n7", ""),
            (Paths{"transfer.aspera exit code 0", "stdout: 1", "stdout: 2", "stdout: ", "stdout: 4", "stdout: 5"}));
  // A missing exit code is shown as -1, and the carriage return is removed from the end of a line.
  // An empty stream adds no line.
  EXPECT_EQ(command_diagnostics("archive.lto", std::nullopt, "", "a\r\nb"),
            (Paths{"archive.lto exit code -1", "stderr: a", "stderr: b"}));
  EXPECT_EQ(command_diagnostics("archive.lto", 0, "", ""), (Paths{"archive.lto exit code 0"}));
}

TEST(TransferKitTest, StagesUnderTheTemporaryFolder) {
  test::TempDir dir;
  // Points the system's temporary folder at the test's own, so that staging folders are created
  // there.
  test::EnvGuard tmp("TMPDIR", dir.path().string());
  auto one = create_staging_dir("masv_transfer");
  auto two = create_staging_dir("masv_transfer");
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_NE(*one, *two);
  EXPECT_EQ(one->parent_path(), dir.path() / "holvex-enterprise");
  EXPECT_TRUE(std::filesystem::is_directory(*one));
  // The name is the prefix, a UTC stamp to the second and a random UUID; the fixed 4 and the
  // [89ab] digit are the version and variant marks of UUID version 4. The UUID keeps two folders
  // made in the same second apart.
  const std::regex name("masv_transfer-\\d{8}T\\d{6}Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(one->filename().string(), name)) << *one;

  // A plain file where the parent folder belongs makes creation fail with a known reason.
  test::write_file(dir.path() / "blocked" / "holvex-enterprise", "a file in the way");
  test::EnvGuard blocked("TMPDIR", (dir.path() / "blocked").string());
  auto r = create_staging_dir("aspera_transfer");
  ASSERT_FALSE(r.has_value());
  // The random name sits in the middle of the message, so only its start and end can be compared.
  EXPECT_TRUE(r.error().message().starts_with("Workflow error: Failed to create staging dir " +
                                              (dir.path() / "blocked" / "holvex-enterprise").string() + "/aspera_transfer-"))
      << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(": Not a directory")) << r.error().message();
}

}  // namespace
}  // namespace holvex::enterprise
