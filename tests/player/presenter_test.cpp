/*
 * Tests how decoded frames reach the screen: when each falls due, how it is published, and how it
 * is served as a response. The clock and publishing tests call the functions directly, with
 * made-up times and frames. The presenter tests run the real loop on its own thread: the test
 * sends frames into a channel and changes the playback state in a shared record, and the loop
 * answers through the frame slot and the event sink. That thread has to be stopped and joined
 * before the fixture's members go. Most timing bounds leave some slack for scheduling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "player/player_support.hpp"

namespace holvex::test {
namespace {

using namespace std::chrono_literals;
using player::PlaybackState;
using player::PresenterClock;
using Clock = std::chrono::steady_clock;

// Makes a frame without a decoder. Byte i of the buffer holds i modulo 256, so a byte found in a
// response body tells which offset it was copied from. The defaults give 2 x 2 pixels in rows of 8
// bytes, which is 2 * 4 and so without padding. The time stamp is 512 units a frame: frame 3 gets
// 1536.
player::DecodedFrame fake_frame(std::uint64_t n, std::uint32_t width = 2, std::uint32_t height = 2,
                                std::uint32_t stride = 8) {
  auto bytes = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[std::size_t(stride) * height]);
  for (std::size_t i = 0; i < std::size_t(stride) * height; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  player::DecodedFrame f;
  f.data = std::move(bytes);
  f.width = width;
  f.height = height;
  f.stride = stride;
  f.frame_number = n;
  f.pts = static_cast<std::int64_t>(n) * 512;
  return f;
}

// A presenter thread fed by the test, over a shared record in a chosen state.
class PresenterTest : public ::testing::Test {
protected:
  // Sets the state and the duration before the thread exists, so the loop never sees the record's
  // default values. The test keeps the sending end of the channel and the thread owns the
  // receiving end.
  void start(double fps, PlaybackState state, std::uint64_t duration = 1000) {
    set(state);
    {
      std::unique_lock lock(shared->mu);
      shared->value.position.duration_frames = duration;
    }
    auto [tx, rx] = player::make_channel<player::DecodedFrame>(player::kFrameChannelCapacity);
    frames = std::move(tx);
    // The lambda is mutable because the receiver is moved on into the loop. `ended` turns true
    // only after the loop has returned, which lets a test see the end of the thread without
    // joining it.
    thread = std::thread([this, rx = std::move(rx), fps]() mutable {
      player::run_presenter_loop({sink, slot, shared}, std::move(rx), fps);
      ended = true;
    });
  }
  // Changes the record and nothing else: no one wakes the presenter, which has to notice the new
  // state by itself, even in the middle of a wait.
  void set(PlaybackState s) {
    std::unique_lock lock(shared->mu);
    shared->value.state = s;
  }
  std::vector<json> positions() const {
    std::vector<json> out;
    for (const auto& e : sink.named("player-position")) out.push_back(json::parse(e.payload));
    return out;
  }
  // Stops the loop before joining, or the join could wait forever on a channel that is still open.
  // Destroying a thread that is still joinable would end the process; a test that has already
  // joined it is passed over here.
  void TearDown() override {
    set(PlaybackState::Stopped);
    if (thread.joinable()) thread.join();
  }

  base::RecordingSink sink;
  std::shared_ptr<player::CurrentFrameSlot> slot = std::make_shared<player::CurrentFrameSlot>();
  std::shared_ptr<player::SharedRecord> shared = std::make_shared<player::SharedRecord>();
  player::FrameSender frames;
  std::thread thread;
  std::atomic<bool> ended{false};
};

TEST(PresenterClockTest, FramesFallDueAtTheClipsRateFromTheAnchor) {
  PresenterClock clock;
  clock.fps = 25.0;
  EXPECT_FALSE(clock.due(5)) << "not anchored: shown at once";
  const auto t0 = Clock::now();
  clock.anchor(100, t0);
  // A frame's due time is the anchor's time plus its distance from the anchor frame divided by the
  // rate. At 25 fps that is 40 ms a frame, so frame 110 falls 10 * 40 = 400 ms after frame 100.
  EXPECT_EQ(*clock.due(100), t0);
  EXPECT_EQ(*clock.due(90), t0) << "late frames are due at once";
  EXPECT_EQ(*clock.due(101) - t0, 40ms);
  EXPECT_EQ(*clock.due(110) - t0, 400ms);
  // Zero, negative, NaN and infinite rates give no due time. A frame number below the anchor still
  // asks for a new anchor, but no frame can be too far ahead.
  for (double fps : {0.0, -25.0, std::nan(""), double(INFINITY)}) {
    clock.fps = fps;
    EXPECT_FALSE(clock.due(110)) << fps << " shows frames unpaced";
    EXPECT_TRUE(clock.needs_reanchor(99, t0)) << "a frame behind the anchor";
    EXPECT_FALSE(clock.needs_reanchor(1000, t0));
  }
  clock.fps = 25.0;
  // The limit is one second either way, and exactly one second is still within it. Frame 125 is
  // due at 25 * 40 = 1000 ms and keeps the anchor; frame 126 is due at 1040 ms and does not, until
  // the time itself has moved on by a second.
  EXPECT_FALSE(clock.needs_reanchor(125, t0)) << "due in exactly 1 s";
  EXPECT_TRUE(clock.needs_reanchor(126, t0)) << "due over 1 s ahead";
  EXPECT_FALSE(clock.needs_reanchor(126, t0 + 1s));
  EXPECT_TRUE(clock.needs_reanchor(99, t0));
  EXPECT_FALSE(clock.needs_reanchor(101, t0 + 1040ms)) << "due exactly 1 s ago";
  EXPECT_TRUE(clock.needs_reanchor(101, t0 + 1041ms)) << "due over 1 s ago: a stall, not a lag";
}

// The time to show a frame is the later of two: when it is due, and the last frame's time on
// screen plus a least stay. The stay is 20 ms, or the gap between consecutive frames where that is
// shorter.
TEST(PresenterClockTest, PlayBehindCatchesUpWithEachFrameStillOnScreenARefresh) {
  PresenterClock clock;
  clock.fps = 25.0;
  const auto t0 = Clock::now();
  clock.anchor(0, t0);
  EXPECT_EQ(*clock.show_at(1) - t0, 40ms) << "nothing shown yet: when it is due";
  clock.shown(1, t0 + 49ms);  // a little late: the next is still due first
  EXPECT_EQ(*clock.show_at(2) - t0, 80ms);
  // Frame 3 was due at 120 ms, long past, so the least stay decides: 300 + 20 = 320 ms.
  clock.shown(2, t0 + 300ms);  // far behind: each next one 20 ms after the last until caught up
  EXPECT_EQ(*clock.show_at(3) - t0, 320ms);
  clock.shown(3, t0 + 320ms);
  EXPECT_EQ(*clock.show_at(4) - t0, 340ms);
  clock.shown(8, t0 + 340ms);
  EXPECT_EQ(*clock.show_at(9) - t0, 360ms);
  // Frame 10 is due at 400 ms and the least stay ends at 380 ms, so the due time decides again.
  clock.shown(9, t0 + 360ms);
  EXPECT_EQ(*clock.show_at(10) - t0, 400ms) << "caught up: due again";
  clock.rate = 4.0;  // at 4x, consecutive frames are 10 ms apart: the least time is theirs
  clock.anchor(100, t0);
  clock.shown(101, t0 + 50ms);
  EXPECT_EQ(*clock.show_at(102) - t0, 60ms);
  // Frame 108 is due at 8 * 10 = 80 ms, later than the 50 + 20 = 70 ms of the least stay. The stay
  // does not grow to the 40 ms between these two frames, which would give 90 ms.
  clock.shown(104, t0 + 50ms);  // frames 4 apart are 40 ms apart
  EXPECT_EQ(*clock.show_at(108) - t0, 80ms);
  clock.fps = std::nan("");
  EXPECT_FALSE(clock.show_at(200)) << "an unknown rate goes unpaced";
}

TEST(PresenterClockTest, AWaitSleepsInShortStepsAndStopsWhenToldTo) {
  PresenterClock clock;
  clock.fps = 1.0;
  const auto t0 = Clock::now();
  clock.anchor(0, t0);
  int asked = 0;
  // Frame 30 is due 30 s after the anchor at 1 fps. The callback says go on twice and stop the
  // third time; three questions in at least 285 ms mean that a sleep of about 100 ms comes before
  // each one.
  player::wait_for_frame(clock, 30, [&] { return ++asked < 3; });
  const auto took = Clock::now() - t0;
  EXPECT_EQ(asked, 3);
  EXPECT_GE(took, 3 * 95ms);
  EXPECT_LT(took, 2s) << "a 30 s wait was given up when asked";
}

// The expected values follow the rate divided by 30, rounded down and at least 1. At 59.94 fps
// every frame has an event, at 60 fps every second one, which is 30 a second. Unusable rates give
// 1, and a huge rate stops at the largest 32-bit value instead of wrapping round.
TEST(PresenterClockTest, PositionEventsStayBelowSixtyASecond) {
  for (auto [fps, interval] : std::vector<std::pair<double, std::uint32_t>>{{24, 1},
                                                                            {25, 1},
                                                                            {59.94, 1},
                                                                            {60, 2},
                                                                            {90, 3},
                                                                            {120, 4},
                                                                            {0, 1},
                                                                            {-5, 1},
                                                                            {std::nan(""), 1},
                                                                            {1e12, 4294967295u}})
    EXPECT_EQ(player::position_interval(fps), interval) << fps;
}

TEST(PublishFrameTest, PutsTheFrameOnScreenAndEmitsEveryIntervalthTime) {
  base::RecordingSink sink;
  auto slot = std::make_shared<player::CurrentFrameSlot>();
  auto shared = std::make_shared<player::SharedRecord>();
  shared->value.position.duration_frames = 8;
  player::PresenterTargets to{sink, slot, shared};
  std::uint32_t counter = 0;
  // With an interval of 2, frames 1 and 3 emit and set the counter back; frame 4 leaves it at 1.
  // Each frame reaches the slot and the record whether it emits or not, so the progress is 4 / 8 =
  // 0.5.
  for (std::uint64_t n = 0; n < 5; ++n) player::publish_frame(fake_frame(n), counter, 2, to);
  EXPECT_EQ(sink.named("player-position").size(), 2u);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(slot->frame->frame_number, 4u);
  EXPECT_DOUBLE_EQ(shared->value.position.progress, 0.5);
  shared->value.position.duration_frames = 0;
  std::uint32_t fresh = 0;
  // An interval of 0 must still emit, and a duration of 0 must give a progress of 0.0 rather than
  // a division by zero.
  player::publish_frame(fake_frame(7), fresh, 0, to);
  EXPECT_EQ(sink.named("player-position").back().payload,
            R"({"frame_number":7,"timecode":null,"duration_frames":0,"progress":0.0})");
}

TEST_F(PresenterTest, At25FpsEveryFrameIsShownFortyMillisecondsApartWithAnEvent) {
  start(25.0, PlaybackState::Playing);
  std::thread feed([this] {
    for (std::uint64_t n = 0; n < 11; ++n) frames.send(fake_frame(n));
  });
  // Read after the feeder has started, so frame 0 may already be anchored a little earlier. The
  // lower bound of 380 ms instead of 400 allows for that.
  const auto t0 = Clock::now();
  ASSERT_TRUE(eventually([&] { return positions().size() == 11; }, 5s));
  const auto took = Clock::now() - t0;
  feed.join();
  // Frame 0 at the anchor, frame 10 400 ms later.
  EXPECT_GE(took, 380ms);
  EXPECT_LT(took, 1500ms);
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(positions()[i]["frame_number"], i);
}

// A viewer fetches the frame on screen once per display refresh: a frame rushed through
// after a late one is a frame never seen.
TEST_F(PresenterTest, FramesAfterALateOneAreShownAtTheClipsPaceNotRushed) {
  start(25.0, PlaybackState::Playing);
  // The decoder's first frame comes well after play was pressed (its threads start, it seeks
  // to resume): play starts from it.
  std::this_thread::sleep_for(300ms);
  auto t0 = Clock::now();
  for (std::uint64_t n = 0; n < 4; ++n) frames.send(fake_frame(n));
  ASSERT_TRUE(eventually([&] { return positions().size() == 4; }, 5s));
  EXPECT_GE(Clock::now() - t0, 115ms) << "frames 1 to 3 are 40 ms apart after frame 0";
  // The decoder falls behind for a moment: frame 4 is 200 ms late, 5 and 6 follow it.
  std::this_thread::sleep_for(200ms);
  t0 = Clock::now();
  // Frames 4, 5 and 6 were due 40, 80 and 120 ms after frame 3, so all three are overdue by now.
  // Only the least stay on screen keeps 5 and 6 from following at once.
  for (std::uint64_t n = 4; n < 7; ++n) frames.send(fake_frame(n));
  ASSERT_TRUE(eventually([&] { return positions().size() == 7; }, 5s));
  EXPECT_GE(Clock::now() - t0, 2 * player::kLeastOnScreen) << "frames 5 and 6 each stay a display refresh on screen";
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(positions()[i]["frame_number"], i);
}

TEST_F(PresenterTest, PlayGoesOnAFramesTimeAfterTheFrameJustPutOnScreen) {
  // 5 fps: 200 ms a frame.
  start(5.0, PlaybackState::Paused);
  // Taken before frame 0 is sent, so the 200 ms bound needs no slack: frame 1 comes at least that
  // long after frame 0 was shown, however late Play was set.
  const auto t0 = Clock::now();
  frames.send(fake_frame(0));  // shown while paused, as a seek or the first step shows it
  ASSERT_TRUE(eventually([&] { return positions().size() == 1; }, 5s));
  set(PlaybackState::Playing);
  frames.send(fake_frame(1));
  ASSERT_TRUE(eventually([&] { return positions().size() == 2; }, 5s));
  EXPECT_GE(Clock::now() - t0, 200ms) << "frame 0 keeps its time on screen";
}

TEST_F(PresenterTest, At60FpsEverySecondFrameHasAnEvent) {
  start(60.0, PlaybackState::Playing);
  for (std::uint64_t n = 0; n < 10; ++n) frames.send(fake_frame(n));
  ASSERT_TRUE(eventually([&] { return slot->frame && slot->frame->frame_number == 9; }, 5s));
  // Frame 9 can be in the slot before its event is out, so the events are counted a moment later.
  std::this_thread::sleep_for(50ms);
  const auto p = positions();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0]["frame_number"], 1);
  EXPECT_EQ(p[4]["frame_number"], 9);
}

TEST_F(PresenterTest, PausingPutsTheQueuedFramesOnScreenAtOnce) {
  // 1 fps: while playing, each queued frame would wait a second.
  start(1.0, PlaybackState::Playing);
  frames.send(fake_frame(0));
  ASSERT_TRUE(eventually([&] { return positions().size() == 1; }));
  // Shown at the clip's rate these would take about 16 s. Once paused the loop must give up the
  // wait it is in and show the rest unpaced, each with its event: frame 0 and these 16 make 17.
  for (std::uint64_t n = 1; n <= 16; ++n) frames.send(fake_frame(n));
  set(PlaybackState::Paused);
  const auto t0 = Clock::now();
  ASSERT_TRUE(eventually([&] { return positions().size() == 17; }, 5s));
  EXPECT_LT(Clock::now() - t0, 1500ms);
  EXPECT_EQ(positions().back()["frame_number"], 16);
  std::shared_lock lock(shared->mu);
  EXPECT_EQ(shared->value.position.frame_number, 16u);
}

TEST_F(PresenterTest, AJumpForwardWhilePlayingShowsAtOnceAndStopEndsTheThreadQuickly) {
  start(25.0, PlaybackState::Playing);
  frames.send(fake_frame(0));
  ASSERT_TRUE(eventually([&] { return positions().size() == 1; }));
  frames.send(fake_frame(5000));  // 200 s ahead of the clock: a seek while playing
  ASSERT_TRUE(eventually([&] { return positions().size() == 2; }, 2s)) << "the jump is shown at once";
  frames.send(fake_frame(5001));
  frames.send(fake_frame(5040));  // 1.56 s ahead: re-anchored, not waited for
  ASSERT_TRUE(eventually([&] { return positions().size() == 4; }, 2s));
  frames.send(fake_frame(5060));  // 0.8 s ahead: waited for
  // Frame 5060 is due 20 * 40 = 800 ms after frame 5040, so after 150 ms the loop is in the middle
  // of that wait. The stop has to cut it short, not come after it.
  std::this_thread::sleep_for(150ms);
  const auto t0 = Clock::now();
  set(PlaybackState::Stopped);
  ASSERT_TRUE(eventually([&] { return ended.load(); }, 2s));
  EXPECT_LT(Clock::now() - t0, 200ms);
  thread.join();
}

TEST_F(PresenterTest, AJumpBackWhilePlayingIsPacedFromTheNewPlace) {
  start(25.0, PlaybackState::Playing);
  for (std::uint64_t n = 100; n < 103; ++n) frames.send(fake_frame(n));
  ASSERT_TRUE(eventually([&] { return positions().size() == 3; }, 2s));
  const auto t0 = Clock::now();
  // These lie behind the anchor, so the clock must be anchored again at frame 10, which gives five
  // gaps of 40 ms. On the old anchor all would be overdue and only the 20 ms stay would part them,
  // about 100 ms in all.
  for (std::uint64_t n = 10; n < 16; ++n) frames.send(fake_frame(n));  // a step back while playing
  ASSERT_TRUE(eventually([&] { return positions().size() == 9; }, 3s));
  EXPECT_GE(Clock::now() - t0, 180ms) << "frames 10 to 15 are paced, not shown in a burst";
}

TEST_F(PresenterTest, AnUnknownRateShowsFramesUnpaced) {
  start(std::nan(""), PlaybackState::Playing);
  const auto t0 = Clock::now();
  for (std::uint64_t n = 0; n < 30; ++n) frames.send(fake_frame(n));
  ASSERT_TRUE(eventually([&] { return positions().size() == 30; }, 5s));
  // At 25 fps the 29 gaps alone would take 1160 ms, so staying under a second shows that no pacing
  // was applied.
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(ended.load());
}

// The decoder ran into the end of the clip: paused on the last frame shown, its position told
// once more; an end reached in an earlier press of Play changes nothing.
TEST_F(PresenterTest, TheEndOfPlayPausesOnTheLastFrameUnlessPlayWasPressedAgain) {
  start(25.0, PlaybackState::Playing);
  {
    std::unique_lock lock(shared->mu);
    // Set before any frame is sent, so both end markers below are compared with serial 3.
    shared->value.play_serial = 3;
  }
  // The marker travels through the same channel as the frames, so it takes effect only after the
  // frames queued before it. It carries no pixels and must not replace the picture in the slot.
  auto end_of = [](std::uint64_t serial) {
    player::DecodedFrame f;
    f.end_of_play = true;
    f.play_serial = serial;
    return f;
  };
  frames.send(fake_frame(0));
  frames.send(fake_frame(1));
  frames.send(end_of(2));
  ASSERT_TRUE(eventually([&] { return positions().size() == 2; }));
  EXPECT_EQ(shared->state(), PlaybackState::Playing) << "the end of an earlier play";
  frames.send(end_of(3));
  ASSERT_TRUE(eventually([&] { return shared->state() == PlaybackState::Paused; }));
  ASSERT_TRUE(eventually([&] { return sink.named("player-state-changed").size() == 1; }));
  EXPECT_EQ(sink.named("player-state-changed")[0].payload, "\"Paused\"");
  // Not waited for: the repeated position has to be emitted before the state event that was just
  // seen.
  ASSERT_EQ(positions().size(), 3u);
  EXPECT_EQ(positions().back()["frame_number"], 1);
  std::shared_lock lock(slot->mu);
  EXPECT_EQ(slot->frame->frame_number, 1u) << "the last frame stays on screen";
}

TEST_F(PresenterTest, TheThreadEndsWhenItsFrameChannelCloses) {
  start(25.0, PlaybackState::Paused);
  // Dropping the only sender closes the channel. The state stays Paused, so the closed channel
  // alone must end the loop.
  frames.reset();
  ASSERT_TRUE(eventually([&] { return ended.load(); }, 2s));
}

TEST(FrameResponseTest, BodiesDropRowPaddingAndHeadersCarryTheFrame) {
  player::CurrentFrameSlot slot;
  auto empty = player::serve_player_frame(slot);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.headers, (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_TRUE(empty.body.empty());

  // 1366 is not a multiple of 8: rows of 5464 bytes padded to 5472.
  slot.frame = fake_frame(12, 1366, 3, 5472);
  // Replaces the 12 * 512 = 6144 that fake_frame gave, to see that the header keeps a minus sign.
  slot.frame->pts = -1024;
  slot.frame->timecode = model::Timecode{1, 2, 3, 4, 24.0};
  slot.frame->transfer = std::make_shared<const std::string>("Pq");
  auto r = player::serve_player_frame(slot);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 4u * 1366 * 3);
  // Row 1 starts at source byte 5472, which holds 5472 modulo 256 = 96. Had the padding been kept,
  // byte 5464 of the body would hold 88 instead.
  for (std::size_t y = 0; y < 3; ++y)
    EXPECT_EQ(static_cast<std::uint8_t>(r.body[y * 5464]), static_cast<std::uint8_t>(y * 5472)) << "row " << y;
  EXPECT_EQ(header(r, "X-Frame-PTS"), "-1024");
  EXPECT_EQ(header(r, "X-Frame-Timecode"), "01:02:03:04");
  EXPECT_EQ(header(r, "X-Frame-Transfer"), "Pq");
  EXPECT_EQ(header(r, "X-Frame-Number"), "12");
}

// The page asks for the frame on every animation frame: an unpadded frame's body is its own
// pixel buffer, which its pool hands out again only once the body lets go.
TEST(FrameResponseTest, AnUnpaddedFrameIsLentNotCopiedAndItsBufferIsNotReusedWhileLent) {
  auto pool = std::make_shared<player::PixelPool>();
  constexpr std::size_t kBytes = 8 * 4 * 2;  // 8 pixels wide (no padding), 2 rows
  player::CurrentFrameSlot slot;
  slot.frame = fake_frame(3, 8, 2, 32);
  {
    auto pixels = pool->get(kBytes);
    std::memset(pixels.get(), 0xAB, kBytes);
    // Moved, not copied, so that the frame is the buffer's only owner until a response shares it.
    slot.frame->data = std::move(pixels);
  }
  auto r = player::serve_player_frame(slot);
  ASSERT_EQ(r.status, 200);
  const void* lent = r.body.data();
  EXPECT_EQ(lent, slot.frame->data.get()) << "the body is a copy of the frame";
  EXPECT_EQ(r.body.size(), kBytes);

  // The frame leaves the screen and the decoder goes on taking buffers.
  slot.frame.reset();
  // Holding on to every buffer keeps the pool from answering with one of these again, so the lent
  // one would turn up if it counted as free. Each is also overwritten, which would show in the
  // body if memory were shared.
  std::vector<std::shared_ptr<std::uint8_t[]>> taken;
  for (int i = 0; i < 25; ++i) {
    taken.push_back(pool->get(kBytes));
    ASSERT_NE(static_cast<const void*>(taken.back().get()), lent) << "a lent buffer was handed out again";
    std::memset(taken.back().get(), i, kBytes);
  }
  EXPECT_EQ(r.body.view(), std::string(kBytes, '\xAB'));

  // Once the body goes, its buffer is the pool's again.
  r = player::FrameResponse{};
  // The other 25 buffers are still held in `taken`, so the one just given back is the only one the
  // pool has to reuse.
  EXPECT_EQ(static_cast<const void*>(pool->get(kBytes).get()), lent);
}

}  // namespace
}  // namespace holvex::test
