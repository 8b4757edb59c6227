#include "player/player.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/detached.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/util.hpp"
#include "base/utf8.hpp"
#include "player/events.hpp"

namespace holvex::player {

namespace {

using Clock = PresenterClock::Clock;

auto logger() { return base::log::logger("holvex_lib::player"); }

template <class P>
void emit_quietly(base::EventSink& sink, const base::Event<P>& event, const P& payload) {
  try {
    base::emit(sink, event, payload);
  } catch (const std::exception&) {
    // A failed emission changes nothing for the player.
  }
}

void emit_state(base::EventSink& events, PlaybackState s) {
  emit_quietly(events, player::events::kStateChanged, s);
}

void set_state(SharedRecord& shared, PlaybackState s) {
  std::unique_lock lock(shared.mu);
  shared.value.state = s;
}

// A decoder told to end does so at once, or once a read it is in answers: it is waited for a
// moment (its usual end takes milliseconds, and it is then gone before the program's exit),
// never longer. It owns all it uses, so one left behind ends on its own.
void end_decoder(std::thread decoder) {
  if (!decoder.joinable()) return;
  auto thread = std::make_shared<std::thread>(std::move(decoder));
  auto joined = base::spawn_detached([thread] { thread->join(); });
  if (!joined) thread->detach();
  else (void)joined->wait_for(kDecoderEndWait);
}

}  // namespace

std::string_view playback_state_name(PlaybackState s) {
  switch (s) {
    case PlaybackState::Stopped: return "Stopped";
    case PlaybackState::Loading: return "Loading";
    case PlaybackState::Paused: return "Paused";
    case PlaybackState::Playing: return "Playing";
    case PlaybackState::Seeking: return "Seeking";
    case PlaybackState::Buffering: return "Buffering";
  }
  return "Stopped";
}

ojson serialize_playback_state(PlaybackState s) { return ojson(std::string(playback_state_name(s))); }

ojson serialize_playback_position(const PlaybackPosition& p) { return base::write_fields(p); }

PlayerHandle::PlayerHandle(base::EventSink& e) : events(e) {
  // Commands sent before the first open go nowhere.
  auto [sender, receiver] = make_channel<DecoderCommand>();
  command_sender_ = std::move(sender);
}

PlayerHandle::~PlayerHandle() { close_player_clip(*this); }

void PlayerHandle::send(DecoderCommand command) {
  std::lock_guard lock(sender_mu_);
  (void)command_sender_.send(std::move(command));  // false only once the decoder is gone
}

void PlayerHandle::set_command_sender(CommandSender sender) {
  std::lock_guard lock(sender_mu_);
  command_sender_ = std::move(sender);
}

std::unique_ptr<PlayerHandle> new_player_handle(base::EventSink& events) {
  return std::make_unique<PlayerHandle>(events);
}

void close_player_clip(PlayerHandle& p) {
  set_state(*p.shared, PlaybackState::Stopped);
  p.send(DecoderCommand::of(DecoderCommand::Kind::Shutdown));
  {
    std::lock_guard lock(p.threads_mu);
    if (p.threads) {
      // The presenter ends at its next turn on Stopped, which releases a decoder blocked on
      // the full frame channel; the decoder ends on Shutdown once its read (of a mount that
      // may stall) answers, on its own: it owns all it uses.
      if (p.threads->presenter.joinable()) p.threads->presenter.join();
      end_decoder(std::move(p.threads->decoder));
      p.threads.reset();
    }
  }
  std::unique_lock lock(p.current_frame->mu);
  p.current_frame->frame.reset();
  p.current_frame->epoch = 0;  // the next clip's decoder starts at generation 0
}

StartedClip::~StartedClip() {
  // Dropping the sender ends the decoder thread, once a read it is in answers.
  commands.reset();
  end_decoder(std::move(decoder));
}

namespace {

std::string no_answer(std::chrono::milliseconds deadline) {
  return "no answer from the file: " + base::deadlines::expired("the clip open deadline", deadline);
}

Result<void> check_clip_file_now(const std::string& path) {
  // O_NONBLOCK: the open of a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(AppError::Decoder("Failed to open input: {}", std::strerror(errno)));
  struct stat st{};
  Result<void> out;
  char byte = 0;
  if (::fstat(fd, &st) != 0) out = fail(AppError::Decoder("Failed to open input: {}", std::strerror(errno)));
  else if (!S_ISREG(st.st_mode)) out = fail(AppError::Decoder("Failed to open input: not a regular file"));
  else if (::pread(fd, &byte, 1, 0) < 0) out = fail(AppError::Decoder("Failed to open input: {}", std::strerror(errno)));
  ::close(fd);
  return out;
}

// A look at a clip's file on a thread of its own: one stuck in the kernel on a stalled mount
// is left behind, never waited for again (a later look at the same path waits for it instead).
template <class F>
Result<std::string> look_at_clip(const std::string& key, F look, std::chrono::milliseconds deadline) {
  static auto* left_behind = new base::LeftBehindLooks<Result<std::string>>;
  std::optional<Result<std::string>> answer;
  try {
    answer = left_behind->answer(key, std::move(look), deadline);
  } catch (const std::exception& e) {
    return fail(AppError::Player("Failed to look at the file: {}", e.what()));
  }
  if (!answer) return fail(AppError::Decoder("Failed to open input: {}", no_answer(deadline)));
  return std::move(*answer);
}

std::chrono::milliseconds left_until(Clock::time_point until) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
}

// The open on a fresh decoder thread, for the file already checked.
Result<StartedClip> open_on_decoder(const std::string& path, Clock::time_point until, std::chrono::milliseconds deadline);

}  // namespace

Result<void> check_clip_file(const std::string& path, std::chrono::milliseconds deadline) {
  // A NUL cuts the path short: the decoder refuses it in its own words.
  if (path.find('\0') != std::string::npos) return {};
  auto look = [path]() -> Result<std::string> {
    HOLVEX_TRY_VOID(check_clip_file_now(path));
    return path;
  };
  HOLVEX_TRY_VOID(look_at_clip("check:" + path, std::move(look), deadline));
  return {};
}

Result<StartedClip> start_clip(const std::string& path, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  HOLVEX_TRY_VOID(check_clip_file(path, deadline));
  return open_on_decoder(path, until, deadline);
}

Result<StartedClip> start_user_clip(std::string_view user_path, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  auto look = [given = std::string(user_path)]() -> Result<std::string> {
    HOLVEX_TRY(const auto resolved, base::resolve_user_path(given));
    std::string path = base::path_to_utf8_lossy(resolved);
    if (path.find('\0') == std::string::npos) HOLVEX_TRY_VOID(check_clip_file_now(path));
    return path;
  };
  HOLVEX_TRY(const std::string path, look_at_clip("open:" + std::string(user_path), std::move(look), deadline));
  return open_on_decoder(path, until, deadline);
}

namespace {

Result<StartedClip> open_on_decoder(const std::string& path, Clock::time_point until, std::chrono::milliseconds deadline) {
  auto [cmd_tx, cmd_rx] = make_channel<DecoderCommand>();
  auto [frame_tx, frame_rx] = make_channel<DecodedFrame>(kFrameChannelCapacity);
  auto [reply_tx, reply_rx] = make_channel<OpenReply>(1);
  if (!cmd_tx.send(DecoderCommand::open(path))) return fail(AppError::Player("Failed to send open command"));

  HOLVEX_TRY(std::thread decoder, spawn_decoder_thread(std::move(cmd_rx), std::move(frame_tx), std::move(reply_tx)));
  std::optional<OpenReply> answer;
  // Looked at again every 100 ms: the program's exit does not wait for an open.
  auto status = RecvStatus::Timeout;
  while (status == RecvStatus::Timeout && !base::program_exiting()) {
    const auto left = left_until(until);
    if (left.count() == 0) break;
    status = reply_rx.recv_for(std::min(left, std::chrono::milliseconds(100)), answer);
  }
  if (status != RecvStatus::Value || !*answer) {
    // Dropping the new sender ends the new decoder thread.
    cmd_tx.reset();
    if (status == RecvStatus::Timeout) {
      // Still inside the open: it ends by itself once the file answers.
      decoder.detach();
      return fail(AppError::Decoder("Failed to open input: {}", no_answer(deadline)));
    }
    decoder.join();
    if (status == RecvStatus::Disconnected) return fail(AppError::Player("Decoder thread closed"));
    return fail(answer->error());
  }
  StartedClip clip;
  clip.info = std::move(**answer);
  clip.commands = std::move(cmd_tx);
  clip.frames = std::move(frame_rx);
  clip.decoder = std::move(decoder);
  clip.path = path;
  return clip;
}

}  // namespace

Result<ClipMediaInfo> open_player_clip(PlayerHandle& p, const std::string& path) {
  HOLVEX_TRY(auto clip, start_clip(path));
  return show_clip(p, std::move(clip));
}

Result<ClipMediaInfo> show_clip(PlayerHandle& p, StartedClip clip) {
  close_player_clip(p);
  ClipMediaInfo info = clip.info;
  auto cmd_tx = std::move(clip.commands);
  auto frame_rx = std::move(clip.frames);
  std::thread decoder = std::move(clip.decoder);
  const std::string path = clip.path;
  {
    std::unique_lock lock(p.shared->mu);
    auto& v = p.shared->value;
    v.state = PlaybackState::Paused;
    v.position = PlaybackPosition{0, std::nullopt, info.total_frames, 0.0};
    v.channels.clear();
    for (std::uint32_t i = 0; i < info.audio_channels; ++i)
      v.channels.push_back(AudioChannelState{"Ch " + std::to_string(i + 1), i, false, false});
  }
  p.set_command_sender(std::move(cmd_tx));

  std::thread presenter;
  try {
    presenter = std::thread([to = PresenterTargets{p.events, p.current_frame, p.shared}, rx = std::move(frame_rx),
                             fps = info.fps]() mutable {
      // Linux thread names hold 15 bytes.
      pthread_setname_np(pthread_self(), "holvex-presente");
      run_presenter_loop(std::move(to), std::move(rx), fps);
    });
  } catch (const std::system_error& e) {
    // The decoder runs on until the next close, which sends it Shutdown.
    decoder.detach();
    return fail(AppError::Player("Failed to spawn presenter thread: {}", e.what()));
  }
  {
    std::lock_guard lock(p.threads_mu);
    p.threads = PlayerHandle::Threads{std::move(presenter), std::move(decoder)};
  }
  emit_state(p.events, PlaybackState::Paused);
  logger()->info("Clip opened successfully: {}", path);
  return info;
}

void player_play(PlayerHandle& p) {
  DecoderCommand play = DecoderCommand::of(DecoderCommand::Kind::Play);
  {
    std::unique_lock lock(p.shared->mu);
    play.serial = ++p.shared->value.play_serial;
    p.shared->value.state = PlaybackState::Playing;
  }
  p.send(std::move(play));
  emit_state(p.events, PlaybackState::Playing);
}

namespace {

// A new generation: the frames already queued are never shown, and the decoder hears which
// frame is on screen.
DecoderCommand from_screen(PlayerHandle& p, DecoderCommand::Kind kind) {
  std::optional<std::uint64_t> shown;
  std::uint64_t epoch = 0;
  {
    std::unique_lock lock(p.current_frame->mu);
    epoch = ++p.current_frame->epoch;
    if (p.current_frame->frame) shown = p.current_frame->frame->frame_number;
  }
  DecoderCommand c = DecoderCommand::pause(shown, epoch);
  c.kind = kind;
  return c;
}

}  // namespace

void player_set_speed(PlayerHandle& p, double speed) {
  DecoderCommand c = from_screen(p, DecoderCommand::Kind::SetSpeed);
  c.speed = speed;
  p.send(std::move(c));
}

void player_pause(PlayerHandle& p) {
  set_state(*p.shared, PlaybackState::Paused);
  p.send(from_screen(p, DecoderCommand::Kind::Pause));
  emit_state(p.events, PlaybackState::Paused);
}

void player_stop(PlayerHandle& p) {
  close_player_clip(p);
  std::unique_lock lock(p.shared->mu);
  auto& pos = p.shared->value.position;
  pos.frame_number = 0;
  pos.timecode.reset();
  pos.progress = 0.0;
  emit_state(p.events, PlaybackState::Stopped);
}

PlaybackState playback_state(const PlayerHandle& p) { return p.shared->state(); }

PlaybackPosition playback_position(const PlayerHandle& p) {
  std::shared_lock lock(p.shared->mu);
  return p.shared->value.position;
}

std::vector<AudioChannelState> audio_channels(const PlayerHandle& p) {
  std::shared_lock lock(p.shared->mu);
  return p.shared->value.channels;
}

void set_audio_channel_state(PlayerHandle& p, std::uint32_t index, bool muted, bool soloed) {
  std::unique_lock lock(p.shared->mu);
  for (auto& c : p.shared->value.channels) {
    if (c.index == index) {
      c.muted = muted;
      c.soloed = soloed;
      return;
    }
  }
}

// ---- presenter ----

std::optional<Clock::time_point> PresenterClock::due(std::uint64_t n) const {
  if (!anchor_instant || !(fps > 0) || !std::isfinite(fps)) return std::nullopt;
  if (reverse ? n >= anchor_frame : n <= anchor_frame) return anchor_instant;
  const std::uint64_t distance = reverse ? anchor_frame - n : n - anchor_frame;
  const double per_second = fps * (rate > 0 && std::isfinite(rate) ? rate : 1.0);
  // Held below about 30 years so that the instant stays representable.
  const double seconds = std::min(static_cast<double>(distance) / per_second, 1e9);
  return *anchor_instant + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool PresenterClock::needs_reanchor(std::uint64_t n, Clock::time_point now) const {
  if (!anchor_instant) return false;
  if (reverse ? n > anchor_frame : n < anchor_frame) return true;
  const auto when = due(n);
  return when && (*when - now > std::chrono::seconds(1) || now - *when > std::chrono::seconds(1));
}

std::optional<Clock::time_point> PresenterClock::show_at(std::uint64_t n) const {
  const auto when = due(n);
  if (!when || !last_shown) return when;
  const auto before = due(last_shown->first);
  if (!before || *when <= *before) return when;
  const auto least = std::min<Clock::duration>(*when - *before, kLeastOnScreen);
  return std::max(*when, last_shown->second + least);
}

void wait_for_frame(const PresenterClock& clock, std::uint64_t n, const std::function<bool()>& keep_waiting) {
  const auto when = clock.show_at(n);
  if (!when) return;
  for (;;) {
    const auto now = Clock::now();
    if (now >= *when) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(*when - now, kPresenterMaxSleep));
    if (keep_waiting && !keep_waiting()) return;
  }
}

std::uint32_t position_interval(double fps) {
  if (std::isnan(fps)) return 1;
  const double v = std::max(fps / 30.0, 1.0);
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

bool publish_frame(DecodedFrame frame, std::uint32_t& counter, std::uint32_t interval, const PresenterTargets& to) {
  const std::uint64_t number = frame.frame_number;
  std::optional<model::Timecode> timecode = frame.timecode;
  // The frame taken off screen is let go of after the lock: its buffer may be freed.
  std::optional<DecodedFrame> previous;
  {
    std::unique_lock lock(to.current_frame->mu);
    if (frame.epoch != to.current_frame->epoch) return false;  // decoded before a pause
    previous = std::exchange(to.current_frame->frame, std::move(frame));
  }
  PlaybackPosition copy;
  {
    std::unique_lock lock(to.shared->mu);
    auto& pos = to.shared->value.position;
    pos.frame_number = number;
    pos.timecode = timecode;
    pos.progress =
        pos.duration_frames == 0 ? 0.0 : static_cast<double>(number) / static_cast<double>(pos.duration_frames);
    copy = pos;
  }
  if (++counter < interval) return true;
  counter = 0;
  emit_quietly(to.events, player::events::kPosition, copy);
  return true;
}

namespace {

// Playing ran into the end of the clip (or its start, backwards): the last frame stays on
// screen, paused, unless Play was pressed again meanwhile.
void end_of_play(const PresenterTargets& to, const DecodedFrame& end) {
  bool paused = false;
  PlaybackPosition at;
  {
    std::unique_lock lock(to.shared->mu);
    if (to.shared->value.state == PlaybackState::Playing && to.shared->value.play_serial == end.play_serial) {
      to.shared->value.state = PlaybackState::Paused;
      paused = true;
      at = to.shared->value.position;
    }
  }
  if (!paused) return;
  // Positions go out every few frames while playing: the page hears of the last one too.
  emit_quietly(to.events, player::events::kPosition, at);
  emit_state(to.events, PlaybackState::Paused);
}

}  // namespace

void run_presenter_loop(PresenterTargets to, FrameReceiver frames, double fps) {
  auto log = logger();
  PresenterClock clock;
  clock.fps = fps;
  const std::uint32_t interval = position_interval(fps);
  std::uint32_t playing_counter = 0;
  bool needs_anchor = true;
  // The frame last put on screen and when.
  std::optional<std::pair<std::uint64_t, Clock::time_point>> on_screen;
  // A frame taken while paused after play was pressed: it is paced as played.
  std::optional<DecodedFrame> pending;
  try {
    for (;;) {
      const PlaybackState state = to.shared->state();
      if (state == PlaybackState::Stopped) {
        log->debug("Presenter: stopped, exiting");
        return;
      }
      std::optional<DecodedFrame> frame = std::exchange(pending, std::nullopt);
      if (state == PlaybackState::Paused || state == PlaybackState::Seeking) {
        if (!frame && frames.recv_for(kPresenterMaxSleep, frame) == RecvStatus::Disconnected) return;
        needs_anchor = true;
        if (!frame) continue;
        if (frame->end_of_play && to.shared->state() != PlaybackState::Playing) continue;
        if (to.shared->state() == PlaybackState::Playing) {
          pending = std::move(frame);
          continue;
        }
        std::uint32_t fresh = 0;
        const std::uint64_t n = frame->frame_number;
        if (publish_frame(std::move(*frame), fresh, 0, to)) on_screen.emplace(n, Clock::now());
        continue;
      }
      if (state != PlaybackState::Playing) {
        if (frame) pending = std::move(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (!frame) {
        const auto got = frames.recv_for(kPresenterMaxSleep, frame);
        if (got == RecvStatus::Timeout) continue;
        if (got == RecvStatus::Disconnected) {
          log->debug("Presenter: frame channel disconnected");
          return;
        }
      }
      if (frame->end_of_play) {
        end_of_play(to, *frame);
        continue;
      }
      // Play goes on from the frame on screen, a frame's time after it went there, or else
      // from the first frame that comes, when it comes: the decoder's start (its threads, a
      // seek to resume from) takes longer than a frame's time, and a clock started at the
      // press would have the frames after it rushed through. A change of shuttle speed, or a
      // seek or step while playing: the clock follows and the frame shows at once.
      const std::uint64_t n = frame->frame_number;
      const double rate = std::abs(frame->speed);
      const bool reverse = frame->speed < 0;
      if (const auto now = Clock::now();
          needs_anchor || rate != clock.rate || reverse != clock.reverse || clock.needs_reanchor(n, now)) {
        clock.rate = rate;
        clock.reverse = reverse;
        if (needs_anchor && on_screen) clock.anchor(on_screen->first, on_screen->second);
        // Played again after a pause longer than a frame: from this frame, now.
        const auto due = clock.due(n);
        if (!needs_anchor || !on_screen || clock.needs_reanchor(n, now) || (due && *due < now)) clock.anchor(n, now);
        needs_anchor = false;
      }
      wait_for_frame(clock, n, [&] { return to.shared->state() == PlaybackState::Playing; });
      const auto shown_at = Clock::now();
      if (publish_frame(std::move(*frame), playing_counter, interval, to)) {
        on_screen.emplace(n, shown_at);
        clock.shown(n, shown_at);
      }
    }
  } catch (const std::exception& e) {
    log->error("Presenter ended: {}", e.what());
  }
}

}  // namespace holvex::player
