// Player benchmark: playback and seeking of the in-process decoder against the ffmpeg program
// doing the same work, on H.264 clips made here by ffmpeg (1080p 10 s and 4K 4 s at 25 fps,
// -preset veryfast -g 50, kept in bench-media beside the program).
//
// Playback: the real decoder thread plays the clip and the benchmark stands in for the
// presenter, publishing every frame to the frame slot and serving it as the frame scheme
// does (a copy of the rows per frame); timed from Open to the last frame served. Baseline:
// `ffmpeg -v error -i CLIP -an -f rawvideo -pix_fmt rgba -sws_flags bilinear -y /dev/null`.
// Seeking: 20 seeks to fixed frames of the 1080p clip, each timed from the Seek command to
// the frame served. Baseline: one `ffmpeg -v error -ss T -i CLIP -frames:v 1 -f rawvideo
// -pix_fmt rgba -y /dev/null` per seek, its start-up included.
// The ways run --rounds times (3 by default) in turns; the medians are printed, then ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"

#include "base/events.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"
#include "player/decoder.hpp"
#include "player/player.hpp"
#include "player/transport.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using bench::Clock;
using bench::die;
using bench::median;
using bench::seconds_since;

namespace {

struct NullSink : base::EventSink {
  void emit(std::string_view, const std::string&) override {}
};

fs::path make_clip(const fs::path& dir, const std::string& name, const std::string& size, int seconds) {
  const fs::path file = dir / name;
  if (fs::exists(file)) return file;
  fs::create_directories(dir);
  const fs::path tmp = dir / ("tmp-" + name);
  std::fprintf(stderr, "bench-player: making %s\n", file.c_str());
  auto r = platform::run_process(
      "ffmpeg",
      {"-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc2=size={}:rate=25:duration={}", size, seconds),
       "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p", tmp.string()});
  if (!r || r->exit_code != 0) die("ffmpeg could not make " + name + (r ? ": " + r->stderr_text : ""));
  fs::rename(tmp, file);
  return file;
}

void run_ffmpeg(const std::vector<std::string>& args) {
  auto r = platform::run_process("ffmpeg", args);
  if (!r || r->exit_code != 0) die("ffmpeg failed" + (r ? ": " + r->stderr_text : std::string()));
}

// A decoder thread on `clip`, with the benchmark as its presenter.
class Session {
public:
  explicit Session(const fs::path& clip) {
    auto [cmd_tx, cmd_rx] = player::make_channel<player::DecoderCommand>();
    auto [frame_tx, frame_rx] = player::make_channel<player::DecodedFrame>(player::kFrameChannelCapacity);
    auto [reply_tx, reply_rx] = player::make_channel<player::OpenReply>(1);
    commands_ = std::move(cmd_tx);
    frames_ = std::move(frame_rx);
    commands_.send(player::DecoderCommand::open(clip.string()));
    auto thread = player::spawn_decoder_thread(std::move(cmd_rx), std::move(frame_tx), std::move(reply_tx));
    if (!thread) die(thread.error().message());
    thread_ = std::move(*thread);
    auto reply = reply_rx.recv();
    if (!reply || !*reply) die("open failed: " + (reply ? reply->error().message() : std::string("no answer")));
    info = **reply;
    shared_->value.position.duration_frames = info.total_frames;
  }
  ~Session() {
    commands_.send(player::DecoderCommand::of(player::DecoderCommand::Kind::Shutdown));
    frames_.reset();
    thread_.join();
  }

  void send(player::DecoderCommand c) { commands_.send(std::move(c)); }

  // Takes the next frame, puts it on screen and serves it; false when none comes within 2 s.
  bool present_next(std::uint64_t* number = nullptr) {
    std::optional<player::DecodedFrame> f;
    if (frames_.recv_for(std::chrono::seconds(2), f) != player::RecvStatus::Value) return false;
    if (number) *number = f->frame_number;
    player::publish_frame(std::move(*f), counter_, 1, targets_);
    const auto served = player::serve_player_frame(*slot_);
    if (served.status != 200 || served.body.size() != std::size_t(info.width) * info.height * 4)
      die("bad frame served");
    return true;
  }

  player::ClipMediaInfo info;

private:
  NullSink sink_;
  std::shared_ptr<player::CurrentFrameSlot> slot_ = std::make_shared<player::CurrentFrameSlot>();
  std::shared_ptr<player::SharedRecord> shared_ = std::make_shared<player::SharedRecord>();
  player::PresenterTargets targets_{sink_, slot_, shared_};
  std::uint32_t counter_ = 0;
  player::CommandSender commands_;
  player::FrameReceiver frames_;
  std::thread thread_;
};

// Frames per second of the player from Open to the last frame served.
double player_playback_fps(const fs::path& clip) {
  const auto t0 = Clock::now();
  Session s(clip);
  s.send(player::DecoderCommand::of(player::DecoderCommand::Kind::Play));
  std::uint64_t shown = 0;
  while (shown < s.info.total_frames && s.present_next()) ++shown;
  const double took = seconds_since(t0);
  if (shown != s.info.total_frames) die(fmt::format("{} of {} frames played", shown, s.info.total_frames));
  return static_cast<double>(shown) / took;
}

double ffmpeg_playback_fps(const fs::path& clip, std::uint64_t frames) {
  const auto t0 = Clock::now();
  run_ffmpeg({"-v", "error", "-i", clip.string(), "-an", "-f", "rawvideo", "-pix_fmt", "rgba", "-sws_flags", "bilinear",
              "-y", "/dev/null"});
  return static_cast<double>(frames) / seconds_since(t0);
}

std::vector<std::uint64_t> seek_targets(std::uint64_t total) {
  std::vector<std::uint64_t> t;
  std::uint64_t x = 12345;
  for (int i = 0; i < 20; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    t.push_back((x >> 33) % total);
  }
  return t;
}

// Milliseconds from each Seek to its frame served.
std::vector<double> player_seek_ms(const fs::path& clip, const std::vector<std::uint64_t>& targets) {
  Session s(clip);
  std::vector<double> ms;
  for (auto target : targets) {
    const auto t0 = Clock::now();
    s.send(player::DecoderCommand::seek(target));
    std::uint64_t got = 0;
    if (!s.present_next(&got) || got != target) die(fmt::format("seek to {} gave {}", target, got));
    ms.push_back(seconds_since(t0) * 1000.0);
  }
  return ms;
}

std::vector<double> ffmpeg_seek_ms(const fs::path& clip, const std::vector<std::uint64_t>& targets, double fps) {
  std::vector<double> ms;
  for (auto target : targets) {
    const auto t0 = Clock::now();
    run_ffmpeg({"-v", "error", "-ss", fmt::format("{:.6f}", static_cast<double>(target) / fps), "-i", clip.string(),
                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-y", "/dev/null"});
    ms.push_back(seconds_since(t0) * 1000.0);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else die("usage: holvex-bench-player [--rounds N]");
  }
  base::log::console_to_stderr();
  for (const char* source : {"holvex_lib::player", "holvex_lib::player::decoder", "holvex_lib::player::seeking"})
    base::log::set_source_level(source, spdlog::level::warn);

  const fs::path dir = platform::executable_dir() / "bench-media";
  const fs::path hd = make_clip(dir, "bench-1080p-10s.mp4", "1920x1080", 10);
  const fs::path uhd = make_clip(dir, "bench-4k-4s.mp4", "3840x2160", 4);
  const std::uint64_t hd_frames = 250, uhd_frames = 100;
  const auto targets = seek_targets(hd_frames);

  std::vector<double> p_hd, f_hd, p_uhd, f_uhd, p_seek, f_seek;
  for (int r = 0; r < rounds; ++r) {
    p_hd.push_back(player_playback_fps(hd));
    f_hd.push_back(ffmpeg_playback_fps(hd, hd_frames));
    p_uhd.push_back(player_playback_fps(uhd));
    f_uhd.push_back(ffmpeg_playback_fps(uhd, uhd_frames));
    const auto ps = player_seek_ms(hd, targets);
    const auto fs_ = ffmpeg_seek_ms(hd, targets, 25.0);
    p_seek.push_back(median(ps));
    f_seek.push_back(median(fs_));
    std::fprintf(stderr, "bench-player: round %d: 1080p %.1f/%.1f fps, 4k %.1f/%.1f fps, seek %.1f/%.1f ms\n", r + 1,
                 p_hd.back(), f_hd.back(), p_uhd.back(), f_uhd.back(), p_seek.back(), f_seek.back());
  }
  std::printf("rounds=%d seeks=%zu\n", rounds, targets.size());
  std::printf("player_fps_1080p=%.1f\nffmpeg_fps_1080p=%.1f\n", median(p_hd), median(f_hd));
  std::printf("player_fps_4k=%.1f\nffmpeg_fps_4k=%.1f\n", median(p_uhd), median(f_uhd));
  std::printf("player_vs_ffmpeg_1080p=%.2f\n", median(p_hd) / median(f_hd));
  std::printf("player_vs_ffmpeg_4k=%.2f\n", median(p_uhd) / median(f_uhd));
  std::printf("seek_ms_p50_1080p=%.1f\nffmpeg_seek_ms_p50_1080p=%.1f\n", median(p_seek), median(f_seek));
  std::printf("seek_vs_ffmpeg_1080p=%.2f\n", median(p_seek) / median(f_seek));
  return 0;
}
