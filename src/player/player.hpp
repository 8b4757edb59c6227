#pragma once
// The player: one clip at a time, decoded on "holvex-decoder", paced on "holvex-presenter",
// the frame on screen kept in a slot for the frame scheme. The handle owns the channel to the
// decoder, the record it shares with the presenter and the two threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/deadlines.hpp"
#include "base/error.hpp"
#include "base/events.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "model/records.hpp"
#include "player/decoder.hpp"

namespace holvex::player {

enum class PlaybackState { Stopped, Loading, Paused, Playing, Seeking, Buffering };

std::string_view playback_state_name(PlaybackState s);
ojson serialize_playback_state(PlaybackState s);
inline ojson field_json(PlaybackState s) { return serialize_playback_state(s); }
inline constexpr std::string_view ts_type(std::type_identity<PlaybackState>) {
  return "\"Stopped\" | \"Loading\" | \"Paused\" | \"Playing\" | \"Seeking\" | \"Buffering\"";
}

struct PlaybackPosition {
  std::uint64_t frame_number = 0;
  std::optional<model::Timecode> timecode;
  std::uint64_t duration_frames = 0;
  double progress = 0.0;

  bool operator==(const PlaybackPosition&) const = default;
};
inline constexpr auto fields_of(std::type_identity<PlaybackPosition>) {
  using R = PlaybackPosition;
  return base::fields<R>("PlaybackPosition", base::field("frame_number", &R::frame_number),
                         base::field("timecode", &R::timecode), base::field("duration_frames", &R::duration_frames),
                         base::field("progress", &R::progress));
}
ojson serialize_playback_position(const PlaybackPosition& p);

struct AudioChannelState {
  std::string label;  // "Ch 1" for index 0
  std::uint32_t index = 0;
  bool muted = false;
  bool soloed = false;
};

struct PlayerSharedState {
  PlaybackPosition position;
  std::vector<AudioChannelState> channels;
  PlaybackState state = PlaybackState::Stopped;
  // Counts the presses of Play: the end of the clip ends only the press it was reached in.
  std::uint64_t play_serial = 0;
};

// The record the commands, the presenter and the queries share, behind a reader-writer lock.
struct SharedRecord {
  mutable std::shared_mutex mu;
  PlayerSharedState value;

  PlaybackState state() const {
    std::shared_lock lock(mu);
    return value.state;
  }
};

// The frame on screen; empty at start and after every close.
struct CurrentFrameSlot {
  mutable std::shared_mutex mu;
  std::optional<DecodedFrame> frame;
  // Frames of an earlier generation are not shown (read and raised under `mu`).
  std::uint64_t epoch = 0;
};

class PlayerHandle {
public:
  explicit PlayerHandle(base::EventSink& events);
  // Ends the open clip's threads.
  ~PlayerHandle();
  PlayerHandle(const PlayerHandle&) = delete;
  PlayerHandle& operator=(const PlayerHandle&) = delete;

  base::EventSink& events;
  std::shared_ptr<SharedRecord> shared = std::make_shared<SharedRecord>();
  std::shared_ptr<CurrentFrameSlot> current_frame = std::make_shared<CurrentFrameSlot>();

  // Sends to the open clip's decoder; a send nobody reads is dropped.
  void send(DecoderCommand command);
  // Replaces the command channel's sending end (the old one is dropped).
  void set_command_sender(CommandSender sender);

  struct Threads {
    std::thread presenter;
    std::thread decoder;
  };
  std::mutex threads_mu;
  std::optional<Threads> threads;

private:
  std::mutex sender_mu_;
  CommandSender command_sender_;
};

// An idle handle: no clip, no thread, a command channel whose receiver is already gone.
std::unique_ptr<PlayerHandle> new_player_handle(base::EventSink& events);

// The shared service "PlayerHandle": a mutex around an optional handle, held by each player
// command for its whole run and by the frame scheme while it reaches the frame slot.
class PlayerSlot {
public:
  static constexpr const char* service_name = "PlayerHandle";
  std::mutex mu;
  std::unique_ptr<PlayerHandle> handle;
};

// A clip whose decoder has opened it, not yet shown: dropping it ends that decoder.
struct StartedClip {
  StartedClip() = default;
  StartedClip(StartedClip&&) noexcept = default;
  StartedClip& operator=(StartedClip&&) noexcept = default;
  ~StartedClip();

  CommandSender commands;
  FrameReceiver frames;
  std::thread decoder;
  ClipMediaInfo info;
  std::string path;
};

// Refuses at once what is not a regular file (a FIFO, a device, a folder) without blocking
// on its open, then reads its first byte; a file that gives no answer within `deadline`
// (a stalled network path) is given up on, its look left behind on a thread of its own.
Result<void> check_clip_file(const std::string& path, std::chrono::milliseconds deadline);
// Checks the file, opens it on a fresh decoder thread and waits for the answers, all within
// `deadline` (or until the program's exit begins). Touches no handle, so the player stays
// free meanwhile.
Result<StartedClip> start_clip(const std::string& path,
                               std::chrono::milliseconds deadline = base::deadlines::kClipOpen);
// The same for a path as the user gave it: its resolution (no "..", links followed) is one of
// the looks within the deadline, so a mount whose lookups stall holds no thread but its own.
Result<StartedClip> start_user_clip(std::string_view user_path,
                                    std::chrono::milliseconds deadline = base::deadlines::kClipOpen);
// Closes what was open and shows the started clip: presenter started, state Paused.
Result<ClipMediaInfo> show_clip(PlayerHandle& player, StartedClip clip);
// Both steps, one after the other.
Result<ClipMediaInfo> open_player_clip(PlayerHandle& player, const std::string& path);
// Stopped, Shutdown, the presenter joined, the frame slot emptied. The decoder ends on
// Shutdown: waited for kDecoderEndWait at most, as it may be inside a read of a stalled mount.
void close_player_clip(PlayerHandle& player);

// Transport of the player commands; none of them fails once the handle exists.
void player_play(PlayerHandle& player);
void player_pause(PlayerHandle& player);
void player_stop(PlayerHandle& player);
// The shuttle speed; like a pause, the frames queued at the old speed are dropped and the
// new speed goes on from the frame on screen.
void player_set_speed(PlayerHandle& player, double speed);
PlaybackState playback_state(const PlayerHandle& player);
PlaybackPosition playback_position(const PlayerHandle& player);
std::vector<AudioChannelState> audio_channels(const PlayerHandle& player);
void set_audio_channel_state(PlayerHandle& player, std::uint32_t index, bool muted, bool soloed);

// ---- presenter ----

// Paces frames at the clip's rate from the frame number and instant it was last anchored at.
struct PresenterClock {
  using Clock = std::chrono::steady_clock;
  double fps = 0.0;
  // The shuttle: frames `rate` apart are one clip frame apart in time; `reverse` counts down.
  double rate = 1.0;
  bool reverse = false;
  std::uint64_t anchor_frame = 0;
  std::optional<Clock::time_point> anchor_instant;

  // The frame last put on screen, and when.
  std::optional<std::pair<std::uint64_t, Clock::time_point>> last_shown;

  void anchor(std::uint64_t frame, Clock::time_point now) {
    anchor_frame = frame;
    anchor_instant = now;
  }
  // When frame `n` is due; none when frames go unpaced (not anchored, or a rate that is not
  // a positive number).
  std::optional<Clock::time_point> due(std::uint64_t n) const;
  // A frame behind the anchor (a jump back), due more than a second ahead (a jump forward) or
  // more than a second ago (playback stalled that long: catching up would race) starts the
  // clock again from it.
  bool needs_reanchor(std::uint64_t n, Clock::time_point now) const;
  // Frame `n` went on screen at `at`.
  void shown(std::uint64_t n, Clock::time_point at) { last_shown.emplace(n, at); }
  // When frame `n` goes on screen: when it is due, but not sooner than a display refresh after
  // the frame before it (or their distance in time, when that is shorter). Playback that fell
  // behind (the decoder, or a thread that woke late) catches up a little with each frame
  // instead of rushing frames through that a viewer polling once per refresh never sees.
  std::optional<Clock::time_point> show_at(std::uint64_t n) const;
};

// Longest single sleep of the presenter: stop and open wait for it while holding the player.
inline constexpr std::chrono::milliseconds kPresenterMaxSleep{100};
// How long a close waits for the decoder to end before it leaves it to end on its own.
inline constexpr std::chrono::milliseconds kDecoderEndWait{50};

// The least time a played frame stays on screen while playback catches up: one refresh of a
// 60 Hz display, with a margin.
inline constexpr std::chrono::milliseconds kLeastOnScreen{20};

// Returns when frame `n` is to be shown (`show_at`), sleeping at most kPresenterMaxSleep at a time and returning
// early once `keep_waiting` says no.
void wait_for_frame(const PresenterClock& clock, std::uint64_t n, const std::function<bool()>& keep_waiting);

// Every how many frames "player-position" goes out while playing.
std::uint32_t position_interval(double fps);

struct PresenterTargets {
  base::EventSink& events;
  std::shared_ptr<CurrentFrameSlot> current_frame;
  std::shared_ptr<SharedRecord> shared;
};

// Puts the frame on screen, moves the position to it and, every `interval`-th call (counted
// in `counter`), emits "player-position". False for a frame of an earlier generation, which
// is dropped.
bool publish_frame(DecodedFrame frame, std::uint32_t& counter, std::uint32_t interval, const PresenterTargets& to);

// The presenter thread's body; ends on Stopped or when the frame channel closes.
void run_presenter_loop(PresenterTargets to, FrameReceiver frames, double fps);

}  // namespace holvex::player
