/*
 * Exercises making a JPEG of a clip's first frame, both through the generate_thumbnail command and
 * by direct calls of player::render_thumbnail. The command looks the clip up by card and clip id
 * in the shared state, so its tests store a card first and then compare the reply, the path kept
 * on the clip and the thumbnail-ready event. Direct calls take a folder, a stem and often a time
 * limit, which lets a test stage stalls, leftovers and planted files. Finished pictures are judged
 * by running ffprobe or ffmpeg on them, so both tools must be installed. The naming functions are
 * checked at the end without a fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "processing/fixture.hpp"
#include "player/media.hpp"
#include "player/player_support.hpp"
#include "player/thumbnail.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;

// Both helpers hold the state lock only while they run, so a test can use them before and after a
// command that locks the same state.
class ThumbnailTest : public CommandFixture {
protected:
  // Card "card-1" holding clip "c7" named `name` on `media`.
  void add_card(const std::string& name, const fs::path& media) {
    model::Card c;
    c.id = "card-1";
    model::ClipInfo clip;
    clip.id = "c7";
    clip.name = name;
    clip.file_path = media.string();
    c.clips.push_back(clip);
    // The card is complete before the lock is taken, so the lock covers just this assignment,
    // which replaces a card already stored under the same id.
    auto g = state->lock();
    (*g)->cards[c.id] = c;
  }
  // Reads the first clip of the card that add_card stored; at() throws if no card was added. An
  // empty optional means no thumbnail has been recorded.
  std::optional<std::string> thumbnail_path() {
    auto g = state->lock();
    return (*g)->cards.at("card-1").clips.at(0).thumbnail_path;
  }
};

TEST_F(ThumbnailTest, TheFirstFrameBecomes320PixelsWideInTheCardsFolder) {
  add_card("A001C007_240101_R1AB", clip_1918());
  // The text is JSON in both outcomes: the quoted path on success, the quoted error message on
  // failure.
  auto [ok, text] = call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}});
  ASSERT_TRUE(ok) << text;
  // The name needs no cleaning and no other clip on the card shares it, so it becomes the file
  // name unchanged.
  const fs::path want = app.paths().thumbnails_dir / "card-1" / "A001C007_240101_R1AB.jpg";
  EXPECT_EQ(json::parse(text), want.string());
  // The reply, the stored clip and the event must carry the same path, or a reader of the card and
  // a listener to the event would look for different files.
  EXPECT_EQ(thumbnail_path(), want.string());
  const auto events = sink->named("thumbnail-ready");
  // Stops the test here if the event is missing, since events[0] would otherwise read past the
  // end.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, to_json_text(ojson{{"clipId", "c7"}, {"path", want.string()}}));
  // With csv=p=0 ffprobe leaves out the section name, so the output is the bare values in one
  // line.
  auto probe = platform::run_process(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", want.string()});
  ASSERT_TRUE(probe && probe->exit_code == 0);
  // 1918 x 1080 scales to 320 x 180 (180.2 rounded).
  EXPECT_EQ(probe->stdout_text, "mjpeg,320,180\n");
}

// JPEG holds BT.601: an HD clip's thumbnail shows the colours of its own matrix, as the player.
TEST_F(ThumbnailTest, HdColourBarsKeepTheirColours) {
  // One frame of HD colour bars. The second list adds explicit BT.709 options, so the loop covers
  // a clip made with the tags and one made without them.
  const std::vector<std::string> bars = {"-f",      "lavfi",   "-i",       "smptehdbars=size=1280x720:rate=25",
                                         "-frames:v", "1",     "-c:v",     "libx264",
                                         "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  std::vector<std::string> tagged = bars;
  tagged.insert(tagged.end(), {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"});
  for (const fs::path& clip : {test_media("bars-709-tagged.mp4", tagged), test_media("bars-720-untagged.mp4", bars)}) {
    SCOPED_TRACE(clip.filename().string());
    auto made = player::render_thumbnail(clip, tmp.path() / "thumbs", clip.stem().string(), "bars");
    ASSERT_TRUE(made) << made.error().message();
    // Decodes one frame to raw RGB, three bytes a pixel. The caller's arguments are taken by value
    // because the general options go in front and the output options behind. The -y matters on the
    // second round of the loop, which writes the same two output files again.
    auto rgb = [&](std::vector<std::string> args, const fs::path& out) {
      args.insert(args.begin(), {"-v", "error", "-y"});
      args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
      auto run = platform::run_process("ffmpeg", args);
      EXPECT_TRUE(run && run->exit_code == 0);
      return read_file(out);
    };
    // The JPEG is decoded with no colour options, as a plain viewer would read it. The reference
    // comes straight from the clip with BT.709 and limited range forced, so a thumbnail converted
    // with the wrong matrix shows up as a difference.
    const std::string shown = rgb({"-i", made->string()}, tmp.path() / "shown.rgb");
    const std::string want =
        rgb({"-i", clip.string(), "-vf", "scale=320:180:in_color_matrix=bt709:in_range=tv,format=rgb24"},
            tmp.path() / "want.rgb");
    // 320 x 180 x 3 is 172800 bytes. Both sizes are asserted because the indexing below would run
    // past the end of a shorter string.
    ASSERT_EQ(shown.size(), 320u * 180 * 3);
    ASSERT_EQ(want.size(), shown.size());
    // The middles of the bars, clear of the edges JPEG blurs.
    for (int x : {65, 110, 155, 200, 245}) {
      for (int ch = 0; ch < 3; ++ch) {
        // Row 50 starts after 16000 pixels, so x 65 channel 0 is byte (16000 + 65) * 3 = 48195.
        const std::size_t i = (50u * 320 + x) * 3 + ch;
        // The casts keep bytes above 127 from turning negative where char is signed. The margin of
        // 6 allows for what JPEG compression loses.
        EXPECT_NEAR(std::uint8_t(shown[i]), std::uint8_t(want[i]), 6) << "x " << x << " channel " << ch;
      }
    }
  }
}

TEST_F(ThumbnailTest, FailuresNameTheCardClipOrClipAndEmitNothing) {
  // The file exists but holds no movie, so the clip is found in the state and the failure comes
  // from ffmpeg's exit status.
  const fs::path garbage = tmp.path() / "broken.mov";
  write_file(garbage, "not a movie");
  add_card("B002", garbage);
  // The clip id is a real one here, so the unknown card alone causes the error. Lookup errors name
  // the id that was asked for, while the ffmpeg error further down names the clip by its name,
  // B002.
  EXPECT_EQ(call("generate_thumbnail", {{"cardId", "x"}, {"clipId", "c7"}}),
            std::make_pair(false, std::string(R"("Not found: Card x not found")")));
  EXPECT_EQ(call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c8"}}),
            std::make_pair(false, std::string(R"("Not found: Clip c8 not found")")));
  EXPECT_EQ(call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}}),
            std::make_pair(false, std::string(R"("FFmpeg error: FFmpeg exited with status exit code: 1 for B002")")));
  // Neither the lookup failures nor the failed ffmpeg run may leave an event or a stored path
  // behind.
  EXPECT_TRUE(sink->named("thumbnail-ready").empty());
  EXPECT_EQ(thumbnail_path(), std::nullopt);
  // Poisoning comes last because the checks above still need to read the state. The same request
  // that failed in ffmpeg must now fail on the lock.
  state->poison_for_test();
  EXPECT_EQ(call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}}),
            std::make_pair(false, std::string(R"("Internal error: poisoned lock: another task failed inside")")));
}

TEST_F(ThumbnailTest, ANameThatClimbsOutStaysInsideTheCardsFolder) {
  // Joined as it stands, this name would give card-1/../x.jpg, which is x.jpg in the thumbnails
  // folder itself; the last check looks there.
  add_card("../x", clip_small());
  auto [ok, text] = call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}});
  ASSERT_TRUE(ok) << text;
  const fs::path path = json::parse(text).get<std::string>();
  // The comparison is of the path's parts, so a ".." left in the returned path would fail it too.
  EXPECT_EQ(path.parent_path(), app.paths().thumbnails_dir / "card-1");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(fs::exists(app.paths().thumbnails_dir / "x.jpg"));
}

TEST_F(ThumbnailTest, AClipPathIsAFileNeverAnFfmpegProtocol) {
  // Read as a protocol, "concat:" would join the two files and make a picture of them.
  const std::string clip = clip_small().string();
  add_card("C003", "concat:" + clip + "|" + clip);
  auto [ok, text] = call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}});
  EXPECT_EQ(std::make_pair(ok, text),
            std::make_pair(false, std::string(R"("FFmpeg error: FFmpeg exited with status exit code: 1 for C003")")));
  EXPECT_FALSE(fs::exists(app.paths().thumbnails_dir / "card-1" / "C003.jpg"));
}

// Two clips of one card with one name (DCIM/100CANON and DCIM/101CANON each holding
// MVI_0001.MP4): each thumbnail is its own clip's first frame, the lone name keeps its plain file.
TEST_F(ThumbnailTest, ClipsOfOneNameOnACardEachShowTheirOwnPicture) {
  // Makes a clip of one solid colour. The colour is part of the file name, so each colour has its
  // own media file.
  auto colour = [](const std::string& c) {
    return test_media("one-frame-" + c + ".mp4", {"-f", "lavfi", "-i", "color=c=" + c + ":size=320x240:rate=25",
                                                  "-frames:v", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  };
  {
    model::Card c;
    c.id = "card-1";
    // The two clips named MVI_0001 differ in the first eight characters of their ids, and those
    // characters go into their file names. MVI_0002 is alone with its name and gets no suffix.
    const std::tuple<const char*, const char*, std::string> clips[] = {
        {"0a1b2c3d-0000-5000-8000-000000000001", "MVI_0001", "red"},
        {"9f8e7d6c-0000-5000-8000-000000000002", "MVI_0001", "blue"},
        {"5a5a5a5a-0000-5000-8000-000000000003", "MVI_0002", "green"}};
    for (const auto& [id, name, col] : clips) {
      model::ClipInfo clip;
      clip.id = id;
      clip.name = name;
      clip.file_path = colour(col).string();
      c.clips.push_back(clip);
    }
    // The guard lives to the end of this block, so the lock is free again before the commands
    // below need the state.
    auto g = state->lock();
    (*g)->cards[c.id] = c;
  }
  const fs::path folder = app.paths().thumbnails_dir / "card-1";
  const struct {
    const char* id;
    fs::path file;
    int channel;  // the one bright in the picture: 0 red, 1 green, 2 blue
  } cases[] = {{"0a1b2c3d-0000-5000-8000-000000000001", folder / "MVI_0001_0a1b2c3d.jpg", 0},
               {"9f8e7d6c-0000-5000-8000-000000000002", folder / "MVI_0001_9f8e7d6c.jpg", 2},
               {"5a5a5a5a-0000-5000-8000-000000000003", folder / "MVI_0002.jpg", 1}};
  for (const auto& c : cases) {
    auto [ok, text] = call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", c.id}});
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(json::parse(text), c.file.string());
  }
  // The pictures are examined only after all three have been made, so a later one that overwrote
  // an earlier one would be noticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    // Scaling to 1 x 1 reduces the picture to a single pixel, and "-" sends its three RGB bytes to
    // standard output.
    auto run = platform::run_process("ffmpeg", {"-v", "error", "-i", c.file.string(), "-vf", "scale=1:1", "-f",
                                                "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_TRUE(run && run->exit_code == 0);
    ASSERT_EQ(run->stdout_text.size(), 3u);
    // For the red clip, byte 0 must exceed 100 and bytes 1 and 2 stay below 60. The bright limit
    // cannot be much higher, since ffmpeg's "green" has a green value of only 128.
    for (int ch = 0; ch < 3; ++ch)
      if (ch == c.channel) EXPECT_GT(std::uint8_t(run->stdout_text[ch]), 100) << ch;
      else EXPECT_LT(std::uint8_t(run->stdout_text[ch]), 60) << ch;
  }
}

// An ffmpeg that never finishes (a clip on a stalled card, a file it cannot get through) is
// ended at the time limit: the command fails in bounded time instead of waiting without end.
TEST_F(ThumbnailTest, AnFfmpegThatNeverFinishesIsEndedAtTheTimeLimit) {
  // The script sleeps for 60 s against a limit of 1 s, so it cannot end by itself before the
  // limit.
  FakeFfmpeg fake("sleep 60");
  // A steady clock is used because a change of the system time would distort the measured span.
  const auto t0 = std::chrono::steady_clock::now();
  auto made = player::render_thumbnail(clip_1918(), tmp.path() / "thumbs", "A001C001", "A001C001",
                                       std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "FFmpeg error: Thumbnail of A001C001 was not made within 1 s");
  // Ten seconds leaves slack for a slow machine but is far below the 60 s sleep, so waiting for
  // the script to finish would fail here.
  EXPECT_LT(took, std::chrono::seconds(10));
  // A run that hits the limit is not started a second time.
  EXPECT_EQ(fake.runs().size(), 1u);
}

// A clip on a card that stopped answering: the look at the clip and the picture keep to one
// time limit, though what reads the clip cannot end before the card answers.
TEST_F(ThumbnailTest, AClipOnAStalledCardFailsWithinTheTimeLimit) {
  CutFs card(tmp.path() / "stalled");
  // Where the test file system cannot be mounted, the test is skipped with the reason instead of
  // failing.
  if (!card.mounted()) GTEST_SKIP() << card.why();
  const fs::path clip = card.mount() / "A001C001.mov";
  // The clip is written while the card still answers; after the next line an open on the card
  // would hang, this one included.
  write_file(clip, read_file(clip_small()));
  card.stall_opens(true);
  const fs::path folder = tmp.path() / "thumbs";
  const auto t0 = std::chrono::steady_clock::now();
  auto made = player::render_thumbnail(clip, folder, "A001C001", "A001C001", std::chrono::seconds(2));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "FFmpeg error: Thumbnail of A001C001 was not made within 2 s");
  EXPECT_LT(took, std::chrono::seconds(15));
  // A failed run must leave nothing under the final name, where it could be taken for a finished
  // picture.
  EXPECT_FALSE(fs::exists(folder / "A001C001.jpg"));
  card.stall_opens(false);
  // What read the clip is gone once the card answers, before the card goes.
  const auto reader_left = [&] {
    // Searches the command line of each process for the clip's path. Arguments in cmdline are
    // separated by NUL bytes, so the whole file is read into a string that may contain them.
    // Entries of /proc that are not processes have no such file and give an empty string.
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(clip.string()) != std::string::npos) return true;
    }
    return false;
  };
  // The reader ends some time after the stall is lifted, so the check allows up to 30 s instead of
  // looking once.
  EXPECT_TRUE(eventually([&] { return !reader_left(); }, std::chrono::seconds(30)));
}

// Whatever stands at the thumbnail's name is replaced, never written through or waited on;
// a clip name of three-byte characters makes a name within 255 bytes.
TEST_F(ThumbnailTest, TheThumbnailIsMadeAsItsOwnFileAtANameThatFits) {
  const fs::path outside = tmp.path() / "outside.txt";
  // Its content is compared after the loop; a write that followed the planted link would have
  // replaced "keep".
  write_file(outside, "keep");
  std::string long_name;
  // The three bytes are one UTF-8 character, so a cut at an arbitrary byte could split it and make
  // the stem invalid.
  for (int i = 0; i < 100; ++i) long_name += "\xe6\x98\xa0";  // 300 bytes
  struct Case {
    const char* what;
    std::string name;
    // Puts the obstacle at the final path before the picture is made. It returns nothing, which
    // ASSERT_EQ needs in the function that uses it.
    std::function<void(const fs::path&)> plant;
  };
  // Each obstacle would trap a plain open for writing: the first link leads to a foreign file, the
  // FIFO blocks until someone reads it, and the dangling link would create a file at its target.
  const std::vector<Case> cases = {
      {"a link to a file outside", "A001C007", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a FIFO", "A001C008", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a dangling link", "A001C009", [&](const fs::path& at) { fs::create_symlink(tmp.path() / "none", at); }},
      {"nothing, under a long name", long_name, [](const fs::path&) {}},
  };
  const fs::path folder = tmp.path() / "thumbs";
  fs::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stem is worked out first so that the obstacle stands exactly where the finished picture
    // has to go.
    const std::string stem = player::thumbnail_stem(c.name, "c7");
    EXPECT_TRUE(base::is_valid_utf8(stem));
    c.plant(folder / (stem + ".jpg"));
    auto made = player::render_thumbnail(clip_1918(), folder, stem, c.name, std::chrono::seconds(30));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_LE(made->filename().string().size(), 255u);
    // symlink_status looks at the entry itself. A check that follows links would also accept a
    // link to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*made)));
    auto probe = platform::run_process("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                                   "csv=p=0", made->string()});
    ASSERT_TRUE(probe && probe->exit_code == 0);
    EXPECT_EQ(probe->stdout_text, "mjpeg\n");
  }
  EXPECT_EQ(read_file(outside), "keep");
  std::vector<std::string> left;
  // Partials carry a leading dot, which tells them apart from the finished pictures in the same
  // folder.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "no partial is left";
}

// A "%" in a clip's name is a character of its name, never ffmpeg's frame-number pattern
// (which wrote "A001" for "A%03d" and left the hidden partial behind).
TEST_F(ThumbnailTest, PercentSignsInAClipNameAreKeptAsTheyAre) {
  const fs::path folder = tmp.path() / "thumbs";
  // The names cover a padded number, two numbers, a doubled sign that a pattern would fold into
  // one, a lone sign at the end and a letter that is no number pattern.
  for (const std::string name : {"A%03d", "B%d%d", "C%%", "50%", "D%s"}) {
    SCOPED_TRACE(name);
    const std::string stem = player::thumbnail_stem(name, "c7");
    // Nothing has created the folder yet, so the first round also shows that render_thumbnail
    // makes it.
    auto made = player::render_thumbnail(clip_small(), folder, stem, name, std::chrono::seconds(30));
    ASSERT_TRUE(made) << made.error().message();
    // The returned path must hold the name character for character, so neither the stem nor the
    // move to the final name may alter the signs.
    EXPECT_EQ(*made, folder / (name + ".jpg"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*made)));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "no partial is left";
}

// The card's folder in the thumbnails folder is ours: a link there is replaced by a folder
// (nothing is written where it led), a file or a FIFO there fails the command clearly.
TEST_F(ThumbnailTest, TheCardsFolderIsAFolderOfOurOwn) {
  add_card("A001C007", clip_small());
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  const fs::path folder = app.paths().thumbnails_dir / "card-1";
  // Only the parent is created, which leaves the name card-1 free for the link.
  fs::create_directories(folder.parent_path());
  // The link leads to an existing folder, so a check that follows links would accept it and the
  // picture would land outside.
  fs::create_directory_symlink(outside, folder);
  auto [ok, text] = call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}});
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(json::parse(text), (folder / "A001C007.jpg").string());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "A001C007.jpg")));
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing is written where the link led";

  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } others[] = {{"a file", [](const fs::path& at) { write_file(at, "keep"); }},
                {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }}};
  for (const auto& o : others) {
    SCOPED_TRACE(o.what);
    // The planters need a free name: the first round clears the folder made above, the second the
    // file planted before it.
    fs::remove_all(folder);
    o.plant(folder);
    EXPECT_EQ(call("generate_thumbnail", {{"cardId", "card-1"}, {"clipId", "c7"}}),
              std::make_pair(false, std::string(R"("FFmpeg error: Failed to create thumbnail dir: Not a directory")")));
    // Only the regular file is read back; opening a FIFO that has no writer would block the test.
    if (fs::is_regular_file(fs::symlink_status(folder))) EXPECT_EQ(read_file(folder), "keep");
  }
}

// The partial of a run Holvex did not live to finish goes with the next run of its
// thumbnail; a young one (another run's at work) and other names stay.
TEST_F(ThumbnailTest, APartialLeftByARunThatDiedGoesWithTheNextRun) {
  const fs::path folder = tmp.path() / "thumbs";
  fs::create_directories(folder);
  // An hour back in time marks a partial as abandoned; one with a fresh time may belong to a run
  // still working.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Only the first file meets every condition: a leading dot, the exact stem A001, a token of 16
  // hex digits, the ending .jpg and an old time. Each other row breaks one of them. The token in
  // the fourth has the right length but is not hexadecimal, and the fifth belongs to the stem
  // A0012.
  const struct {
    std::string name;
    bool old;
    bool stays;
  } files[] = {{".A001.0123456789abcdef.jpg", true, false},
               {".A001.0123456789abcdef.jpg.keep", true, true},
               {".A001.fedcba9876543210.jpg", false, true},
               {".A001.not-a-token-here.jpg", true, true},
               {".A0012.0123456789abcdef.jpg", true, true},
               {"A001.0123456789abcdef.jpg", true, true}};
  for (const auto& f : files) {
    write_file(folder / f.name, "half");
    // The time is set after the file is written, since writing would set it to now again.
    if (f.old) fs::last_write_time(folder / f.name, old);
  }
  auto made = player::render_thumbnail(clip_small(), folder, "A001", "A001", std::chrono::seconds(30));
  ASSERT_TRUE(made) << made.error().message();
  for (const auto& f : files) EXPECT_EQ(fs::exists(folder / f.name), f.stays) << f.name;
}

TEST(ThumbnailStemTest, NamesAreMadeSafeWithTheClipIdAndClipAsFallbacks) {
  struct Case {
    const char* name;
    const char* id;
    const char* stem;
  };
  // The results fit separators becoming underscores and dots and blanks at the ends being dropped:
  // "../x" turns into ".._x" and then "_x". A name with nothing left falls back to the id, which
  // is cleaned the same way, so "../.." gives "_". If the id is used up too, the stem is "clip".
  for (const Case& c : {Case{"A001C007_240101_R1AB", "c7", "A001C007_240101_R1AB"}, Case{"../x", "c7", "_x"},
                        Case{"a/b\\c", "c7", "a_b_c"}, Case{"..", "c7", "c7"}, Case{" . ", "", "clip"},
                        Case{"", "../..", "_"}, Case{"..", "..", "clip"}})
    EXPECT_EQ(player::thumbnail_stem(c.name, c.id), c.stem) << c.name;
}

// Long names are cut at a whole character; two clips whose cut names meet stay apart.
TEST(ThumbnailStemTest, LongNamesAreCutAtAWholeCharacterAndKeptApart) {
  std::string wide;
  for (int i = 0; i < 119; ++i) wide += "\xe6\x98\xa0";  // 357 bytes, 119 characters
  for (const std::string& name : {wide, std::string(119, 'a') + "\xe6\x98\xa0", std::string(400, 'b')}) {
    const std::string stem = player::thumbnail_stem(name, "c7");
    EXPECT_TRUE(base::is_valid_utf8(stem));
    // This allows a stem of at most 229 bytes. A partial adds a dot in front, then a dot, 16 hex
    // digits and ".jpg", 22 bytes in all, so its name stays within 251 of the 255 bytes.
    EXPECT_LE(stem.size() + 4, 255u - 22) << "room for the partial's name";
    // For these names the stem is a plain prefix: nothing is replaced and no suffix is added.
    EXPECT_TRUE(name.starts_with(stem));
  }
  model::ClipInfo a, b;
  a.id = "aaaaaaaa-1";
  b.id = "bbbbbbbb-2";
  // The names differ only in their last byte, after 357 equal ones, so the cut removes the
  // difference.
  a.name = wide + "A";
  b.name = wide + "B";
  const std::vector<model::ClipInfo> card = {a, b};
  // The whole card is passed along because a clash can only be seen by comparing a clip with its
  // neighbours.
  const std::string sa = player::card_thumbnail_stem(a, card), sb = player::card_thumbnail_stem(b, card);
  EXPECT_NE(sa, sb);
  // The nine bytes of "_aaaaaaaa" count towards the limit as well, so the cut has to leave room
  // for them.
  EXPECT_LE(sa.size() + 22, 255u);
  EXPECT_TRUE(sa.ends_with("_aaaaaaaa"));
}

}  // namespace
}  // namespace holvex::test
