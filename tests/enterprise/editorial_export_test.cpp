/*
 * Runs the editorial exports end to end and reads back what they write. Payloads go in through the
 * common export function, the built-in dispatch or the Op-Atom export, and the resulting lists,
 * manifests and result records are compared with each other and with outside tools. The AAF tests
 * replace the external bridge with a shell script that records its arguments and its spec, except
 * for one that uses the shipped script. Test folders are temporary, so a listing of one shows
 * exactly what an export left behind.
 */
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "enterprise/builtins/dispatch.hpp"
#include "enterprise/builtins/editorial/aaf_spec.hpp"
#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/editorial_fixture.hpp"
#include "parser/fixture.hpp"
#include "player/media.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise::editorial {
namespace {

namespace fs = std::filesystem;

// What `sha256sum` says of a file.
std::string sha256sum(const fs::path& file) {
  // Asks a separate program, so the exports' checksums are not compared with the code that made
  // them. The first 64 characters are the hex digest; a failed run gives an empty string, which
  // matches no real checksum.
  auto r = platform::run_process("sha256sum", {file.string()});
  return r && r->exit_code == 0 ? r->stdout_text.substr(0, 64) : "";
}

// The JSON object keeps its members sorted by name, so the lists compared with this are
// alphabetical and say nothing about the order in the file.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A folder that cannot be opened gives an empty list instead of an exception, so an empty result
// alone does not show that the folder exists. Sorting is needed because directory order is
// unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One clip of 250 frames at 25 per second, so ten seconds long. The letter "Å" takes two bytes in
// UTF-8, which lets a test tell a size in bytes from a count of characters.
json one_asset_payload(const fs::path& out) {
  return json{{"card_id", "CARD7"},
              {"output_dir", out.string()},
              {"assets", json::array({json{{"clip_id", "c1"},
                                           {"clip_name", "Åsa_01"},
                                           {"source_path", "/m/Åsa_01.mov"},
                                           {"frame_rate", 25},
                                           {"duration_frames", 250}}})}};
}

// The rules of the file's format: CMX 3600 for a list (at 25, the test packages' rate), xmllint
// and the grammar for the XML forms.
std::string format_faults(const std::string& file) {
  if (file.ends_with(".edl")) return test::cmx3600_faults(test::read_file(file), 25, false);
  if (file.ends_with(".fcpxml")) return test::xml_errors(file) + test::xml_errors(file, test::fcpxml_rng());
  if (file.ends_with(".xml")) return test::xml_errors(file);
  // An .ale ends up here and is not examined, so an empty answer for one is no finding about its
  // content.
  return "";
}

// The payload may be any JSON value: the cases below use objects and also a bare array.
IntegrationProfileConfig profile_with(const char* payload) {
  IntegrationProfileConfig p;
  p.payload = json::parse(payload);
  return p;
}

TEST(EditorialExportTest, FormatComesFromProfileHintOrKey) {
  struct Case {
    const char* key;
    const char* hint;
    const char* profile;  // null: no profile record
    const char* extension;
    const char* marker;  // a text only that writer writes
  };
  // The rows show what outranks what. For "editorial.edl" the hint "davinci" gives FCPXML, so a
  // hint can override the key; with the profile ["fcpxml"] the hint "premiere" loses. An empty
  // profile turns "editorial.ale" into an EDL, while one with include_subclips leaves it an ALE. A
  // key that names no editorial format, "storage.nfs", falls back to EDL.
  const Case cases[] = {
      {"editorial.resolve", "", nullptr, ".fcpxml", "<!DOCTYPE fcpxml>"},
      {"editorial.edl", "davinci", nullptr, ".fcpxml", "<!DOCTYPE fcpxml>"},
      {"editorial.fcpxml", "", nullptr, ".fcpxml", "<fcpxml version=\"1.11\">\n  <resources>"},
      {"editorial.premiere_xml", "", nullptr, ".xml", "<xmeml version=\"5\">"},
      {"editorial.ale", "", "{}", ".edl", "FCM: NON-DROP FRAME"},
      {"editorial.ale", "", R"({"include_subclips": "yes"})", ".ale", "FIELD_DELIM\tTABS"},
      {"editorial.ale", "EDL", nullptr, ".ale", "FIELD_DELIM\tTABS"},
      {"editorial.edl", "premiere", R"(["fcpxml"])", ".fcpxml", "<fcpxml"},
      {"storage.nfs", "", nullptr, ".edl", "TITLE: Holvex Export"},
  };
  for (const auto& c : cases) {
    test::TempDir out;
    json payload = one_asset_payload(out.path());
    payload["profile"] = c.hint;
    // The export takes a pointer to the profile, so the optional is a named variable that lives
    // until the end of the pass.
    const auto profile = c.profile ? std::optional(profile_with(c.profile)) : std::nullopt;
    auto r = run_editorial_export(c.key, payload, nullptr, profile ? &*profile : nullptr, nullptr);
    ASSERT_TRUE(r) << c.key << " " << r.error().message();
    ASSERT_TRUE(r->output_path);
    EXPECT_TRUE(r->output_path->ends_with(c.extension)) << c.key << " " << *r->output_path;
    EXPECT_NE(test::read_file(*r->output_path).find(c.marker), std::string::npos) << c.key << " " << c.hint;
    EXPECT_EQ(format_faults(*r->output_path), "") << c.key << " " << c.hint;
  }
}

// The program's one entry for built-in connectors reaches these exports: Op-Atom by its own
// key (media, not a list: a missing clip file gives no MXF), the others through the common front.
TEST(EditorialExportTest, TheBuiltinDispatchReachesEachExport) {
  test::TempDir out;
  const struct {
    const char* key;
    const char* extension;  // null: the export must fail
    const char* error;
  } cases[] = {
      {"editorial.edl", ".edl", ""},
      {"editorial.resolve", ".fcpxml", ""},
      {"editorial.ale", ".ale", ""},
      {"editorial.opatom_mxf", nullptr, "Workflow error: Op-Atom MXF export produced no output files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = enterprise::execute_builtin("editorial_export", c.key, one_asset_payload(out.path()), nullptr, nullptr,
                                         nullptr);
    if (!c.extension) {
      ASSERT_FALSE(r);
      // Only the start of the message is compared, so details after the fixed part may vary.
      EXPECT_EQ(r.error().message().substr(0, std::string_view(c.error).size()), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->output_path->ends_with(c.extension)) << *r->output_path;
    EXPECT_EQ(format_faults(*r->output_path), "");
    // Comparing the whole list also shows that no clip was reported as left out.
    EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Generated " + std::string(c.key) + " export with 1 assets"}));
  }
}

TEST(EditorialExportTest, WritesTheFileItsManifestAndResult) {
  test::TempDir out;
  // The folder "day 3" does not exist yet, so the export has to create it, and its name carries a
  // space through the paths in the manifest and the result.
  auto r = run_editorial_export("editorial.edl", one_asset_payload(out.path() / "day 3"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path file = *r->output_path;
  EXPECT_EQ(file.parent_path(), out.path() / "day 3");
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(editorial_\d{8}T\d{6}Z\.edl)")));
  EXPECT_EQ(*r->manifest_path, file.string() + ".manifest.json");

  const std::string manifest_text = test::read_file(*r->manifest_path);
  EXPECT_NE(manifest_text.back(), '\n');
  // The 19 characters are the brace, the line break, two spaces of indent, the 13 characters of
  // the quoted name, then a colon and a space. This pins the indentation, which parsing would
  // hide.
  EXPECT_EQ(manifest_text.substr(0, 19), "{\n  \"asset_count\": ");
  const json manifest = json::parse(manifest_text);
  EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"asset_count", "checksum_sha256", "connector_key",
                                                         "created_at", "job_type", "output_file", "size_bytes"}));
  EXPECT_EQ(manifest["asset_count"], 1);
  // The manifest, the result's checksum and its summary are each compared with a digest of the
  // file on disk, so a hash taken before the last write would show.
  EXPECT_EQ(manifest["checksum_sha256"], sha256sum(file));
  EXPECT_EQ(manifest["connector_key"], "editorial.edl");
  EXPECT_TRUE(base::parse_rfc3339(manifest["created_at"].get<std::string>()));
  EXPECT_TRUE(manifest["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(manifest["job_type"], "editorial_export");
  EXPECT_EQ(manifest["output_file"], file.string());
  EXPECT_EQ(manifest["size_bytes"], fs::file_size(file));  // "Å" counts two bytes

  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->job_type, "editorial_export");
  EXPECT_EQ(r->checksum, sha256sum(file));
  EXPECT_EQ(r->checksum_summary, (json{{"sha256", sha256sum(file)}}));
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Generated editorial.edl export with 1 assets"}));
  EXPECT_FALSE(r->external_job_id);
  // After the prefix comes a random UUID in its version 4 form: the third group starts with 4 and
  // the fourth with 8, 9, a or b.
  EXPECT_TRUE(
      std::regex_match(*r->external_asset_id,
                       std::regex("editorial-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(keys_of(r->details),
            (std::vector<std::string>{"asset_count", "checksum", "manifest_path", "output_files", "output_path"}));
  EXPECT_EQ(r->details["output_path"], file.string());
  EXPECT_EQ(r->details["output_files"],
            (json::array({json{{"output_path", file.string()}, {"manifest_path", *r->manifest_path},
                               {"checksum", sha256sum(file)}}})));
  EXPECT_EQ(test::cmx3600_faults(test::read_file(file), 25, false), "");

  // An empty package still exports, with no event.
  auto empty =
      run_editorial_export("editorial.edl", json{{"output_dir", out.path().string()}}, nullptr, nullptr, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->diagnostics[0], "Generated editorial.edl export with 0 assets");
  // The id belongs to the run, not to the connector or the folder, so a second export gets another
  // one.
  EXPECT_NE(empty->external_asset_id, r->external_asset_id);
}

TEST(EditorialExportTest, ExportsInOneSecondKeepEachOther) {
  test::TempDir out;
  // Two runs usually share their second; when a run crosses into the next, try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Taken before both exports. An attempt counts only if both file names start with this stamp,
    // that is, if neither run slipped into a later second.
    const std::string stamp = base::format_utc(base::Clock::now(), "%Y%m%dT%H%M%SZ");
    auto first = run_editorial_export("editorial.edl", one_asset_payload(out.path()), nullptr, nullptr, nullptr);
    json other = one_asset_payload(out.path());
    // The differing title is what tells the two files apart: if the second export had overwritten
    // the first, the first path would show "second".
    other["sequence_name"] = "second";
    auto second = run_editorial_export("editorial.edl", other, nullptr, nullptr, nullptr);
    ASSERT_TRUE(first && second);
    if (!fs::path(*first->output_path).filename().string().starts_with("editorial_" + stamp) ||
        !fs::path(*second->output_path).filename().string().starts_with("editorial_" + stamp))
      continue;
    // The name without a number is certain only in the fresh folder. If the second export of
    // attempt 0 falls into the next second, it takes that second's plain name, and an attempt made
    // in that same second then starts with a numbered one.
    if (attempt == 0) {
      EXPECT_EQ(fs::path(*first->output_path).filename(), "editorial_" + stamp + ".edl");
    }
    EXPECT_NE(*first->output_path, *second->output_path);
    EXPECT_TRUE(std::regex_match(fs::path(*second->output_path).filename().string(),
                                 std::regex("editorial_" + stamp + R"(_\d+\.edl)")));
    EXPECT_TRUE(test::read_file(*first->output_path).starts_with("TITLE: Holvex Export\n"));
    EXPECT_TRUE(test::read_file(*second->output_path).starts_with("TITLE: second\n"));
    EXPECT_EQ(format_faults(*first->output_path) + format_faults(*second->output_path), "");
    EXPECT_EQ(json::parse(test::read_file(*first->manifest_path))["output_file"], *first->output_path);
    EXPECT_EQ(json::parse(test::read_file(*second->manifest_path))["output_file"], *second->output_path);
    return;
  }
  // Reached only when all five attempts crossed a second, so the test fails instead of passing
  // without having compared anything.
  FAIL() << "no two exports within one second";
}

// Exports running at the same time into one folder (a template run twice at once) each
// take a name of their own: none fails on the other's file, none replaces the other's.
TEST(EditorialExportTest, ExportsAtTheSameTimeIntoOneFolderKeepEachOther) {
  // Built once and then only read: each thread copies it into a payload of its own.
  json many = json::array();
  for (int i = 0; i < 400; ++i)
    many.push_back(json{{"clip_name", "A001C" + std::to_string(100 + i)}, {"frame_rate", 25}, {"duration_frames", 50}});
  for (int round = 0; round < 4; ++round) {
    test::TempDir out;
    constexpr int kRuns = 4;
    // All slots exist before the threads start, so each thread writes its own element and the
    // vector never grows under them. They begin as failures, so a run that stored nothing would be
    // caught below.
    std::vector<Result<ConnectorJobResult>> results(kRuns, fail(AppError::Internal("not run")));
    {
      // A jthread joins when it is destroyed, so the end of this block waits for all the runs and
      // the results can then be read without a lock. The run number is captured by value because
      // the loop goes on changing its own.
      std::vector<std::jthread> runs;
      for (int k = 0; k < kRuns; ++k)
        runs.emplace_back([&, k] {
          const json payload{
              {"output_dir", out.path().string()}, {"assets", many}, {"sequence_name", "run " + std::to_string(k)}};
          results[k] = run_editorial_export("editorial.edl", payload, nullptr, nullptr, nullptr);
        });
    }
    std::set<std::string> paths;
    for (int k = 0; k < kRuns; ++k) {
      ASSERT_TRUE(results[k]) << results[k].error().message();
      paths.insert(*results[k]->output_path);
      EXPECT_TRUE(test::read_file(*results[k]->output_path).starts_with("TITLE: run " + std::to_string(k) + "\n"));
      EXPECT_EQ(json::parse(test::read_file(*results[k]->manifest_path))["output_file"], *results[k]->output_path);
    }
    // The set drops duplicates, so fewer than four paths would mean that two runs were given the
    // same file.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kRuns));
    // Four runs with a list and a manifest each make eight names. A leftover temporary or
    // reservation file would raise the count.
    EXPECT_EQ(names_in(out.path()).size(), 2u * kRuns) << testing::PrintToString(names_in(out.path()));
  }
}

TEST(EditorialExportTest, RefusesUnreadablePayloadsAndWritesNothing) {
  test::TempDir out;
  IntegrationConnectorConfig connector;
  // The folder comes from the connector because one of the payloads is a bare string and has no
  // place for an output_dir.
  connector.config = json{{"output_dir", (out.path() / "exports").string()}};
  // Four ways to be of the wrong type: null for the assets, text for a frame rate, a string for
  // the whole payload, and a string where clip_ids should be a list.
  const char* payloads[] = {R"({"assets": null})", R"({"assets": [{"clip_name": "A", "frame_rate": "25"}]})",
                            R"("A001.mov")", R"({"clip_ids": "c1"})"};
  for (const char* payload : payloads) {
    // The two keys go through different functions, and both must refuse with the same opening
    // words.
    for (const char* key : {"editorial.edl", "editorial.opatom_mxf"}) {
      auto r = std::string(key) == "editorial.edl"
                   ? run_editorial_export(key, json::parse(payload), &connector, nullptr, nullptr)
                   : execute_opatom_export(key, json::parse(payload), &connector, nullptr);
      ASSERT_FALSE(r) << key << " " << payload;
      EXPECT_EQ(r.error().message().rfind("Workflow error: invalid editorial payload: ", 0), 0u) << r.error().message();
    }
  }
  // The refusal comes before the output folder is created, not merely before a file is written to
  // it.
  EXPECT_FALSE(fs::exists(out.path() / "exports"));
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{});
}

TEST(EditorialExportTest, OutputFolderAndRefusals) {
  test::TempDir out;
  // The connector's folder when the request names none; a folder that is a file is refused.
  IntegrationConnectorConfig connector;
  connector.config = json{{"output_dir", (out.path() / "from-connector").string()}};
  // An output_dir of spaces counts as none, so the connector's folder is used.
  auto r = run_editorial_export("editorial.edl", json{{"output_dir", "  "}}, &connector, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(fs::path(*r->output_path).parent_path(), out.path() / "from-connector");
  EXPECT_EQ(format_faults(*r->output_path), "");

  // A regular file stands where the folder should be, so creating it must fail, and the message
  // has to name the path.
  test::write_file(out.path() / "taken", "x");
  auto refused = run_editorial_export("editorial.edl", json{{"output_dir", (out.path() / "taken").string()}}, nullptr,
                                      nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(
                "Workflow error: Failed to create editorial output dir " + (out.path() / "taken").string() + ": ", 0),
            0u)
      << refused.error().message();

  // With the fallback to sources switched off, a request that has clip ids but no assets is
  // refused; the empty package in an earlier test, sent without this profile, exported.
  const auto strict = profile_with(R"({"fallback_to_source": false})");
  auto no_assets = run_editorial_export(
      "editorial.edl", json{{"output_dir", out.path().string()}, {"clip_ids", {"c1"}}}, nullptr, &strict, nullptr);
  ASSERT_FALSE(no_assets);
  EXPECT_EQ(no_assets.error().message(), "Workflow error: editorial export requires assets or metadata.source_paths");

  // No folder anywhere: the working folder.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. It is put back right after the call and
  // before any assertion, so a failure cannot leave later tests in the wrong place.
  fs::current_path(out.path());
  // A number is no folder name, so this connector counts as naming none.
  connector.config = json{{"output_dir", 5}};
  auto here = run_editorial_export("editorial.edl", json::object(), &connector, nullptr, nullptr);
  fs::current_path(before);
  ASSERT_TRUE(here) << here.error().message();
  // The returned path is relative to the folder that was current during the export. That has been
  // restored by now, so the next check joins the file name to the temporary folder.
  EXPECT_EQ(fs::path(*here->output_path).parent_path(), ".");
  EXPECT_TRUE(fs::exists(out.path() / fs::path(*here->output_path).filename()));
}

// Every format from the dispatch at every rate: each file read back by the rules of its
// format, and refusals leave nothing behind.
TEST(EditorialExportTest, EveryFormatAtEveryRateReadsBack) {
  const std::pair<const char*, const char*> formats[] = {{"editorial.edl", ".edl"},
                                                         {"editorial.ale", ".ale"},
                                                         {"editorial.premiere_xml", ".xml"},
                                                         {"editorial.fcpxml", ".fcpxml"},
                                                         {"editorial.resolve", ".fcpxml"}};
  for (const auto& rate : test::kGoldenRates) {
    for (const auto& [key, extension] : formats) {
      SCOPED_TRACE(std::string(rate.tag) + " " + key);
      test::TempDir out;
      json payload = test::rate_package(rate);
      payload["output_dir"] = out.path().string();
      auto r = run_editorial_export(key, payload, nullptr, nullptr, nullptr);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE(r->output_path->ends_with(extension)) << *r->output_path;
      const std::string text = test::read_file(*r->output_path);
      // The count is of the items written: the package also has a subclip without a source, which
      // the EDL's diagnostics name below.
      EXPECT_EQ(json::parse(test::read_file(*r->manifest_path))["asset_count"], 3);
      if (std::string_view(extension) == ".edl") {
        // The checker is given the rate's whole frame count and its drop-frame flag, so the
        // timecodes are judged by the rate under test and not by a fixed 25.
        EXPECT_EQ(test::cmx3600_faults(text, rate.whole, rate.drop), "") << text;
        EXPECT_EQ(r->diagnostics.at(1),
                  "Subclip \"unmatched\" left out: no clip of known length in the package is its source");
      } else if (std::string_view(extension) != ".ale") {
        EXPECT_EQ(test::xml_errors(*r->output_path), "");
        if (std::string_view(extension) == ".fcpxml") {
          EXPECT_EQ(test::xml_errors(*r->output_path, test::fcpxml_rng()), "");
        }
      }
    }
  }

  // Refused before anything is written: a list of several rates, a subclip past its clip.
  test::TempDir out;
  json mixed = test::golden_package();
  mixed["output_dir"] = out.path().string();
  for (const char* key : {"editorial.edl", "editorial.ale"}) {
    auto r = run_editorial_export(key, mixed, nullptr, nullptr, nullptr);
    ASSERT_FALSE(r) << key;
    EXPECT_TRUE(r.error().message().starts_with("Workflow error: ")) << r.error().message();
  }
  // This folder is separate from those in the loop above, so empty means that the refused exports
  // wrote nothing. It also sets the starting point for the count of four at the end.
  EXPECT_EQ(names_in(out.path()), std::vector<std::string>{});

  // 1000 clips: two lists, each with its manifest, all in the result.
  json many = json{{"output_dir", out.path().string()}, {"assets", json::array()}};
  // One more than the 999 events that three-digit CMX 3600 event numbers can count, so the package
  // cannot fit into one list.
  for (int i = 0; i < 1000; ++i)
    many["assets"].push_back(json{{"clip_name", "c" + std::to_string(i)}, {"duration_frames", 1}});
  auto split = run_editorial_export("editorial.edl", many, nullptr, nullptr, nullptr);
  ASSERT_TRUE(split) << split.error().message();
  const auto files = split->details["output_files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0]["output_path"].get<std::string>().ends_with("_part1.edl"));
  EXPECT_TRUE(files[1]["output_path"].get<std::string>().ends_with("_part2.edl"));
  // With several files, the result's single output path is that of the first part; the complete
  // set is in the details.
  EXPECT_EQ(*split->output_path, files[0]["output_path"]);
  for (const auto& f : files) {
    const std::string path = f["output_path"].get<std::string>();
    EXPECT_EQ(test::cmx3600_faults(test::read_file(path), 25, false), "") << path;
    EXPECT_EQ(f["checksum"], sha256sum(path));
    EXPECT_TRUE(fs::exists(path + ".manifest.json"));
  }
  // Two lists and two manifests, and no unnumbered file beside the parts.
  EXPECT_EQ(names_in(out.path()).size(), 4u);
}

// ---- AAF through the bridge ----

// A bridge of the test's own: records its arguments and the spec, then does what `body`
// says (a shell script run by the interpreter named as python_command).
struct StandInBridge {
  // Stays first because the two paths below are built from it and members are initialised in the
  // order of their declaration.
  test::TempDir dir;
  fs::path script = dir.path() / "bridge.sh";
  fs::path argv = dir.path() / "argv.txt";
  // The script writes its own path and its arguments one per line to argv.txt, then copies the
  // spec before the body runs, so the spec can be read even when the body fails. The body can use
  // "$2" for the spec's path and "$4" for the output path.
  explicit StandInBridge(const std::string& body) {
    test::write_script(script, "for a in \"$0\" \"$@\"; do echo \"$a\"; done > '" + argv.string() + "'\n" +
                                   "cp \"$2\" '" + (dir.path() / "spec.json").string() + "'\n" + body);
  }
  // Naming /bin/sh as the Python command makes the export start the shell script exactly as it
  // would start the real bridge. No Python is involved.
  IntegrationConnectorConfig connector() const {
    IntegrationConnectorConfig c;
    c.config = json{{"python_command", "/bin/sh"}, {"bridge_script_path", script.string()}};
    return c;
  }
  // Returns one entry per line, with the script's path first, so an argument that contained a line
  // break would be split in two.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(argv));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// The job's word and the manifest count the events written, whole clips and subclips, and
// name what the list left out.
TEST(EditorialExportTest, CountsTheEventsWrittenAndSaysWhatWasLeftOut) {
  test::TempDir out;
  json payload = test::channels_package();
  payload["output_dir"] = out.path().string();
  auto r = run_editorial_export("editorial.edl", payload, nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Generated editorial.edl export with 8 assets",
                                                      "Clip \"A003C003\": audio channels 5 to 8 left out: an EDL carries 4"}));
  EXPECT_EQ(json::parse(test::read_file(*r->manifest_path))["asset_count"], 8);
  // Compared with the stored reference byte for byte, so any change in the list's layout needs a
  // new reference file as well.
  EXPECT_EQ(test::read_file(*r->output_path), test::read_file(test::golden_path("golden-channels.edl")));
  // The same package in a format without the limit of four channels: the count stays 8 and there
  // is no note about channels.
  auto fcpxml = run_editorial_export("editorial.fcpxml", payload, nullptr, nullptr, nullptr);
  ASSERT_TRUE(fcpxml) << fcpxml.error().message();
  EXPECT_EQ(fcpxml->diagnostics, (std::vector<std::string>{"Generated editorial.fcpxml export with 8 assets"}));
  // Channels left out do not make the export unsuccessful. A clip or subclip left out does, as a
  // later test shows.
  EXPECT_TRUE(r->success);
  EXPECT_TRUE(fcpxml->success);
}

// Sound recorded apart comes without a frame count (the catalogue counts picture frames):
// its file says how long it lasts, counted on the picture's clock and rounded up, so that
// it is an event of its own beside the picture it goes with.
TEST(EditorialExportTest, ASoundFileWithoutALengthIsTimedFromItsFile) {
  // The arguments make two seconds of two-channel sound at 48000 samples per second, with a
  // different tone in each channel.
  const fs::path wav = test::test_media(
      "sound-2s-48k.wav", {"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*660*t):s=48000", "-t", "2",
                           "-c:a", "pcm_s24le"});
  test::TempDir out;
  // The sound has neither a frame rate nor a length, so both must come from elsewhere: the rate
  // from the picture beside it, the length from the file.
  const json payload{
      {"output_dir", out.path().string()},
      {"assets",
       json::array(
           {json{{"clip_id", "c1"},
                 {"clip_name", "A001C001"},
                 {"source_path", "/m/A001C001.mov"},
                 {"frame_rate", 30000.0 / 1001},
                 {"timecode_in", "01:00:00;00"},
                 {"duration_frames", 30},
                 {"audio_channels", 2}},
            json{{"clip_id", "s1"}, {"clip_name", "SOUND01"}, {"source_path", wav.string()}, {"audio_channels", 2}}})}};
  auto r = run_editorial_export("editorial.edl", payload, nullptr, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success) << testing::PrintToString(r->diagnostics);
  const std::string text = test::read_file(*r->output_path);
  EXPECT_EQ(test::cmx3600_faults(text, 30, true), "") << text;
  // Two seconds at 30000/1001 are 59.94 frames, rounded up to 60, which is two seconds of timecode
  // at 30. The picture takes 30 frames on the record side, so the sound runs there from
  // 01:00:01;00 to 01:00:03;00.
  EXPECT_NE(text.find("002  SOUND01  AA    C        01:00:00;00 01:00:02;00 01:00:01;00 01:00:03;00\n"),
            std::string::npos)
      << text;
  auto fcpxml = run_editorial_export("editorial.fcpxml", payload, nullptr, nullptr, nullptr);
  ASSERT_TRUE(fcpxml) << fcpxml.error().message();
  EXPECT_TRUE(fcpxml->success) << testing::PrintToString(fcpxml->diagnostics);
  // The same 60 frames at 1001/30000 of a second each give 60060/30000. The start is 01:00:00;00
  // in drop-frame counting: 108000 less 108 dropped numbers is 107892 frames, times 1001 is
  // 107999892.
  EXPECT_NE(test::read_file(*fcpxml->output_path)
                .find(R"(name="SOUND01" start="107999892/30000s" duration="60060/30000s" hasAudio="1")"),
            std::string::npos);
}

// A picked clip or subclip that the file does not hold is an export not done: the file is
// written with what could be, and the result says it did not succeed, in every format.
TEST(EditorialExportTest, AnItemLeftOutIsNoSuccess) {
  const json whole =
      json{{"clip_id", "c1"},  {"card_id", "K"},        {"clip_name", "A001C001"}, {"source_path", "/m/A001C001.mov"},
           {"frame_rate", 25}, {"duration_frames", 50}, {"whole_clip", true}};
  // It has no duration, and its path leads to no sound file that could supply one.
  const json no_length =
      json{{"clip_id", "c2"}, {"card_id", "K"}, {"clip_name", "WILD01"}, {"source_path", "/m/WILD01.wav"}};
  // Its source clip "gone" is in none of the packages below, so its marks cannot be placed on any
  // clip.
  const json unmatched = json{{"subclip_id", "s9"}, {"source_clip_id", "gone"}, {"source_card_id", "K"},
                              {"mark_in", 0},       {"mark_out", 10},           {"name", "Pick-up"}};
  struct Case {
    const char* name;
    json assets;
    json subclips;
    bool success;
  } cases[] = {
      {"every item written", json::array({whole}), json::array(), true},
      {"a clip of unknown length", json::array({whole, no_length}), json::array(), false},
      {"a subclip without its clip", json::array({whole}), json::array({unmatched}), false},
  };
  for (const char* key :
       {"editorial.edl", "editorial.ale", "editorial.premiere_xml", "editorial.fcpxml", "editorial.resolve"})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(key) + ": " + c.name);
      // An ALE logs the package's clips, one line each; subclips are not its lines.
      if (std::string_view(key) == "editorial.ale" && !c.subclips.empty()) continue;
      test::TempDir out;
      const json payload{{"output_dir", out.path().string()}, {"assets", c.assets}, {"subclips", c.subclips}};
      auto r = run_editorial_export(key, payload, nullptr, nullptr, nullptr);
      ASSERT_TRUE(r) << r.error().message();
      // The call itself succeeds and a file is written; the shortfall shows in the success flag
      // and in the diagnostics.
      EXPECT_EQ(r->success, c.success);
      EXPECT_TRUE(fs::exists(*r->output_path));
      // One line is the summary. The second names the item that was left out.
      EXPECT_EQ(r->diagnostics.size(), c.success ? 1u : 2u) << testing::PrintToString(r->diagnostics);
    }
}

TEST(EditorialAafTest, RunsTheBridgeWithTheSpecAndHashesItsFile) {
  // The body writes three bytes to the output path, which is all the export needs from a bridge,
  // and the size in the manifest can be checked against them.
  StandInBridge bridge("printf 'AAF' > \"$4\"\n");
  test::TempDir out;
  json payload = test::golden_package();
  payload["output_dir"] = out.path().string();
  const auto connector = bridge.connector();
  auto r = run_editorial_export("editorial.aaf", payload, &connector, nullptr, nullptr);
  ASSERT_TRUE(r) << r.error().message();

  const auto argv = bridge.args();
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], bridge.script.string());
  EXPECT_EQ(argv[1], "--spec");
  EXPECT_TRUE(std::regex_match(argv[2], std::regex(out.path().string() + R"(/aaf_spec_\d{8}T\d{6}Z\.json)")))
      << argv[2];
  EXPECT_EQ(argv[3], "--output");
  EXPECT_EQ(argv[4], *r->output_path);
  // The spec's name ends in a 16-character stamp and ".json", 21 characters in all. The output's
  // stem carries its stamp after a prefix of ten. Both must be equal, so that the files of one
  // export can be matched.
  EXPECT_EQ(argv[2].substr(argv[2].size() - 21, 16), fs::path(argv[4]).stem().string().substr(10));

  // Read from the copy that the script made, which is the spec as it stood when the bridge was
  // started.
  const std::string spec_text = test::read_file(bridge.dir.path() / "spec.json");
  const json spec = json::parse(spec_text);
  EXPECT_EQ(keys_of(spec), (std::vector<std::string>{"card_id", "created_at", "mobs", "title"}));
  EXPECT_EQ(spec["title"], "Day 3 & \"Selects\"");
  ASSERT_EQ(spec["mobs"].size(), 3u);
  EXPECT_EQ(keys_of(spec["mobs"][0]),
            (std::vector<std::string>{"clip_name", "duration_frames", "frame_rate", "metadata", "mob_kind", "reel_name",
                                      "source_path", "timecode_in", "timecode_out"}));
  // Searched in the raw text because a parsed 25 and 25.0 compare equal: the bridge is to be given
  // a decimal number.
  EXPECT_NE(spec_text.find("\"frame_rate\": 25.0,"), std::string::npos);
  EXPECT_EQ(spec["mobs"][1]["source_path"], "/proxies/Take 1'.mov");
  EXPECT_EQ(spec["mobs"][2]["source_path"], "/media/A002/A002C001.mov");
  // An unknown length is written as null and its member is kept, so the mobs have the same members
  // whether or not the value is known.
  EXPECT_TRUE(spec["mobs"][2]["duration_frames"].is_null());
  EXPECT_EQ(spec["mobs"][0]["mob_kind"], "composition");

  EXPECT_EQ(*r->checksum, sha256sum(*r->output_path));
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"AAF generated via pyaaf2 bridge"}));
  EXPECT_EQ(r->details, (json{{"bridge", "pyaaf2"}, {"format", "aaf"}}));
  EXPECT_EQ(*r->manifest_path, *r->output_path + ".manifest.json");
  const json manifest = json::parse(test::read_file(*r->manifest_path));
  EXPECT_EQ(keys_of(manifest),
            (std::vector<std::string>{"asset_count", "checksum_sha256", "connector_key", "created_at", "format",
                                      "job_type", "output_file", "size_bytes"}));
  EXPECT_EQ(manifest["asset_count"], 3);
  EXPECT_EQ(manifest["size_bytes"], 3);
  EXPECT_EQ(manifest["connector_key"], "editorial.aaf");
  // No editorial_ file of the dispatch's own.
  EXPECT_EQ(names_in(out.path()).size(), 3u);
}

TEST(EditorialAafTest, BridgeFailuresAndLeanRows) {
  test::TempDir out;
  const json payload = json{{"output_dir", out.path().string()}, {"assets", {{{"clip_name", "A"}}}}};
  {
    // Six lines go to the error output and the message quotes the first five, so a long trace from
    // a bridge does not fill the job's error.
    StandInBridge bridge("for n in 1 2 3 4 5 6; do echo \"line $n\" >&2; done\nexit 2\n");
    auto c = bridge.connector();
    auto r = run_editorial_export("editorial.aaf", payload, &c, nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Workflow error: AAF bridge failed (exit 2): line 1\nline 2\nline 3\nline 4\nline 5");
  }
  {
    // The bridge reports success but writes no file. The export must not take the exit code's word
    // for it, and fails when it opens the output.
    StandInBridge bridge("exit 0\n");
    auto c = bridge.connector();
    c.config["include_timecodes"] = false;
    c.config["include_metadata"] = false;
    auto r = run_editorial_export("editorial.aaf", payload, &c, nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Workflow error: Failed to open file ", 0), 0u) << r.error().message();
    const json spec = json::parse(test::read_file(bridge.dir.path() / "spec.json"));
    // Switching off timecodes and metadata removes whole members: the rate, the length, both
    // timecodes and the metadata are gone, not set to null. The reel name stays, as null, because
    // the asset has none.
    EXPECT_EQ(keys_of(spec["mobs"][0]),
              (std::vector<std::string>{"clip_name", "mob_kind", "reel_name", "source_path"}));
    EXPECT_TRUE(spec["mobs"][0]["reel_name"].is_null());
  }
  // No manifest from either; the specs stay.
  for (const auto& name : names_in(out.path())) EXPECT_TRUE(name.starts_with("aaf_spec_")) << name;

  IntegrationConnectorConfig missing;
  missing.config = json{{"python_command", "no-such-python-holvex"}};
  // The folder already holds specs from the two failures above, so the listing is compared with
  // itself instead of with an empty one.
  const auto before = names_in(out.path());
  auto r = run_editorial_export("editorial.aaf", payload, &missing, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Workflow error: AAF export is unavailable: command not found in PATH: no-such-python-holvex");
  EXPECT_EQ(names_in(out.path()), before) << "refused before a spec is written";
}

TEST(EditorialAafTest, ShippedBridgeChecksTheSpecThenNeedsPyaaf2) {
  // The script the build puts beside the program, run by the system's python3.
  ASSERT_TRUE(fs::exists(shipped_aaf_bridge_script())) << shipped_aaf_bridge_script();
  test::TempDir out;
  json payload = test::golden_package();
  payload["output_dir"] = out.path().string();
  auto r = run_editorial_export("editorial.aaf", payload, nullptr, nullptr, nullptr);
  // Asks the same interpreter directly. Whether the module is installed depends on the machine, so
  // the test follows the answer and checks the matching branch.
  const bool have_aaf2 = platform::run_process("python3", {"-c", "import aaf2"})->exit_code == 0;
  EXPECT_EQ(aaf_bridge_state("python3").available, have_aaf2);
  if (!have_aaf2) {
    // Refused before anything is written: no spec, no folder, no file.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Workflow error: AAF export is unavailable: the Python module aaf2 (pyaaf2) is not installed for python3; "
              "Debian has no package of it");
    EXPECT_EQ(names_in(out.path()), std::vector<std::string>{});
    // Repeated with a folder that does not exist, to show that the availability check comes before
    // the folder is created.
    json nested = payload;
    nested["output_dir"] = (out.path() / "new").string();
    ASSERT_FALSE(run_editorial_export("editorial.aaf", nested, nullptr, nullptr, nullptr));
    EXPECT_FALSE(fs::exists(out.path() / "new"));
  } else {
    ASSERT_TRUE(r) << r.error().message();
    // Opens the result with the library itself and prints the composition's name and the number of
    // components in its first slot: three, one for each mob of the package.
    const std::string check =
        "import aaf2,sys\nwith aaf2.open(sys.argv[1],'r') as f:\n  c=next(f.content.toplevel())\n"
        "  print(c.name, len(c.slots[0].segment.components))";
    auto opened = platform::run_process("python3", {"-c", check, *r->output_path});
    ASSERT_TRUE(opened && opened->exit_code == 0) << (opened ? opened->stderr_text : "");
    EXPECT_EQ(opened->stdout_text, "Day 3 & \"Selects\" 3\n");
  }

  // The interpreter asked is the connector's; one that is not there is the reason.
  EXPECT_EQ(aaf_bridge_state("/no/such/python3").reason, "command not found: /no/such/python3");
  const fs::path yes = out.path() / "python-with-aaf2";
  // Exits with 0 solely when its arguments are -c and "import aaf2", and with 9 otherwise. The
  // state is therefore taken from exactly this probe, made with the interpreter that was named.
  test::write_script(yes, "[ \"$1\" = -c ] && [ \"$2\" = 'import aaf2' ] && exit 0; exit 9");
  EXPECT_TRUE(aaf_bridge_state(yes.string()).available);

  // A spec that is no spec is refused before aaf2 is looked for.
  test::write_file(out.path() / "bad.json", R"({"title": "T", "mobs": [{"clip_name": 1}]})");
  auto bad = platform::run_process(
      "python3", {shipped_aaf_bridge_script().string(), "--spec", (out.path() / "bad.json").string(), "--output",
                  (out.path() / "x.aaf").string()});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 2);
  EXPECT_NE(bad->stderr_text.find("card_id"), std::string::npos) << bad->stderr_text;
}

TEST(EditorialAafTest, SecondExportInTheSameSecondKeepsTheFirstTrio) {
  // The bridge writes the output path into the output file, so a file overwritten by the second
  // export would contain the wrong name.
  StandInBridge bridge("printf \"$4\" > \"$4\"\n");
  const auto c = bridge.connector();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A folder of its own each time: names left by an attempt that crossed a second would number this one's.
    test::TempDir out;
    const json payload = json{{"output_dir", out.path().string()}, {"assets", {{{"clip_name", "A"}}}}};
    auto first = run_editorial_export("editorial.aaf", payload, &c, nullptr, nullptr);
    auto second = run_editorial_export("editorial.aaf", payload, &c, nullptr, nullptr);
    ASSERT_TRUE(first && second);
    const std::string a = fs::path(*first->output_path).stem().string(),
                      b = fs::path(*second->output_path).stem().string();
    // Within one second the second stem is the first with "_2" added, so it begins with it. With
    // another stamp it does not, and the attempt is dropped.
    if (b.substr(0, a.size()) != a) continue;  // another second
    EXPECT_EQ(b, a + "_2");
    EXPECT_EQ(test::read_file(*first->output_path), *first->output_path);
    // Dropping the ten-character prefix leaves the stamp together with any number, so the second
    // spec must carry the same "_2" as its AAF.
    EXPECT_TRUE(fs::exists(out.path() / ("aaf_spec_" + a.substr(10) + ".json")));
    EXPECT_TRUE(fs::exists(out.path() / ("aaf_spec_" + b.substr(10) + ".json")));
    EXPECT_TRUE(fs::exists(*first->manifest_path));
    return;
  }
  FAIL() << "no two exports within one second";
}

}  // namespace
}  // namespace holvex::enterprise::editorial
