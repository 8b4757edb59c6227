/*
 * Checks how a folder tree is turned into a card format, and the pieces this rests on: the bounded
 * file search, the test for offload destinations, plug-in signatures, and the guess of a camera's
 * log curve from maker and codec. Most tests build a small tree with make_tree in a temporary
 * folder and compare one answer for it. Built-in signatures are tried first and plug-in formats
 * after them, so both the order of the rules and the depth limits are pinned here.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "card/detect.hpp"
#include "offload/card_probe.hpp"
#include "plugin/registry.hpp"
#include "support/temp_dir.hpp"

namespace holvex::card {
namespace {

namespace fs = std::filesystem;
using K = model::CardFormat::Kind;
using test::TempDir;

// A tree from a list of paths: a trailing "/" makes a folder, anything else an empty file.
void make_tree(const fs::path& root, std::initializer_list<std::string> entries) {
  // Folders that exist already are kept, so a second call on the same root adds to the tree.
  // IdentifyCardTest relies on this.
  fs::create_directories(root);
  for (const auto& e : entries) {
    if (e.ends_with("/")) {
      fs::create_directories(root / e);
    } else {
      // An output stream does not create missing folders, so the parents must be there first, or
      // the file would silently not be written.
      fs::create_directories((root / e).parent_path());
      std::ofstream(root / e) << "x";
    }
  }
}

TEST(DetectCardFormatTest, RulesInOrder) {
  // Several rows satisfy two rules at once and so fix their order. The first has both the Sony and
  // the P2 folders and must be Sony; the rows with an offload marker also hold media, and the
  // marker wins.
  const struct {
    const char* name;
    // Depth counts the file itself: a/b/c/clip.ari is at 4 and found as Arri, one folder more is
    // too deep. Plain media is searched to depth 2, but to 6 when there is a DCIM folder, which is
    // why an .ari at depth 5 still makes a DCIM card Generic.
    std::initializer_list<std::string> tree;
    K want;
  } cases[] = {
      {"sony fam wins over p2", {"XDROOT/Clip/", "CONTENTS/CLIP/", "CONTENTS/VIDEO/"}, K::SonyXdcamFam},
      {"sony sam", {"BPAV/CLPR/"}, K::SonyXdcamSam},
      {"p2", {"CONTENTS/CLIP/", "CONTENTS/VIDEO/"}, K::PanasonicP2},
      {"clip alone is not p2", {"CONTENTS/CLIP/"}, K::Unknown},
      {"clip with clips001 is canon xf", {"CONTENTS/CLIP/", "CONTENTS/CLIPS001/"}, K::CanonXf},
      {"canon eos dcim", {"DCIM/100MSDCF/", "DCIM/101EOS5D/"}, K::CanonXf},
      {"canon dcim lower case", {"DCIM/100canon/"}, K::CanonXf},
      {"other dcim with mp4", {"DCIM/100MSDCF/C0001.MP4"}, K::Generic},
      {"other dcim without media", {"DCIM/100MSDCF/"}, K::Unknown},
      {"xdroot without clip", {"XDROOT/", "x.mov"}, K::Generic},
      {"arri folder", {"ARRI/"}, K::Arri},
      {"destination with r3d", {"_Holvex/", "A001/A001_C001.R3D"}, K::Unknown},
      {"ascmhl destination", {"ascmhl/", "clip.mov"}, K::Unknown},
      {"marker deep down", {"a/b/c/d/e/.holvex-offload.json", "clip.mov"}, K::Unknown},
      {"ari at depth 4", {"a/b/c/clip.ari"}, K::Arri},
      {"ari too deep, camera folder", {"DCIM/", "a/b/c/d/clip.ari"}, K::Generic},
      {"ari too deep, no camera folder", {"a/b/c/d/clip.ari"}, K::Unknown},
      {"arri mxf", {"x/A001C002_200101_AB12.MXF"}, K::Arri},
      {"lower-case mxf name is only media", {"a001c002.mxf"}, K::Generic},
      {"lower-case mxf too deep", {"a/b/a001c002.mxf"}, K::Unknown},
      {"B-camera mxf is not arri", {"B001C003.mxf"}, K::Generic},
      {"mxf without C-digit", {"A001_clip.mxf"}, K::Generic},
      {"red upper", {"A001.RDM/A001_C001.R3D"}, K::Red},
      {"red mixed", {"x/clip.R3d"}, K::Red},
      {"braw", {"clip.braw"}, K::Blackmagic},
      {"mov in root", {"clip.mov"}, K::Generic},
      {"dcim allows depth 6", {"DCIM/100MEDIA/A/B/C/clip.mp4"}, K::Generic},
      {"no camera folder depth 2 only", {"x/y/clip.mp4"}, K::Unknown},
      {"hidden folder is not searched", {".hidden/clip.mov"}, K::Unknown},
      {"system folder is not searched", {"System Volume Information/clip.mov"}, K::Unknown},
      {"extension too long", {"clip.mov0123456789abcdef"}, K::Unknown},
      {"nothing", {"readme.txt"}, K::Unknown},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so that no tree adds to the next one.
    TempDir dir;
    make_tree(dir.path(), c.tree);
    EXPECT_EQ(detect_card_format(dir.path()).kind, c.want) << c.name;
  }
}

TEST(DetectCardFormatTest, SymlinksAreNotFollowed) {
  TempDir dir, other;
  // The target holds a clip that would make a card Generic. The root reaches it through a folder
  // link and a file link, so following either one would change the answer.
  make_tree(other.path(), {"clip.mov"});
  fs::create_directory_symlink(other.path(), dir.path() / "link");
  fs::create_symlink(other.path() / "clip.mov", dir.path() / "clip.mov");
  EXPECT_EQ(detect_card_format(dir.path()).kind, K::Unknown);
}

TEST(DetectCardFormatTest, MissingOrEmptyRootIsUnknown) {
  EXPECT_EQ(detect_card_format("/nonexistent/holvex/root").kind, K::Unknown);
  // An empty mount point must not be read as the working folder.
  TempDir cwd;
  make_tree(cwd.path(), {"XDROOT/Clip/"});
  const auto old = fs::current_path();
  // The working folder belongs to the whole process, so it is put back at the end for the tests
  // that follow. It holds a Sony tree: an empty path read as "." would give SonyXdcamFam instead
  // of Unknown.
  fs::current_path(cwd.path());
  EXPECT_EQ(detect_card_format("").kind, K::Unknown);
  EXPECT_FALSE(plugin::matches_format_detection("", {{"XDROOT"}, {}, {}}));
  // A declaration that asks for nothing matches even an empty root, while the one above asks for a
  // folder and fails.
  EXPECT_TRUE(plugin::matches_format_detection("", {}));
  fs::current_path(old);
}

TEST(FindFileBoundedTest, DepthBudgetAndMarkers) {
  TempDir dir;
  make_tree(dir.path(), {"1/2/3/4/5/6/.holvex-offload.json"});
  EXPECT_TRUE(offload::is_offload_destination(dir.path()));  // six folders down
  TempDir deeper;
  make_tree(deeper.path(), {"1/2/3/4/5/6/7/.holvex-offload.json"});
  EXPECT_FALSE(offload::is_offload_destination(deeper.path()));
  // The start folder is depth 0: a chain file inside six nested folders (its "ascmhl" the
  // sixth) is found, inside seven it is not.
  TempDir chain_six;
  make_tree(chain_six.path(), {"1/2/3/4/5/ascmhl/ascmhl_chain.xml"});
  EXPECT_TRUE(offload::is_offload_destination(chain_six.path()));
  TempDir chain_seven;
  make_tree(chain_seven.path(), {"1/2/3/4/5/6/ascmhl/ascmhl_chain.xml"});
  EXPECT_FALSE(offload::is_offload_destination(chain_seven.path()));
  TempDir upper;
  make_tree(upper.path(), {"x/ASCMHL/ascmhl_chain.xml"});
  EXPECT_FALSE(offload::is_offload_destination(upper.path()));  // names compare exactly
  TempDir chain;
  make_tree(chain.path(), {"x/ascmhl/ascmhl_chain.xml"});
  EXPECT_TRUE(offload::is_offload_destination(chain.path()));
  TempDir hidden;
  // The marker's own name starts with a dot and is found elsewhere, so what hides it here is the
  // dot on its folder.
  make_tree(hidden.path(), {".backup/.holvex-offload.json"});
  EXPECT_FALSE(offload::is_offload_destination(hidden.path()));
}

TEST(FindFileBoundedTest, BudgetOfTwentyThousandEntries) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  for (int i = 0; i < 19997; ++i) std::ofstream(dir.path() / "a" / fmt::format("f{}.txt", i));
  // The search goes level by level, so the clip on level three comes after everything on the two
  // levels above: the folders a and b, the files in a, and the folder c.
  make_tree(dir.path(), {"b/c/clip.mov"});
  // Whatever the listing order, the clip is entry 2 + 19,997 + 1 + 1 = 20,001: past the budget.
  auto is_mov = [](const fs::path& p) { return offload::has_extension("mov", p); };
  EXPECT_FALSE(offload::find_file_bounded(dir.path(), 6, is_mov));
  // The sum is now 2 + 19,996 + 1 + 1 = 20,000, which shows that the last entry of the budget is
  // still examined.
  fs::remove(dir.path() / "a" / "f0.txt");  // now it is entry 20,000
  EXPECT_TRUE(offload::find_file_bounded(dir.path(), 6, is_mov));
}

TEST(FindFileBoundedTest, HasExtension) {
  // Case is ignored and the last suffix alone counts, so clip.ari.bak is no match. A name such as
  // .ari is a hidden file without an extension.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"ari", "A001C001.ARI", true}, {"ari", ".ari", false},    {"ari", "clip.ari.bak", false},
      {"r3d", "x/A.R3d", true},      {"mov", "clip", false},    {"mov", "clip.mov", true},
  };
  for (const auto& [ext, path, want] : cases) EXPECT_EQ(offload::has_extension(ext, path), want) << path;
}

TEST(IdentifyCardTest, PluginsOnlyWhenNoBuiltInSignatureMatches) {
  base::RuntimeCapabilities caps;
  plugin::PluginRegistry registry;
  TempDir dir;
  make_tree(dir.path(), {"VENDOR/", "clip.xyz"});
  EXPECT_EQ(identify_card_format(dir.path().string(), registry, caps).value().to_json(), "Unknown");
  {
    std::lock_guard lock(registry.mutex());
    plugin::LoadedPlugin vendor;  // a declaration alone: detection opens no library
    vendor.manifest.name = "vendor";
    // Two formats in one plug-in: the first wants a folder OTHER, which is missing, so the search
    // must go on to the second. That one finds VENDOR/ and, with case ignored, clip.xyz.
    vendor.manifest.formats = {{"needs-other", "Other", {{"OTHER"}, {}, {}}},
                               {"vendor-fmt", "Vendor", {{"VENDOR"}, {}, {"XYZ"}}}};
    registry.plugins_by_name.emplace("vendor", std::move(vendor));
  }
  EXPECT_EQ(identify_card_format(dir.path().string(), registry, caps).value().to_json(),
            (ojson{{"Plugin", "vendor-fmt"}}));
  // VENDOR/ and clip.xyz are still there, so the plug-in would match as well; the answer shows
  // which side is asked first.
  make_tree(dir.path(), {"XDROOT/Clip/"});  // a built-in signature comes first
  EXPECT_EQ(identify_card_format(dir.path().string(), registry, caps).value().kind, K::SonyXdcamFam);

  // The same folder was identified just above, so the refusal comes from the capability and not
  // from the card.
  caps.removable_media_enabled = false;
  auto refused = identify_card_format(dir.path().string(), registry, caps);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Administrator rights required: "));
}

TEST(IdentifyCardTest, MatchesFormatDetection) {
  TempDir dir;
  make_tree(dir.path(), {"D/", "f.txt", "a/b/clip.ABC", "a/b/c/deep.zzz"});
  const struct {
    // The three lists are folders, files and extensions, in that order. An empty list asks for
    // nothing, so the first row matches any tree.
    plugin::FormatDetection det;
    bool want;
  } cases[] = {
      {{}, true},
      {{{"D"}, {}, {}}, true},
      {{{"f.txt"}, {}, {}}, false},  // a file is not a folder
      {{{}, {"f.txt"}, {}}, true},
      {{{}, {"D"}, {}}, false},
      {{{}, {}, {"abc"}}, true},  // two levels below the root, case ignored
      {{{}, {}, {"zzz"}}, false},  // three levels is too deep
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(plugin::matches_format_detection(dir.path(), cases[i].det), cases[i].want) << i;
}

TEST(InferCameraLogTest, MakerThenCodec) {
  using L = CameraLog::Kind;
  const struct {
    // The maker is tried first and the codec fills in when the maker gives no answer. Nikon gives
    // none, so "Cinema RAW Light" decides; Blackmagic Design does, so ProRes is not needed. If
    // neither is known the result is empty, not a default curve.
    std::optional<std::string> maker, codec;
    std::optional<CameraLog> want;
  } cases[] = {
      {"SONY", std::nullopt, CameraLog{L::SLog3, {}}},
      {"RED Digital Cinema", std::nullopt, CameraLog{L::RedLog, {}}},
      {std::nullopt, "XAVC S", CameraLog{L::SLog3, {}}},
      {"Nikon", "Cinema RAW Light", CameraLog{L::Named, "CanonLog3"}},
      {"Blackmagic Design", "ProRes", CameraLog{L::Named, "BMDFilm"}},
      {"Panasonic", std::nullopt, CameraLog{L::VLog, {}}},
      {"ARRI", std::nullopt, CameraLog{L::LogC, {}}},
      {"Canon", std::nullopt, CameraLog{L::Named, "CanonLog3"}},
      {"Shredder Inc", std::nullopt, CameraLog{L::RedLog, {}}},  // a plain substring test
      {std::nullopt, "AVC-Intra 100", CameraLog{L::VLog, {}}},
      {std::nullopt, "braw", CameraLog{L::Named, "BMDFilm"}},
      {std::nullopt, "XDCAM HD", CameraLog{L::SLog3, {}}},
      {"Nikon", "H.264", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(infer_camera_log(c.maker, c.codec), c.want) << c.maker.value_or("-") << "/" << c.codec.value_or("-");
}

}  // namespace
}  // namespace holvex::card
