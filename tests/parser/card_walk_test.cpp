// Every reader against what the offload copies: links inside clip folders and to folders
// off the card, sidecars in UTF-16, metadata files whose names differ in case, and span
// totals past 32 bits. The clips a reader lists, their frames and their bytes must be those
// of the files the offload's listing holds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "base/utf8.hpp"
#include "model/listing.hpp"
#include "parser/arri.hpp"
#include "parser/blackmagic.hpp"
#include "parser/canon.hpp"
#include "parser/fixture.hpp"
#include "parser/generic.hpp"
#include "parser/p2.hpp"
#include "parser/red.hpp"
#include "parser/sony_xdcam.hpp"

namespace holvex::parser {
namespace {

namespace fs = std::filesystem;
using Reader = std::function<Result<model::CardParseResult>(const fs::path&)>;
using Tree = std::vector<std::pair<std::string, std::string>>;

// ASCII text in UTF-16 with its byte-order mark.
std::string utf16(std::string_view ascii, bool big_endian = false) {
  // After the mark, each character takes two bytes: 'A' becomes 00 41 in big-endian order and 41
  // 00 in little-endian order. This holds only for ASCII input, whose high byte is zero.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// Taking unsigned lets a test pass 4294967295, the largest 32-bit count, so that one more span
// pushes the clip's total past the limit.
std::string rmd(unsigned frames) {
  return "<rmd><fps>25</fps><total_frames>" + std::to_string(frames) + "</total_frames></rmd>";
}

std::string nrt(std::uint64_t frames) {
  return "<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\"><Duration value=\"" +
         std::to_string(frames) + "\"/></NonRealTimeMeta>";
}

// The global id ties spans together: two files written with the same id describe one clip, and
// their durations are added.
std::string p2(const std::string& global_id, std::uint64_t frames) {
  return "<P2Main><ClipContent><GlobalClipID>" + global_id +
         "</GlobalClipID><Duration>" + std::to_string(frames) + "</Duration></ClipContent></P2Main>";
}

// Uses a different root element from the other builders and no namespace, so the Canon reader has
// to find Duration without relying on either.
std::string canon(unsigned frames) {
  return "<ClipMetadata><Duration value=\"" + std::to_string(frames) + "\"/></ClipMetadata>";
}

// The list carries no frame count; it follows from Start and End. Four seconds at 25 frames per
// second make the 100 frames expected for A001C001.
std::string ale(const std::string& name) {
  return "Heading\nFPS\t25\n\nColumn\nName\tSensor FPS\tStart\tEnd\n\nData\n" + name +
         "\t25\t01:00:00:00\t01:00:04:00\n";
}

// One reader with the card it reads and the results it must give. Byte totals are not stored here,
// since the test works them out from the offload's listing.
struct Case {
  const char* name;
  Reader reader;
  // Relative path and file content; the content's length is what the byte totals are built from.
  Tree card;
  // Links made on the card: (where, what it names); "{off}" is a folder off the card.
  std::vector<std::pair<std::string, std::string>> links;
  // Written to a second temporary folder and reachable only through links, so nothing in it may
  // appear in the clips.
  Tree off_card;
  std::map<std::string, std::uint32_t> frames;  // per clip name
  std::vector<std::string> warnings;            // each the start of one warning, in order
};

// Picks the files whose sizes a reader should add up. Sidecars are in the listing as well, but
// readers do not count them in a clip's size.
bool is_media(const fs::path& p) {
  const auto ext = base::ascii_lower(p.extension().string());
  // The extension has been lowered first, so the entries here must be in lower case to match.
  for (const char* m : {".r3d", ".mxf", ".ari", ".mp4", ".mov", ".braw", ".dng"})
    if (ext == m) return true;
  return false;
}

// For each row, builds the card and its links, lists it the way the offload does, then runs the
// reader and compares clips, frames, bytes and warnings with that listing.
TEST(CardWalkTest, ReadersListWhatTheOffloadCopies) {
  // A prober path that does not exist keeps the result the same on machines with and without
  // ffprobe.
  const Reader canon_reader = [](const fs::path& r) { return parse_canon_card(r, ProbeRunner{"/nonexistent/ffprobe"}); };
  const Reader generic_reader = [](const fs::path& r) { return parse_generic_card(r.string()); };
  const std::string rdc = "A001_0101XY.RDM/A001_C001_0101XY.RDC/";
  // Each row has a "loop" link back to its parent and links to folders or files off the card.
  // Where spans pass 32 bits, as with 4294967295 plus 10, the total must stay at 4294967295 and
  // not wrap round to 9. In the arri row two real frame files count and the linked third does not.
  // In the braw row the second sidecar is a byte-order mark with half a character after it, so
  // that clip is kept with 0 frames and a warning.
  const Case cases[] = {
      {"red",
       parse_red_card,
       {{rdc + "A001_C001_0101XY_001.R3D", std::string(4000, 'r')}, {rdc + "A001_C001_0101XY_001.RMD", rmd(100)},
        // Spans whose frames pass 2^32 together.
        {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_001.R3D", "a"},
        {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_001.RMD", rmd(4294967295u)},
        {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_002.R3D", "b"},
        {"A001_0101XY.RDM/A001_C002_0101XY.RDC/A001_C002_0101XY_002.RMD", rmd(10)}},
       {{rdc + "loop", ".."}, {"A001_0101XY.RDM/B001.RDC", "{off}/B001.RDC"},
        {rdc + "A001_C001_0101XY_002.R3D", "{off}/B001.RDC/B001_C001_0101XY_001.R3D"}},
       {{"B001.RDC/B001_C001_0101XY_001.R3D", "elsewhere"}, {"B001.RDC/B001_C001_0101XY_001.RMD", rmd(7)}},
       {{"A001_C001_0101XY", 100}, {"A001_C002_0101XY", 4294967295u}},
       {}},
      {"arri",
       parse_arri_card,
       {{"A001R1AB/A001.ALE", ale("A001C001")}, {"A001R1AB/A001C001.mxf", "mxf"},
        {"A001R1AB/A001C002/A001C002.0000001.ari", "f1"}, {"A001R1AB/A001C002/A001C002.0000002.ari", "f2"}},
       {{"A001R1AB/A001C002/loop", ".."}, {"A001R1AB/again", "A001C002"}, {"A001R1AB/B001", "{off}/B001"},
        {"A001R1AB/A001C002/A001C002.0000003.ari", "{off}/B001/A001C002.0000003.ari"}},
       {{"B001/B001C001.mxf", "elsewhere"}, {"B001/A001C002.0000003.ari", "f3"}},
       {{"A001C001", 100}, {"A001C002", 2}},
       {}},
      {"canon xf",
       canon_reader,
       {{"CONTENTS/CLIPS001/AA0001/AA0001.MXF", "mxf"}, {"CONTENTS/CLIPS001/AA0001/AA0001M01.XML", canon(100)}},
       {{"CONTENTS/CLIPS001/AA0001/loop", ".."}, {"CONTENTS/CLIPS001/BB0001", "{off}/BB0001"}},
       {{"BB0001/BB0001.MXF", "elsewhere"}, {"BB0001/BB0001M01.XML", canon(9)}},
       {{"AA0001", 100}},
       {}},
      {"canon eos",
       canon_reader,
       {{"DCIM/100CANON/MVI_0001.MP4", "mp4"}},
       {{"DCIM/100CANON/loop", ".."}, {"DCIM/101CANON", "{off}/EOS"}, {"DCIM/100CANON/MVI_0002.MP4", "{off}/EOS/MVI_0009.MP4"}},
       {{"EOS/MVI_0009.MP4", "elsewhere"}},
       {{"MVI_0001", 0}},
       {}},
      {"sony xdroot",
       parse_sony_xdcam_card,
       {{"XDROOT/Clip/C0001.MXF", "mxf"}, {"XDROOT/Clip/C0001M01.XML", utf16(nrt(100), true)},
        {"XDROOT/Clip/C000301.MXF", "a"}, {"XDROOT/Clip/C000301M01.XML", nrt(4294967295u)},
        {"XDROOT/Clip/C000302.MXF", "b"}, {"XDROOT/Clip/C000302M01.XML", nrt(10)}},
       {{"XDROOT/Clip/loop", ".."}, {"XDROOT/Clip/C0002.MXF", "{off}/C0002.MXF"},
        {"XDROOT/Clip/C0002M01.XML", "{off}/C0002M01.XML"}},
       {{"C0002.MXF", "elsewhere"}, {"C0002M01.XML", nrt(9)}},
       {{"C0001", 100}, {"C0003", 4294967295u}},
       {}},
      {"sony bpav",
       parse_sony_xdcam_card,
       {{"BPAV/CLPR/C0001/C0001.MXF", "mxf"}, {"BPAV/CLPR/C0001/C0001M01.XML", "\xEF\xBB\xBF" + nrt(100)}},
       {{"BPAV/CLPR/C0001/loop", ".."}, {"BPAV/CLPR/C0002", "{off}/C0002"}},
       {{"C0002/C0002.MXF", "elsewhere"}, {"C0002/C0002M01.XML", nrt(9)}},
       {{"C0001", 100}},
       {}},
      {"p2",
       parse_p2_card,
       {{"CONTENTS/CLIP/0001AB.XML", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + p2("G1", 50))}, {"CONTENTS/CLIP/0001AB.xml", p2("G1", 50)},
        {"CONTENTS/VIDEO/0001AB.MXF", std::string(50, 'v')},
        {"CONTENTS/CLIP/0002CD.XML", p2("G2", 4294967295u)}, {"CONTENTS/VIDEO/0002CD.MXF", "a"},
        {"CONTENTS/CLIP/0003EF.XML", p2("G2", 10)}, {"CONTENTS/VIDEO/0003EF.MXF", "b"}},
       {{"CONTENTS/VIDEO/loop", ".."}, {"CONTENTS/CLIP/0009ZZ.XML", "{off}/0009ZZ.XML"},
        {"CONTENTS/VIDEO/0009ZZ.MXF", "{off}/0009ZZ.MXF"}},
       {{"0009ZZ.XML", p2("G9", 9)}, {"0009ZZ.MXF", "elsewhere"}},
       {{"0001AB", 50}, {"0002CD", 4294967295u}},
       {"Metadata file 0001AB.xml ignored: 0001AB.XML already describes 0001AB.MXF"}},
      {"braw",
       parse_blackmagic_card,
       {{"DCIM/100MEDIA/A001_C001.braw", "braw"},
        {"DCIM/100MEDIA/A001_C001.sidecar", utf16(R"({"duration_frames": 48, "fps": 24})")},
        {"DCIM/100MEDIA/A001_C002.braw", "braw2"}, {"DCIM/100MEDIA/A001_C002.sidecar", "\xFF\xFE{"}},
       {{"DCIM/100MEDIA/loop", ".."}, {"DCIM/200MEDIA", "{off}/200MEDIA"},
        {"DCIM/100MEDIA/A001_C003.braw", "{off}/200MEDIA/B001_C001.braw"}},
       {{"200MEDIA/B001_C001.braw", "elsewhere"}},
       {{"A001_C001", 48}, {"A001_C002", 0}},
       {"Sidecar A001_C002.sidecar not read: "}},
      {"cinemadng",
       parse_blackmagic_card,
       {{"CinemaDNG/C1/C1_000000.dng", "d0"}, {"CinemaDNG/C1/C1_000001.dng", "d1"}},
       {{"CinemaDNG/C1/loop", ".."}, {"CinemaDNG/C2", "{off}/C2"}, {"CinemaDNG/C1/C1_000002.dng", "{off}/C2/C2_000000.dng"}},
       {{"C2/C2_000000.dng", "elsewhere"}},
       {{"C1", 2}},
       {}},
      {"generic",
       generic_reader,
       {{"DCIM/100MEDIA/A001.MOV", "mov"}},
       {{"DCIM/100MEDIA/loop", ".."}, {"DCIM/200MEDIA", "{off}/200MEDIA"}},
       {{"200MEDIA/B001.MOV", "elsewhere"}},
       {{"A001", 0}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two separate folders, so that a link into the second one really leaves the card.
    test::TempDir card, off;
    test::write_tree(card.path(), c.card);
    test::write_tree(off.path(), c.off_card);
    for (const auto& [where, what] : c.links) {
      std::string target = what;
      // 5 is the length of "{off}". Other targets, such as "..", stay as they are and resolve
      // relative to the folder holding the link.
      if (target.starts_with("{off}")) target = off.path().string() + target.substr(5);
      // The trees have to be written before this, because the folder that holds a link must
      // already exist.
      fs::create_symlink(target, card.path() / where);
    }
    // The listing is the yardstick for this test: expected paths and sizes come from it and not
    // from the table.
    auto listed = model::list_card_files(card.path());
    ASSERT_TRUE(listed) << listed.error().message();
    std::map<std::string, std::uint64_t> copied;  // media files the offload copies, by path
    std::uint64_t copied_bytes = 0;
    for (const auto& f : *listed)
      if (is_media(f.path)) {
        // Keyed by the full path, so a clip's file_path has to be spelled exactly as the listing
        // spells it.
        copied[f.path.string()] = f.size;
        copied_bytes += f.size;
      }

    auto r = c.reader(card.path());
    ASSERT_TRUE(r) << r.error().message();
    std::map<std::string, std::uint32_t> frames;
    std::uint64_t bytes = 0;
    for (const auto& clip : r->clips) {
      // A second clip of the same name would overwrite this entry, but its bytes would still be
      // added below and upset the total.
      frames[clip.name] = clip.duration_frames;
      bytes += clip.file_size_bytes;
      // Checks the one path a clip carries; further spans or frames of the clip are covered by the
      // byte total.
      EXPECT_TRUE(copied.contains(clip.file_path)) << clip.file_path;
    }
    EXPECT_EQ(frames, c.frames);
    // Equality catches both mistakes: a span left out makes the sum too small, a linked file makes
    // it too large. In the red row it is 4000 + 1 + 1 = 4002, without the 9 bytes of "elsewhere".
    EXPECT_EQ(bytes, copied_bytes);
    // Stops here on a mismatch, since the loop at the end indexes both lists by the same position.
    ASSERT_EQ(r->warnings.size(), c.warnings.size()) << fmt::format("{}", fmt::join(r->warnings, " | "));
    // The card's root itself may be named through a link (a mount point, a folder the user
    // chose): only links below it are left out.
    const fs::path via_link = off.path() / "card-link";
    // The link lies in the off-card folder, so it adds nothing to the card being read.
    fs::create_symlink(card.path(), via_link);
    auto linked = c.reader(via_link);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(linked->clips.size(), r->clips.size());
    // Only the start of each warning is compared, which leaves room for a parser's own error text
    // after "not read: ".
    for (std::size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_TRUE(r->warnings[i].starts_with(c.warnings[i])) << r->warnings[i];
  }
}

// One metadata file is counted once: a clip folder copied elsewhere on the card is a clip of
// its own, and a media file whose name differs from another's in letter case only (possible on
// a card copied to a case-sensitive disk) is named in a warning instead of counting the same
// frames again.
TEST(CardWalkTest, FramesOfOneMetadataFileAreCountedOnce) {
  const std::string rdc = "A001_0101XY.RDM/A001_C001_0101XY.RDC/";
  // What one clip must look like. Expected clips are kept in a list and not in a map by name,
  // because the copied folder yields two clips with the same name.
  struct Clip {
    std::string name;
    std::uint32_t frames;
    std::uint64_t bytes;
    std::string file;  // relative to the card
  };
  // In the second red row the frames are 100 + 5 = 105 and the bytes 1000 + 10 = 1010, so the four
  // bytes of "copy" are left out with the ignored file. The rows with two letter cases need a
  // case-sensitive temporary folder, as both names would otherwise be one file.
  const struct {
    const char* what;
    Reader reader;
    Tree card;
    std::vector<Clip> clips;
    std::vector<std::string> warnings;
  } cases[] = {
      {"red clip folder copied elsewhere",
       parse_red_card,
       {{rdc + "A001_C001_0101XY_001.R3D", std::string(1000, 'r')}, {rdc + "A001_C001_0101XY_001.RMD", rmd(100)},
        {"OLD/" + rdc + "A001_C001_0101XY_001.R3D", std::string(900, 'o')},
        {"OLD/" + rdc + "A001_C001_0101XY_001.RMD", rmd(90)}},
       {{"A001_C001_0101XY", 100, 1000, rdc + "A001_C001_0101XY_001.R3D"},
        {"A001_C001_0101XY", 90, 900, "OLD/" + rdc + "A001_C001_0101XY_001.R3D"}},
       {}},
      {"red segment in two letter cases",
       parse_red_card,
       {{rdc + "A001_C001_0101XY_001.R3D", std::string(1000, 'r')}, {rdc + "A001_C001_0101XY_001.r3d", "copy"},
        {rdc + "A001_C001_0101XY_001.RMD", rmd(100)}, {rdc + "A001_C001_0101XY_002.R3D", std::string(10, 's')},
        {rdc + "A001_C001_0101XY_002.RMD", rmd(5)}},
       {{"A001_C001_0101XY", 105, 1010, rdc + "A001_C001_0101XY_001.R3D"}},
       {"Segment file A001_C001_0101XY_001.r3d ignored: A001_C001_0101XY_001.R3D is already segment 1 of clip "
        "A001_C001_0101XY"}},
      {"sony media in two letter cases",
       parse_sony_xdcam_card,
       {{"XDROOT/Clip/C0001.MXF", std::string(100, 'm')}, {"XDROOT/Clip/C0001.mxf", "copy"},
        {"XDROOT/Clip/C0001M01.XML", nrt(100)}},
       {{"C0001", 100, 100, "XDROOT/Clip/C0001.MXF"}},
       {"Media file C0001.mxf ignored: C0001M01.XML already describes C0001.MXF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir card;
    test::write_tree(card.path(), c.card);
    auto r = c.reader(card.path());
    ASSERT_TRUE(r) << r.error().message();
    // Must hold before the loop, which reads both lists by index and so also fixes the order of
    // the clips.
    ASSERT_EQ(r->clips.size(), c.clips.size());
    // Collects ids to show they are distinct: the original and the copied folder share a clip
    // name, so the name alone cannot tell them apart.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < c.clips.size(); ++i) {
      const auto& got = r->clips[i];
      EXPECT_EQ(got.name, c.clips[i].name);
      EXPECT_EQ(got.duration_frames, c.clips[i].frames) << got.file_path;
      EXPECT_EQ(got.file_size_bytes, c.clips[i].bytes) << got.file_path;
      // Also settles which of two names differing in case was kept: the upper-case one in these
      // rows.
      EXPECT_EQ(got.file_path, (card.path() / c.clips[i].file).string());
      ids.insert(got.id);
    }
    EXPECT_EQ(ids.size(), c.clips.size()) << "each clip its own id";
    // Compares the complete text, so rewording one of these warnings in a reader means changing
    // the table too.
    EXPECT_EQ(r->warnings, c.warnings);
  }
}

}  // namespace
}  // namespace holvex::parser
