#include "qc/media_pass.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "qc/values.hpp"

namespace holvex::qc {

namespace fs = std::filesystem;

namespace {

// The "Duration: 00:00:10.00" the input's description states is rounded to 10 ms.
constexpr double kStatedRounding = 0.006;

std::optional<double> leading_number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::fixed);
  if (ec != std::errc() || ptr == text.data() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// "HH:MM:SS.cc" as seconds.
std::optional<double> clock_seconds(std::string_view text) {
  if (text.size() < 11 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = leading_number(text.substr(0, 2));
  const auto m = leading_number(text.substr(3, 2));
  const auto s = leading_number(text.substr(6, 5));
  if (!h || !m || !s) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}


bool is_error_line(std::string_view line) {
  for (const char* level : {"[error]", "[fatal]", "[panic]"})
    if (line.find(level) != std::string_view::npos) return true;
  return false;
}

// What an H.264 decoder says while it waits for the first key frame of a stream joined
// mid-GOP: no picture is damaged by it.
bool is_start_up_line(std::string_view line) {
  for (const char* text : {"non-existing PPS", "non-existing SPS", "decode_slice_header error", "no frame!",
                           "Missing reference picture", "reference picture missing", "mmco: unref short failure",
                           "co located POCs unavailable"})
    if (line.find(text) != std::string_view::npos) return true;
  return false;
}


void read_log(MediaPass& pass) {
  bool in_input = false;
  bool started = false;  // past the decoder's start-up messages
  for (auto line : split_lines(pass.log)) {
    if (line.find("Input #0") != std::string_view::npos) in_input = true;
    if (line.find("Output #0") != std::string_view::npos || line.find("Stream mapping:") != std::string_view::npos)
      in_input = false;
    if (in_input) {
      if (const auto at = line.find("Duration: "); at != std::string_view::npos && !pass.container_secs)
        pass.container_secs = clock_seconds(line.substr(at + 10));
      if (line.find("Stream #0:") != std::string_view::npos && line.find("Video:") != std::string_view::npos) {
        if (const auto at = line.find(" fps,"); at != std::string_view::npos) {
          auto start = line.rfind(' ', at - 1);
          if (start != std::string_view::npos)
            if (auto fps = leading_number(line.substr(start + 1, at - start - 1)); fps && *fps > 0)
              pass.frame_secs = 1.0 / *fps;
        }
      }
    }
    if (!is_error_line(line)) continue;
    if (line.find("partial file") != std::string_view::npos) {
      if (!pass.partial) pass.partial = std::string(line);
      continue;
    }
    if (!started && is_start_up_line(line)) continue;
    started = true;
    pass.damage.emplace_back(line);
  }
}

// The last "out_time_us=" of the progress report on standard output.
std::optional<double> reached(std::string_view progress) {
  std::optional<double> out;
  for (auto line : split_lines(progress)) {
    if (!line.starts_with("out_time_us=")) continue;
    std::int64_t us = 0;
    const auto v = line.substr(12);
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), us);
    if (ec == std::errc() && us >= 0) out = static_cast<double>(us) / 1e6;
  }
  return out;
}



}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string media_argument(const std::string& file_path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(file_path), ec);
  return ec ? file_path : abs.string();
}

std::string last_line(std::string_view text) {
  const auto lines = split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty()) return std::string(*it);
  return {};
}

bool has_audio(const json& clip) {
  const auto channels = integer_member(clip, "audio_channels");
  return channels && *channels != 0;
}

bool MediaPass::truncated() const {
  if (partial) return true;
  return container_secs && reached_secs && *reached_secs < *container_secs - frame_secs - kStatedRounding;
}

std::string MediaPass::coverage() const {
  const char* verb = decoded ? "Decoded" : "Read";
  if (!reached_secs) return fmt::format("{} nothing", verb);
  if (!container_secs) return fmt::format("{} {:.2f} s", verb, *reached_secs);
  return fmt::format("{} {:.2f} s of {:.2f} s", verb, *reached_secs, *container_secs);
}

std::optional<std::string> MediaPass::failure() const {
  if (exit_code != 0) return fmt::format("ffmpeg exited with code {}: {}", exit_code, last_line(log));
  if (truncated()) return "the media ends early: " + coverage();
  return std::nullopt;
}

Result<MediaPass> run_media_pass(const std::string& file_path, const MediaPassPlan& plan) {
  std::vector<std::string> args = {"-nostdin", "-nostats", "-loglevel", "level+info", "-progress", "pipe:1",
                                   "-i", media_argument(file_path)};
  if (!plan.decode) {
    args.insert(args.end(), {"-c", "copy"});
  } else {
    if (plan.video && !plan.video_filter.empty()) args.insert(args.end(), {"-vf", plan.video_filter});
    if (plan.audio && !plan.audio_filter.empty()) args.insert(args.end(), {"-af", plan.audio_filter});
  }
  if (!plan.video) args.push_back("-vn");
  if (!plan.audio) args.push_back("-an");
  args.insert(args.end(), {"-f", "null", "-"});
  auto run = platform::run_process(platform::ffmpeg_program(), args);
  if (!run) return fail(AppError::Qc("FFmpeg execution failed: {}", run.error().detail()));
  MediaPass pass;
  pass.decoded = plan.decode;
  pass.exit_code = run->exit_code;
  pass.log = base::utf8_lossy(run->stderr_text);
  pass.reached_secs = reached(run->stdout_text);
  read_log(pass);
  return pass;
}

std::string MediaPasses::black_filter(const json& params) {
  return "blackdetect=d=0.04:pix_th=" + shortest_fixed(number_member(params, "black_pix_threshold").value_or(0.01));
}

std::string MediaPasses::silence_filter(const json& params) {
  return "silencedetect=n=" + shortest_fixed(number_member(params, "silence_noise_db").value_or(-60.0)) +
         "dB:d=" + shortest_fixed(number_member(params, "silence_duration").value_or(1.0));
}

const QcCheckConfig* MediaPasses::enabled(std::string_view check_id) const {
  // The first entry for a check decides, as in the runner.
  for (const auto& c : profile_.checks)
    if (c.check_id == check_id) return c.enabled ? &c : nullptr;
  return nullptr;
}

bool MediaPasses::analyses_frames() const { return enabled("black_frame") || enabled("silence"); }

Result<const MediaPass*> MediaPasses::frame_pass(const std::string& file_path) {
  const auto* black = enabled("black_frame");
  const auto* silence = has_audio(clip_) ? enabled("silence") : nullptr;
  const bool integrity = enabled("integrity") != nullptr;
  MediaPassPlan plan;
  plan.decode = true;
  plan.video = integrity || black;
  plan.audio = integrity || silence;
  if (black) plan.video_filter = black_filter(black->params);
  if (silence) plan.audio_filter = silence_filter(silence->params);
  return make(file_path, plan);
}

Result<const MediaPass*> MediaPasses::integrity_pass(const std::string& file_path) {
  if (analyses_frames()) return frame_pass(file_path);
  return make(file_path, MediaPassPlan{});
}

Result<const MediaPass*> MediaPasses::make(const std::string& file_path, const MediaPassPlan& plan) {
  if (error_) return fail(*error_);
  if (pass_) return &*pass_;
  auto r = run_media_pass(file_path, plan);
  if (!r) {
    error_ = r.error();
    return fail(r.error());
  }
  pass_ = std::move(*r);
  return &*pass_;
}

std::string clock_text(double secs) {
  const auto cs = static_cast<std::int64_t>(std::llround(std::max(0.0, secs) * 100));
  return fmt::format("{:02}:{:02}:{:02}.{:02}", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
}

}  // namespace holvex::qc
