/*
 * Calls the list writer, the chain file code and the verifier directly, without the command layer.
 * Lists and chains are written to temporary folders and compared byte for byte, then damaged or
 * replaced to see what is refused and what stays untouched. The verifier tests share a fixture
 * that writes a given XML text as a list beside its files and runs the check on it. The last test
 * enters through the job function, which reads its paths from a JSON payload and adds a verdict to
 * the result.
 */
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "mhl/mhl_test_support.hpp"
#include "mhl/simple.hpp"
#include "mhl/simple_chain.hpp"
#include "mhl/verify.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::mhl {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ref_md5_hex;
using test::ref_xxh128_hex;
using test::TempDir;
using test::write_file;

TEST(MhlListFileTest, ListsMadeInTheSameSecondNeverReplaceEachOther) {
  TempDir tmp;
  // Both stamps the call can see are taken already.
  const auto now = base::Clock::now();
  std::vector<fs::path> taken;
  // The clock may pass into the next second between this reading and the write, so both possible
  // names are occupied. Whichever stamp the writer picks, it meets an existing file and has to
  // choose another name.
  for (auto t : {now, now + std::chrono::seconds(1)}) {
    taken.push_back(tmp.path() / ("holvex_" + base::format_utc(t, "%Y%m%d_%H%M%S") + ".mhl"));
    write_file(taken.back(), "earlier list");
  }
  MhlList list{{}, "2024-05-01T12:03:22+00:00", kMhlCreatorName, MhlVersion::V2};
  const auto first = write_mhl_list(list, tmp.path());
  const auto second = write_mhl_list(list, tmp.path());
  ASSERT_TRUE(first && second);
  // The plain name is taken for either stamp, so the first list gets the suffix _2. The second
  // gets _3 if it falls in the same second, or _2 again if the clock has moved on to the other
  // stamp.
  EXPECT_TRUE(first->ends_with("_2.mhl")) << *first;
  EXPECT_TRUE(second->ends_with("_2.mhl") || second->ends_with("_3.mhl")) << *second;
  EXPECT_NE(*first, *second);
  for (const auto& p : taken) EXPECT_EQ(read_file(p), "earlier list");
  // The file must equal the rendered text exactly, so the writer adds nothing of its own. The
  // check on the earlier lists above shows that a collision changes the new name, not the old
  // content.
  EXPECT_EQ(read_file(*first), render_mhl_xml(list));
  // Each list was written whole under a temporary name and renamed into place.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp-holvex")) << e.path();
}

TEST(MhlListFileTest, EmptyListAndNoAlgorithms) {
  // An entry without hashes still renders its file and size. The date is copied as given, "D"
  // here, so the renderer neither checks nor reformats it.
  MhlList list{{{"a.mov", {}, 5}}, "D", kMhlCreatorName, MhlVersion::V2};
  EXPECT_EQ(render_mhl_xml(list),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<mhl version=\"2.0\">\n  <creatorinfo>\n"
            "    <name>Holvex v0.2.1</name>\n    <creationdate>D</creationdate>\n  </creatorinfo>\n"
            "  <hashes>\n    <hash>\n      <file>a.mov</file>\n      <size>5</size>\n    </hash>\n  </hashes>\n</mhl>\n");
  list.entries.clear();
  // With no entries the hashes element keeps separate opening and closing tags, and isn't
  // shortened to <hashes/>.
  EXPECT_NE(render_mhl_xml(list).find("  <hashes>\n  </hashes>\n"), std::string::npos);
}

TEST(SimpleMhlChainFileTest, FileFormatAndAppend) {
  TempDir tmp;
  const auto empty1 = load_simple_mhl_chain(tmp.path());
  const auto empty2 = load_simple_mhl_chain(tmp.path());
  ASSERT_TRUE(empty1 && empty2);
  // Loading from a folder without a chain succeeds with a new id but saves nothing. The id becomes
  // lasting only with the first append.
  EXPECT_NE(empty1->chain_id, empty2->chain_id);
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // The Windows path is there for its backslashes. JSON doubles them in the file, and the reader
  // has to undo that, which the comparison with e1 further down confirms.
  const SimpleMhlChainEntry e1{"C:\\Lists\\holvex_1.mhl", "2024-05-01T12:03:22+00:00", 2, "md5"};
  const auto once = append_simple_mhl_chain_entry(tmp.path(), e1);
  ASSERT_TRUE(once);
  const std::string text = read_file(tmp.path() / "_mhl_chain.json");
  // The expected text fixes two-space indentation, the order of the fields and the lack of a final
  // newline. Other readers of the file may rely on this layout, so a change here is a change of
  // format.
  EXPECT_EQ(text, "{\n  \"chain_id\": \"" + once->chain_id +
                      "\",\n  \"mhl_files\": [\n    {\n      \"mhl_path\": \"C:\\\\Lists\\\\holvex_1.mhl\",\n"
                      "      \"created_at\": \"2024-05-01T12:03:22+00:00\",\n      \"file_count\": 2,\n"
                      "      \"hash_algorithm\": \"md5\"\n    }\n  ]\n}");
  // The second append reads the stored chain, keeps its id and adds to the end. A file count of 0
  // is valid.
  const auto twice = append_simple_mhl_chain_entry(tmp.path(), {"/b.mhl", "x", 0, "xxh128"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->chain_id, once->chain_id);
  ASSERT_EQ(twice->mhl_files.size(), 2u);
  EXPECT_EQ(twice->mhl_files[0], e1) << "backslashes read back unchanged";
  EXPECT_EQ(twice->mhl_files[1].mhl_path, "/b.mhl");
  EXPECT_EQ(render_simple_mhl_chain({"id", {}}), "{\n  \"chain_id\": \"id\",\n  \"mhl_files\": []\n}");
}

TEST(SimpleMhlChainFileTest, ReaderAcceptsAndRefuses) {
  const std::string entry = R"({"mhl_path":"/a.mhl","created_at":"t","file_count":1,"hash_algorithm":"md5"})";
  // Accepted variations are fields in another order, an unknown extra field, trailing white space
  // and the positional array form. Refused are a missing or repeated field, text after the closing
  // brace, a negative count, and an array that is too short: ["c"] has one element where two are
  // needed. The third value is a part of the expected error and is used only for refused input.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {R"({"chain_id":"c","mhl_files":[)" + entry + "]}", true, ""},
      {R"({"mhl_files":[)" + entry + R"(],"chain_id":"c","extra":1})", true, ""},
      {R"({"chain_id":"c","mhl_files":[]})" "  \n", true, ""},
      {R"(["c",[["/a.mhl","t",1,"md5"]]])", true, ""},
      {R"({"chain_id":"c","mhl_files":[{"mhl_path":"/a","created_at":"t","hash_algorithm":"md5"}]})", false,
       "missing field `file_count`"},
      {R"({"chain_id":"c","chain_id":"d","mhl_files":[]})", false, "duplicate field `chain_id`"},
      {R"({"chain_id":"c","mhl_files":[]} x)", false, "parse error"},
      {R"({"chain_id":"c","mhl_files":[{"mhl_path":"/a","created_at":"t","file_count":-1,"hash_algorithm":"md5"}]})",
       false, "file_count"},
      {R"(["c"])", false, "invalid length 1"},
  };
  for (const auto& [text, ok, message] : cases) {
    const auto r = parse_simple_mhl_chain(text);
    ASSERT_EQ(r.has_value(), ok) << text;
    if (!ok) {
      EXPECT_NE(r.error().detail().find(message), std::string::npos) << r.error().detail();
    }
  }

  // A chain that cannot be read stops an append and stays as it was.
  TempDir tmp;
  const std::string bad = R"({"chain_id":"c","mhl_files":[{"mhl_path":"/a"}]})";
  write_file(tmp.path() / "_mhl_chain.json", bad);
  // The existing entry lacks three of its fields, so the append fails before writing. Starting a
  // new chain instead would throw away the history in the damaged file.
  const auto r = append_simple_mhl_chain_entry(tmp.path(), {"/b.mhl", "t", 1, "md5"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("MHL error: Failed to parse chain file: ")) << r.error().message();
  EXPECT_EQ(read_file(tmp.path() / "_mhl_chain.json"), bad);
  // The byte 0xff never occurs in valid UTF-8, so this fails as a read error before any JSON is
  // parsed, with a different message from the case above.
  write_file(tmp.path() / "_mhl_chain.json", "{\"chain_id\":\"\xff\"}");
  EXPECT_TRUE(load_simple_mhl_chain(tmp.path()).error().message().starts_with("MHL error: Failed to read chain file: "));
}

// The base folder holds a.mov with the three bytes "abc" and a directory named like a media file.
// Each call to verify replaces list.mhl, so one test can run many lists against the same files.
// The list lies inside the base folder itself, which works because the verifier does not report it
// as an unlisted file.
class MhlVerifyTest : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(tmp.path() / "a.mov", "abc");
    fs::create_directories(tmp.path() / "folder.mov");
  }
  Result<MhlVerifyResult> verify(const std::string& xml) {
    write_file(tmp.path() / "list.mhl", xml);
    return verify_mhl_file(tmp.path() / "list.mhl", tmp.path());
  }
  TempDir tmp;
};

TEST_F(MhlVerifyTest, ListsThatCannotBeUsedAreErrors) {
  // Two outcomes are kept apart. "No verifiable entries" means that the list has entries but none
  // in a form this verifier can check, such as sha1 or the ASC MHL layout with path elements. "No
  // files to verify" means that there are no entries at all. For an unknown root the message gives
  // the local name, so ns:other is reported as "other".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\"><hashes><hash><path size=\"3\">a.mov</path>"
       "<md5 action=\"original\">900150983cd24fb0d6963f7d28e17f72</md5></hash></hashes></hashlist>",
       "MHL error: No verifiable entries in "},
      {"<mhl><hashes><hash><file>a.mov</file><sha1>x</sha1></hash></hashes></mhl>", "MHL error: No verifiable entries in "},
      // A list of nothing verifies nothing: it does not pass.
      {"<mhl/>", "MHL error: No files to verify: "},
      {"<mhl><creatorinfo/><hashes></hashes></mhl>", "MHL error: No files to verify: "},
      {"<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\"><hashes/></hashlist>", "MHL error: No files to verify: "},
      {"<!DOCTYPE mhl [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><mhl><hashes><hash><file>&e;</file></hash></hashes></mhl>",
       "MHL error: Failed to parse MHL XML: "},
      {"<mhl><hashes><hash>", "MHL error: Failed to parse MHL XML: "},
      {"<ns:other xmlns:ns=\"u\"/>", "MHL error: Unknown MHL root element: other"},
      {"<mhl>\xff</mhl>", "MHL error: Failed to read MHL file: "},
  };
  for (const auto& [xml, prefix] : cases) {
    const auto r = verify(xml);
    ASSERT_FALSE(r) << xml;
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
  // Deep nesting is refused cleanly, not by running out of stack.
  std::string deep = "<mhl><hashes><hash><file>a.mov</file>";
  // The text is well formed, with 200000 opening tags and as many closing ones, so only the depth
  // limit of 256 levels can refuse it. The exact message proves that this limit answered and not
  // some other parse error.
  for (int i = 0; i < 200000; ++i) deep += "<x>";
  for (int i = 0; i < 200000; ++i) deep += "</x>";
  deep += "</hash></hashes></mhl>";
  const auto nested = verify(deep);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "MHL error: Failed to parse MHL XML: too deeply nested (more than 256 levels)");

  // A list that doesn't exist gets the same read error as one with invalid UTF-8, not the
  // "missing" status that is kept for files named inside a list.
  const auto missing = verify_mhl_file(tmp.path() / "nope.mhl", tmp.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("MHL error: Failed to read MHL file: "));
}

TEST_F(MhlVerifyTest, EntryRules) {
  const std::string md5 = ref_md5_hex("abc");
  // Hashes are compared as exact text. The upper-case form of the right digest counts as a
  // mismatch, and so does the right digest with spaces around it.
  std::string upper = md5;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The five numbers are the expected counters and the two strings describe the first file result.
  // Counters count entries, not hashes: the first case has one right and one wrong hash, yet gives
  // total 1 and mismatches 1.
  struct Case {
    std::string xml;
    std::uint64_t total, verified, mismatches, missing, errors;
    std::string first_status, first_algorithm;
  };
  // In the long mhl case only one of four hash elements counts: the first lies outside hashes, the
  // third has no file and the fourth has no hash, so total is 1. A directory is an error while an
  // absent path is missing, and each raises its own counter.
  const std::vector<Case> cases = {
      // md5 first (right), xxh128 second (wrong): every hash the list carries counts.
      {"<mhl><hashes><hash><file>a.mov</file><md5>" + md5 + "</md5><xxh128>00</xxh128></hash></hashes></mhl>", 1, 0, 1,
       0, 0, "fail", "md5"},
      {"<hashlist><hash><file>a.mov</file><md5>" + upper + "</md5></hash></hashlist>", 1, 0, 1, 0, 0, "fail", "md5"},
      {"<hashlist><hash><file>a.mov</file><md5> " + md5 + " </md5></hash></hashlist>", 1, 0, 1, 0, 0, "fail", "md5"},
      // The later <file> names the file; hashes outside <hashes> in the 2.0 form and entries
      // without a file or a hash are skipped.
      {"<mhl><hash><file>x</file><md5>1</md5></hash><hashes><hash><file>zz</file><file>a.mov</file><xxh128>" +
           ref_xxh128_hex("abc") + "</xxh128></hash><hash><md5>1</md5></hash><hash><file>a.mov</file></hash></hashes></mhl>",
       1, 1, 0, 0, 0, "pass", "xxh128"},
      {"<hashlist><hash><file>folder.mov</file><md5>" + md5 + "</md5></hash></hashlist>", 1, 0, 0, 0, 1, "error", "md5"},
      {"<hashlist><hash><file>gone.mov</file><md5>" + md5 + "</md5></hash></hashlist>", 1, 0, 0, 1, 0, "missing", "md5"},
  };
  for (const auto& c : cases) {
    const auto r = verify(c.xml);
    ASSERT_TRUE(r) << c.xml << " " << r.error().message();
    EXPECT_EQ(r->total_files, c.total) << c.xml;
    EXPECT_EQ(r->verified, c.verified) << c.xml;
    EXPECT_EQ(r->mismatches, c.mismatches) << c.xml;
    EXPECT_EQ(r->missing, c.missing) << c.xml;
    EXPECT_EQ(r->errors.size(), c.errors) << c.xml;
    if (c.total == 0) continue;
    // The status is read from the JSON form, so this also checks the words that callers see, such
    // as "pass" and "missing".
    const ojson j = mhl_verify_result_to_json(*r)["file_results"][0];
    EXPECT_EQ(j["status"], c.first_status) << c.xml;
    EXPECT_EQ(j["algorithm"], c.first_algorithm) << c.xml;
  }
  // An error line starts with the name as the list gives it, which tells the user which entry
  // could not be checked.
  const auto folder = verify("<hashlist><hash><file>folder.mov</file><md5>" + md5 + "</md5></hash></hashlist>");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->errors[0].starts_with("folder.mov: MHL error: ")) << folder->errors[0];
}

// A list comes from outside: what it names is checked before anything is read. Only regular
// files inside the base folder are hashed (a FIFO or /dev/zero would freeze the window that
// asked); the size and every hash the list carries are compared.
TEST_F(MhlVerifyTest, ListedEntriesMustBeRegularFilesInsideTheBaseFolderOfTheListedSize) {
  const std::string md5 = ref_md5_hex("abc"), xxh = ref_xxh128_hex("abc");
  const bool fifo = test::make_special_file(tmp.path() / "pipe.mov", test::SpecialFile::Fifo);
  ASSERT_TRUE(fifo);
  TempDir outside;
  write_file(outside.path() / "b.mov", "abc");
  // Both links sit inside the base folder, but only link_in.mov also ends there. Their different
  // results show that a link is judged by its target and not by its own location.
  fs::create_symlink(outside.path() / "b.mov", tmp.path() / "link_out.mov");
  fs::create_symlink(tmp.path() / "a.mov", tmp.path() / "link_in.mov");
  // A status of "error" means the entry was refused or unreadable, and "fail" means the file was
  // examined and differs. The loop checks that only the former adds a line to the errors of the
  // result.
  struct Case {
    std::string file, size, hashes;
    std::string status;
    std::string error;  // the start of the entry's error, empty for none
  };
  // The size case lists 4 bytes for a 3-byte file with a correct md5, so a matching hash doesn't
  // excuse a wrong size. When md5 is right and a further hash is wrong, the message names the
  // algorithm, as in "Hash mismatch (xxh128)". The path with ".." leads to a real file holding the
  // right bytes and is still refused, since it lies in a neighbouring folder.
  const std::vector<Case> cases = {
      {"pipe.mov", "", "<md5>" + md5 + "</md5>", "error", "MHL error: " + (tmp.path() / "pipe.mov").string() +
                                                             " is not a regular file"},
      {"/dev/zero", "", "<md5>" + md5 + "</md5>", "error", "MHL error: /dev/zero lies outside the base folder"},
      {"../" + outside.path().filename().string() + "/b.mov", "", "<md5>" + md5 + "</md5>", "error",
       "MHL error: " + (tmp.path() / ".." / outside.path().filename() / "b.mov").string() + " lies outside"},
      {"link_out.mov", "", "<md5>" + md5 + "</md5>", "error", "MHL error: "},
      {"link_in.mov", "<size>3</size>", "<md5>" + md5 + "</md5>", "pass", ""},
      {"a.mov", "<size>3</size>", "<md5>" + md5 + "</md5><xxh128>" + xxh + "</xxh128>", "pass", ""},
      {"a.mov", "<size>4</size>", "<md5>" + md5 + "</md5>", "fail", "Size mismatch: listed 4 bytes, found 3"},
      {"a.mov", "", "<md5>" + md5 + "</md5><xxh128>" + std::string(32, '0') + "</xxh128>", "fail",
       "Hash mismatch (xxh128)"},
      {"a.mov", "", "<md5>" + std::string(32, '0') + "</md5>", "fail", "Hash mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.size + " " + c.hashes);
    const auto r = verify("<mhl><hashes><hash><file>" + c.file + "</file>" + c.size + c.hashes + "</hash></hashes></mhl>");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->file_results.size(), 1u);
    const auto& f = r->file_results[0];
    EXPECT_EQ(mhl_verify_result_to_json(*r)["file_results"][0]["status"], c.status);
    EXPECT_TRUE(f.error.value_or("").starts_with(c.error)) << f.error.value_or("(none)");
    EXPECT_EQ(r->errors.size(), c.status == "error" ? 1u : 0u);
    if (c.status == "error") {
      EXPECT_TRUE(r->errors[0].starts_with(c.file + ": MHL error: ")) << r->errors[0];
    }
  }
}

TEST_F(MhlVerifyTest, FilesTheListDoesNotNameAreReported) {
  // Two files in CLIP differ only in being listed or not, so just c.mov may be reported, with its
  // path relative to the base folder. The system file, the earlier list, the chain file and the
  // empty directory must not appear, or a card would show extra files merely for having been
  // listed before.
  write_file(tmp.path() / "CLIP" / "b.mov", "b");
  write_file(tmp.path() / "CLIP" / "c.mov", "c");
  write_file(tmp.path() / ".DS_Store", "x");
  write_file(tmp.path() / "holvex_20240501_120322.mhl", "an earlier list");
  write_file(tmp.path() / "_mhl_chain.json", "{}");
  const auto r = verify("<mhl><hashes><hash><file>a.mov</file><md5>" + ref_md5_hex("abc") +
                        "</md5></hash><hash><file>CLIP/b.mov</file><md5>" + ref_md5_hex("b") +
                        "</md5></hash></hashes></mhl>");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->verified, 2u);
  EXPECT_EQ(r->unlisted, std::vector<std::string>{"CLIP/c.mov"});
}

TEST_F(MhlVerifyTest, ResultJsonKeepsItsFieldOrder) {
  // The hash "ab" is far too short for an md5, but it is passed through unchanged because the file
  // is absent and nothing is compared. The fixture's a.mov is not named by this list and therefore
  // turns up under unlisted.
  const auto r = verify("<mhl><hashes><hash><file>gone.mov</file><md5>ab</md5></hash></hashes></mhl>");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_json_text(mhl_verify_result_to_json(*r)),
            "{\"mhl_path\":\"" + (tmp.path() / "list.mhl").string() +
                "\",\"total_files\":1,\"verified\":0,\"mismatches\":0,\"missing\":1,\"errors\":[],\"file_results\":"
                "[{\"file_path\":\"gone.mov\",\"status\":\"missing\",\"expected_hash\":\"ab\",\"actual_hash\":null,"
                "\"algorithm\":\"md5\",\"error\":\"File not found\"}],\"unlisted\":[\"a.mov\"]}");
}

TEST_F(MhlVerifyTest, VerifyJobTakesItsPathsFromThePayload) {
  write_file(tmp.path() / "list.mhl",
              "<mhl><hashes><hash><file>a.mov</file><md5>" + ref_md5_hex("abc") + "</md5></hash></hashes></mhl>");
  std::vector<double> seen;
  // With a single listed file the callback is called once, with 100. The payload keys are mhl_path
  // and base_dir, unlike the mhlPath and baseDir of the command.
  const auto ok = run_mhl_verify_job({{"mhl_path", (tmp.path() / "list.mhl").string()}, {"base_dir", tmp.path().string()}},
                                     [&](double pct) { seen.push_back(pct); });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["verified"], 1);
  EXPECT_EQ(seen, std::vector<double>{100.0});
  EXPECT_EQ((*ok)["passed"], true);

  // A job that found damage says so first: the counts of mismatched and missing files lead.
  write_file(tmp.path() / "list.mhl", "<mhl><hashes><hash><file>a.mov</file><md5>" + std::string(32, '0') +
                                           "</md5></hash><hash><file>gone.mov</file><md5>ab</md5></hash></hashes></mhl>");
  // Damage is a finding, not a failure of the job: the call still returns a value, and callers
  // must look at "passed" or the counts. The empty callback shows that progress reporting is
  // optional.
  const auto damaged =
      run_mhl_verify_job({{"mhl_path", (tmp.path() / "list.mhl").string()}, {"base_dir", tmp.path().string()}}, {});
  ASSERT_TRUE(damaged) << damaged.error().message();
  // One wrong digest and one absent file give 1 mismatched and 1 missing of 2 listed files.
  // Comparing the serialized start checks the order of the fields, which a lookup by key would not
  // notice.
  EXPECT_TRUE(to_json_text(*damaged).starts_with(
      R"({"mismatches":1,"missing":1,"passed":false,"summary":"Verification failed: 1 mismatched, 1 missing, 0 unreadable of 2 listed files","mhl_path":)"))
      << to_json_text(*damaged);

  // Each key must be present and hold text, so the number 3 is refused with the same wording as an
  // absent key. In the last case base_dir is acceptable, which leaves the ".." in mhl_path as the
  // cause.
  const std::vector<std::pair<json, std::string>> bad = {
      {json::object(), "MHL error: mhl_verify payload needs the text \"mhl_path\""},
      {{{"mhl_path", (tmp.path() / "list.mhl").string()}, {"base_dir", 3}},
       "MHL error: mhl_verify payload needs the text \"base_dir\""},
      {{{"mhl_path", (tmp.path() / ".." / "x.mhl").string()}, {"base_dir", "/"}}, "IO error: Path traversal not allowed: "},
  };
  for (const auto& [payload, prefix] : bad) {
    const auto r = run_mhl_verify_job(payload, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
}

}  // namespace
}  // namespace holvex::mhl
