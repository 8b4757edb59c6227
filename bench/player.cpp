// Player benchmark, on clips of camera-like codecs made here by ffmpeg (ProRes 422 HQ,
// 10-bit H.264 with 50-frame GOPs, DNxHR HQ; 1080p and 4K, 10 s at 25 fps, kept in
// bench-media beside the program). FFmpeg picks its thread count, as the player does.
//
// Decode: the real decoder thread plays the clip unpaced and the benchmark stands in for the
// presenter, publishing every frame to the frame slot and serving it as the frame scheme
// does (the frame's own rows, lent to the answer); timed from Open to the last frame served. Baseline:
// the same decode and RGBA conversion by the ffmpeg program and nothing else:
// `ffmpeg -v error -i CLIP -an -vf format=rgba -sws_flags bilinear -f null -`.
// Playback: the real player (decoder and presenter) plays 10 s while a reader asks the frame
// scheme for the frame on screen once per 60 Hz display refresh, as the page does on each
// animation frame:
// frames delivered per second against the clip's rate, and frames dropped (numbers the
// reader never saw between the first and the last it saw); and 5 s of the reverse shuttle at
// -1x on the 4K H.264 clip, frames delivered per second.
// Seeking: 20 seeks to fixed frames of a 1080p H.264 clip, each timed from the Seek command
// to the frame served. Baseline: one `ffmpeg -v error -ss T -i CLIP -frames:v 1 -f rawvideo
// -pix_fmt rgba -y /dev/null` per seek, its start-up included.
// Decode and seeking run --rounds times (3 by default) in turns. Printed: the core count, the
// cores the process may use and the load average, then the medians and their ratios.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <set>
#include <thread>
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

fs::path make_clip(const fs::path& dir, const std::string& name, const std::string& size, int seconds,
                   const std::vector<std::string>& codec) {
  const fs::path file = dir / name;
  if (fs::exists(file)) return file;
  fs::create_directories(dir);
  const fs::path tmp = dir / ("tmp-" + name);
  std::fprintf(stderr, "bench-player: making %s\n", file.c_str());
  std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                   fmt::format("testsrc2=size={}:rate=25:duration={}", size, seconds)};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(tmp.string());
  auto r = platform::run_process("ffmpeg", args);
  if (!r || r->exit_code != 0) die("ffmpeg could not make " + name + (r ? ": " + r->stderr_text : ""));
  fs::rename(tmp, file);
  return file;
}

struct Kind {
  const char* name;
  const char* extension;
  std::vector<std::string> codec;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"prores_hq", "mov", {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"}},
      {"h264_10bit", "mp4",
       {"-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-profile:v", "high10", "-pix_fmt", "yuv420p10le"}},
      {"dnxhr_hq", "mxf", {"-c:v", "dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"}},
  };
  return k;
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
    if (frames_.recv_for(std::chrono::seconds(2), f) != player::RecvStatus::Value || f->end_of_play) return false;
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

double ffmpeg_decode_fps(const fs::path& clip, std::uint64_t frames) {
  const auto t0 = Clock::now();
  run_ffmpeg({"-v", "error", "-i", clip.string(), "-an", "-vf", "format=rgba", "-sws_flags", "bilinear", "-f", "null",
              "-"});
  return static_cast<double>(frames) / seconds_since(t0);
}

struct Playback {
  double delivered_fps = 0;
  std::uint64_t dropped = 0;
  // Of those, the ones behind a read that came late.
  std::uint64_t dropped_reader_late = 0;
};

// Real playback, read through the frame scheme as the page reads it: 10 s forward, or 5 s of
// the reverse shuttle from the clip's last frame.
Playback real_playback(const fs::path& clip, double speed = 1.0) {
  NullSink sink;
  auto handle = player::new_player_handle(sink);
  auto info = player::open_player_clip(*handle, clip.string());
  if (!info) die("open failed: " + info.error().message());
  const double span = speed < 0 ? 5.0 : 10.0;
  if (speed < 0) {
    handle->send(player::DecoderCommand::seek(info->total_frames - 1));
    while (player::serve_player_frame(*handle->current_frame).status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  player::player_set_speed(*handle, speed);
  player::player_play(*handle);
  std::set<std::uint64_t> seen;
  // For each frame seen, how long before it the reader had read last: a gap behind a read
  // that came over two display frames late is the reader's (a loaded machine), not the player's.
  std::map<std::uint64_t, double> read_gap_ms;
  const auto t0 = Clock::now();
  // One fetch per animation frame of a 60 Hz display, as the page fetches.
  const auto tick = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0));
  auto last_read = t0;
  for (auto next = t0; seconds_since(t0) < span; next += tick) {
    const auto served = player::serve_player_frame(*handle->current_frame);
    const auto now = Clock::now();
    if (served.status == 200)
      for (const auto& [k, v] : served.headers)
        if (k == "X-Frame-Number" && seen.insert(std::stoull(v)).second)
          read_gap_ms[std::stoull(v)] = std::chrono::duration<double, std::milli>(now - last_read).count();
    last_read = now;
    std::this_thread::sleep_until(std::max(next + tick, Clock::now()));
  }
  player::player_stop(*handle);
  Playback p;
  if (seen.empty()) die("no frame was delivered");
  p.delivered_fps = static_cast<double>(seen.size()) / span;
  // Forward play starts at frame 0: a first frame never seen is dropped too.
  const std::uint64_t from = speed < 0 ? *seen.begin() : 0;
  p.dropped = (*seen.rbegin() - from + 1) - seen.size();
  if (*seen.begin() > from)
    std::fprintf(stderr, "bench-player: frames %llu..%llu not seen at the start\n",
                 static_cast<unsigned long long>(from), static_cast<unsigned long long>(*seen.begin() - 1));
  // Where the gaps are tells start-up latency from a decoder falling behind.
  for (auto it = seen.begin(); it != seen.end() && std::next(it) != seen.end(); ++it)
    if (*std::next(it) != *it + 1) {
      const double gap = speed < 0 ? read_gap_ms[*it] : read_gap_ms[*std::next(it)];
      const bool reader_late = gap > 2000.0 / 60.0;
      if (reader_late) p.dropped_reader_late += *std::next(it) - *it - 1;
      std::fprintf(stderr, "bench-player: frames %llu..%llu not seen (first seen %llu; reads %.0f ms apart%s)\n",
                   static_cast<unsigned long long>(*it + 1), static_cast<unsigned long long>(*std::next(it) - 1),
                   static_cast<unsigned long long>(*seen.begin()), gap, reader_late ? ", the reader was late" : "");
    }
  return p;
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
  const fs::path seek_clip = make_clip(dir, "bench-1080p-10s.mp4", "1920x1080", 10,
                                       {"-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-pix_fmt", "yuv420p"});
  const std::uint64_t frames = 250;
  const auto targets = seek_targets(frames);

  struct Row {
    std::string name;
    fs::path clip;
    std::vector<double> player, ffmpeg;
    Playback playback;
  };
  std::vector<Row> rows;
  for (const auto& k : kinds())
    for (const auto& [label, size] : {std::pair{"1080p", "1920x1080"}, std::pair{"4k", "3840x2160"}}) {
      const std::string name = fmt::format("{}_{}", k.name, label);
      rows.push_back({name, make_clip(dir, fmt::format("bench-{}-10s.{}", name, k.extension), size, 10, k.codec),
                      {}, {}, {}});
    }

  std::vector<double> p_seek, f_seek;
  for (int r = 0; r < rounds; ++r) {
    for (auto& row : rows) {
      row.player.push_back(player_playback_fps(row.clip));
      row.ffmpeg.push_back(ffmpeg_decode_fps(row.clip, frames));
      std::fprintf(stderr, "bench-player: round %d: %s %.1f/%.1f fps\n", r + 1, row.name.c_str(), row.player.back(),
                   row.ffmpeg.back());
    }
    const auto ps = player_seek_ms(seek_clip, targets);
    const auto fs_ = ffmpeg_seek_ms(seek_clip, targets, 25.0);
    p_seek.push_back(median(ps));
    f_seek.push_back(median(fs_));
  }
  for (auto& row : rows) row.playback = real_playback(row.clip);
  const Playback reverse = real_playback(rows[3].clip, -1.0);  // 4K 10-bit H.264, 50-frame GOPs

  // Other work on the machine shows in the playback figures.
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  // The cores this process may run on (taskset), beside the machine's.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int pinned = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
  std::printf("rounds=%d seeks=%zu cores=%u usable_cores=%d load=%.2f %.2f %.2f\n", rounds, targets.size(),
              std::thread::hardware_concurrency(), pinned, load[0], load[1], load[2]);
  for (const auto& row : rows) {
    std::printf("player_decode_fps_%s=%.1f\nffmpeg_decode_fps_%s=%.1f\n", row.name.c_str(), median(row.player),
                row.name.c_str(), median(row.ffmpeg));
    std::printf("decode_vs_ffmpeg_%s=%.2f\n", row.name.c_str(), median(row.player) / median(row.ffmpeg));
    std::printf("playback_delivered_fps_%s=%.1f (clip 25)\nplayback_dropped_%s=%llu (%llu behind a late read)\n",
                row.name.c_str(), row.playback.delivered_fps, row.name.c_str(),
                static_cast<unsigned long long>(row.playback.dropped),
                static_cast<unsigned long long>(row.playback.dropped_reader_late));
  }
  std::printf("reverse_1x_delivered_fps_%s=%.1f (target 8)\n", rows[3].name.c_str(), reverse.delivered_fps);
  std::printf("seek_ms_p50_1080p=%.1f\nffmpeg_seek_ms_p50_1080p=%.1f\n", median(p_seek), median(f_seek));
  std::printf("seek_vs_ffmpeg_1080p=%.2f\n", median(p_seek) / median(f_seek));
  return 0;
}
