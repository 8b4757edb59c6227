/*
 * Builds small Canon card trees in temporary folders and checks what the parser makes of them:
 * clip names, metadata for each clip, camera identity, warnings and the error for a card with no
 * usable clip folder. XF tests take their metadata from XML built by a shared wrapper, while EOS
 * tests depend on a prober that is faked, absent or given a path that does not exist. The prober
 * is chosen by a ProbeRunner argument or through PATH, so tests relying on PATH set it before they
 * call the parser. One test parses in a forked child with dropped privileges and gets the result
 * back as text through a pipe.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "parser/canon.hpp"
#include "parser/fixture.hpp"

namespace holvex::parser {
namespace {

using test::find_clip;
using test::TempDir;
using test::write_tree;
using CS = model::ColorSpace;
using TF = model::TransferFunction;

// The body goes in unescaped and may hold several sibling elements, so the document is well-formed
// only if the body is.
std::string xf_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\""
         " xmlns:lib=\"urn:x\">" + body + "</NonRealTimeMeta>";
}

// Holds two Duration elements on purpose: the test expects 250, so the first in document order has
// to win over the 9. The frame rate is given only by tcFps, and there is no gamut element at all.
const std::string kFullXf = xf_xml(
    "<Duration value=\"250\"/><Duration value=\"9\"/>"
    "<LtcChangeTable tcFps=\"25\"><LtcChange value=\"10:00:00:00\"/></LtcChangeTable>"
    "<CreationDate value=\"2024-05-01T10:00:00+02:00\"/>"
    "<VideoFormat><VideoFrame videoCodec=\"XF-AVC\"/><VideoLayout pixel=\"4096\" numOfVerticalLine=\"2160\"/></VideoFormat>"
    "<AudioFormat><AudioLayout numOfChannel=\"4\"/></AudioFormat>"
    "<Device modelName=\"EOS C300 Mark III\" serialNo=\"123\"/>"
    "<AcquisitionRecord><Gamma value=\"Canon Log 2\"/><CaptureGainDb value=\"0dB\"/>"
    "<ShutterAngle value=\"180\"/><Lens model=\"CN-E 50\"/><Gps latitude=\"48.1\" longitude=\"11.5\"/>"
    "<Scene value=\"12\"/></AcquisitionRecord>");

// The card holds both an XF tree and a DCIM folder. The MP4 under DCIM must not show up, so XF
// clips take precedence when both are there.
TEST(CanonXfReaderTest, ClipFoldersWithMetadata) {
  TempDir dir;
  // Three folders become clips. NOMEDIA has metadata but no media file, the "._" folder is a
  // hidden companion of a real one, and loose.MXF lies outside a clip folder, so none of those is
  // listed. B002 has its extension and sidecar name in lower case and must still be matched.
  write_tree(dir.path(), {{"CONTENTS/CLIPS001/A001C001_240501AB/A001C001_240501AB.MXF", "12345"},
                          {"CONTENTS/CLIPS001/A001C001_240501AB/A001C001_240501ABM01.XML", kFullXf},
                          {"CONTENTS/CLIPS001/B002/B002.mxf", ""},
                          {"CONTENTS/CLIPS001/B002/B002m01.xml", xf_xml("<Device modelName=\"Other\"/><Gps latitude=\"1\"/>")},
                          {"CONTENTS/CLIPS001/BAD1/BAD1.MXF", ""},
                          {"CONTENTS/CLIPS001/BAD1/BAD1M01.XML", "<NonRealTimeMeta"},
                          {"CONTENTS/CLIPS001/NOMEDIA/NOMEDIAM01.XML", kFullXf},
                          {"CONTENTS/CLIPS001/._A001C001_240501AB/._A001C001_240501AB.MXF", ""},
                          {"CONTENTS/CLIPS001/loose.MXF", ""},
                          {"DCIM/100CANON/MVI_0001.MP4", ""}});
  // With a prober path that does not exist, the values checked below have to come from the XML and
  // the files themselves.
  auto r = parse_canon_card(dir.path(), ProbeRunner{"/nonexistent/ffprobe"});
  ASSERT_TRUE(r) << r.error().message();
  // Holds even though BAD1's XML is cut off: unreadable metadata costs that clip its details, not
  // its place in the list, and raises no warning.
  EXPECT_TRUE(r->warnings.empty());
  // The indices used below rely on this order.
  EXPECT_EQ(test::clip_names(r->clips), (std::vector<std::string>{"A001C001_240501AB", "B002", "BAD1"}));
  const auto& a = r->clips[0];
  EXPECT_EQ(a.duration_frames, 250u);
  EXPECT_EQ(a.fps, 25.0);
  // The start comes from the LtcChange value, the rate from tcFps on the enclosing table.
  EXPECT_EQ(a.timecode_in, (model::Timecode{10, 0, 0, 0, 25.0}));
  EXPECT_EQ(a.codec, "XF-AVC");
  EXPECT_EQ(a.resolution, (std::pair<std::uint32_t, std::uint32_t>{4096, 2160}));
  EXPECT_EQ(a.audio_channels, 4);
  EXPECT_EQ(a.created_at, "2024-05-01T10:00:00+02:00");
  // Five bytes is the size of the media file "12345" alone; the sidecar is not added.
  EXPECT_EQ(a.file_size_bytes, 5u);
  // The XML says Canon Log 2 and names no gamut, yet the expected result is CanonLog3 with Cinema
  // Gamut filled in.
  EXPECT_EQ(a.color_info, (model::ColorInfo{CS::CanonCinemaGamut, TF::CanonLog3}));
  // The aspect ratio is the resolution in lowest terms: 4096 and 2160 share the divisor 16, giving
  // 256:135. The reel is the first four characters of the clip name.
  EXPECT_EQ(*a.extended_metadata, (std::map<std::string, std::string>{{"aspect_ratio", "256:135"},
                                                                     {"gps", "48.1,11.5"},
                                                                     {"iso_gain", "0dB"},
                                                                     {"lens_model", "CN-E 50"},
                                                                     {"reel", "A001"},
                                                                     {"scene", "12"},
                                                                     {"shutter", "180"}}));
  // A latitude without a longitude gives no gps entry, so only the reel taken from the name is
  // left.
  EXPECT_EQ(*r->clips[1].extended_metadata, (std::map<std::string, std::string>{{"reel", "B002"}}));
  const auto& bad = r->clips[2];
  EXPECT_EQ(bad.duration_frames, 0u);
  EXPECT_FALSE(bad.codec);
  EXPECT_EQ(*bad.extended_metadata, (std::map<std::string, std::string>{{"reel", "BAD1"}}));
  // B002's device element has no serial number, so the value must come from the full XML whatever
  // order the clips are read in.
  EXPECT_EQ(r->camera_serial, "123");
  ASSERT_TRUE(r->camera_model);
  EXPECT_TRUE(*r->camera_model == "EOS C300 Mark III" || *r->camera_model == "Other");  // listing order decides
}

// Runs each XML fragment through a one-clip card and compares the colour result, where either half
// may be missing on its own.
TEST(CanonXfReaderTest, ColourRules) {
  struct Case {
    const char* xml;
    std::optional<model::ColorInfo> want;
  };
  // BT.709 gamma by itself yields no colour info, and HLG alone leaves the colour space empty
  // rather than guessed. In the fourth row TransferCharacteristic beats Gamma, so the result is
  // CanonLog3 and not Hlg.
  const Case cases[] = {
      {"<Gamma value=\"BT.709\"/>", std::nullopt},
      {"<Gamma value=\"HLG\"/>", model::ColorInfo{std::nullopt, TF::Hlg}},
      {"<Gamut value=\"Cinema Gamut\"/>", model::ColorInfo{CS::CanonCinemaGamut, std::nullopt}},
      {"<TransferCharacteristic>Canon Log 3</TransferCharacteristic><Gamma "
       "value=\"HLG\"/><ColorPrimaries>BT2020</ColorPrimaries>",
       model::ColorInfo{CS::Rec2020, TF::CanonLog3}},
      {"<Gamma value=\"PQ\"/><Gamut value=\"DCI-P3\"/>", model::ColorInfo{CS::DciP3, TF::Pq}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // A new folder for each row, so the files of one case cannot reach the next.
    TempDir dir;
    write_tree(dir.path(), {{"CONTENTS/CLIPS001/AB/AB.MXF", ""}, {"CONTENTS/CLIPS001/AB/ABM01.XML", xf_xml(c.xml)}});
    auto r = parse_canon_xf_clips(dir.path());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->clips.size(), 1u);
    EXPECT_EQ(r->clips[0].color_info, c.want);
    EXPECT_FALSE(r->clips[0].extended_metadata);  // a name of two bytes has no reel
  }
}

TEST(CanonEosReaderTest, ProbedWithFakeFfprobeOnPath) {
  TempDir dir;
  // The fake prober and its report sit beside the card folder, not in it, so they cannot be taken
  // for card content.
  const auto bin = dir.path() / "bin";
  // The report gives no frame count, only a rate and a duration. Its reel tag "x" is there to show
  // that the tag does not replace the reel taken from the file name.
  test::write_file(bin / "report.json",
                   R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 4096, "height": 2160,
                      "r_frame_rate": "25/1", "duration": "2.0", "color_primaries": "bt709", "color_transfer": "bt709"},
                      {"codec_type": "audio", "channels": 2}],
                     "format": {"tags": {"timecode": "01:00:00:00", "creation_time": "2024-05-01T09:30:00.000000Z",
                                         "reel": "x"}}})");
  // The script ignores its arguments, so every probed clip gets the same report; what differs
  // between clips must come from the file name or size.
  test::write_script(bin / "ffprobe", "cat '" + (bin / "report.json").string() + "'");
  const auto card_root = dir.path() / "card";
  // Only the MOV and the two MP4 files in the numbered CANON folders count. The "._" file, the JPG
  // and THM stills, and the MP4 under MISC have to be passed over.
  write_tree(card_root, {{"DCIM/101CANON/MVI_0002.MOV", "22"},
                         {"DCIM/100CANON/MVI_0001.MP4", "1"},
                         {"DCIM/100CANON/._MVI_0001.MP4", "junk"},
                         {"DCIM/100CANON/MVI_0001.JPG", ""},
                         {"DCIM/100CANON/MVI_0001.THM", ""},
                         {"DCIM/100CANON/ABC.MP4", ""},
                         {"DCIM/MISC/MVI_0009.MP4", ""}});
  // The fake's folder comes first, so it wins over an ffprobe installed in /usr/bin.
  test::EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");  // the script needs cat
  auto r = parse_canon_card(card_root);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(test::clip_names(r->clips), (std::vector<std::string>{"ABC", "MVI_0001", "MVI_0002"}));
  const auto& c = r->clips[1];
  EXPECT_EQ(c.codec, "h264");
  EXPECT_EQ(c.fps, 25.0);
  // 2.0 seconds at 25/1 frames per second make 50 frames.
  EXPECT_EQ(c.duration_frames, 50u);
  EXPECT_EQ(c.timecode_in, (model::Timecode{1, 0, 0, 0, 25.0}));
  EXPECT_EQ(c.audio_channels, 2);
  EXPECT_EQ(c.created_at, "2024-05-01T09:30:00.000000Z");
  EXPECT_EQ(c.color_info, (model::ColorInfo{CS::Rec709, TF::Rec709}));
  EXPECT_EQ(c.file_size_bytes, 1u);
  EXPECT_EQ(*c.extended_metadata, (std::map<std::string, std::string>{{"aspect_ratio", "256:135"}, {"reel", "MVI_"}}));
  // "ABC" is shorter than the four characters a reel needs, so only the probed aspect ratio
  // remains.
  EXPECT_EQ(*r->clips[0].extended_metadata, (std::map<std::string, std::string>{{"aspect_ratio", "256:135"}}));
  EXPECT_FALSE(r->camera_model);
}

TEST(CanonEosReaderTest, WithoutFfprobe) {
  TempDir dir;
  // PATH will name only this empty folder, so the lookup fails even on a machine that has ffprobe
  // installed.
  std::filesystem::create_directories(dir.path() / "empty-bin");
  write_tree(dir.path() / "card", {{"DCIM/100CANON/MVI_0001.MP4", "1"}, {"DCIM/100CANON/A001C001.crm", ""},
                                   {"DCIM/100CANON/ABC.MOV", ""}});
  test::EnvGuard path("PATH", (dir.path() / "empty-bin").string());
  auto r = parse_canon_card(dir.path() / "card");
  // A missing prober is not an error: the clips are still listed, with less detail.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(test::clip_names(r->clips), (std::vector<std::string>{"A001C001", "ABC", "MVI_0001"}));
  // Whole seconds in UTC, such as 2024-05-01T09:30:00Z, unlike the probed time above, which keeps
  // its fraction.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  // In the same order as the clip names: without a probe the codec is the file extension in upper
  // case, so ".crm" gives "CRM".
  const char* codecs[] = {"CRM", "MOV", "MP4"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = r->clips[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.codec, codecs[i]);
    EXPECT_EQ(c.duration_frames, 0u);
    EXPECT_FALSE(c.fps);
    EXPECT_FALSE(c.timecode_in);
    EXPECT_FALSE(c.color_info);
    if (c.created_at) EXPECT_TRUE(std::regex_match(*c.created_at, stamp)) << *c.created_at;
  }
  EXPECT_EQ(*r->clips[0].extended_metadata, (std::map<std::string, std::string>{{"reel", "A001"}}));
  // No reel from a three-letter name and no resolution to derive a ratio from, so the map is
  // absent rather than empty.
  EXPECT_FALSE(r->clips[1].extended_metadata);
}

// The EOS folders a camera names, in the case it writes them (which detection calls a Canon
// card's) are read for their clips; Canon's settings folder beside them is not.
TEST(CanonEosReaderTest, ReadsEveryFolderDetectionCallsCanon) {
  // An accepted name has exactly three digits and then a Canon or EOS suffix in either letter
  // case. CANONMSC and CANON lack the digits, 1000CANON has four, and 100MSDCF has another suffix.
  const struct {
    const char* folder;
    bool eos;
  } cases[] = {{"100CANON", true},  {"101EOS5D", true},  {"100canon", true},  {"102EOSR5", true},
               {"CANONMSC", false}, {"100MSDCF", false}, {"CANON", false},    {"1000CANON", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(is_eos_dcim_folder(c.folder), c.eos);
  }
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "empty-bin");
  // The MP4 in CANONMSC would be listed as MVI_0009 if that folder were read, which makes the name
  // check below meaningful.
  write_tree(dir.path() / "card", {{"DCIM/101EOS5D/MVI_0001.MOV", "1"}, {"DCIM/101EOS5D/MVI_0001.THM", ""},
                                   {"DCIM/100canon/MVI_0002.MP4", "2"}, {"DCIM/CANONMSC/M0001.CTG", ""},
                                   {"DCIM/CANONMSC/MVI_0009.MP4", ""}});
  test::EnvGuard path("PATH", (dir.path() / "empty-bin").string());
  auto r = parse_canon_card(dir.path() / "card");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test::clip_names(r->clips), (std::vector<std::string>{"MVI_0001", "MVI_0002"}));
}

TEST(CanonReaderTest, LayoutErrors) {
  TempDir dir;
  // DCIM exists and even holds an MP4, but "CANON" has no digits in front, so the card counts as
  // having no EOS folder.
  write_tree(dir.path(), {{"DCIM/CANON/MVI_0001.MP4", ""}, {"DCIM/readme.txt", ""}});
  auto r = parse_canon_card(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not found: No Canon XF (CONTENTS/CLIPS001) or EOS (DCIM) directory found");
}

// Runs `fn` in a child process as an unprivileged user (root lists any folder) and
// returns what it wrote.
std::string as_nobody(const std::function<std::string()>& fn) {
  // p[0] is the parent's reading end and p[1] the child's writing end.
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  // The child works on a copy of the parent's memory, so the string is its only way to report. It
  // leaves through _exit, which skips destructors and exit handlers that belong to the parent's
  // test run.
  if (pid == 0) {
    ::close(p[0]);
    std::string out = "could not drop privileges";
    // Groups go first and the user id last, because after setuid the process may no longer change
    // its groups. A process that is not root runs `fn` as it is.
    if (::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0)) out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its own writing end by now; otherwise read would not reach end of file.
  // Draining the pipe before waitpid also keeps a child with a long result from blocking on a full
  // pipe while the parent waits for it.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(CanonEosReaderTest, UnlistableFolderBecomesWarning) {
  TempDir dir;
  write_tree(dir.path(), {{"DCIM/100CANON/MVI_0001.MP4", ""}, {"DCIM/101CANON/MVI_0002.MP4", ""}});
  namespace fs = std::filesystem;
  // The child runs as another user, so the card's root has to be open to others before it can
  // reach the folders below.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path() / "DCIM/101CANON", fs::perms::owner_all);  // others may not list it
  // Clips are written before warnings, one per line, so a single string comparison covers both.
  const std::string got = as_nobody([&] {
    auto r = parse_canon_card(dir.path(), ProbeRunner{"/nonexistent/ffprobe"});
    if (!r) return "error: " + r.error().message();
    std::string s;
    for (const auto& c : r->clips) s += "clip " + c.name + "\n";
    for (const auto& w : r->warnings) s += "warning " + w + "\n";
    return s;
  });
  // Stops before the system's own error text, whose wording may vary. Since the warning follows
  // MVI_0001 directly, the prefix also shows that no clip from 101CANON was listed.
  const std::string prefix = "clip MVI_0001\nwarning Failed to read clips from 101CANON: IO error: Failed to read " +
                             (dir.path() / "DCIM/101CANON").string() + ": ";
  EXPECT_TRUE(got.starts_with(prefix)) << got;
}

}  // namespace
}  // namespace holvex::parser
