/*
 * Drives the hash-list commands from outside, by name and with JSON arguments, through a harness
 * process. The fixture lays out a small source folder and an empty destination. Tests generate
 * lists there, read the files and the chain back, and in the verify test damage the sources after
 * listing them. Argument errors and failed generations are checked both by their message and by
 * the destination staying empty.
 */
#include <gtest/gtest.h>

#include <regex>

#include "mhl/mhl_test_support.hpp"
#include "support/harness_process.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These digests are written out as constants, so the expected lists don't depend on the hashing
// code under test. The Abc values belong to the three bytes of clip.mov, the Empty values to the
// zero-length b&c.wav.
const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kXxhAbc = "06b05ab6733a618578af5f94892f3950";
const std::string kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";
const std::string kSha256Empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The fraction may be absent or have exactly 3, 6 or 9 digits, because the formatter drops it when
// the clock reads a whole second. The offset must be the numeric +00:00, not Z.
const std::regex kCreationDate(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

class MhlCommandsTest : public ::testing::Test {
protected:
  // The destination is created but left empty, which lets later tests prove with is_empty that a
  // refused call wrote neither a list nor a chain file. The name b&c.wav is there to force
  // escaping in the XML.
  void SetUp() override {
    base = tmp.path() / "card";
    out = tmp.path() / "lists";
    write_file(base / "A001" / "clip.mov", "abc");
    write_file(base / "b&c.wav", "");
    fs::create_directories(out);
  }
  // Builds a complete, valid request. Tests for bad input start from it and spoil a single field,
  // so the error they get can only come from that field.
  json request(std::vector<std::string> algorithms, const std::string& version,
               std::vector<std::string> files = {"A001/clip.mov", "b&c.wav"}) {
    return {{"session_id", "s1"},       {"base_dir", base.string()}, {"file_paths", files},
            {"algorithms", algorithms}, {"version", version},        {"dest_dir", out.string()}};
  }
  TempDir tmp;
  TempDir data;
  fs::path base, out;
  // This must stay declared after data, because its initializer uses data.path() and members are
  // built in declaration order. Destruction runs the other way, so the harness goes before the
  // folders it works with.
  HarnessProcess h{data.path()};
};

TEST_F(MhlCommandsTest, GenerateV2WritesTheListAndRecordsItInTheChain) {
  // The algorithms are asked for as sha256, then md5. The list below still writes md5 first, while
  // the chain entry names sha256, so the two orders are checked separately.
  const json r = h.call("generate_mhl", {{"request", request({"sha256", "md5"}, "V2")}});
  ASSERT_TRUE(is_ok(r)) << r;
  const fs::path path = r["ok"].get<std::string>();
  // The command answers with a resolved path, so the expected folder is made canonical too.
  // Otherwise a temporary folder reached through a link would fail the comparison.
  EXPECT_EQ(path.parent_path(), fs::canonical(out));
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(holvex_\d{8}_\d{6}\.mhl)"))) << path;

  const json chain = h.call("get_mhl_chain", {{"mhlDir", out.string()}});
  ASSERT_TRUE(is_ok(chain)) << chain;
  ASSERT_EQ(chain["ok"]["mhl_files"].size(), 1u);
  const json entry = chain["ok"]["mhl_files"][0];
  EXPECT_EQ(entry["mhl_path"], path.string());
  EXPECT_EQ(entry["file_count"], 2);
  EXPECT_EQ(entry["hash_algorithm"], "sha256") << "the first algorithm as the request named it";
  const std::string date = entry["created_at"];
  EXPECT_TRUE(std::regex_match(date, kCreationDate)) << date;

  // The creation date is taken from the chain entry and placed in the expected text. This compares
  // every byte of the list and also proves that list and chain carry the same timestamp.
  EXPECT_EQ(read_file(path), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<mhl version=\"2.0\">\n"
                              "  <creatorinfo>\n"
                              "    <name>Holvex v0.2.1</name>\n"
                              "    <creationdate>" + date + "</creationdate>\n"
                              "  </creatorinfo>\n"
                              "  <hashes>\n"
                              "    <hash>\n"
                              "      <file>A001/clip.mov</file>\n"
                              "      <size>3</size>\n"
                              "      <md5>" + kMd5Abc + "</md5>\n"
                              "      <sha256>" + kSha256Abc + "</sha256>\n"
                              "    </hash>\n"
                              "    <hash>\n"
                              "      <file>b&amp;c.wav</file>\n"
                              "      <size>0</size>\n"
                              "      <md5>" + kMd5Empty + "</md5>\n"
                              "      <sha256>" + kSha256Empty + "</sha256>\n"
                              "    </hash>\n"
                              "  </hashes>\n"
                              "</mhl>\n");
  // Once a chain is stored, its id has to be stable across reads. A folder without a chain behaves
  // differently and gets a new id for each query.
  EXPECT_EQ(h.call("get_mhl_chain", {{"mhlDir", out.string()}})["ok"]["chain_id"], chain["ok"]["chain_id"]);
}

TEST_F(MhlCommandsTest, GenerateV1AndTheArrayFormOfTheRequest) {
  // The algorithm is named twice on purpose: the expected list holds a single xxh128 element, so
  // duplicates collapse. The array form carries the same values by position, which makes the order
  // session_id, base_dir, file_paths, algorithms, version, dest_dir part of the interface.
  const json req = request({"xxh128", "xxh128"}, "V1", {"A001/clip.mov"});
  const json as_array = json::array({req["session_id"], req["base_dir"], req["file_paths"], req["algorithms"],
                                     req["version"], req["dest_dir"]});
  // Both forms write into the same destination, usually within the same second. The chain check
  // after the loop depends on this, as it expects two entries with different paths.
  for (const json& form : {req, as_array}) {
    const json r = h.call("generate_mhl", {{"request", form}});
    ASSERT_TRUE(is_ok(r)) << r;
    const std::string text = read_file(r["ok"].get<std::string>());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("<creationdate>([^<]+)</creationdate>")));
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<hashlist version=\"1.1\">\n"
                    "  <creatorinfo>\n"
                    "    <name>Holvex v0.2.1</name>\n"
                    "    <creationdate>" + m[1].str() + "</creationdate>\n"
                    "  </creatorinfo>\n"
                    "  <hash>\n"
                    "    <file>A001/clip.mov</file>\n"
                    "    <size>3</size>\n"
                    "    <xxh128>" + kXxhAbc + "</xxh128>\n"
                    "  </hash>\n"
                    "</hashlist>\n");
  }
  const json chain = h.call("get_mhl_chain", {{"mhlDir", out.string()}})["ok"];
  ASSERT_EQ(chain["mhl_files"].size(), 2u);
  EXPECT_NE(chain["mhl_files"][0]["mhl_path"], chain["mhl_files"][1]["mhl_path"])
      << "two lists never share a file, even within one second";
}

TEST_F(MhlCommandsTest, VerifyReportsPassFailAndMissing) {
  write_file(base / "keep.mov", "unchanged");
  write_file(base / "gone.mov", "x");
  // The list has to be made before the files change, since it records the good state. Afterwards
  // clip.mov differs, gone.mov is removed and keep.mov is untouched, giving one entry for each
  // outcome.
  const json r = h.call("generate_mhl",
                        {{"request", request({"md5"}, "V2", {"A001/clip.mov", "keep.mov", "gone.mov"})}});
  ASSERT_TRUE(is_ok(r)) << r;
  const std::string list = r["ok"];
  // "abd" has the same length as "abc", so the listed size of 3 still fits and only the hash can
  // reveal the change.
  write_file(base / "A001" / "clip.mov", "abd");
  fs::remove(base / "gone.mov");

  const json v = h.call("verify_mhl", {{"mhlPath", list}, {"baseDir", base.string()}});
  ASSERT_TRUE(is_ok(v)) << v;
  const json& res = v["ok"];
  EXPECT_EQ(res["mhl_path"], list);
  // Mismatched and missing files are results with counters of their own. The errors array is for
  // entries that could not be checked, so it stays empty here.
  EXPECT_EQ(res["errors"], json::array());
  EXPECT_EQ(res["total_files"], 3);
  EXPECT_EQ(res["verified"], 1);
  EXPECT_EQ(res["mismatches"], 1);
  EXPECT_EQ(res["missing"], 1);
  const json& files = res["file_results"];
  ASSERT_EQ(files.size(), 3u);
  // Comparing the whole object also catches an added or dropped key. Results keep the order of the
  // request, which is why the index identifies the file.
  EXPECT_EQ(files[0], json({{"actual_hash", ref_md5_hex("abd")}, {"algorithm", "md5"}, {"error", "Hash mismatch"},
                            {"expected_hash", kMd5Abc}, {"file_path", "A001/clip.mov"}, {"status", "fail"}}));
  EXPECT_EQ(files[1]["status"], "pass");
  EXPECT_EQ(files[1]["error"], nullptr);
  EXPECT_EQ(files[2], json({{"actual_hash", nullptr}, {"algorithm", "md5"}, {"error", "File not found"},
                            {"expected_hash", ref_md5_hex("x")}, {"file_path", "gone.mov"}, {"status", "missing"}}));
}

// The command runs on the bridge's thread: a list naming a FIFO or a device must answer at
// once with failed entries, never hang the window reading them.
TEST_F(MhlCommandsTest, VerifyOfAListNamingAFifoOrADeviceAnswersAtOnce) {
  ASSERT_TRUE(make_special_file(base / "pipe.mov", SpecialFile::Fifo));
  const fs::path list = tmp.path() / "hostile.mhl";
  // The usable file comes last, so verified being 1 shows that the two refused entries don't end
  // the run.
  write_file(list, "<mhl><hashes><hash><file>pipe.mov</file><md5>" + kMd5Abc +
                       "</md5></hash><hash><file>/dev/zero</file><md5>" + kMd5Abc +
                       "</md5></hash><hash><file>A001/clip.mov</file><md5>" + kMd5Abc + "</md5></hash></hashes></mhl>");
  const json v = h.call("verify_mhl", {{"mhlPath", list.string()}, {"baseDir", base.string()}}, std::chrono::seconds(10));
  ASSERT_TRUE(is_ok(v)) << v;
  const json& res = v["ok"];
  EXPECT_EQ(res["verified"], 1);
  ASSERT_EQ(res["errors"].size(), 2u) << res;
  EXPECT_TRUE(res["errors"][0].get<std::string>().starts_with("pipe.mov: MHL error: ")) << res["errors"][0];
  EXPECT_TRUE(res["errors"][1].get<std::string>().starts_with("/dev/zero: MHL error: ")) << res["errors"][1];
  for (int i : {0, 1}) EXPECT_EQ(res["file_results"][i]["status"], "error") << res["file_results"][i];
  // And the bridge answers the next call.
  EXPECT_TRUE(is_ok(h.call("get_busy_state", json::object(), std::chrono::seconds(5))));
}

TEST_F(MhlCommandsTest, BadArgumentsAnswerTheBridgeMessage) {
  json no_dest = request({"md5"}, "V2");
  no_dest.erase("dest_dir");
  // Variant names are matched with their exact case, so "SHA256" is refused although "sha256" is
  // valid. The message lists the accepted spellings, and changing that set means changing these
  // texts.
  const std::vector<std::pair<json, std::string>> cases = {
      {request({"md5"}, "V3"), "unknown variant `V3`, expected `V1` or `V2`"},
      {request({"SHA256"}, "V2"), "unknown variant `SHA256`, expected one of `md5`, `sha256`, `xxh128`"},
      {no_dest, "missing field `dest_dir`"},
  };
  for (const auto& [req, message] : cases)
    EXPECT_EQ(err_of(h.call("generate_mhl", {{"request", req}})),
              "invalid args `request` for command `generate_mhl`: " + message);
  // A number where text is expected and an absent jobId both fail while arguments are being read.
  // A text id that matches no job is not an error, as the progress query test shows.
  EXPECT_TRUE(err_of(h.call("get_mhl_progress", {{"jobId", 7}}))
                  .starts_with("invalid args `jobId` for command `get_mhl_progress`: "));
  EXPECT_TRUE(err_of(h.call("get_mhl_progress", json::object()))
                  .starts_with("invalid args `jobId` for command `get_mhl_progress`: "));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(MhlCommandsTest, FailedGenerationsWriteNothing) {
  json traversal = request({"md5"}, "V2");
  // This path leads back to the same card folder, so it would work if followed. It is refused for
  // containing "..", not for where it ends up.
  traversal["base_dir"] = (base / ".." / "card").string();
  // In the first case clip.mov exists and only nope.mov is absent, so a single missing file fails
  // the whole request and leaves no partial list. The second expected prefix stops just before the
  // control character.
  const std::vector<std::pair<json, std::string>> cases = {
      {request({"md5"}, "V2", {"A001/clip.mov", "nope.mov"}), "MHL error: File not found: " +
                                                                 (fs::canonical(base) / "nope.mov").string()},
      {request({"md5"}, "V2", {"bad\x01name.mov"}), "MHL error: Cannot list bad"},
      {traversal, "IO error: Path traversal not allowed: "},
  };
  for (const auto& [req, prefix] : cases) {
    const std::string e = err_of(h.call("generate_mhl", {{"request", req}}));
    EXPECT_TRUE(e.starts_with(prefix)) << e;
  }
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(MhlCommandsTest, ChainAndProgressQueries) {
  // With no chain file in the folder, each query makes up a fresh chain id and stores nothing, so
  // two queries in a row must differ.
  const json a = h.call("get_mhl_chain", {{"mhlDir", out.string()}});
  const json b = h.call("get_mhl_chain", {{"mhlDir", out.string()}});
  ASSERT_TRUE(is_ok(a) && is_ok(b));
  EXPECT_EQ(a["ok"]["mhl_files"], json::array());
  EXPECT_NE(a["ok"]["chain_id"], b["ok"]["chain_id"]);
  EXPECT_TRUE(fs::is_empty(out)) << "looking at a chain writes nothing";
  EXPECT_TRUE(err_of(h.call("get_mhl_chain", {{"mhlDir", (out / ".." / "lists").string()}}))
                  .starts_with("IO error: Path traversal not allowed: "));

  // A damaged chain file does not stop a list and is left as it was.
  write_file(out / "_mhl_chain.json", "{\"chain_id\": 1");
  // Generation succeeds although its chain entry cannot be added: the list matters more than the
  // record of it. The damaged text must survive byte for byte, and only a direct query of the
  // chain reports the parse failure.
  ASSERT_TRUE(is_ok(h.call("generate_mhl", {{"request", request({"md5"}, "V2")}})));
  EXPECT_EQ(read_file(out / "_mhl_chain.json"), "{\"chain_id\": 1");
  EXPECT_TRUE(err_of(h.call("get_mhl_chain", {{"mhlDir", out.string()}})).starts_with("MHL error: Failed to parse chain file: "));

  // Any text is accepted as an id, whether or not it has the form of a UUID. An id without a job
  // answers ok with null, so a caller has to handle null as well as errors.
  for (const char* id : {"", "job-1", "00000000-0000-0000-0000-000000000000"}) {
    const json p = h.call("get_mhl_progress", {{"jobId", id}});
    ASSERT_TRUE(is_ok(p)) << p;
    EXPECT_TRUE(p["ok"].is_null());
  }
}

}  // namespace
}  // namespace holvex::test
