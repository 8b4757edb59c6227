#include "qc/media_pass.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include <stdlib.h>

#include <fmt/format.h>

#include "base/bounded_read.hpp"
#include "base/io.hpp"
#include "base/json_reader.hpp"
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

std::optional<std::int64_t> whole_number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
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

// "30000/1001" as its two parts; none unless both are positive.
std::optional<std::pair<std::int64_t, std::int64_t>> ratio(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto slash = text->find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto num = whole_number(std::string_view(*text).substr(0, slash));
  const auto den = whole_number(std::string_view(*text).substr(slash + 1));
  if (!num || !den || *num <= 0 || *den <= 0) return std::nullopt;
  return std::pair{*num, *den};
}

std::optional<double> decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double d = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, d, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(d)) return std::nullopt;
  return d;
}

// The frames a video stream's container states: the sample count of an index (MOV, MP4)
// where it agrees with the stream's length (an edit list that trims the start keeps the
// trimmed samples in the count), else the length of a container that counts in frames (MXF,
// whose time base is one frame).
std::optional<std::uint64_t> stated_frames(const json& stream) {
  const auto rate = ratio(as_text(member(stream, "avg_frame_rate")));
  if (const auto count = whole_number(as_text(member(stream, "nb_frames")).value_or("")); count && *count > 0) {
    const auto secs = decimal(as_text(member(stream, "duration")));
    if (rate && secs &&
        std::abs(static_cast<double>(*count) - *secs * static_cast<double>(rate->first) / rate->second) <= 1.0)
      return static_cast<std::uint64_t>(*count);
    return std::nullopt;
  }
  const auto tb = ratio(as_text(member(stream, "time_base")));
  const auto length = as_integer(member(stream, "duration_ts"));
  if (rate && tb && length && *length > 0 && tb->first == rate->second && tb->second == rate->first)
    return static_cast<std::uint64_t>(*length);
  return std::nullopt;
}

bool is_error_line(std::string_view line) {
  for (const char* level : {"[error]", "[fatal]", "[panic]"})
    if (line.find(level) != std::string_view::npos) return true;
  return false;
}

// The warnings that say data was skipped: a demuxer that lost its place (MXF's edit units,
// MPEG-TS's packet sync) or a decoder that flagged a frame it could not decode whole.
bool is_damage_warning(std::string_view line) {
  if (line.find("[warning]") == std::string_view::npos) return false;
  for (const char* text : {"sync lost", "changing packet size", "resync", "Packet corrupt", "corrupt decoded frame"})
    if (line.find(text) != std::string_view::npos) return true;
  return false;
}

// What a decoder says while it waits for the first key frame of a stream joined mid-GOP
// (and the frames it flags while it does): no picture is damaged by it.
bool is_start_up_line(std::string_view line) {
  for (const char* text : {"non-existing PPS", "non-existing SPS", "decode_slice_header error", "no frame!",
                           "Missing reference picture", "reference picture missing", "mmco: unref short failure",
                           "co located POCs unavailable", "corrupt decoded frame",
                           // MPEG-2 before its first sequence header
                           "Invalid frame dimensions 0x0"})
    if (line.find(text) != std::string_view::npos) return true;
  return false;
}

// The name in a line's "[name @ 0x…]", or empty for lines of the program itself.
std::string_view source_of(std::string_view line) {
  if (!line.starts_with('[')) return {};
  const auto at = line.find(" @ 0x");
  const auto close = line.find(']');
  if (at == std::string_view::npos || close == std::string_view::npos || at > close) return {};
  return line.substr(1, at - 1);
}

// The output side: the muxer and the video encoder that only pass frames on.
bool is_output_source(std::string_view source) { return source == "framecrc" || source == "wrapped_avframe"; }

// "… on stream 0, jumping from 125 to 128": stream 0, 3 units.
std::optional<std::pair<std::int64_t, std::uint64_t>> units_jumped(std::string_view line) {
  const auto on = line.find("on stream ");
  const auto from = line.find(", jumping from ");
  const auto to = line.find(" to ", from == std::string_view::npos ? 0 : from);
  if (on == std::string_view::npos || from == std::string_view::npos || to == std::string_view::npos || on > from)
    return std::nullopt;
  const auto stream = whole_number(line.substr(on + 10, from - on - 10));
  const auto a = whole_number(line.substr(from + 15, to - from - 15));
  const auto b = whole_number(line.substr(to + 4));
  if (!stream || !a || !b || *b <= *a) return std::nullopt;
  return std::pair{*stream, static_cast<std::uint64_t>(*b - *a)};
}

void read_log(MediaPass& pass) {
  bool in_input = false;
  bool started = false;  // past the decoder's start-up messages
  std::string demuxer;   // the input format's name, as it names its lines
  for (auto line : split_lines(pass.log)) {
    if (const auto at = line.find("Input #0, "); at != std::string_view::npos) {
      in_input = true;
      const auto rest = line.substr(at + 10);
      demuxer = std::string(rest.substr(0, rest.find(", from ")));
    }
    if (line.find("Output #0") != std::string_view::npos || line.find("Stream mapping:") != std::string_view::npos)
      in_input = false;
    if (in_input) {
      if (const auto at = line.find("Duration: "); at != std::string_view::npos && !pass.container_secs)
        pass.container_secs = clock_seconds(line.substr(at + 10));
      if (line.find("Stream #0:") != std::string_view::npos && line.find("Video:") != std::string_view::npos &&
          line.find("(attached pic)") == std::string_view::npos) {
        if (const auto at = line.find(" fps,"); at != std::string_view::npos) {
          auto start = line.rfind(' ', at - 1);
          if (start != std::string_view::npos)
            if (auto fps = leading_number(line.substr(start + 1, at - start - 1)); fps && *fps > 0)
              pass.frame_secs = 1.0 / *fps;
        }
      }
    }
    const bool error = is_error_line(line);
    if (!error && !is_damage_warning(line)) continue;
    const auto source = source_of(line);
    if (is_output_source(source)) continue;
    if (error && line.find("partial file") != std::string_view::npos) {
      if (!pass.partial) pass.partial = std::string(line);
      continue;
    }
    if (!started && is_start_up_line(line)) continue;
    started = true;
    pass.damage.emplace_back(line);
    if (!demuxer.empty() && source == demuxer) {
      ++pass.demuxer_damage;
      if (const auto jumped = units_jumped(line); jumped && jumped->first == pass.streams.video_index)
        pass.video_units_skipped += jumped->second;
    }
  }
}

// The framecrc lines: "#tb N: 1/90000", "#media_type N: video", then one line per frame,
// "N, dts, pts, duration, size, checksum". Taken a line at a time: only the picture's frame
// times are kept (for its gaps), the rest is summed up as it comes.
class FrameTally {
public:
  void line(std::string_view line) {
    if (line.starts_with("#tb ") || line.starts_with("#media_type ")) {
      const auto space = line.find(' ');
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const auto index = whole_number(line.substr(space + 1, colon - space - 1));
      std::string value(line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (!index) return;
      if (line.starts_with("#tb ")) {
        if (auto r = ratio(value)) time_base_[*index] = *r;
      } else {
        type_[*index] = value;
      }
      return;
    }
    if (line.empty() || line.front() == '#') return;
    std::vector<std::string_view> f;
    for (std::size_t start = 0; start <= line.size() && f.size() < 4;) {
      const auto comma = line.find(',', start);
      f.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (f.size() < 4) return;
    const auto index = whole_number(f[0]);
    const auto pts = whole_number(f[2]);
    const auto length = whole_number(f[3]);
    if (!index || !pts || !length) return;
    const auto tb = time_base_.find(*index);
    if (tb == time_base_.end()) return;
    const auto [num, den] = tb->second;
    const double at = static_cast<double>(*pts) * num / den;
    const double secs = static_cast<double>(std::max<std::int64_t>(0, *length)) * num / den;
    if (const auto t = type_.find(*index); t != type_.end() && t->second == "video") starts_[*index].push_back(at);
    auto [it, fresh] = reach_.try_emplace(*index, StreamReach{at, at + secs, 0, secs});
    StreamReach& r = it->second;
    ++r.frames;
    r.first = std::min(r.first, at);
    if (fresh || at + secs >= r.end) {
      r.end = at + secs;
      r.last_length = secs;
    }
  }

  void finish(MediaPass& pass) {
    for (auto& [index, r] : reach_) {
      const auto t = type_.find(index);
      if (t == type_.end()) continue;
      if (t->second == "video" && !pass.video) {
        auto& at = starts_[index];
        std::sort(at.begin(), at.end());
        for (std::size_t i = 1; i < at.size(); ++i) {
          const double frames = std::round((at[i] - at[i - 1]) / pass.frame_secs);
          if (frames > 1) r.gap_frames += static_cast<std::uint64_t>(frames) - 1;
        }
        pass.video = r;
      }
      if (t->second == "audio" && !pass.audio) pass.audio = r;
      pass.reached_secs = std::max(pass.reached_secs.value_or(0.0), r.end);
    }
  }

private:
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> time_base_;
  std::map<std::int64_t, std::string> type_;
  std::map<std::int64_t, StreamReach> reach_;
  std::map<std::int64_t, std::vector<double>> starts_;
};

// The frame list ffmpeg wrote, read a block at a time: an hour of picture and sound is some
// 15 MB of it, which neither the program's memory nor a child's captured output should hold.
Result<void> read_frames(const fs::path& list, MediaPass& pass) {
  auto opened = base::open_regular_file(list, base::LinkPolicy::Refuse);
  if (!opened) {
    // ffmpeg that failed before its output started wrote none.
    if (opened.error().not_found() && pass.exit_code != 0) return {};
    return fail(AppError::Qc("Cannot read the decoded frames: {}", opened.error().message()));
  }
  // A frame's line is some 60 characters; a longer one is no frame line.
  constexpr std::size_t kLongestLine = 4096;
  FrameTally tally;
  std::string carry;       // the start of a line the last block cut
  bool overlong = false;   // that line is past kLongestLine
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    tally.line(line);
  };
  std::vector<std::uint8_t> block(std::size_t{256} << 10);
  for (;;) {
    const auto got = base::read_full(opened->fd.get(), block.data(), block.size());
    if (!got) return fail(AppError::Qc("Cannot read the decoded frames: {}", got.error().message()));
    std::string_view text(reinterpret_cast<const char*>(block.data()), *got);
    while (!text.empty()) {
      const auto nl = text.find('\n');
      const auto piece = text.substr(0, nl);
      if (!overlong && carry.size() + piece.size() <= kLongestLine) carry.append(piece);
      else overlong = true;
      if (nl == std::string_view::npos) break;
      if (!overlong) take(carry);
      carry.clear();
      overlong = false;
      text.remove_prefix(nl + 1);
    }
    if (*got < block.size()) break;
  }
  if (!overlong && !carry.empty()) take(carry);
  tally.finish(pass);
  return {};
}

// A folder of the pass's own under the system's temporary folder, gone with the object.
class ScratchFolder {
public:
  static Result<ScratchFolder> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string name = (base / "holvex-qc-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
      return fail(AppError::Qc("Cannot make a scratch folder in {}: {}", base.string(), base::os_error_text(errno)));
    return ScratchFolder(fs::path(name));
  }
  ScratchFolder(ScratchFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// ffprobe's "path: what went wrong" without the path, which the user knows.
std::string without_path(std::string line, const std::string& argument) {
  if (line.starts_with(argument + ": ")) line.erase(0, argument.size() + 2);
  return line;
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

bool MediaPass::truncated() const {
  if (partial) return true;
  return container_secs && reached_secs && *reached_secs < *container_secs - frame_secs - kStatedRounding;
}

std::uint64_t MediaPass::missing_frames() const {
  if (!streams.stated_frames || !video) return 0;
  return video->frames < *streams.stated_frames ? *streams.stated_frames - video->frames : 0;
}

double MediaPass::video_end() const {
  if (!video) return 0;
  const std::uint64_t skipped = std::min(missing_frames(), video_units_skipped);
  const std::uint64_t untraced = skipped > video->gap_frames ? skipped - video->gap_frames : 0;
  return video->end + static_cast<double>(untraced) * frame_secs;
}

std::string MediaPass::coverage() const {
  const char* verb = video_not_decoded ? "Read" : "Decoded";
  if (!reached_secs) return fmt::format("{} nothing", verb);
  if (!container_secs) return fmt::format("{} {:.2f} s", verb, *reached_secs);
  return fmt::format("{} {:.2f} s of {:.2f} s", verb, *reached_secs, *container_secs);
}

std::optional<std::string> MediaPass::failure() const {
  if (!streams.readable) return "the file cannot be read: " + streams.unreadable_why;
  if (exit_code != 0) return fmt::format("ffmpeg exited with code {}: {}", exit_code, last_line(log));
  if (truncated()) return "the media ends early: " + coverage();
  return std::nullopt;
}

Result<StreamSummary> summarise_streams(const std::string& file_path) {
  const std::string argument = media_argument(file_path);
  auto run = platform::run_process(
      platform::ffprobe_program(),
      {"-v", "error", "-show_entries",
       "stream=index,codec_type,codec_name,codec_tag_string,nb_frames,duration,duration_ts,time_base,avg_frame_rate:"
       "stream_disposition=attached_pic",
       "-of", "json", argument});
  if (!run) return fail(AppError::Qc("ffprobe failed: {}", run.error().detail()));
  StreamSummary out;
  const json probe = base::json_value_or_none(run->stdout_text).value_or(json());
  const json* streams = member(probe, "streams");
  if (run->exit_code != 0 || !streams || !streams->is_array() || streams->empty()) {
    std::string why = without_path(last_line(base::utf8_lossy(run->stderr_text)), argument);
    if (why.empty()) why = run->exit_code != 0 ? fmt::format("ffprobe exited with code {}", run->exit_code)
                                               : std::string("no streams found");
    out.unreadable_why = std::move(why);
    return out;
  }
  out.readable = true;
  for (const auto& s : *streams) {
    const auto type = as_text(member(s, "codec_type"));
    if (!type) continue;
    if (*type == "video") {
      if (const json* d = member(s, "disposition"); d && as_integer(member(*d, "attached_pic")) == 1) continue;
      if (out.video_streams++ == 0) {
        out.stated_frames = stated_frames(s);
        // A codec this ffmpeg does not know has no name, only the container's tag for it.
        out.video_codec = as_text(member(s, "codec_name"))
                              .or_else([&] { return as_text(member(s, "codec_tag_string")); })
                              .value_or("an unknown codec");
        out.video_index = as_integer(member(s, "index")).value_or(-1);
      }
    } else if (*type == "audio") {
      if (out.audio_streams++ == 0) out.audio_codec = as_text(member(s, "codec_name")).value_or("");
    }
  }
  return out;
}

Result<MediaPass> run_media_pass(const std::string& file_path, StreamSummary streams, const MediaPassPlan& plan) {
  std::vector<std::string> args = {"-nostdin", "-nostats", "-loglevel", "level+info", "-i",
                                   media_argument(file_path)};
  const bool video = plan.video && streams.video_streams > 0;
  const bool audio = plan.audio && streams.audio_streams > 0;
  if (video) args.insert(args.end(), {"-map", "0:V:0"});
  if (audio) args.insert(args.end(), {"-map", "0:a:0"});
  if (video && plan.copy_video) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else if (video) {
    // Every decoded frame passes with its own time stamp (a variable frame rate included):
    // none is made up, dropped or renumbered on the way out.
    args.insert(args.end(), {"-enc_time_base:v", "-1", "-fps_mode:v", "passthrough", "-c:v", "wrapped_avframe"});
    if (!plan.video_filter.empty()) args.insert(args.end(), {"-vf", plan.video_filter});
  }
  if (audio && !plan.audio_filter.empty()) args.insert(args.end(), {"-af", plan.audio_filter});
  MediaPass pass;
  pass.streams = std::move(streams);
  pass.video_not_decoded = video && plan.copy_video;
  if (!video && !audio) return pass;
  HOLVEX_TRY(ScratchFolder scratch, ScratchFolder::make());
  const fs::path list = scratch.path() / "frames.crc";
  args.insert(args.end(), {"-f", "framecrc", list.string()});
  platform::ProcessOptions options;
  // Of a long log only its ends are kept: what the checks count in between stays with them.
  options.keep_stderr_line = [](std::string_view line) {
    return is_error_line(line) || is_damage_warning(line) || line.find("[blackdetect") != std::string_view::npos ||
           line.find("silence_end") != std::string_view::npos;
  };
  auto run = platform::run_process(platform::ffmpeg_program(), args, options);
  if (!run) return fail(AppError::Qc("FFmpeg execution failed: {}", run.error().detail()));
  pass.exit_code = run->exit_code;
  pass.log = base::utf8_lossy(run->stderr_text);
  read_log(pass);
  HOLVEX_TRY_VOID(read_frames(list, pass));
  if (pass.video) pass.reached_secs = std::max(pass.reached_secs.value_or(0.0), pass.video_end());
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

Result<const MediaPass*> MediaPasses::pass(const std::string& file_path) {
  if (error_) return fail(*error_);
  if (pass_) return &*pass_;
  auto made = [&]() -> Result<MediaPass> {
    HOLVEX_TRY(StreamSummary streams, summarise_streams(file_path));
    if (!streams.readable) {
      MediaPass unread;
      unread.streams = std::move(streams);
      return unread;
    }
    const auto* black = enabled("black_frame");
    const auto* silence = enabled("silence");
    const bool whole = enabled("integrity") || enabled("av_sync");
    MediaPassPlan plan;
    plan.video = whole || black;
    plan.audio = whole || silence;
    if (black) plan.video_filter = black_filter(black->params);
    if (silence) plan.audio_filter = silence_filter(silence->params);
    HOLVEX_TRY(MediaPass decoded, run_media_pass(file_path, streams, plan));
    // No decoder for the picture here (a camera's raw format): its packets are read instead,
    // so that what can be told of the file still is.
    if (decoded.exit_code != 0 && decoded.log.find("Decoder (codec ") != std::string::npos &&
        decoded.log.find("not found for input stream") != std::string::npos) {
      plan.copy_video = true;
      plan.video_filter.clear();
      return run_media_pass(file_path, std::move(streams), plan);
    }
    return decoded;
  }();
  if (!made) {
    error_ = made.error();
    return fail(made.error());
  }
  pass_ = std::move(*made);
  return &*pass_;
}

std::string clock_text(double secs) {
  const auto cs = static_cast<std::int64_t>(std::llround(std::max(0.0, secs) * 100));
  return fmt::format("{:02}:{:02}:{:02}.{:02}", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
}

}  // namespace holvex::qc
