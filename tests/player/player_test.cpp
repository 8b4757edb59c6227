#include <gtest/gtest.h>

#include "player/media.hpp"
#include "player/player_support.hpp"
#include "support/cut_fs.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Threads of this process named as the player names its two (FFmpeg's decoding threads take
// the name of the decoder thread that starts them).
int player_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const std::string comm = read_file(task.path() / "comm");
    if (comm == "holvex-decoder\n" || comm == "holvex-presente\n") ++n;
  }
  return n;
}

// True while the decoder thread waits in the kernel (state D: a read, or a page being read).
bool decoder_waits_in_kernel() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const std::string stat = read_file(task.path() / "stat");
    if (stat.find("(holvex-decoder) D ") != std::string::npos) return true;
  }
  return false;
}

// A joined thread can still be listed for a moment, until the kernel has released it.
bool no_player_threads() {
  return eventually([] { return player_threads() == 0; });
}

class PlayerHandleTest : public PlayerFixture {};

TEST_F(PlayerHandleTest, BeforeAnyOpenTheHandleIsStoppedAndEmpty) {
  EXPECT_EQ(to_json_text(player::serialize_playback_state(player::playback_state(*p))), "\"Stopped\"");
  EXPECT_EQ(to_json_text(player::serialize_playback_position(player::playback_position(*p))),
            R"({"frame_number":0,"timecode":null,"duration_frames":0,"progress":0.0})");
  EXPECT_EQ(frame().headers, (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(frame().status, 204);
  // Play is taken in any state; nothing plays.
  player::player_play(*p);
  EXPECT_EQ(player::playback_state(*p), player::PlaybackState::Playing);
  p->send(DecoderCommand::of(Kind::StepForward));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(positions(), 0u);
  ASSERT_EQ(sink.named("player-state-changed").size(), 1u);
  EXPECT_EQ(sink.named("player-state-changed")[0].payload, "\"Playing\"");
}

TEST_F(PlayerHandleTest, PlayPausesAndStopKeepTheDuration) {
  ASSERT_TRUE(player::open_player_clip(*p, clip_small().string()));
  player::player_play(*p);
  ASSERT_TRUE(eventually([&] { return positions() >= 3; }));
  player::player_pause(*p);
  const auto paused_at = player::playback_position(*p);
  EXPECT_GE(paused_at.frame_number, 2u);
  EXPECT_TRUE(paused_at.progress > 0 && paused_at.progress < 1);
  player::player_stop(*p);
  EXPECT_EQ(player::playback_position(*p), (player::PlaybackPosition{0, std::nullopt, 50, 0.0}));
  EXPECT_EQ(frame().status, 204) << "the slot is emptied on stop";
  EXPECT_TRUE(no_player_threads()) << player_threads();
  std::vector<std::string> states;
  for (const auto& e : sink.named("player-state-changed")) states.push_back(e.payload);
  EXPECT_EQ(states, (std::vector<std::string>{"\"Paused\"", "\"Playing\"", "\"Paused\"", "\"Stopped\""}));
}

// Play over 64 KiB of noise goes on past the packets the decoder refuses, to the last frame,
// and pauses there; from there J plays backwards, and after 4x runs into the end, Play
// starts the clip over.
TEST_F(PlayerHandleTest, PlayGoesThroughDamageToTheEndPausesThereAndGoesOnFromIt) {
  TempDir tmp;
  const auto clip = with_noise(clip_h264_4m(), tmp.path());
  ASSERT_TRUE(player::open_player_clip(*p, clip.string()));
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& e : sink.named("player-state-changed")) out.push_back(e.payload);
    return out;
  };
  auto numbers_from = [&](std::size_t n) {
    std::vector<std::uint64_t> out;
    const auto all = sink.named("player-position");
    for (std::size_t i = n; i < all.size(); ++i) out.push_back(json::parse(all[i].payload)["frame_number"]);
    return out;
  };
  auto paused_again = [&](std::size_t before) {
    return eventually([&] { return states().size() > before && states().back() == "\"Paused\""; },
                      std::chrono::seconds(30));
  };
  EXPECT_EQ(after(DecoderCommand::seek(60))["frame_number"], 60);
  std::size_t from = positions();
  std::size_t changes = states().size();
  player::player_play(*p);
  ASSERT_TRUE(paused_again(changes + 1)) << ::testing::PrintToString(states());
  const auto played = numbers_from(from);
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.back(), 149u) << "play stops at the last frame, not at the damage";
  EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
  EXPECT_GT(std::count_if(played.begin(), played.end(), [](std::uint64_t n) { return n > 100; }), 40);
  EXPECT_EQ(player::playback_state(*p), player::PlaybackState::Paused);
  EXPECT_EQ(player::playback_position(*p).frame_number, 149u);
  EXPECT_EQ(header(frame(), "X-Frame-Number"), "149");

  // J: backwards from the last frame.
  from = positions();
  player::player_set_speed(*p, -1.0);
  player::player_play(*p);
  ASSERT_TRUE(eventually([&] { return numbers_from(from).size() >= 5; }));
  player::player_pause(*p);
  const auto back = numbers_from(from);
  EXPECT_EQ(back[0], 148u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(back[i], back[i - 1] - 1);

  // 4x into the end: paused on the last frame again.
  EXPECT_EQ(after(DecoderCommand::seek(137))["frame_number"], 137);
  changes = states().size();
  player::player_set_speed(*p, 4.0);
  player::player_play(*p);
  ASSERT_TRUE(paused_again(changes + 1)) << ::testing::PrintToString(states());
  EXPECT_EQ(player::playback_position(*p).frame_number, 149u);

  // Play from there: the clip again from its start.
  from = positions();
  player::player_set_speed(*p, 1.0);
  player::player_play(*p);
  ASSERT_TRUE(eventually([&] { return numbers_from(from).size() >= 3; }));
  player::player_pause(*p);
  const auto again = numbers_from(from);
  EXPECT_LT(again[0], 5u) << ::testing::PrintToString(again);
  EXPECT_LT(again[0], again[2]);
}

TEST_F(PlayerHandleTest, OpeningASecondClipWhileOneIsPlayingEndsTheOldThreads) {
  ASSERT_TRUE(player::open_player_clip(*p, clip_small().string()));
  player::player_play(*p);
  ASSERT_TRUE(eventually([&] { return positions() >= 2; }));
  sink.clear();
  auto info = player::open_player_clip(*p, clip_1918().string());
  ASSERT_TRUE(info);
  EXPECT_GT(player_threads(), 0);
  const auto states = sink.named("player-state-changed");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].payload, "\"Paused\"");
  EXPECT_EQ(player::playback_position(*p).duration_frames, 260u);
}

TEST_F(PlayerHandleTest, OpenPlayStopCyclesLeaveNoThreadAndNoFfmpegObject) {
  const std::string clip = clip_small().string();
  const auto before = player::live_ffmpeg_objects();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(player::open_player_clip(*p, clip)) << i;
    player::player_play(*p);
    if (i % 4 == 0) std::this_thread::sleep_for(30ms);  // some cycles stop mid-play, some at once
    player::player_stop(*p);
    ASSERT_TRUE(no_player_threads()) << "cycle " << i << ": " << player_threads();
  }
  EXPECT_EQ(player::live_ffmpeg_objects(), before);
  p.reset();  // the handle itself goes
  EXPECT_TRUE(no_player_threads()) << player_threads();
}

TEST_F(PlayerHandleTest, ADecoderBlockedOnAFullChannelIsReleasedByStop) {
  ASSERT_TRUE(player::open_player_clip(*p, clip_1918().string()));
  // Playing at 25 fps: the decoder fills the 16 frames and waits on the channel.
  player::player_play(*p);
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  player::player_stop(*p);
  // A stuck decoder would never return; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(no_player_threads()) << player_threads();
}

// Stop never waits for a decoder inside a read of a mount that stalls: it ends by itself once
// the read answers.
TEST_F(PlayerHandleTest, StopWhileTheDecoderWaitsOnAStalledReadAnswersAtOnce) {
  TempDir tmp;
  CutFs fs(tmp.path() / "stalled");
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  // Large enough that playing soon needs bytes the kernel has not read ahead.
  const auto source = test_media("player-stall-20s.mxf", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t",
                                                          "20", "-c:v", "mpeg2video", "-q:v", "2"});
  const auto clip = fs.mount() / "clip.mxf";
  write_file(clip, read_file(source));
  ASSERT_TRUE(player::open_player_clip(*p, clip.string()));
  fs.stall_reads(true);
  player::player_set_speed(*p, 8.0);
  player::player_play(*p);
  ASSERT_TRUE(eventually([&] { return fs.stalled_reads() > 0 && decoder_waits_in_kernel(); }, 30s))
      << "the decoder never waited on a read";
  // Joined, it would return only once the read answers; the bound leaves room for a loaded machine.
  auto stopped = std::async(std::launch::async, [&] { player::player_stop(*p); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready) << "stop waited for the stalled read";
  EXPECT_GT(fs.stalled_reads(), 0u) << "the read still waits";
  fs.stall_reads(false);
  stopped.get();
  EXPECT_EQ(player::playback_state(*p), player::PlaybackState::Stopped);
  EXPECT_TRUE(no_player_threads()) << player_threads();
}

TEST_F(PlayerHandleTest, AFrameServedDuringPlaybackKeepsItsPixelsWhileTheDecoderGoesOn) {
  // 320 pixels wide: rows carry no padding, so the body is the frame's own buffer.
  ASSERT_TRUE(player::open_player_clip(*p, clip_small().string()));
  player::player_play(*p);
  ASSERT_TRUE(eventually([&] { return frame().status == 200; }));
  const auto held = frame();
  const std::string pixels(held.body.view());
  ASSERT_EQ(pixels.size(), 320u * 180 * 4);
  // The decoder cycles far more frames through its pool than it keeps.
  ASSERT_TRUE(eventually([&] { return player::playback_position(*p).frame_number >= 45; }, 20s));
  EXPECT_TRUE(held.body == pixels) << "the frame held by a response was overwritten";
  player::player_stop(*p);
  EXPECT_TRUE(held.body == pixels);
}

using PlayerCommandsTest = CommandFixture;

TEST_F(PlayerCommandsTest, WithoutAHandleEveryCommandSaysSo) {
  const std::string err = R"("Player error: Player not initialized")";
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"player_play", {}},
           {"player_pause", {}},
           {"player_stop", {}},
           {"player_seek", {{"frame", 3}}},
           {"player_step_forward", {}},
           {"player_step_backward", {}},
           {"player_set_speed", {{"speed", 2.0}}},
           {"get_playback_state", {}},
           {"get_playback_position", {}},
           {"set_audio_channel_state", {{"index", 0}, {"muted", true}, {"soloed", false}}},
           {"open_clip", {{"path", clip_small().string()}}}}) {
    EXPECT_EQ(call(name, args.is_null() ? json::object() : args), std::make_pair(false, err)) << name;
  }
  // open_clip resolves its path first.
  EXPECT_EQ(call("open_clip", {{"path", "/tmp/../etc/x.mov"}}),
            std::make_pair(false, std::string(R"("IO error: Path traversal not allowed: /tmp/../etc/x.mov")")));
}

TEST_F(PlayerCommandsTest, TheCommandsDriveTheHandle) {
  {
    std::lock_guard lock(slot->mu);
    slot->handle = player::new_player_handle(app.events());
  }
  EXPECT_EQ(call("get_playback_state"), std::make_pair(true, std::string("\"Stopped\"")));
  auto [ok, info] = call("open_clip", {{"path", clip_small().string()}});
  ASSERT_TRUE(ok) << info;
  EXPECT_EQ(json::parse(info)["audio_channels"], 2);
  EXPECT_EQ(call("get_playback_state"), std::make_pair(true, std::string("\"Paused\"")));
  EXPECT_EQ(call("player_seek", {{"frame", 7}}), std::make_pair(true, std::string("null")));
  ASSERT_TRUE(eventually([&] { return !sink->named("player-position").empty(); }));
  EXPECT_EQ(json::parse(call("get_playback_position").second)["frame_number"], 7);
  EXPECT_EQ(call("player_set_speed", {{"speed", -4.0}}).first, true);
  EXPECT_EQ(call("set_audio_channel_state", {{"index", 1}, {"muted", false}, {"soloed", true}}).first, true);
  EXPECT_TRUE(player::audio_channels(*slot->handle)[1].soloed);
  // A negative or fractional frame never reaches the player.
  for (json bad : {json(-1), json(2.5), json("3")}) {
    auto [bad_ok, text] = call("player_seek", {{"frame", bad}});
    EXPECT_FALSE(bad_ok);
    EXPECT_NE(text.find("invalid args `frame` for command `player_seek`"), std::string::npos) << text;
  }
  EXPECT_EQ(call("player_stop"), std::make_pair(true, std::string("null")));
  EXPECT_EQ(call("get_playback_state"), std::make_pair(true, std::string("\"Stopped\"")));
}

}  // namespace
}  // namespace holvex::test
