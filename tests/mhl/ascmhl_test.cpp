/*
 * Runs the ASC MHL generation writer, chain reader, card search, history repair and atomic file
 * writer on real folders below a TempDir. Most tests write one or more generations into a
 * destination, disturb the "ascmhl" folder by hand, write or read again, and compare the files
 * left on disk. Expected hashes come from the ref_ helpers and expected structure from the XSD
 * schemas, so the writer is not judged by its own output alone. A chain file ties the tests
 * together: it lists every accepted generation by number, file name and C4 id, and a refused write
 * has to leave it as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>

#include "base/time.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_generation.hpp"
#include "mhl/ascmhl_history.hpp"
#include "mhl/c4.hpp"
#include "mhl/file_io.hpp"
#include "mhl/mhl_test_support.hpp"
#include "platform/hostname.hpp"
#include "support/temp_dir.hpp"

namespace holvex::mhl {
namespace {

namespace fs = std::filesystem;
using base::FileHash;
using base::HashAlgorithm;
using test::read_file;
using test::ref_md5_hex;
using test::ref_unhex;
using test::ref_xxh128_hex;
using test::schema_errors;
using test::split_lines;
using test::TempDir;
using test::write_file;

// Fixed local zone (UTC+2) for the dates of a generation.
class LocalZone {
public:
  // The sign in a POSIX TZ string is reversed: "XYZ-02:00" is two hours east of UTC, so 12:03:22Z
  // prints as 14:03:22+02:00. The variable belongs to the whole process, so the object has to live
  // as long as local dates are being rendered.
  LocalZone() {
    // The old value is copied into a string at once, because the pointer getenv returns may no
    // longer hold it after setenv.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "XYZ-02:00", 1);
    ::tzset();
  }
  // Puts back the zone found at construction. A TZ that was not set is unset again rather than set
  // to an empty string, which would be a different state, and tzset makes the C library take up
  // the change.
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

private:
  // Empty when TZ was not set at construction, which the destructor must tell apart from a TZ set
  // to an empty string.
  std::optional<std::string> old_;
};

// Builds the instant from UTC calendar fields, so the result does not depend on the TZ that
// LocalZone sets.
base::Clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Describes a file without creating it: the writer gets path, size and digests only, and no media
// file exists on disk in these tests. Hashes are added in the order of algos, and without a
// modified time the entry carries no modification date.
AscMhlFile file_with(std::string path, const std::string& content, std::vector<HashAlgorithm> algos,
                     std::optional<base::Clock::time_point> modified = std::nullopt) {
  AscMhlFile f;
  f.path = std::move(path);
  f.size = content.size();
  f.modified = modified;
  for (auto a : algos) {
    if (a == HashAlgorithm::Md5) f.hashes.push_back({a, ref_md5_hex(content)});
    // A filler of the right length rather than a real digest. It does no harm because the writer
    // leaves sha256 out of the history.
    if (a == HashAlgorithm::Sha256) f.hashes.push_back({a, std::string(64, 'e')});
    if (a == HashAlgorithm::Xxh128) f.hashes.push_back({a, ref_xxh128_hex(content)});
  }
  return f;
}

// The fingerprint and the comment end up in one element of the generation: "FP1234" and the
// default card give "holvex-card:FP1234 | card A001". The author stays unset unless a test fills
// it in.
AscMhlCreator card_creator(std::string fingerprint, std::string card = "A001") {
  AscMhlCreator c;
  c.tool_version = "0.2.1";
  c.card_identity = std::move(fingerprint);
  c.comment = "card " + card;
  return c;
}

// Every file of a folder tree with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are paths relative to dir and folders are entered as "<dir>", so comparing two snapshots
  // shows an added, removed or changed entry, an empty folder included.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
  return out;
}

// Compares whole lines, indentation included. A substring search for the pattern "ascmhl" could be
// satisfied by a longer neighbour; this cannot.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : split_lines(text))
    if (l == line) return true;
  return false;
}

// Compares a complete generation with a list of lines put together by hand, so a change in
// indentation, attribute order or element order shows up here first. The file carries three
// algorithms, but only md5 and xxh128 may appear in the output.
TEST(AscMhlGenerationTest, OneFileCardIsWrittenLineByLineWithIndependentFolderHashes) {
  LocalZone zone;
  TempDir tmp;
  const fs::path dest = tmp.path() / "A001";
  AscMhlCreator creator = card_creator("FP1234");
  creator.author = "Ana Ruiz";
  const auto file = file_with("Clips/A001C001.mov", "abc", {HashAlgorithm::Md5, HashAlgorithm::Sha256, HashAlgorithm::Xxh128},
                              utc(2024, 4, 30, 9, 0, 0));
  // The instant is passed in so that file name and dates can be predicted. The name uses UTC
  // (120322Z), while the dates inside the document use the local zone (14:03:22+02:00).
  auto written = write_ascmhl_generation(dest, {file}, "transfer", creator, utc(2024, 5, 1, 12, 3, 22));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, dest / "ascmhl" / "0001_A001_2024-05-01_120322Z.mhl");

  // Folder and root hashes from the digests alone, computed here with the libraries.
  struct Algo {
    std::string name;
    std::string (*h)(const std::string&);
  };
  std::map<std::string, std::map<std::string, std::string>> want;  // algo -> key -> hex
  for (const Algo& a : {Algo{"md5", ref_md5_hex}, Algo{"xxh128", ref_xxh128_hex}}) {
    // Every hash above the file is taken over raw digest bytes, not over their hex text, hence
    // ref_unhex around each inner result.
    const std::string f = a.h("abc");
    // A content hash covers the digests of the folder's children without their names. Clips has a
    // single child, so this is the hash of one digest.
    const std::string clips_content = a.h(ref_unhex(f));
    // A structure hash first hashes each child's name followed by its digest, then hashes those
    // results. Renaming the clip would change this value and leave the content hash alone.
    const std::string clips_structure = a.h(ref_unhex(a.h("A001C001.mov" + ref_unhex(f))));
    // The root repeats the same two steps one level up: its only child is Clips, which enters with
    // its content hash for the root's content and with its name and structure hash for the root's
    // structure.
    want[a.name] = {{"file", f},
                    {"clips_content", clips_content},
                    {"clips_structure", clips_structure},
                    {"root_content", a.h(ref_unhex(clips_content))},
                    {"root_structure", a.h(ref_unhex(a.h("Clips" + ref_unhex(clips_structure))))}};
  }
  // Literal digests of "abc" check the reference helpers themselves. Otherwise a fault shared by
  // helper and writer would go unnoticed.
  EXPECT_EQ(want["md5"]["file"], "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(want["xxh128"]["file"], "06b05ab6733a618578af5f94892f3950");

  // The creation instant 12:03:22Z as it reads in the zone set by LocalZone; all the hash dates of
  // this generation share it.
  const std::string d = "2024-05-01T14:03:22+02:00";
  // Yields the lines of one content and structure pair for "root" or "clips". Both places use the
  // same indentation, so one builder serves the roothash and the directoryhash element.
  auto block = [&](const std::string& which) {
    return std::vector<std::string>{
        "      <content>",
        "        <md5 action=\"original\" hashdate=\"" + d + "\">" + want["md5"][which + "_content"] + "</md5>",
        "        <xxh128 action=\"original\" hashdate=\"" + d + "\">" + want["xxh128"][which + "_content"] + "</xxh128>",
        "      </content>",
        "      <structure>",
        "        <md5 action=\"original\" hashdate=\"" + d + "\">" + want["md5"][which + "_structure"] + "</md5>",
        "        <xxh128 action=\"original\" hashdate=\"" + d + "\">" + want["xxh128"][which + "_structure"] +
            "</xxh128>",
        "      </structure>",
    };
  };
  // The host name depends on the machine, so it is taken from the same platform call, with
  // "unknown" standing in for an empty name.
  std::vector<std::string> expected = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">",
      "  <creatorinfo>",
      "    <creationdate>" + d + "</creationdate>",
      "    <hostname>" + (platform::host_name().empty() ? std::string("unknown") : platform::host_name()) + "</hostname>",
      "    <tool version=\"0.2.1\">Holvex</tool>",
      "    <author role=\"DIT\">Ana Ruiz</author>",
      "    <comment>holvex-card:FP1234 | card A001</comment>",
      "  </creatorinfo>",
      "  <processinfo>",
      "    <process>transfer</process>",
      "    <roothash>",
  };
  for (auto& l : block("root")) expected.push_back(l);
  for (const char* l : {"    </roothash>", "    <ignore>", "      <pattern>.DS_Store</pattern>",
                        "      <pattern>ascmhl</pattern>", "      <pattern>ascmhl/</pattern>",
                        "      <pattern>._*</pattern>", "      <pattern>_Holvex/</pattern>",
                        "      <pattern>.holvex-offload.json</pattern>", "    </ignore>", "  </processinfo>",
                        "  <hashes>", "    <hash>"})
    expected.push_back(l);
  // Size 3 is the length of "abc", and the modification time 09:00Z is written in local time as
  // 11:00+02:00.
  expected.push_back("      <path size=\"3\" lastmodificationdate=\"2024-04-30T11:00:00+02:00\">Clips/A001C001.mov</path>");
  expected.push_back("      <md5 action=\"original\" hashdate=\"" + d + "\">" + want["md5"]["file"] + "</md5>");
  expected.push_back("      <xxh128 action=\"original\" hashdate=\"" + d + "\">" + want["xxh128"]["file"] + "</xxh128>");
  expected.push_back("    </hash>");
  // The folder's entry follows the file it contains, and the root has no entry of its own here
  // because its hashes already stand in roothash.
  expected.push_back("    <directoryhash>");
  expected.push_back("      <path>Clips</path>");
  for (auto& l : block("clips")) expected.push_back(l);
  for (const char* l : {"    </directoryhash>", "  </hashes>", "</hashlist>"}) expected.push_back(l);

  const std::string text = read_file(*written);
  // Has to be an ASSERT: back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const auto lines = split_lines(text);
  // Equal length is asserted before the loop, which indexes both vectors with one counter.
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;

  // The chain names the generation with the C4 id of exactly its bytes.
  const std::string chain = read_file(dest / "ascmhl" / "ascmhl_chain.xml");
  // The C4 id is computed from the bytes read back from disk, so even a change in line endings
  // after hashing would break the match.
  EXPECT_EQ(chain,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
            "  <hashlist sequencenr=\"1\">\n"
            "    <path>0001_A001_2024-05-01_120322Z.mhl</path>\n"
            "    <c4>" + c4_id(text) + "</c4>\n"
            "  </hashlist>\n"
            "</ascmhldirectory>\n");
  // Matching the expected text does not prove that the text follows the standard's schema, so both
  // documents are validated as well.
  EXPECT_EQ(schema_errors(*written, "ASCMHL.xsd"), "");
  EXPECT_EQ(schema_errors(dest / "ascmhl" / "ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
  // The chain is written under this temporary name and then renamed, so nothing may remain there
  // after a successful write.
  EXPECT_FALSE(fs::exists(dest / "ascmhl" / "ascmhl_chain.tmp-holvex"));
}

// The action written for a hash depends on earlier generations: the same value for the same path
// and algorithm is "verified", a different value is "failed", and an algorithm not recorded before
// for that file is "original".
TEST(AscMhlGenerationTest, SecondGenerationMarksUnchangedVerifiedAndChangedFailed) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "A001";
  const auto first = write_ascmhl_generation(
      dest, {file_with("Clips/A.mov", "aaaa", {HashAlgorithm::Md5}), file_with("Clips/B.mov", "bbbb", {HashAlgorithm::Md5})},
      "transfer", card_creator("FP1"));
  ASSERT_TRUE(first) << first.error().message();
  // A.mov keeps its content and gains xxh128; B.mov changes its last byte but not its length, so
  // only the digest can give the change away.
  const auto second = write_ascmhl_generation(
      dest,
      {file_with("Clips/A.mov", "aaaa", {HashAlgorithm::Md5, HashAlgorithm::Xxh128}),
       file_with("Clips/B.mov", "bbbX", {HashAlgorithm::Md5})},
      "transfer", card_creator("FP1"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second) << "two generations in the same second still differ by number";
  EXPECT_TRUE(second->filename().string().starts_with("0002_A001_"));

  const std::string text = read_file(*second);
  // The hash dates are matched loosely because these generations are written without a set
  // instant.
  const std::regex md5_a("<md5 action=\"verified\" hashdate=\"[^\"]+\">" + ref_md5_hex("aaaa") + "</md5>");
  const std::regex xxh_a("<xxh128 action=\"original\" hashdate=\"[^\"]+\">" + ref_xxh128_hex("aaaa") + "</xxh128>");
  const std::regex md5_b("<md5 action=\"failed\" hashdate=\"[^\"]+\">" + ref_md5_hex("bbbX") + "</md5>");
  EXPECT_TRUE(std::regex_search(text, md5_a)) << text;
  EXPECT_TRUE(std::regex_search(text, xxh_a)) << "a hash no earlier generation had is original";
  EXPECT_TRUE(std::regex_search(text, md5_b)) << "a changed hash is written with its new value, failed";

  const auto chain = read_ascmhl_chain(dest / "ascmhl");
  // Asserted before the entries are indexed below.
  ASSERT_EQ(chain.size(), 2u);
  // An entry holds the sequence number, the bare file name without its folder, and the C4 id of
  // the file's bytes. The first entry must survive the second write unchanged.
  EXPECT_EQ(chain[0], (AscMhlChainEntry{1, first->filename().string(), c4_id(read_file(*first))}));
  EXPECT_EQ(chain[1], (AscMhlChainEntry{2, second->filename().string(), c4_id(text)}));
  EXPECT_EQ(schema_errors(*second, "ASCMHL.xsd"), "");
  EXPECT_EQ(schema_errors(dest / "ascmhl" / "ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
}

// A chain that exists but cannot be read whole must stop the write. Carrying on with the entries
// that still parse would replace the chain with a shorter one and lose track of older generations.
TEST(AscMhlGenerationTest, DamagedChainStopsTheWriterAndKeepsTheHistory) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
      {"truncated",
       [](const fs::path& chain) {
         // Half of the text leaves the root element unclosed, so the document is not well-formed.
         const auto t = read_file(chain);
         write_file(chain, t.substr(0, t.size() / 2));
       }},
      {"not UTF-8",
       [](const fs::path& chain) {
         auto t = read_file(chain);
         // The bytes 0xff and 0xfe never occur in UTF-8; they are placed inside the first path's
         // text.
         t.insert(t.find("</path>"), "\xff\xfe");
         write_file(chain, t);
       }},
      {"document type declaration",
       [](const fs::path& chain) {
         auto t = read_file(chain);
         // Inserted after the first newline, directly behind the XML declaration, where a document
         // type declaration is allowed. The refusal is therefore about the declaration itself and
         // not about its position.
         t.insert(t.find('\n') + 1, "<!DOCTYPE ascmhldirectory [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n");
         write_file(chain, t);
       }},
      {"entry that does not parse",
       [](const fs::path& chain) {
         auto t = read_file(chain);
         // The count 14 is the length of sequencenr="2" with its quotes. The document stays
         // well-formed and only the second entry's number becomes unusable.
         t.replace(t.find("sequencenr=\"2\""), 14, "sequencenr=\"x\"");
         write_file(chain, t);
       }},
      {"folder in its place",
       [](const fs::path& chain) {
         // The path still exists, so this must not be taken for a history that has no chain yet.
         fs::remove(chain);
         fs::create_directory(chain);
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path dest = tmp.path() / "A001";
    // Two generations are needed because one of the damages edits the entry with number 2.
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(write_ascmhl_generation(dest, {file_with("a.mov", "a", {HashAlgorithm::Md5})}, "transfer",
                                          card_creator("FP1")));
    damage(dest / "ascmhl" / "ascmhl_chain.xml");
    // Taken after the damage, so the comparison below covers only what the refused write did.
    const auto before = snapshot(dest);
    const auto third = write_ascmhl_generation(dest, {file_with("a.mov", "a", {HashAlgorithm::Md5})}, "transfer",
                                               card_creator("FP1"));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().kind(), AppError::Kind::Mhl);
    // This wording is for a chain that is there but unreadable; a chain file that is gone from
    // beside its generations is reported as a damaged history instead.
    EXPECT_TRUE(third.error().message().starts_with("MHL error: ASC MHL chain cannot be read")) << third.error().message();
    EXPECT_EQ(snapshot(dest), before) << "nothing written, nothing replaced";
  }
}

// The next number has to respect both the chain and the file names in the folder, and a write that
// fails must not use up a number or leave a file behind.
TEST(AscMhlGenerationTest, NumberingNeverFallsBelowAGenerationInTheFolder) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "A001";
  const auto files = std::vector{file_with("a.mov", "a", {HashAlgorithm::Md5})};
  ASSERT_TRUE(write_ascmhl_generation(dest, files, "transfer", card_creator("FP1")));
  ASSERT_TRUE(write_ascmhl_generation(dest, files, "transfer", card_creator("FP1")));

  // A chain write that fails leaves nothing of the new generation behind: an unlisted
  // generation would make the history damaged.
  fs::create_directory(dest / "ascmhl" / "ascmhl_chain.tmp-holvex");
  // The folder standing at the chain's temporary name makes the chain write fail after the chain's
  // new content is due, so the generation that belongs to it has to go too.
  const auto third = write_ascmhl_generation(dest, files, "transfer", card_creator("FP1"));
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().message().starts_with("MHL error: Cannot write ")) << third.error().message();
  // The obstacle is cleared so that the later writes in this test can succeed.
  fs::remove(dest / "ascmhl" / "ascmhl_chain.tmp-holvex");
  ASSERT_EQ(read_ascmhl_chain(dest / "ascmhl").size(), 2u);
  // Counts the generation files by extension; the comparison adds 0 or 1 for each entry. Two on
  // disk and two in the chain show that the failed third left no trace.
  std::size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(dest / "ascmhl")) on_disk += e.path().extension() == ".mhl";
  EXPECT_EQ(on_disk, 2u);

  // A generation file the chain does not list (another tool's) still holds its number.
  write_file(dest / "ascmhl" / "0003_other.mhl", "x");

  // The chain ends at 2 but a file numbered 0003 lies in the folder, so the new generation becomes
  // 0004. Counting from the chain alone would give 0003 a second time.
  const auto fourth = write_ascmhl_generation(dest, files, "transfer", card_creator("FP1"));
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_TRUE(fourth->filename().string().starts_with("0004_")) << *fourth;

  // Without a chain file beside its generations the history is damaged, never restarted.
  fs::remove(dest / "ascmhl" / "ascmhl_chain.xml");
  const auto fifth = write_ascmhl_generation(dest, files, "transfer", card_creator("FP1"));
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(fifth.error().message().starts_with("MHL error: ASC MHL history is damaged")) << fifth.error().message();
  // The plain reader returns an empty list here, just as it does for a folder that never had a
  // history, so an empty list alone does not mean that a new history may begin.
  EXPECT_TRUE(read_ascmhl_chain(dest / "ascmhl").empty());
}

// What a power cut leaves of a generation's write, and what the next write makes of it:
// a generation renamed whose chain is still under its temporary name is finished when that
// chain lists exactly the generations there; any other remains are removed and the history
// goes on as it was before the cut.
TEST(AscMhlGenerationTest, TheNextWriteFinishesAHistoryWriteCutBetweenItsTwoRenames) {
  const auto files = std::vector{file_with("a.mov", "a", {HashAlgorithm::Md5})};
  // Each value is one state of the folder at the moment of the cut. A write renames the generation
  // first and the chain second, which is why a renamed generation can be found without its chain
  // but the cut never leaves it the other way round.
  enum class Cut { AfterGenerationRename, AfterFirstGenerationRename, BeforeGenerationRename, ChainTempCut, ChainTempForeign };
  struct Case {
    const char* name;
    Cut cut;
    std::size_t listed_after;  // generations the chain lists after the next write
  } cases[] = {
      {"second generation renamed, chain not", Cut::AfterGenerationRename, 3},
      {"first generation renamed, no chain file yet", Cut::AfterFirstGenerationRename, 2},
      {"neither renamed", Cut::BeforeGenerationRename, 2},
      {"chain's temporary file cut short", Cut::ChainTempCut, 2},
      {"temporary chain naming a generation that is not there", Cut::ChainTempForeign, 2},
  };
  // The expected counts follow from what can be recovered. With the second generation renamed and
  // a complete temporary chain, two entries are kept and the next write makes three. When the
  // second is dropped, one entry remains and the next write makes two. With only the first
  // generation, its chain is finished and the next write again makes two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dest = tmp.path() / "A001", history = dest / "ascmhl";
    const fs::path chain = history / kAscMhlChainFile, chain_temp = history / "ascmhl_chain.tmp-holvex";
    // Two whole generations are written normally, and the switch then moves files back to the
    // state of the cut.
    ASSERT_TRUE(write_ascmhl_generation(dest, files, "transfer", card_creator("FP1")));
    auto second = write_ascmhl_generation(dest, files, "transfer", card_creator("FP1"));
    ASSERT_TRUE(second);
    // Kept in memory so that the cases can render older or altered chains with the real numbers
    // and C4 ids.
    const auto both = read_ascmhl_chain(history);
    ASSERT_EQ(both.size(), 2u);
    const fs::path second_temp = atomic_temp_path(*second);
    switch (c.cut) {
      // The second generation has its final name, the chain listing both is still temporary, and
      // the chain in place lists only the first. The repair can finish this one.
      case Cut::AfterGenerationRename:
        fs::rename(chain, chain_temp);
        write_file(chain, render_ascmhl_chain({both[0]}));
        break;
      // Reduced to the first generation ever written: its file is in place, the chain exists only
      // under its temporary name, and there is no earlier chain to fall back on.
      case Cut::AfterFirstGenerationRename:
        fs::remove(*second);
        write_file(chain_temp, render_ascmhl_chain({both[0]}));
        fs::remove(chain);
        break;
      // The temporary chain lists a second generation that is itself still under a temporary name,
      // so both remains are removed and the older chain stays valid.
      case Cut::BeforeGenerationRename:
        fs::rename(*second, second_temp);
        fs::rename(chain, chain_temp);
        write_file(chain, render_ascmhl_chain({both[0]}));
        break;
      // Half a chain cannot vouch for anything, so it must be thrown away together with the
      // unfinished generation.
      case Cut::ChainTempCut: {
        const auto text = render_ascmhl_chain(both);
        fs::rename(*second, second_temp);
        write_file(chain_temp, text.substr(0, text.size() / 2));
        write_file(chain, render_ascmhl_chain({both[0]}));
        break;
      }
      // A well-formed temporary chain is not enough: this one names files 2 and 3, neither of
      // which is in the folder, so finishing it would produce a damaged history. The C4 id of
      // entry 3 is borrowed from entry 2.
      case Cut::ChainTempForeign: {
        auto extra = both;
        extra.push_back({3, "0003_gone.mhl", both[1].c4});
        fs::remove(*second);
        write_file(chain, render_ascmhl_chain({both[0]}));
        write_file(chain_temp, render_ascmhl_chain(extra));
        break;
      }
    }
    auto next = write_ascmhl_generation(dest, files, "transfer", card_creator("FP1"));
    ASSERT_TRUE(next) << next.error().message();
    const auto listed = read_ascmhl_chain(history);
    EXPECT_EQ(listed.size(), c.listed_after);
    // The new generation has to be the last entry, which also shows that its number follows on
    // from the repaired chain.
    EXPECT_EQ(listed.back().path, next->filename().string());
    // Checks the folder against the chain as a whole, beyond the entry count tested above.
    EXPECT_TRUE(check_ascmhl_history(history, read_ascmhl_chain_checked(history)));
    for (const auto& e : fs::directory_iterator(history))
      EXPECT_FALSE(e.path().string().ends_with(".tmp-holvex")) << e.path() << " left behind";
    for (const auto& e : listed) EXPECT_EQ(schema_errors(history / e.path, "ASCMHL.xsd"), "") << e.path;
    EXPECT_EQ(schema_errors(chain, "ASCMHLDirectory.xsd"), "");
  }
}

// What others leave at the history's own names: the "ascmhl" folder itself (a link is a
// damaged history, never written through; anything else is no folder), the chain's and the
// generation's temporary names (a FIFO, a device, a link is taken away and told; a folder
// stops the write). No write waits, none reaches outside the destination, and a refused write
// leaves the history as it was.
TEST(AscMhlGenerationTest, HostileEntriesAtTheHistorysOwnNames) {
  // Kinds of directory entry placed at a name the writer is about to use.
  enum class Kind { Fifo, Device, LinkToFile, LinkToFolder, Folder, File };
  // The place where the entry is put: the history folder itself, or one of the two temporary names
  // used during a write.
  enum class Name { History, ChainTemp, GenerationTemp };
  struct Case {
    Name name;
    Kind kind;
    std::string error;  // the start of the refusal; empty: written
  };
  // Stops at the opening bracket because the reason that follows differs from kind to kind.
  const std::string damaged = "MHL error: ASC MHL history is damaged, no generation written (";
  std::vector<Case> cases;
  // A plain folder is left out here because that is what the history is supposed to be.
  for (Kind k : {Kind::Fifo, Kind::Device, Kind::LinkToFile, Kind::LinkToFolder, Kind::File})
    cases.push_back({Name::History, k, damaged});
  // Both temporary names get the same treatment: four kinds are taken away and the write succeeds,
  // while a folder, which might hold something, is left standing and the write refused.
  for (Name n : {Name::ChainTemp, Name::GenerationTemp}) {
    for (Kind k : {Kind::Fifo, Kind::Device, Kind::LinkToFile, Kind::LinkToFolder}) cases.push_back({n, k, ""});
    cases.push_back({n, Kind::Folder, "MHL error: Cannot write "});
  }
  const auto files = std::vector{file_with("Clips/a.mov", "a", {HashAlgorithm::Md5})};
  // The second instant is part of the temporary name predicted below, 120001Z, so the two have to
  // be changed together.
  const auto first_at = utc(2024, 5, 1, 12, 0, 0), second_at = utc(2024, 5, 1, 12, 0, 1);
  for (const auto& c : cases) {
    // A fresh destination tests the very first write, where no chain exists; the other round has a
    // chain that must survive a refusal.
    for (const bool fresh : {true, false}) {
      SCOPED_TRACE(fmt::format("name {} kind {} {}", static_cast<int>(c.name), static_cast<int>(c.kind),
                               fresh ? "fresh destination" : "after one generation"));
      TempDir tmp;
      const fs::path dest = tmp.path() / "A001", history = dest / "ascmhl", outside = tmp.path() / "outside";
      fs::create_directories(outside);
      // Target of the links. If the writer followed one, either this text or the number of entries
      // in the folder would change.
      write_file(outside / "victim.xml", "not yours");
      fs::create_directories(dest);
      if (!fresh) ASSERT_TRUE(write_ascmhl_generation(dest, files, "transfer", card_creator("FP1"), first_at));
      if (c.name == Name::History && !fresh) continue;  // the folder is there already
      const std::string sequence = fresh ? "0001" : "0002";
      // The generation's temporary name must be predicted exactly, from sequence, folder name and
      // UTC time. A wrong guess would put the entry where the writer never looks and the case
      // would pass without testing anything.
      const fs::path at = c.name == Name::History     ? history
                          : c.name == Name::ChainTemp ? history / "ascmhl_chain.tmp-holvex"
                                                      : history / (sequence + "_A001_2024-05-01_120001Z.tmp-holvex");
      // For the two temporary names this creates the history folder even on a fresh destination.
      // An "ascmhl" folder with no chain and no generations still counts as a new history, and
      // numbering starts at 0001.
      fs::create_directories(at.parent_path());
      const auto chain_before = read_ascmhl_chain(history);
      switch (c.kind) {
        case Kind::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); break;
        case Kind::Device:
          // Creating a device node takes a privilege on Linux that a normal user lacks. GTEST_SKIP
          // returns from the test function, so without that right the test ends at this case.
          if (::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) GTEST_SKIP() << "no right to make a device";
          break;
        case Kind::LinkToFile: fs::create_symlink(outside / "victim.xml", at); break;
        case Kind::LinkToFolder: fs::create_symlink(outside, at); break;
        case Kind::Folder: fs::create_directory(at); break;
        case Kind::File: write_file(at, "a file named like the history"); break;
      }
      std::vector<base::ReplacedEntry> replaced;
      // Opening a FIFO blocks until another process opens the other end, so the time taken shows
      // whether the writer waits on one.
      const auto t0 = std::chrono::steady_clock::now();
      auto written = write_ascmhl_generation(dest, files, "transfer", card_creator("FP1"),
                                             AscMhlWrite{second_at, nullptr, &replaced});
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
      EXPECT_EQ(read_file(outside / "victim.xml"), "not yours");
      // Only victim.xml may be in there, so one entry is the expected count.
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "written outside";
      if (!c.error.empty()) {
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().message().starts_with(c.error)) << written.error().message();
        // When the history name itself is occupied there may be no folder to list, and iterating
        // over a FIFO or a file would throw.
        if (c.name != Name::History) {
          EXPECT_EQ(read_ascmhl_chain(history), chain_before) << "the history is left as it was";
          for (const auto& e : fs::directory_iterator(history))
            if (e.path() != at) EXPECT_FALSE(e.path().string().ends_with(".tmp-holvex")) << e.path();
        }
        continue;
      }
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(written->filename().string(), sequence + "_A001_2024-05-01_120001Z.mhl");
      // Uses symlink_status so that a link standing at the chain's name is not mistaken for the
      // file it points to.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(history / kAscMhlChainFile)));
      EXPECT_EQ(read_ascmhl_chain(history).size(), fresh ? 1u : 2u);
      EXPECT_TRUE(check_ascmhl_history(history, read_ascmhl_chain_checked(history)));
      // The status of the link itself is asked for; a plain exists would follow it and report on
      // the target.
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << "what stood at our name is gone";
      // The generation's write takes it away and tells it; the chain's temporary name is
      // cleared (and logged) before the write begins.
      if (c.name == Name::GenerationTemp) {
        ASSERT_EQ(replaced.size(), 1u);
        EXPECT_EQ(replaced[0].path, at);
      }
    }
  }
}

// The repair a start or the next write runs never waits on, nor follows, what stands at the
// chain's temporary name: a FIFO, a device or a link there is taken away, a folder left.
TEST(AscMhlGenerationTest, TheRepairTakesAwayWhatIsNoFileAtTheChainsTemporaryName) {
  for (const char* kind : {"FIFO", "device", "link", "folder"}) {
    SCOPED_TRACE(kind);
    TempDir tmp;
    const fs::path dest = tmp.path() / "A001", history = dest / "ascmhl", at = history / "ascmhl_chain.tmp-holvex";
    ASSERT_TRUE(write_ascmhl_generation(dest, {file_with("a.mov", "a", {HashAlgorithm::Md5})}, "transfer",
                                        card_creator("FP1")));
    write_file(tmp.path() / "victim.xml", "not yours");
    const std::string k = kind;
    // Exactly one of the four conditions holds in each round. The device case needs the same
    // privilege as in the test above.
    if (k == "FIFO") ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    if (k == "device" && ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) GTEST_SKIP() << "no right to make a device";
    if (k == "link") fs::create_symlink(tmp.path() / "victim.xml", at);
    if (k == "folder") fs::create_directory(at);
    // Called directly, with no write after it, so the result shows the repair alone.
    const auto repair = finish_interrupted_history_write(history);
    // There is no temporary chain to finish in any of the rounds, so the only work the repair can
    // do is to remove the entry.
    EXPECT_FALSE(repair.chain_finished);
    // The folder is left in place and not counted; each of the others counts as one removed entry.
    EXPECT_EQ(repair.removed, k == "folder" ? 0u : 1u);
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), k == "folder");
    EXPECT_EQ(read_file(tmp.path() / "victim.xml"), "not yours");
    EXPECT_EQ(read_ascmhl_chain(history).size(), 1u);
  }
}

// A candidate folder whose history is a link may hold this card, but that cannot be told:
// it is passed over, and the reason names the link.
TEST(AscMhlChainTest, ALinkedHistoryNamesNoCardAndIsDamaged) {
  TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere", dest = tmp.path() / "A001";
  // The history is a valid one that does contain the card FP1, so a refusal through the link can
  // only be due to the link.
  ASSERT_TRUE(write_ascmhl_generation(elsewhere, {file_with("a.mov", "a", {HashAlgorithm::Md5})}, "transfer",
                                      card_creator("FP1")));
  fs::create_directories(dest);
  fs::create_symlink(elsewhere / "ascmhl", dest / "ascmhl");
  // The same chain is found under its real path and not through the link, although both lead to
  // the same files.
  EXPECT_TRUE(ascmhl_history_has_card(elsewhere, "FP1"));
  EXPECT_FALSE(ascmhl_history_has_card(dest, "FP1"));
  const auto intact = check_ascmhl_history(dest / "ascmhl", read_ascmhl_chain_checked(dest / "ascmhl"));
  ASSERT_FALSE(intact);
  EXPECT_EQ(intact.error().detail(), (dest / "ascmhl").string() + " is a symbolic link, not a folder of the destination's own");
  // Nor is it written through: the write is refused as a damaged history.
  const auto before = read_file(elsewhere / "ascmhl" / "ascmhl_chain.xml");
  const auto written = write_ascmhl_generation(dest, {file_with("a.mov", "a", {HashAlgorithm::Md5})}, "transfer",
                                               card_creator("FP1"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "MHL error: ASC MHL history is damaged, no generation written (" +
                                           (dest / "ascmhl").string() +
                                           " is a symbolic link, not a folder of the destination's own); the history "
                                           "is left as it was");
  // Read through the real path: a write that followed the link would have changed the chain here,
  // not in dest.
  EXPECT_EQ(read_file(elsewhere / "ascmhl" / "ascmhl_chain.xml"), before);
  EXPECT_EQ(read_ascmhl_chain(elsewhere / "ascmhl").size(), 1u);
}

// The names are checked before the history folder is created, so one name that cannot be recorded
// refuses the whole generation.
TEST(AscMhlGenerationTest, FileNamesXmlCannotCarryAreRefusedBeforeAnythingIsWritten) {
  // The first two contain control characters that XML 1.0 forbids even as character references,
  // the third is not valid UTF-8, and the last is valid UTF-8 for U+FFFE, which is not an XML
  // character.
  for (const std::string& bad : {std::string("clip\x01.mov"), std::string("clip\x1f.mov"), std::string("clip\xff.mov"),
                                std::string("clip\xef\xbf\xbe.mov")}) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "A001";
    // The unusable name comes second, so a writer that checked each file only while writing it
    // would already have left something behind.
    const auto r = write_ascmhl_generation(
        dest, {file_with("ok.mov", "x", {HashAlgorithm::Md5}), file_with(bad, "y", {HashAlgorithm::Md5})}, "transfer",
        card_creator("FP1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("MHL error: Cannot record clip")) << r.error().message();
    EXPECT_FALSE(fs::exists(dest / "ascmhl"));
  }
}

// Earlier hashes are looked up by path, so a name that did not survive escaping and parsing
// unchanged would look like a new file and its hash would be written as original.
TEST(AscMhlGenerationTest, EscapedNamesReadBackAndAreVerifiedNextTime) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "A001";
  // A parser turns a bare carriage return into a line feed, so it has to be written as a character
  // reference; markup characters and a tab are the other difficult cases.
  const std::vector<std::string> names = {"R&D <one> 'take' \"2\".mov", "line\rbreak.mov", "tab\tname.mov"};
  std::vector<AscMhlFile> files;
  for (const auto& n : names) files.push_back(file_with("Clips/" + n, n, {HashAlgorithm::Xxh128}));
  ASSERT_TRUE(write_ascmhl_generation(dest, files, "transfer", card_creator("FP1")));
  const auto second = write_ascmhl_generation(dest, files, "transfer", card_creator("FP1"));
  ASSERT_TRUE(second) << second.error().message();
  const std::string text = read_file(*second);
  // Each file's content is its own name, so size 24 counts the characters before escaping. No
  // modification date appears because none was given.
  EXPECT_NE(text.find("<path size=\"24\">Clips/R&amp;D &lt;one&gt; &apos;take&apos; &quot;2&quot;.mov</path>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("line&#13;break.mov"), std::string::npos);
  // File hashes are indented by six spaces and folder hashes by eight, so the prefix counts file
  // hashes only: three names, three verified lines.
  std::size_t verified = 0;
  for (const auto& l : split_lines(text))
    if (l.starts_with("      <xxh128 action=\"verified\"")) ++verified;
  EXPECT_EQ(verified, names.size()) << text;
  EXPECT_EQ(text.find("\n      <xxh128 action=\"original\""), std::string::npos) << "no file hash is new";
  EXPECT_EQ(schema_errors(*second, "ASCMHL.xsd"), "");
}

// Covers generations with no usable algorithm, with no files, and with algorithms that differ from
// folder to folder.
TEST(AscMhlGenerationTest, AlgorithmEdgeCases) {
  TempDir tmp;
  {
    const fs::path dest = tmp.path() / "sha";
    const auto r = write_ascmhl_generation(dest, {file_with("a.mov", "a", {HashAlgorithm::Sha256})}, "transfer", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "MHL error: ASC MHL needs md5 or xxh128 hashes (sha256 is not part of the spec)");
    // The refusal comes before any folder is made, so not even the destination exists.
    EXPECT_FALSE(fs::exists(dest));
  }
  {
    // No files: no root hash, the six ignore patterns, no entries; still a valid generation.
    const auto r = write_ascmhl_generation(tmp.path() / "empty", {}, "transfer", card_creator("FP1"));
    ASSERT_TRUE(r) << r.error().message();
    const std::string text = read_file(*r);
    EXPECT_EQ(text.find("<roothash>"), std::string::npos);
    // The 20 lines are the declaration and the opening tag, 6 for creatorinfo without an author,
    // 11 for processinfo with its process line and six patterns, and the closing tag.
    EXPECT_EQ(split_lines(text).size(), 20u) << text;
    EXPECT_EQ(text.find("<hashes>"), std::string::npos) << "the schema wants at least one entry in <hashes>";
    for (const char* p : {".DS_Store", "ascmhl", "ascmhl/", "._*", "_Holvex/", ".holvex-offload.json"})
      EXPECT_TRUE(has_line(text, std::string("      <pattern>") + p + "</pattern>")) << p;
    EXPECT_EQ(schema_errors(*r, "ASCMHL.xsd"), "");
  }
  {
    // Folder A has md5 only and B xxh128 only: each still gets the hash of no bytes for the other.
    const auto r = write_ascmhl_generation(
        tmp.path() / "mixed",
        {file_with("A/1.mov", "1", {HashAlgorithm::Md5}), file_with("A/2.mov", "2", {HashAlgorithm::Md5}),
         file_with("B/3.mov", "3", {HashAlgorithm::Xxh128}),
         file_with("C/only-sha.mov", "4", {HashAlgorithm::Sha256, HashAlgorithm::Md5})},
        "transfer", {});
    ASSERT_TRUE(r) << r.error().message();
    const std::string text = read_file(*r);
    // The positions of the two path elements mark out where the entries of A and B begin, so that
    // a hash can be assigned to one of them.
    const auto a = text.find("<path>A</path>");
    const auto b = text.find("<path>B</path>");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // The search starts at A, and the next check puts the hit before B, so the digest belongs to
    // A's entry.
    EXPECT_NE(text.find("\">99aa06d3014798d86001c324468d497f</xxh128>", a), std::string::npos);
    EXPECT_LT(text.find("\">99aa06d3014798d86001c324468d497f</xxh128>", a), b);
    EXPECT_NE(text.find("\">d41d8cd98f00b204e9800998ecf8427e</md5>", b), std::string::npos);
    EXPECT_EQ(text.find("<sha256"), std::string::npos) << "sha256 never enters the history";
    EXPECT_EQ(schema_errors(*r, "ASCMHL.xsd"), "");
  }
}

// Folder hashes run over the children's digests in sequence, so the writer has to bring the
// children into an order of its own before hashing.
TEST(AscMhlGenerationTest, FolderHashesDoNotDependOnTheOrderFilesAreGiven) {
  TempDir tmp;
  std::vector<AscMhlFile> files = {file_with("Z/b.mov", "b", {HashAlgorithm::Md5, HashAlgorithm::Xxh128}),
                                   file_with("Z/a.mov", "a", {HashAlgorithm::Md5, HashAlgorithm::Xxh128}),
                                   file_with("top.mov", "t", {HashAlgorithm::Md5, HashAlgorithm::Xxh128})};
  // Both generations share one instant; otherwise names and dates could differ and hide what is
  // being compared.
  const auto now = base::Clock::now();
  const auto one = write_ascmhl_generation(tmp.path() / "x" / "A001", files, "transfer", {}, now);
  std::reverse(files.begin(), files.end());
  // The std::filesystem filename of "A001/" is empty, so the writer cannot take the folder part
  // from the path as given.
  const auto two = write_ascmhl_generation(tmp.path() / "y" / "A001/", files, "transfer", {}, now);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->filename(), two->filename()) << "a trailing separator does not change the folder part";
  // Comparing the whole text also proves that the order of the entries does not follow the order
  // of the input.
  EXPECT_EQ(read_file(*one), read_file(*two));
}

// The checked reader returns what it could parse together with a problem, which lets the caller
// decide. The writer refuses such a chain, as the damaged chain test shows.
TEST(AscMhlChainTest, ReaderKeepsTheEntriesThatParse) {
  TempDir tmp;
  write_file(tmp.path() / "ascmhl_chain.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
              "<hashlist sequencenr=\"3\"><path>c.mhl</path><c4>c4c</c4></hashlist>\n"
              "<hashlist sequencenr=\"+4\"><path> d.mhl </path><c4>c4d</c4></hashlist>\n"
              "<hashlist sequencenr=\"x\"><path>e.mhl</path><c4>c4e</c4></hashlist>\n"
              "<hashlist sequencenr=\"1\"><path></path><c4>c4f</c4></hashlist>\n"
              "<hashlist sequencenr=\"2\"><path>   </path><c4>c4g</c4></hashlist>\n"
              "<hashlist sequencenr=\"4294967296\"><path>h.mhl</path><c4>c4h</c4></hashlist>\n"
              "</ascmhldirectory>\n");
  const auto reading = read_ascmhl_chain_checked(tmp.path());
  // Entries keep the file's order and are not sorted by number. "+4" is accepted as 4 and the
  // blanks around d.mhl are trimmed. A path of blanks is kept as an empty string, while an empty
  // path element is skipped, as are the number x and 4294967296, which is one more than 32 bits
  // can hold.
  EXPECT_EQ(reading.entries, (std::vector<AscMhlChainEntry>{{3, "c.mhl", "c4c"}, {4, "d.mhl", "c4d"}, {2, "", "c4g"}}));
  EXPECT_TRUE(reading.problem.has_value()) << "skipped entries mean the chain was not read whole";

  TempDir none;
  // A chain that is not there is no problem in itself: exists is false and problem stays empty,
  // which sets it apart from an unreadable one.
  const auto missing = read_ascmhl_chain_checked(none.path());
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(missing.problem);
  EXPECT_TRUE(read_ascmhl_chain(none.path()).empty());
}

TEST(AscMhlChainTest, CardSearchMatchesTheExactFingerprint) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "A001";
  // The second argument puts the card marker into the free comment text as well. Only the marker
  // written from card_identity may count, so a search for ZZZ has to fail.
  ASSERT_TRUE(write_ascmhl_generation(dest, {file_with("a.mov", "a", {HashAlgorithm::Md5})}, "transfer",
                                      card_creator("ABC", "holvex-card:ZZZ")));
  const fs::path dest2 = tmp.path() / "A002";
  // Has no comment, so the fingerprint is found even when no card text follows it.
  AscMhlCreator only_fp;
  only_fp.card_identity = "ABCD";
  ASSERT_TRUE(write_ascmhl_generation(dest2, {file_with("a.mov", "a", {HashAlgorithm::Md5})}, "transfer", only_fp));

  // AB is a prefix of the recorded ABC and ABCD extends it; both must fail, as must an empty
  // fingerprint and a destination that does not exist.
  const std::vector<std::tuple<fs::path, std::string, bool>> cases = {
      {dest, "ABC", true},   {dest, "AB", false},  {dest, "ABCD", false}, {dest, "ZZZ", false},
      {dest, "", false},     {dest2, "ABCD", true}, {dest2, "ABC", false}, {tmp.path() / "none", "ABC", false},
  };
  for (const auto& [root, fp, want] : cases)
    EXPECT_EQ(ascmhl_history_has_card(root, fp), want) << root << " " << fp;
}

TEST(AscMhlFileTest, AtomicWriteUsesTheTmpHolvexName) {
  // Only the last extension is replaced, so "a.b.c" becomes "a.b.tmp-holvex". A name whose only
  // dot is at the front has no extension and gets the suffix appended.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ascmhl_chain.xml", "ascmhl_chain.tmp-holvex"},
      {"0001_A001_2024-05-01_120322Z.mhl", "0001_A001_2024-05-01_120322Z.tmp-holvex"},
      {"noext", "noext.tmp-holvex"},
      {".hidden", ".hidden.tmp-holvex"},
      {"a.b.c", "a.b.tmp-holvex"},
  };
  // The temporary file stays in the target's own folder, which keeps the final rename within one
  // file system.
  for (const auto& [target, temp] : cases) EXPECT_EQ(atomic_temp_path(fs::path("/d") / target), fs::path("/d") / temp);

  TempDir tmp;
  // An existing target has to be replaced, not refused.
  write_file(tmp.path() / "f.xml", "old");
  ASSERT_TRUE(write_file_atomically(tmp.path() / "f.xml", "new"));
  EXPECT_EQ(read_file(tmp.path() / "f.xml"), "new");
  EXPECT_FALSE(fs::exists(tmp.path() / "f.tmp-holvex"));
}

}  // namespace
}  // namespace holvex::mhl
