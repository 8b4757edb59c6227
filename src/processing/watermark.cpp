/*
 * Builds the ffmpeg filters that burn a logo, a text and a running timecode into a picture, and
 * runs the job that applies them. Without a logo the overlays form a plain -vf chain; a logo is a
 * second input, so the overlays then become a -filter_complex graph. learn_source_for_burnins has
 * to run before the arguments are built, because the filters read the pixel format, rate and start
 * timecode that it stores in the configuration. User text passes through several layers of
 * escaping on its way into a filter.
 */
#include "processing/watermark.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/deadlines.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "parser/probe.hpp"
#include "platform/process.hpp"
#include "processing/mod.hpp"

namespace holvex::processing {

namespace fs = std::filesystem;

namespace {

// The index of a name is cast straight to OverlayPosition, so the order here has to stay that of
// the enum.
constexpr std::array<std::string_view, 9> kPositionNames = {"TopLeft",     "TopCenter",  "TopRight",
                                                            "MiddleLeft",  "Center",     "MiddleRight",
                                                            "BottomLeft",  "BottomCenter", "BottomRight"};
// Tied to the order of TimecodeSource in the same way.
constexpr std::array<std::string_view, 3> kTimecodeSourceNames = {"SourceTimecode", "FrameCount", "WallClock"};

// Puts a backslash before each character found in `specials`. The callers list the backslash
// itself too, so that a literal one survives when ffmpeg removes a level of escaping.
std::string escape_chars(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    if (specials.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The box options drawtext takes after its font option.
std::string box_options(bool background_box, float background_opacity, int border) {
  if (!background_box) return "";
  return fmt::format(":box=1:boxcolor=0x000000@{}:boxborderw={}", float_text(background_opacity), border);
}

}  // namespace

const std::vector<std::string>& overlay_position_names() {
  static const std::vector<std::string> names(kPositionNames.begin(), kPositionNames.end());
  return names;
}

// The match is exact, including case: "Center" is index 4, while "center" gives nullopt.
std::optional<OverlayPosition> overlay_position_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPositionNames.size(); ++i)
    if (kPositionNames[i] == name) return static_cast<OverlayPosition>(i);
  return std::nullopt;
}

const std::vector<std::string>& timecode_source_names() {
  static const std::vector<std::string> names(kTimecodeSourceNames.begin(), kTimecodeSourceNames.end());
  return names;
}

std::optional<TimecodeSource> timecode_source_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTimecodeSourceNames.size(); ++i)
    if (kTimecodeSourceNames[i] == name) return static_cast<TimecodeSource>(i);
  return std::nullopt;
}

std::expected<WatermarkConfig, std::string> parse_watermark_config(const json& value) {
  auto r = base::read_json_value<WatermarkConfig>(value, {AppError::Kind::Processing});
  if (!r) return std::unexpected(r.error().detail());
  return *r;
}

// Gives x and y as drawtext expressions, which ffmpeg evaluates once it knows the frame and text
// sizes. Edges keep a margin of 20 pixels. The views point at literals, so they stay valid. The
// return after the switch covers a value outside the enum.
std::pair<std::string_view, std::string_view> text_position(OverlayPosition p) {
  switch (p) {
    case OverlayPosition::TopLeft: return {"20", "20"};
    case OverlayPosition::TopCenter: return {"(w-text_w)/2", "20"};
    case OverlayPosition::TopRight: return {"w-text_w-20", "20"};
    case OverlayPosition::MiddleLeft: return {"20", "(h-text_h)/2"};
    case OverlayPosition::Center: return {"(w-text_w)/2", "(h-text_h)/2"};
    case OverlayPosition::MiddleRight: return {"w-text_w-20", "(h-text_h)/2"};
    case OverlayPosition::BottomLeft: return {"20", "h-text_h-20"};
    case OverlayPosition::BottomCenter: return {"(w-text_w)/2", "h-text_h-20"};
    case OverlayPosition::BottomRight: return {"w-text_w-20", "h-text_h-20"};
  }
  return {"20", "20"};
}

// The same layout in the variable names of the overlay filter, where main_w is the picture and
// overlay_w the logo. The two sets of names are not interchangeable between the filters.
std::pair<std::string_view, std::string_view> logo_position(OverlayPosition p) {
  switch (p) {
    case OverlayPosition::TopLeft: return {"20", "20"};
    case OverlayPosition::TopCenter: return {"(main_w-overlay_w)/2", "20"};
    case OverlayPosition::TopRight: return {"main_w-overlay_w-20", "20"};
    case OverlayPosition::MiddleLeft: return {"20", "(main_h-overlay_h)/2"};
    case OverlayPosition::Center: return {"(main_w-overlay_w)/2", "(main_h-overlay_h)/2"};
    case OverlayPosition::MiddleRight: return {"main_w-overlay_w-20", "(main_h-overlay_h)/2"};
    case OverlayPosition::BottomLeft: return {"20", "main_h-overlay_h-20"};
    case OverlayPosition::BottomCenter: return {"(main_w-overlay_w)/2", "main_h-overlay_h-20"};
    case OverlayPosition::BottomRight: return {"main_w-overlay_w-20", "main_h-overlay_h-20"};
  }
  return {"20", "20"};
}

std::string float_text(float value) {
  char buf[64];
  // Fixed notation without a precision is the shortest text that reads back as the value.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // Falls back to fmt if the buffer should not hold the text.
  if (r.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, r.ptr);
}

// Innermost layer: drawtext expands "%{...}" in its text, so a literal percent sign needs a
// backslash.
std::string escape_expansion(std::string_view text) { return escape_chars(text, "\\%"); }
// Middle layer: a colon would end the option's value, and a quote would open a quoted stretch.
std::string escape_option_value(std::string_view text) { return escape_chars(text, "\\':"); }
// Outermost layer: brackets, commas and semicolons separate labels, filters and chains in a graph.
std::string escape_graph(std::string_view text) { return escape_chars(text, "\\'[],;"); }
// ffmpeg undoes the layers from the outside in, so they are applied from the inside out, and each
// one escapes the backslashes of the one before. "50%" gains one backslash before the percent
// sign, then two, then four; "a:b" ends with two before the colon.
std::string escape_overlay_text(std::string_view text) {
  return escape_graph(escape_option_value(escape_expansion(text)));
}

// In order of preference: the first path that exists is used.
const std::vector<std::string>& font_candidates() {
  static const std::vector<std::string> fonts = {"C:/Windows/Fonts/arial.ttf", "C:/Windows/Fonts/segoeui.ttf",
                                                 "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
  return fonts;
}

std::string fontfile_option_for(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as absent instead of
    // throwing.
    if (fs::is_regular_file(path, ec)) {
      std::string escaped;
      for (char ch : path) {
        // The colon of a drive letter would otherwise end the option: "C:/Windows/Fonts/arial.ttf"
        // is written as 'C\:/Windows/Fonts/arial.ttf'.
        if (ch == ':') escaped += '\\';
        escaped += ch;
      }
      return fmt::format(":fontfile='{}'", escaped);
    }
  }
  // With no candidate found the option is left out, and the choice of font falls to drawtext.
  return "";
}

// The disk is searched once per process, and call_once makes concurrent first calls wait for that
// search. A font installed later is not noticed until a restart.
std::string drawtext_fontfile_option() {
  static std::once_flag once;
  static std::string option;
  std::call_once(once, [] { option = fontfile_option_for(font_candidates()); });
  return option;
}

std::string text_overlay_filter(const TextOverlay& t) {
  const auto [x, y] = text_position(t.position);
  const std::string color = escape_graph(escape_option_value(t.font_color));
  return fmt::format("drawtext=text={}:x={}:y={}:fontsize={}:fontcolor=0x{}@{}{}{}", escape_overlay_text(t.text), x,
                     y, t.font_size, color, float_text(t.opacity), drawtext_fontfile_option(),
                     box_options(t.background_box, t.background_opacity, 8));
}

// Uses drawtext's timecode counter only when the source timecode is wanted and a rate is known.
// With an empty rate, SourceTimecode falls through to the text branch and shows the elapsed time
// instead.
std::string timecode_burnin_filter(const TimecodeBurnin& t) {
  std::string what;
  if (t.source == TimecodeSource::SourceTimecode && !t.rate.empty()) {
    // drawtext counts the clip's timecode on from its first frame at the clip's rate.
    std::string tc = burnin_timecode_text(t.start_timecode, t.rate);
    // A missing or malformed start counts from zero.
    if (tc.empty()) tc = "00:00:00:00";
    std::string escaped;
    for (char ch : tc) {
      if (ch == ':') escaped += '\\';
      escaped += ch;
    }
    what = fmt::format("timecode='{}':rate={}", escaped, t.rate);
  } else {
    // The backslash keeps the colon from ending the option value; the quotes around the whole text
    // protect it at graph level.
    std::string_view text = "%{pts\\:hms}";
    if (t.source == TimecodeSource::FrameCount) text = "%{n}";
    if (t.source == TimecodeSource::WallClock) text = "%{localtime\\:%X}";
    what = fmt::format("text='{}'", text);
  }
  const auto [x, y] = text_position(t.position);
  const std::string color = escape_graph(escape_option_value(t.font_color));
  return fmt::format("drawtext={}:x={}:y={}:fontsize={}:fontcolor=0x{}{}{}", what, x, y, t.font_size, color,
                     drawtext_fontfile_option(), box_options(t.background_box, t.background_opacity, 6));
}

// Maps a source pixel format to a format name of the overlay filter. The 8-bit names are compared
// whole, because a prefix "yuv420p" would also take in the deeper formats; "yuv420p1" matches
// yuv420p10le and yuv420p12le alike. A format not listed gives "auto".
std::string_view overlay_format_for(std::string_view f) {
  auto starts = [&](std::string_view p) { return f.starts_with(p); };
  if (f == "yuv420p" || f == "yuvj420p" || f == "nv12" || f == "nv21") return "yuv420";
  if (starts("yuv420p1") || starts("p010") || starts("p016")) return "yuv420p10";
  if (f == "yuv422p" || f == "yuvj422p" || f == "uyvy422" || f == "yuyv422" || f == "nv16") return "yuv422";
  if (starts("yuv422p1") || starts("v210") || starts("p210") || starts("p216")) return "yuv422p10";
  if (f == "yuv444p" || f == "yuvj444p") return "yuv444";
  if (f == "gbrp" || f == "rgb24" || f == "bgr24") return "gbrp";
  return "auto";
}

// Turns a measured rate into the exact text drawtext counts with. 29.97 lies within 0.005 of
// 30000/1001 and gives "30000/1001"; 25.0 gives "25"; 12.5 gives "12.5". The tolerance also
// accepts a rounded 23.98, yet stays well below the 0.024 between 24000/1001 and 24.
std::string timecode_rate_text(double fps) {
  for (int base : {24, 30, 48, 60, 120}) {
    const double ntsc = base * 1000.0 / 1001.0;
    if (std::abs(fps - ntsc) < 0.005) return fmt::format("{}000/1001", base);
  }
  if (std::abs(fps - std::round(fps)) < 1e-6) return fmt::format("{}", static_cast<long long>(std::round(fps)));
  return float_text(static_cast<float>(fps));
}

// Accepts eleven characters of the form 01:00:00:00, where the last separator may also be ";" or
// "."; for another shape it answers an empty string, which timecode_burnin_filter replaces with
// zero.
std::string burnin_timecode_text(std::string_view tc, std::string_view rate) {
  if (tc.size() != 11) return "";
  for (std::size_t i = 0; i < tc.size(); ++i) {
    const bool separator = i == 2 || i == 5 || i == 8;
    if (separator ? (i == 8 ? tc[i] != ':' && tc[i] != ';' && tc[i] != '.' : tc[i] != ':')
                  : (tc[i] < '0' || tc[i] > '9'))
      return "";
  }
  std::string out(tc);
  // Drop frame counts only at the NTSC rates of 30 and its multiples; elsewhere drawtext refuses it.
  const bool drop_rate = rate == "30000/1001" || rate == "60000/1001" || rate == "120000/1001";
  // At 30000/1001 both "01:00:00;02" and "01:00:00.02" come out with ";", while at 25 they come
  // out with ":". The rate is compared as text, so it has to be spelled as timecode_rate_text
  // writes it.
  out[8] = (out[8] != ':' && drop_rate) ? ';' : ':';
  return out;
}

namespace {

// An empty field means that the probe did not learn it.
struct SourceFacts {
  std::string pixel_format;
  std::string rate;
  std::string timecode;
};

// Asks ffprobe about the first video stream. A failure, timeout or cancellation is logged as a
// warning and answered with empty facts, so burn-ins fall back to their defaults instead of
// failing the job here.
SourceFacts probe_source(const std::string& source_file, const std::atomic<bool>* cancel) {
  SourceFacts facts;
  platform::ProcessOptions options;
  options.time_limit = base::deadlines::kMediaProbe;
  options.stop = cancel;
  auto run = platform::run_process(platform::ffprobe_program(),
                                   {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=pix_fmt,r_frame_rate:stream_tags=timecode:format_tags=timecode", "-of",
                                    "default=noprint_wrappers=1", source_file},
                                   options);
  if (!run || run->exit_code != 0 || run->timed_out || run->stopped) {
    std::string why;
    if (!run) why = run.error().detail();
    else if (run->timed_out) why = base::deadlines::expired("the media probe deadline", base::deadlines::kMediaProbe);
    else if (run->stopped) why = "cancelled";
    else why = base::utf8_lossy(last_lines(run->stderr_text, 1));
    while (!why.empty() && why.back() == '\n') why.pop_back();
    base::log::logger("holvex_lib::processing")->warn("Could not read the source for its burn-ins: {}", why);
    return facts;
  }
  std::string_view out = run->stdout_text;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    // When no newline is left, `nl` is npos and substr takes the whole rest, so a last line
    // without a newline is still read.
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "pix_fmt" && value != "unknown") facts.pixel_format = value;
    if (key == "r_frame_rate")
      if (const auto fps = parser::parse_frame_rate(value); fps && *fps > 0) facts.rate = timecode_rate_text(*fps);
    // The stream's own timecode first, then the container's.
    if (key == "TAG:timecode" && facts.timecode.empty()) facts.timecode = value;
  }
  return facts;
}

}  // namespace

// Changes `config` in place. The probe starts a process, so it is skipped when there is neither a
// logo nor a source timecode; a plain text overlay needs nothing from the file.
void learn_source_for_burnins(WatermarkConfig& config, const std::string& source_file,
                              const std::optional<std::string>& timecode, std::optional<double> fps,
                              const std::atomic<bool>* cancel) {
  const bool source_tc = config.timecode && config.timecode->source == TimecodeSource::SourceTimecode;
  if (!config.logo && !source_tc) return;
  const SourceFacts facts = probe_source(source_file, cancel);
  if (config.logo) config.logo->main_pixel_format = facts.pixel_format;
  if (source_tc) {
    auto& t = *config.timecode;
    // For the rate the file comes before the caller's `fps`; for the start timecode the caller's
    // value comes before the file's tag.
    t.rate = !facts.rate.empty() ? facts.rate : fps && *fps > 0 ? timecode_rate_text(*fps) : "";
    t.start_timecode = timecode && !timecode->empty() ? *timecode : facts.timecode;
    // The catalogue writes every timecode with ":"; the file's own tag tells drop frame.
    const std::string& own = facts.timecode;
    // The tag replaces the start only if all digits agree and just the last separator differs:
    // "01:00:00:02" with a tag of "01:00:00;02" becomes the latter. With other digits the caller's
    // start stands.
    if (own.size() == 11 && t.start_timecode.size() == 11 && own[8] != ':' &&
        own.compare(0, 8, t.start_timecode, 0, 8) == 0 && own.compare(9, 2, t.start_timecode, 9, 2) == 0)
      t.start_timecode = own;
  }
}

// Chains logo, text and timecode in that order, so that text lies above the logo. The logo has to
// be ffmpeg's input 1. With all three set, the stages end in [wm0], [wm1] and no label; ffmpeg
// sends the unlabelled last output to the file by itself.
std::string build_overlay_graph(const WatermarkConfig& config, std::string_view input_label) {
  const int stages = (config.logo ? 1 : 0) + (config.text ? 1 : 0) + (config.timecode ? 1 : 0);
  std::vector<std::string> parts;
  std::string label(input_label);
  int k = 0;
  // Depends on the current `k`, so each stage asks for its label before k is raised.
  auto output_label = [&]() -> std::string { return k + 1 < stages ? fmt::format("[wm{}]", k) : std::string(); };
  if (config.logo) {
    const auto& logo = *config.logo;
    const auto [x, y] = logo_position(logo.position);
    const std::string out = output_label();
    // The logo's own chain: its width, then its opacity where it is below 1. Both work on
    // straight alpha, which overlay's default format takes as it is.
    std::vector<std::string> chain;
    // A height of -1 lets ffmpeg keep the logo's aspect ratio.
    if (logo.scale_width) chain.push_back(fmt::format("scale={}:-1", *logo.scale_width));
    if (logo.opacity < 1.0f)
      chain.push_back(fmt::format("format=rgba,colorchannelmixer=aa={}", float_text(std::max(logo.opacity, 0.0f))));
    // The output keeps the main picture's format, so the encoder gets what it would get
    // without the logo (no 4:4:4 or alpha from the logo's RGBA).
    std::string overlay;
    // Without a known source format the overlay picks its own and no conversion is added after it.
    // With yuv420p10le the result is "format=yuv420p10,format=yuv420p10le": first the blending
    // format, then the exact one.
    if (logo.main_pixel_format.empty()) {
      overlay = fmt::format("overlay={}:{}:format=auto", x, y);
    } else {
      overlay = fmt::format("overlay={}:{}:format={},format={}", x, y, overlay_format_for(logo.main_pixel_format),
                            escape_graph(escape_option_value(logo.main_pixel_format)));
    }
    if (chain.empty()) {
      parts.push_back(fmt::format("{}[{}:v]{}{}", label, 1, overlay, out));
    } else {
      const std::string_view logo_label = logo.scale_width ? "[logo_scaled]" : "[logo_faded]";
      // The logo's chain is a part of its own, and its label links it to the overlay as second
      // input, above the main picture.
      parts.push_back(fmt::format("[{}:v]{}{}", 1, join(chain, ","), logo_label));
      parts.push_back(fmt::format("{}{}{}{}", label, logo_label, overlay, out));
    }
    label = fmt::format("[wm{}]", k);
    ++k;
  }
  if (config.text) {
    const std::string out = output_label();
    parts.push_back(label + text_overlay_filter(*config.text) + out);
    label = fmt::format("[wm{}]", k);
    ++k;
  }
  if (config.timecode) {
    const std::string out = output_label();
    parts.push_back(label + timecode_burnin_filter(*config.timecode) + out);
  }
  return join(parts, ";");
}

// Removes the first -vf together with its value; a -vf at the very end of the list goes alone.
void remove_vf_option(std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "-vf");
  if (it == args.end()) return;
  auto end = std::next(it);
  if (end != args.end()) ++end;
  args.erase(it, end);
}

// Adds the overlays to a list under construction. The filter option goes at the end, so the call
// belongs before the output path is appended. `video_filters` run first, which leaves the overlays
// unaffected by scaling.
void build_watermark_filter(std::vector<std::string>& args, const WatermarkConfig& config,
                            const std::vector<std::string>& video_filters) {
  if (!config.logo) {
    std::vector<std::string> filters = video_filters;
    if (config.text) filters.push_back(text_overlay_filter(*config.text));
    if (config.timecode) filters.push_back(timecode_burnin_filter(*config.timecode));
    remove_vf_option(args);
    if (!filters.empty()) {
      args.emplace_back("-vf");
      args.push_back(join(filters, ","));
    }
    return;
  }
  // The logo goes directly behind the first input and its path, which makes it input 1, the number
  // the graph uses, and keeps it ahead of the output options.
  auto input = std::find(args.begin(), args.end(), "-i");
  if (input != args.end() && std::next(input) != args.end()) {
    const auto at = std::next(input, 2);
    args.insert(at, {"-i", config.logo->file_path});
  }
  std::vector<std::string> parts;
  if (!video_filters.empty()) {
    // A scale gives "[0:v]scale=1280:720[scaled]", and the overlay graph then starts from [scaled]
    // instead of the raw input.
    parts.push_back(fmt::format("[0:v]{}[scaled]", join(video_filters, ",")));
    parts.push_back(build_overlay_graph(config, "[scaled]"));
  } else {
    parts.push_back(build_overlay_graph(config, "[0:v]"));
  }
  // ffmpeg refuses a simple and a complex filter graph on the same output stream, so an earlier
  // -vf has to go.
  remove_vf_option(args);
  args.emplace_back("-filter_complex");
  args.push_back(join(parts, ";"));
}

// Builds the whole list for a run that only adds overlays, at the source's size. Audio is copied
// without re-encoding, so the container has to accept the source's audio codec.
std::vector<std::string> build_watermark_args(const std::string& source_file, const std::string& output,
                                              const WatermarkConfig& config, std::string_view video_codec) {
  std::vector<std::string> args = {"-y", "-i", source_file};
  if (config.logo) {
    args.emplace_back("-i");
    args.push_back(config.logo->file_path);
  }
  args.emplace_back("-c:v");
  args.emplace_back(video_codec);
  if (!config.logo) {
    std::vector<std::string> filters;
    if (config.text) filters.push_back(text_overlay_filter(*config.text));
    if (config.timecode) filters.push_back(timecode_burnin_filter(*config.timecode));
    if (!filters.empty()) {
      args.emplace_back("-vf");
      args.push_back(join(filters, ","));
    }
  } else {
    args.emplace_back("-filter_complex");
    args.push_back(build_overlay_graph(config, "[0:v]"));
  }
  args.insert(args.end(), {"-c:a", "copy", output});
  return args;
}

// Uses `config` as it stands and does not probe the source. If learn_source_for_burnins has not
// filled it, the logo is blended with format=auto, and a source timecode without a rate shows
// elapsed time. The container is an extension without a dot: a stem "clip" and "mp4" give
// "clip_watermark.mp4".
Result<ProcessingResult> run_watermark_job(const std::string& source_file, const std::string& dest_dir,
                                           const WatermarkConfig& config, std::string_view video_codec,
                                           std::string_view container, const ProgressCallback& progress,
                                           const std::atomic<bool>* cancel) {
  const fs::path output = fs::path(dest_dir) / fmt::format("{}_watermark.{}", output_stem(source_file), container);
  HOLVEX_TRY_VOID(create_output_dir(dest_dir));
  HOLVEX_TRY(const auto placed,
             run_ffmpeg_writing(build_watermark_args(source_file, output.string(), config, video_codec), output,
                                progress, cancel));
  return processing_result_for_output(placed);
}

}  // namespace holvex::processing
