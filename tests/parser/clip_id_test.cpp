/*
 * Writes the same card tree into two temporary folders, parses both, and checks that the clip ids
 * match, so an id can't depend on the mount point. A table drives this, pairing a card reader with
 * a tree and the files that should name its clips. The expected id is computed again in the test
 * from the namespace and the card-relative path, so a reader that picks another primary file fails
 * as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/util.hpp"
#include "parser/arri.hpp"
#include "parser/blackmagic.hpp"
#include "parser/canon.hpp"
#include "parser/common.hpp"
#include "parser/fixture.hpp"
#include "parser/p2.hpp"
#include "parser/red.hpp"
#include "parser/sony_xdcam.hpp"

namespace holvex::parser {
namespace {

namespace fs = std::filesystem;
using Reader = std::function<Result<model::CardParseResult>(const fs::path&)>;

struct Case {
  const char* name;
  Reader reader;
  std::vector<std::pair<std::string, std::string>> tree;
  // The length doubles as the expected clip count, so a span joined to an earlier one is left out:
  // A_002.R3D belongs to the clip of A_001.R3D.
  std::vector<std::string> primary_files;  // relative, in clip order
};

TEST(ClipIdTest, SameClipSameIdOnEveryRead) {
  const std::string nrt = "<r xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\"><Duration value=\"1\"/></r>";
  // Both P2 parts share G1 and merge into one clip, named by 0001.MXF although 0002.XML is written
  // first.
  const std::string p2 = "<P2Main><GlobalClipID>G1</GlobalClipID></P2Main>";
  // The Canon rows give an ffprobe path that is not meant to exist: clip and id must come out
  // without a probe.
  const Case cases[] = {
      {"arri", parse_arri_card, {{"A001R1AB/A001C001.mxf", ""}, {"A001R1AB/A001C002.0000002.ari", ""},
                                 {"A001R1AB/A001C002.0000001.ari", ""}},
       {"A001R1AB/A001C001.mxf", "A001R1AB/A001C002.0000001.ari"}},
      {"red", parse_red_card, {{"R/A_002.R3D", ""}, {"R/A_001.R3D", ""}, {"R/B.R3D", ""}}, {"R/A_001.R3D", "R/B.R3D"}},
      {"sony", parse_sony_xdcam_card, {{"XDROOT/Clip/C000101.MXF", ""}, {"XDROOT/Clip/C000101M01.XML", nrt},
                                       {"XDROOT/Clip/C000102.MXF", ""}, {"XDROOT/Clip/C000102M01.XML", nrt}},
       {"XDROOT/Clip/C000101.MXF"}},
      {"p2", parse_p2_card, {{"CONTENTS/CLIP/0002.XML", p2}, {"CONTENTS/CLIP/0001.XML", p2},
                             {"CONTENTS/VIDEO/0001.MXF", ""}, {"CONTENTS/VIDEO/0002.MXF", ""}},
       {"CONTENTS/VIDEO/0001.MXF"}},
      {"canon xf", [](const fs::path& r) { return parse_canon_card(r, ProbeRunner{"/nonexistent/ffprobe"}); },
       {{"CONTENTS/CLIPS001/AA01/AA01.MXF", ""}}, {"CONTENTS/CLIPS001/AA01/AA01.MXF"}},
      {"canon eos", [](const fs::path& r) { return parse_canon_card(r, ProbeRunner{"/nonexistent/ffprobe"}); },
       {{"DCIM/100CANON/MVI_0001.MP4", ""}}, {"DCIM/100CANON/MVI_0001.MP4"}},
      {"braw", parse_blackmagic_card, {{"DCIM/100MEDIA/A001.braw", ""}}, {"DCIM/100MEDIA/A001.braw"}},
      {"cinemadng", parse_blackmagic_card, {{"CinemaDNG/C1/C1_000001.dng", ""}, {"CinemaDNG/C1/C1_000000.dng", ""}},
       {"CinemaDNG/C1/C1_000000.dng"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir first_mount, second_mount;
    test::write_tree(first_mount.path(), c.tree);
    test::write_tree(second_mount.path(), c.tree);
    auto a = c.reader(first_mount.path());
    auto again = c.reader(first_mount.path());
    auto elsewhere = c.reader(second_mount.path().string() + "/");  // another mount point, written with a slash
    ASSERT_TRUE(a && again && elsewhere);
    // Must hold before the loop, which uses the same index for clips and primary_files.
    ASSERT_EQ(a->clips.size(), c.primary_files.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < a->clips.size(); ++i) {
      EXPECT_EQ(a->clips[i].id, again->clips[i].id);
      EXPECT_EQ(a->clips[i].id, elsewhere->clips[i].id);
      EXPECT_EQ(a->clips[i].id, base::uuid_v5(kClipIdNamespace, c.primary_files[i]));
      // In the 8-4-4-4-12 text form, index 14 is the version digit: 8 + 1 + 4 + 1 characters come
      // before it.
      EXPECT_EQ(a->clips[i].id[14], '5');
      ids.insert(a->clips[i].id);
    }
    // The set drops duplicates, so equal sizes mean that no two clips of the card share an id.
    EXPECT_EQ(ids.size(), a->clips.size());
  }
}

}  // namespace
}  // namespace holvex::parser
