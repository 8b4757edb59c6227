/*
 * Checks how clips are opened, decoded, stepped, sought and shuttled, at two levels. The
 * DecoderTest cases drive a whole player: they open a clip, send a command, wait for the position
 * event it causes and then read the frame answer, so a clip must be open before a command is sent.
 * The DecoderStateTest cases work on a decoder state directly and take each frame out of a channel
 * themselves, which makes them free of timing. Pictures are compared with ffmpeg's own conversion,
 * numbers with exact time stamps. The last two tests cover the arithmetic behind frame numbers and
 * timecodes.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "base/log.hpp"
#include "player/media.hpp"
#include "player/player_support.hpp"
#include "player/seeking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using player::ClipMediaInfo;

// Adds nothing to PlayerFixture; it gives these tests a suite name of their own.
class DecoderTest : public PlayerFixture {};

TEST_F(DecoderTest, OpenAnswersTheClipsInfoInKeyOrderAndPauses) {
  auto info = player::open_player_clip(*p, clip_1918().string());
  ASSERT_TRUE(info) << info.error().message();
  // Compared as text, not as parsed JSON, because the order of the keys and the spelling of 25.0
  // and null are part of what is checked.
  EXPECT_EQ(to_json_text(info->to_json()),
            R"({"total_frames":260,"fps":25.0,"width":1918,"height":1080,"audio_channels":0,"codec":"h264",)"
            R"("start_timecode":{"hours":1,"minutes":0,"seconds":0,"frames":0,"fps":25.0},)"
            R"("transfer_function":null,"color_space":null})");
  EXPECT_EQ(player::playback_state(*p), player::PlaybackState::Paused);
  // No picture is on screen yet, so the position has no timecode, although the clip's start
  // timecode is already known.
  EXPECT_EQ(player::playback_position(*p), (player::PlaybackPosition{0, std::nullopt, 260, 0.0}));
  const auto states = sink.named("player-state-changed");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].payload, "\"Paused\"");
  EXPECT_EQ(frame().status, 204) << "an open sends no picture";
  EXPECT_TRUE(player::audio_channels(*p).empty());
}

TEST_F(DecoderTest, AStepShowsFrameZeroExactlyAsFfmpegScalesIt) {
  const fs::path clip = clip_1918();
  ASSERT_TRUE(player::open_player_clip(*p, clip.string()));
  // The first step after an open shows frame 0, not frame 1: the counter names the next frame to
  // show, and the open has shown none.
  const json pos = after(DecoderCommand::of(Kind::StepForward));
  EXPECT_EQ(pos, json::parse(R"({"frame_number":0,"timecode":{"hours":1,"minutes":0,"seconds":0,"frames":0,)"
                             R"("fps":25.0},"duration_frames":260,"progress":0.0})"));

  const auto r = frame();
  ASSERT_EQ(r.status, 200);
  // An ordered list, so the order of the headers is checked as well. A page from another origin
  // can read the X-Frame headers only because the last entry exposes them. X-Frame-Transfer is
  // sent even though the clip states no transfer function.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/octet-stream"},
      {"X-Frame-Width", "1918"},
      {"X-Frame-Height", "1080"},
      {"X-Frame-Number", "0"},
      {"X-Frame-PTS", "0"},
      {"X-Frame-Timecode", "01:00:00:00"},
      {"X-Frame-Transfer", ""},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers",
       "X-Frame-Width, X-Frame-Height, X-Frame-Number, X-Frame-PTS, X-Frame-Timecode, X-Frame-Transfer"},
  };
  EXPECT_EQ(r.headers, expected);
  {
    // The current frame is shared with the running player, so it is read under its lock. The block
    // ends the lock before the slow ffmpeg run below.
    std::shared_lock lock(p->current_frame->mu);
    EXPECT_EQ(p->current_frame->frame->stride, 7680u) << "7672 bytes of pixels rounded up to 32";
  }

  TempDir tmp;
  const fs::path ref = tmp.path() / "frame0.rgba";
  // Untagged HD: the BT.709 matrix, limited range.
  auto made = platform::run_process(
      "ffmpeg", {"-v", "error", "-i", clip.string(), "-frames:v", "1", "-vf",
                 "scale=in_color_matrix=bt709:in_range=tv:flags=bilinear,format=rgba", "-f", "rawvideo", "-y",
                 ref.string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  const std::string want = read_file(ref);
  // 1918 × 4 bytes × 1080 rows. The stored picture pads each row to 7680 bytes, so the body must
  // leave the padding out to match this size.
  ASSERT_EQ(want.size(), 8'285'760u);
  ASSERT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want) << "the body differs from ffmpeg's RGBA picture";
}

TEST_F(DecoderTest, SeeksLandOnTheExactFrameWithItsTimeStampAndTimecode) {
  // The line looked for at the end is a debug message, so the level is lowered before the first
  // seek.
  base::log::set_source_level("holvex_lib::player::seeking", spdlog::level::debug);
  LogCapture seeking("holvex_lib::player::seeking");
  ASSERT_TRUE(player::open_player_clip(*p, clip_1918().string()));
  // One frame lasts 512 ticks here, so frame 237 has time stamp 237 × 512 = 121344, and as 9 × 25
  // + 12 it falls 9 seconds and 12 frames after the start. The order of the targets matters too:
  // they go backwards, to both ends, and finally from 259 to 258, which needs a decoder that works
  // again after it was flushed.
  struct Case {
    std::uint64_t target;
    const char* pts;
    const char* timecode;
  };
  // 259 is the last frame: a decoder with B-frames holds it until it is flushed.
  for (const Case& c :
       {Case{250, "128000", "01:00:10:00"}, Case{237, "121344", "01:00:09:12"}, Case{0, "0", "01:00:00:00"},
        Case{259, "132608", "01:00:10:09"}, Case{258, "132096", "01:00:10:08"}}) {
    const json pos = after(DecoderCommand::seek(c.target));
    EXPECT_EQ(pos["frame_number"], c.target);
    const auto r = frame();
    EXPECT_EQ(header(r, "X-Frame-Number"), std::to_string(c.target));
    EXPECT_EQ(header(r, "X-Frame-PTS"), c.pts) << c.target;
    EXPECT_EQ(header(r, "X-Frame-Timecode"), c.timecode) << c.target;
  }
  EXPECT_TRUE(seeking.has("Seeking to frame 250 (pts 128000)"));
}

// MXF keeps the timecode with the file, not with its picture.
TEST_F(DecoderTest, AnMxfClipTakesItsTimecodeFromTheContainer) {
  const auto clip = test_media("tc-10020000.mxf", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v",
                                                   "50", "-c:v", "mpeg2video", "-timecode", "10:02:00:00"});
  auto info = player::open_player_clip(*p, clip.string());
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->start_timecode);
  EXPECT_EQ(player::timecode_text(*info->start_timecode), "10:02:00:00");
  EXPECT_EQ(info->start_timecode->fps, 25.0);
  // Twenty frames are less than one second at 25, so only the frame field moves away from the
  // start timecode.
  const json pos = after(DecoderCommand::seek(20));
  EXPECT_EQ(pos["timecode"]["hours"], 10);
  EXPECT_EQ(pos["timecode"]["minutes"], 2);
  EXPECT_EQ(pos["timecode"]["frames"], 20);
  EXPECT_EQ(header(frame(), "X-Frame-Timecode"), "10:02:00:20");
}

TEST_F(DecoderTest, ASeekPastTheEndNamesTheLastFrameAndSendsNothing) {
  LogCapture decoder("holvex_lib::player::decoder");
  ASSERT_TRUE(player::open_player_clip(*p, clip_1918().string()));
  // Sent without waiting for a position event, because a failed seek produces none. The log line
  // below is what shows that the command was handled.
  p->send(DecoderCommand::seek(400));
  const std::string line = "Seek failed: Decoder error: Reached end of stream at frame 259, target was 400";
  EXPECT_TRUE(eventually([&] { return decoder.has(line); })) << ::testing::PrintToString(decoder.lines());
  // Means something only after the failure has been logged; earlier, the count could be zero
  // because nothing had run yet.
  EXPECT_EQ(positions(), 0u);
  EXPECT_EQ(after(DecoderCommand::seek(10))["frame_number"], 10) << "a seek brings the clip back";
}

TEST_F(DecoderTest, TheCounterNamesTheNextFrameAfterSeeksAndSteps) {
  ASSERT_TRUE(player::open_player_clip(*p, clip_1918().string()));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(after(DecoderCommand::of(Kind::StepForward))["frame_number"], i);
  // Frame 9 is on screen: one back is 8, not 9 again.
  EXPECT_EQ(after(DecoderCommand::of(Kind::StepBackward))["frame_number"], 8);
  // Showing frame 8 left the counter at 9, so the step forward gives 9, neither 8 again nor the 10
  // that was due before the step back.
  EXPECT_EQ(after(DecoderCommand::of(Kind::StepForward))["frame_number"], 9);

  // A seek leaves the counter one past its target, just as a step does, so the step after it must
  // decode 41. The two steps back that follow then give 40 and 39.
  EXPECT_EQ(after(DecoderCommand::seek(40))["frame_number"], 40);
  const json next = after(DecoderCommand::of(Kind::StepForward));
  EXPECT_EQ(next["frame_number"], 41) << "the picture after frame 40 is 41, with 41's timecode";
  // 41 is 25 + 16, hence frame 16 of the next second.
  EXPECT_EQ(next["timecode"]["frames"], 16);
  EXPECT_EQ(header(frame(), "X-Frame-PTS"), std::to_string(41 * 512));
  EXPECT_EQ(after(DecoderCommand::of(Kind::StepBackward))["frame_number"], 40);
  EXPECT_EQ(after(DecoderCommand::of(Kind::StepBackward))["frame_number"], 39);

  // At the start a step back stays at frame 0.
  EXPECT_EQ(after(DecoderCommand::seek(0))["frame_number"], 0);
  EXPECT_EQ(after(DecoderCommand::of(Kind::StepBackward))["frame_number"], 0);
}

// 4K DNxHR frames fill FFmpeg's probe after one or two, so the stream states no average
// rate: the clip still plays at its edit rate, with its length in frames.
TEST(DecoderStateTest, A4kIntraFrameMxfKnowsItsRate) {
  const fs::path clip = test_media("dnxhr-hq-4k-5.mxf", {"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=25",
                                                        "-frames:v", "5", "-c:v", "dnxhd", "-profile:v", "dnxhr_hq",
                                                        "-pix_fmt", "yuv422p"});
  // The result is a pair: the decoder state first, the clip's info second.
  auto opened = player::open_decoder_state(clip.string());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->second.fps, 25.0);
  EXPECT_EQ(opened->second.total_frames, 5u);
  // Frame 4 is the last of five, so reaching it shows that the length agrees with what can really
  // be decoded.
  auto last = player::seek_to_frame(opened->first, 4);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->frame_number, 4u);
}

// Colour bars converted by the player and by ffmpeg with the matrix the clip calls for.
TEST(DecoderStateTest, ColourBarsAreConvertedWithTheClipsOwnMatrix) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string size;
    std::vector<std::string> tags;
    std::string matrix;  // the one ffmpeg is told to use
  };
  // A tag outranks the picture size: the last clip is 720 lines high, yet its smpte170m tag calls
  // for bt601. Without a tag the size decides, giving bt709 at 720 lines and bt601 at 360.
  const std::vector<Case> cases = {
      {"bars-709-tagged.mp4", "1280x720", {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"},
       "bt709"},
      {"bars-720-untagged.mp4", "1280x720", {}, "bt709"},
      {"bars-360-untagged.mp4", "640x360", {}, "bt601"},
      {"bars-601-tagged.mp4", "1280x720", {"-colorspace", "smpte170m"}, "bt601"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "smptehdbars=size=" + c.size + ":rate=25", "-frames:v", "1",
                                     "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), c.tags.begin(), c.tags.end());
    const fs::path clip = test_media(c.name, args);
    auto opened = player::open_decoder_state(clip.string());
    ASSERT_TRUE(opened) << opened.error().message();
    auto [tx, rx] = player::make_channel<player::DecodedFrame>();
    ASSERT_TRUE(player::decode_next_frame(opened->first, tx));
    std::optional<player::DecodedFrame> f;
    // No wait is needed: the decode call above has already put its frame into the channel when it
    // returns.
    rx.try_recv(f);
    ASSERT_TRUE(f);
    auto reference = [&](const std::string& matrix) {
      const fs::path out = tmp.path() / (c.name + "." + matrix + ".rgba");
      auto run = platform::run_process(
          "ffmpeg", {"-v", "error", "-i", clip.string(), "-frames:v", "1", "-vf",
                     "scale=in_color_matrix=" + matrix + ":in_range=tv:flags=bilinear,format=rgba", "-f", "rawvideo",
                     "-y", out.string()});
      // A gtest ASSERT returns without a value, so it cannot be used in a lambda that returns one;
      // EXPECT records the failure and goes on.
      EXPECT_TRUE(run && run->exit_code == 0);
      return read_file(out);
    };
    // The largest difference of one channel between the player's picture and ffmpeg's.
    auto largest_difference = [&](const std::string& want) {
      int worst = 0;
      // ffmpeg's rows are packed, while the player's lie `stride` bytes apart, so the two pictures
      // need separate row offsets.
      const std::size_t row = std::size_t{f->width} * 4;
      EXPECT_EQ(want.size(), row * f->height);
      // The second condition stops at the last whole row of a reference that came out too short.
      // The bytes of `want` are cast to unsigned first, since a plain char can be signed and 200
      // would then read as -56.
      for (std::size_t y = 0; y < f->height && (y + 1) * row <= want.size(); ++y)
        for (std::size_t x = 0; x < row; ++x)
          worst = std::max(worst, std::abs(int(f->data[y * f->stride + x]) - int(std::uint8_t(want[y * row + x]))));
      return worst;
    };
    // A difference of 2 in a channel is allowed for rounding. The check after it needs more than
    // 10 for the wrong matrix, so the two results cannot overlap.
    EXPECT_LE(largest_difference(reference(c.matrix)), 2);
    // The other matrix shifts the bars visibly: the comparison tells them apart.
    EXPECT_GT(largest_difference(reference(c.matrix == "bt709" ? "bt601" : "bt709")), 10);
  }
}

TEST(DecoderStateTest, SequentialDecodingGivesEveryFrameThenEndOfStream) {
  auto opened = player::open_decoder_state(clip_1918().string());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& state = opened->first;
  auto [tx, rx] = player::make_channel<player::DecodedFrame>();
  std::uint64_t count = 0, last = 0;
  for (;;) {
    auto r = player::decode_next_frame(state, tx);
    if (!r) {
      // The end arrives as an error value, and the message tells it apart from a real decoding
      // failure, which would also leave the loop.
      EXPECT_EQ(r.error().message(), "Decoder error: End of stream");
      break;
    }
    std::optional<player::DecodedFrame> f;
    // Each successful decode must have sent a frame; a call that succeeds without one fails here.
    ASSERT_EQ(rx.try_recv(f), player::RecvStatus::Value);
    EXPECT_EQ(f->frame_number, count);
    last = f->frame_number;
    ++count;
  }
  EXPECT_EQ(count, 260u) << "the frames the decoder held at the end of the input are shown too";
  EXPECT_EQ(last, 259u);
  // Asking again after the end gives the same answer, so the state does not start over by itself.
  EXPECT_EQ(player::decode_next_frame(state, tx).error().message(), "Decoder error: End of stream");
  // Dropping the receiver closes the channel. Sending then reports an error, which tells a
  // decoding loop that nobody wants its frames any more.
  rx.reset();
  EXPECT_EQ(player::seek_and_send(state, 3, tx).error().message(), "Decoder error: Frame channel closed");
}

// Playing holds the frame channel's frames, the one on screen and the answers the page still
// reads: their pixel buffers come back to the clip's pool, and one lent to an answer is not
// written over while the answer holds it.
TEST(DecoderStateTest, PlayingAClipReusesItsPixelBuffersButNotOneLentToAnAnswer) {
  auto opened = player::open_decoder_state(clip_small().string());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& state = opened->first;
  auto [tx, rx] = player::make_channel<player::DecodedFrame>();
  // Plays the part of a full frame channel, while `slot` plays the screen; together they keep as
  // many buffers in use as real playback does.
  std::deque<player::DecodedFrame> queued;
  player::CurrentFrameSlot slot;
  std::optional<player::FrameResponse> held;
  std::string held_pixels;
  std::uint64_t count = 0;
  while (player::decode_next_frame(state, tx)) {
    std::optional<player::DecodedFrame> f;
    ASSERT_EQ(rx.try_recv(f), player::RecvStatus::Value);
    queued.push_back(std::move(*f));
    ++count;
    // With a capacity of 16, the 17th frame is the first to push one out: frame 0 moves to the
    // slot. From then on each new frame replaces the one in the slot, whose buffer becomes free
    // for reuse.
    if (queued.size() <= player::kFrameChannelCapacity) continue;
    slot.frame = std::move(queued.front());
    queued.pop_front();
    if (held) continue;
    // One answer is taken, when the first frame reaches the slot, and kept through the rest of the
    // clip. Its buffer must stay out of use although the slot moves on.
    held = player::serve_player_frame(slot);
    ASSERT_EQ(static_cast<const void*>(held->body.data()), slot.frame->data.get()) << "lent, not copied";
    // A real copy, because the view points into the lent buffer and would change along with it.
    held_pixels = std::string(held->body.view());
  }
  // All fifty frames must have passed through for the limit below to mean anything: with a
  // capacity of 16 it allows 19 buffers, so many of them must have been used more than once.
  ASSERT_EQ(count, 50u);
  ASSERT_TRUE(held);
  // The 16 queued, the one on screen, the one lent and the one being made.
  EXPECT_LE(state.pixels->allocated(), player::kFrameChannelCapacity + 3);
  EXPECT_TRUE(held->body.view() == held_pixels) << "a buffer lent to an answer was written over";
}

TEST(DecoderStateTest, AClipStartingAt1_4sNumbersItsFramesFromItsStartInBothDirections) {
  auto opened = player::open_decoder_state(clip_offset_30().string());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& state = opened->first;
  EXPECT_EQ(opened->second.total_frames, 0u) << "the stream has no duration";
  auto [tx, rx] = player::make_channel<player::DecodedFrame>();
  std::optional<player::DecodedFrame> f;
  // Numbers count from the clip's first time stamp, not from time zero, so the first picture is 0
  // although its time stamp is not.
  for (std::uint64_t n : {0u, 1u, 2u}) {
    ASSERT_TRUE(player::decode_next_frame(state, tx));
    rx.try_recv(f);
    EXPECT_EQ(f->frame_number, n) << "in sequence, the first frame is 0";
  }
  // The first target lies behind the frames just decoded, so it also makes the state go back. An
  // unknown length of 0 must not make these targets look out of range.
  for (std::uint64_t target : {0u, 1u, 15u, 29u}) {
    auto s = player::seek_to_frame(state, target);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->frame_number, target) << "a seek numbers the same frame the same way";
  }
  // With no length stated, the end shows itself only through decoding, so the message can name the
  // last frame that was really seen.
  EXPECT_EQ(player::seek_to_frame(state, 30).error().message(),
            "Decoder error: Reached end of stream at frame 29, target was 30");
}

// J/K/L: backwards one frame at a time, forwards four at a time, K holds the frame on screen.
TEST_F(DecoderTest, TheShuttleRunsBackwardsAndFasterFromTheFrameOnScreen) {
  ASSERT_TRUE(player::open_player_clip(*p, clip_1918().string()));
  EXPECT_EQ(after(DecoderCommand::seek(120))["frame_number"], 120);
  // The numbers the presenter puts on screen from the n-th position event on.
  auto shown_from = [&](std::size_t n, std::size_t count) {
    // `n` counts events from 1. With n = 2 and count = 20 it waits for 21 events and then reads
    // indices 1 to 20. The long limit leaves room for playback in real time.
    EXPECT_TRUE(eventually([&] { return positions() >= n + count - 1; }, std::chrono::seconds(60)));
    std::vector<std::uint64_t> out;
    const auto all = sink.named("player-position");
    for (std::size_t i = n - 1; i < all.size() && out.size() < count; ++i)
      out.push_back(json::parse(all[i].payload)["frame_number"].get<std::uint64_t>());
    return out;
  };
  // The numbers are cast to signed before subtracting; in unsigned arithmetic 118 - 119 would wrap
  // instead of giving -1.
  auto steps_of = [](const std::vector<std::uint64_t>& v) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 1; i < v.size(); ++i) out.push_back(std::int64_t(v[i]) - std::int64_t(v[i - 1]));
    return out;
  };

  // Taken before playing starts, so the event of the seek to 120 is left out and the first number
  // read is the first one the shuttle shows.
  std::size_t next = positions() + 1;
  player::player_set_speed(*p, -1.0);
  player::player_play(*p);
  auto back = shown_from(next, 20);
  ASSERT_EQ(back.size(), 20u);
  EXPECT_EQ(back[0], 119u) << "reverse starts from the frame on screen";
  // Twenty frames, 119 down to 100, have 19 differences between them.
  EXPECT_EQ(steps_of(back), std::vector<std::int64_t>(19, -1));

  player::player_pause(*p);
  // Read after the pause, as playback may have gone beyond the twenty frames looked at. The exact
  // stopping point is not fixed, so the forward run is measured from here.
  const std::uint64_t held = player::playback_position(*p).frame_number;
  next = positions() + 1;
  player::player_set_speed(*p, 4.0);
  player::player_play(*p);
  auto fast = shown_from(next, 10);
  ASSERT_EQ(fast.size(), 10u);
  // The first picture is already a full stride of four away; the held frame is not shown a second
  // time.
  EXPECT_EQ(fast[0], held + 4) << "forward starts from the frame on screen";
  EXPECT_EQ(steps_of(fast), std::vector<std::int64_t>(9, 4));

  // K: the frame on screen stays.
  player::player_pause(*p);
  const auto kept = player::playback_position(*p).frame_number;
  EXPECT_EQ(header(frame(), "X-Frame-Number"), std::to_string(kept));
  // A step moves by one frame even though the speed is still 4, and it counts from the picture on
  // screen, not from frames decoded ahead of it.
  EXPECT_EQ(after(DecoderCommand::of(Kind::StepForward))["frame_number"], kept + 1);
}

TEST_F(DecoderTest, OpenFailuresLeaveThePlayerStopped) {
  TempDir tmp;
  const auto fifo = tmp.path() / "pipe.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The path is a std::string because one case has a NUL inside; as a plain C string it would end
  // at "/tmp/a". That case passes its length, 12, for the same reason.
  struct Case {
    std::string path;
    std::string error;
  };
  // Sound with cover art: the picture is the file's, not a clip's.
  const auto cover = test_media("tone-cover.m4a", {"-f", "lavfi", "-i", "sine=d=2", "-f", "lavfi", "-i",
                                                   "color=red:s=64x64:d=1", "-map", "0", "-map", "1", "-c:a", "aac",
                                                   "-c:v", "mjpeg", "-disposition:v", "attached_pic", "-frames:v", "1"});
  for (const Case& c : {Case{audio_only().string(), "Decoder error: No video stream found"},
                        Case{cover.string(), "Decoder error: No video stream found"},
                        Case{std::string("/tmp/a\0b.mov", 12), "Decoder error: Failed to open input: NUL in path"},
                        Case{(tmp.path() / "missing.mov").string(),
                             "Decoder error: Failed to open input: No such file or directory"},
                        // Refused at once: its open would wait for a writer that never comes.
                        Case{fifo.string(), "Decoder error: Failed to open input: not a regular file"},
                        Case{tmp.path().string(), "Decoder error: Failed to open input: not a regular file"}}) {
    auto r = player::open_player_clip(*p, c.path);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(player::playback_state(*p), player::PlaybackState::Stopped);
    // The thread record is guarded by its own mutex. A failed open must leave it empty, or threads
    // without a clip would stay behind.
    std::lock_guard lock(p->threads_mu);
    EXPECT_FALSE(p->threads.has_value());
  }
  // Looked at once after all the failures: none of them may announce a state, since the player was
  // stopped before and still is.
  EXPECT_TRUE(sink.named("player-state-changed").empty());
  // The handle still opens a good clip afterwards.
  EXPECT_TRUE(player::open_player_clip(*p, clip_small().string()));
}

TEST_F(DecoderTest, AudioChannelsAreCountedAndTheirFlagsKept) {
  auto info = player::open_player_clip(*p, clip_small().string());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->audio_channels, 2u);
  // Channel indices start at 0 while labels start at 1, so index 1 mutes "Ch 2". The first flag is
  // mute, the second solo.
  player::set_audio_channel_state(*p, 1, true, false);
  player::set_audio_channel_state(*p, 5, true, true);  // no such channel: nothing changes
  const auto ch = player::audio_channels(*p);
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].label, "Ch 1");
  EXPECT_EQ(ch[1].label, "Ch 2");
  EXPECT_EQ(ch[1].index, 1u);
  EXPECT_TRUE(!ch[0].muted && !ch[0].soloed && ch[1].muted && !ch[1].soloed);
}

TEST(FrameNumbersTest, TimeStampsAndFrameNumbersConvertBothWays) {
  // At 25 frames a second one frame lasts 12800 / 25 = 512 ticks, so frame 250 is at 128000.
  const AVRational tb{1, 12800};
  EXPECT_EQ(player::target_timestamp(250, tb, 25.0), 128000);
  EXPECT_EQ(player::target_timestamp(237, tb, 25.0), 121344);
  // Unusable rates must still give a defined result: NaN gives 0, while a rate of 0 divides to
  // infinity and is clamped to the largest value.
  EXPECT_EQ(player::target_timestamp(5, tb, std::nan("")), 0);
  EXPECT_EQ(player::target_timestamp(5, tb, 0.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(player::frame_number_from_pts(128000, tb, 25.0), 250u);
  // A time stamp before zero is held at frame 0; converted directly to unsigned it would become a
  // huge number.
  EXPECT_EQ(player::frame_number_from_pts(-512, tb, 25.0), 0u);
  EXPECT_EQ(player::frame_number_from_pts(1400, {1, 1000}, 30.0), 42u);
  EXPECT_EQ(player::frame_number_from_pts(1433, {1, 1000}, 30.0), 43u);  // 42.99 rounds up
  EXPECT_EQ(player::frame_number_from_pts(5, tb, std::nan("")), 0u);
  // A half rounds up, and too large a value is clamped first, because converting an out-of-range
  // double to an integer is undefined in C++.
  EXPECT_EQ(player::saturating_round_u64(2.5), 3u);
  EXPECT_EQ(player::saturating_round_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(FrameTimecodeTest, CountsFromTheStartTimecodeAtTheRoundedRate) {
  struct Case {
    model::Timecode start;
    std::uint64_t n;
    std::optional<model::Timecode> want;
  };
  // Thirty frames from here are one second and five frames at 25, so the first case ends at
  // 01:00:01:05.
  const model::Timecode one_hour{1, 0, 0, 0, 25.0};
  for (const Case& c : {
           Case{one_hour, 30, model::Timecode{1, 0, 1, 5, 25.0}},
           Case{one_hour, 237, model::Timecode{1, 0, 9, 12, 25.0}},
           Case{{23, 59, 59, 24, 25.0}, 1, model::Timecode{24, 0, 0, 0, 25.0}},  // not reduced to a day
           Case{{0, 0, 0, 0, 29.97}, 30, model::Timecode{0, 0, 1, 0, 29.97}},    // counted at 30
           Case{{1, 0, 0, 0, 0.4}, 3, std::nullopt},                             // rounds to 0
           Case{{1, 0, 0, 0, std::nan("")}, 3, std::nullopt},
           // Drop frame: 00:00:59;29 is followed by 00:01:00;02, every tenth minute keeps ;00.
           Case{{0, 0, 59, 29, 29.97, true}, 1, model::Timecode{0, 1, 0, 2, 29.97, true}},
           Case{{0, 9, 59, 29, 29.97, true}, 1, model::Timecode{0, 10, 0, 0, 29.97, true}},
           Case{{1, 0, 0, 0, 29.97, true}, 1800, model::Timecode{1, 1, 0, 2, 29.97, true}},
           Case{{0, 0, 59, 59, 59.94, true}, 1, model::Timecode{0, 1, 0, 4, 59.94, true}},
           Case{{0, 0, 59, 24, 25.0, true}, 1, model::Timecode{0, 1, 0, 0, 25.0, std::nullopt}},  // no drop at 25
       }) {
    // In drop frame, labels are skipped, not pictures: from 01:00:00;00, 1799 frames lead to
    // 01:00:59;29, and the 1800th jumps over ;00 and ;01 to 01:01:00;02. At 59.94 four labels are
    // skipped instead of two. Where the rate has no drop form, the result also loses the flag, and
    // a rate that rounds to 0 or is NaN gives no timecode.
    EXPECT_EQ(player::frame_timecode(c.start, c.n), c.want) << c.n << " at " << c.start.fps;
  }
  // The drop flag decides the last separator: a semicolon with it, a colon without.
  EXPECT_EQ(player::timecode_text({1, 0, 0, 2, 29.97, true}), "01:00:00;02");
  EXPECT_EQ(player::timecode_text({1, 0, 0, 2, 25.0, std::nullopt}), "01:00:00:02");
}

}  // namespace
}  // namespace holvex::test
