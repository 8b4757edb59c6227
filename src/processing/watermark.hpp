#pragma once
// Burnt-in text, logo and timecode as ffmpeg filter text, and the watermark job that
// re-encodes one file with them. Nothing is drawn here: drawtext and overlay do it.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "processing/ffmpeg.hpp"

namespace holvex::processing {

enum class OverlayPosition {
  TopLeft,
  TopCenter,
  TopRight,
  MiddleLeft,
  Center,
  MiddleRight,
  BottomLeft,
  BottomCenter,
  BottomRight
};
enum class TimecodeSource { SourceTimecode, FrameCount, WallClock };

struct TextOverlay {
  std::string text;
  OverlayPosition position = OverlayPosition::BottomRight;
  std::uint32_t font_size = 0;
  std::string font_color;
  float opacity = 1.0f;
  bool background_box = false;
  float background_opacity = 0.0f;
};

struct LogoOverlay {
  std::string file_path;
  OverlayPosition position = OverlayPosition::TopRight;
  std::optional<std::uint32_t> scale_width;
  float opacity = 1.0f;
  // Learnt from the source by the job, never read from JSON: the main picture's pixel
  // format, which the overlay's output keeps (empty: unknown, the overlay picks).
  std::string main_pixel_format;
};

struct TimecodeBurnin {
  TimecodeSource source = TimecodeSource::SourceTimecode;
  OverlayPosition position = OverlayPosition::BottomLeft;
  std::uint32_t font_size = 0;
  std::string font_color;
  bool background_box = false;
  float background_opacity = 0.0f;
  // Learnt from the clip by the job, never read from JSON: its first frame's timecode
  // ("HH:MM:SS:FF", ";" before the frames for drop frame; empty: 00:00:00:00) and its rate
  // as drawtext takes it ("25", "24000/1001"; empty: unknown, the presentation time is drawn).
  std::string start_timecode;
  std::string rate;
};

struct WatermarkConfig {
  std::optional<TextOverlay> text;
  std::optional<LogoOverlay> logo;
  std::optional<TimecodeBurnin> timecode;
};

const std::vector<std::string>& overlay_position_names();
std::optional<OverlayPosition> overlay_position_from_name(std::string_view name);
const std::vector<std::string>& timecode_source_names();
std::optional<TimecodeSource> timecode_source_from_name(std::string_view name);

inline auto json_enum(std::type_identity<OverlayPosition>) {
  return base::JsonEnumDesc<OverlayPosition>{&overlay_position_names(), &overlay_position_from_name};
}
inline auto json_enum(std::type_identity<TimecodeSource>) {
  return base::JsonEnumDesc<TimecodeSource>{&timecode_source_names(), &timecode_source_from_name};
}
inline auto json_record(std::type_identity<TextOverlay>) {
  return base::json_record_desc(
      "TextOverlay", base::json_field("text", &TextOverlay::text), base::json_field("position", &TextOverlay::position),
      base::json_field("font_size", &TextOverlay::font_size), base::json_field("font_color", &TextOverlay::font_color),
      base::json_field("opacity", &TextOverlay::opacity),
      base::json_field("background_box", &TextOverlay::background_box),
      base::json_field("background_opacity", &TextOverlay::background_opacity));
}
inline auto json_record(std::type_identity<LogoOverlay>) {
  return base::json_record_desc("LogoOverlay", base::json_field("file_path", &LogoOverlay::file_path),
                                base::json_field("position", &LogoOverlay::position),
                                base::json_field("scale_width", &LogoOverlay::scale_width),
                                base::json_field("opacity", &LogoOverlay::opacity));
}
inline auto json_record(std::type_identity<TimecodeBurnin>) {
  return base::json_record_desc("TimecodeBurnin", base::json_field("source", &TimecodeBurnin::source),
                                base::json_field("position", &TimecodeBurnin::position),
                                base::json_field("font_size", &TimecodeBurnin::font_size),
                                base::json_field("font_color", &TimecodeBurnin::font_color),
                                base::json_field("background_box", &TimecodeBurnin::background_box),
                                base::json_field("background_opacity", &TimecodeBurnin::background_opacity));
}
inline auto json_record(std::type_identity<WatermarkConfig>) {
  return base::json_record_desc("WatermarkConfig", base::json_field("text", &WatermarkConfig::text),
                                base::json_field("logo", &WatermarkConfig::logo),
                                base::json_field("timecode", &WatermarkConfig::timecode));
}

// The reader's message on failure ("missing field `opacity`").
std::expected<WatermarkConfig, std::string> parse_watermark_config(const json& value);

// The text and the logo x and y expressions of a position, 20 pixels from the edges.
std::pair<std::string_view, std::string_view> text_position(OverlayPosition p);
std::pair<std::string_view, std::string_view> logo_position(OverlayPosition p);

// The shortest decimal that reads back as the same float, never with an exponent: 1, 0.5.
std::string float_text(float value);

// Backslash escapes: drawtext's text expansion (\ %), an option value (\ ' :), a filter
// graph (\ ' [ ] , ;).
std::string escape_expansion(std::string_view text);
std::string escape_option_value(std::string_view text);
std::string escape_graph(std::string_view text);
// Overlay text for drawtext's text= inside a filter graph: the three levels in order.
std::string escape_overlay_text(std::string_view text);

// ":fontfile='PATH'" for the first font found, or empty text; decided once per process.
std::string drawtext_fontfile_option();
// The same decision over the given candidates (the first existing regular file).
std::string fontfile_option_for(const std::vector<std::string>& candidates);
// The candidates in the order they are tried.
const std::vector<std::string>& font_candidates();

std::string text_overlay_filter(const TextOverlay& t);
std::string timecode_burnin_filter(const TimecodeBurnin& t);
// The labelled complex graph; the logo, when there is one, is input 1.
std::string build_overlay_graph(const WatermarkConfig& config, std::string_view input_label);
// Removes the first "-vf" and its value.
void remove_vf_option(std::vector<std::string>& args);
// Adds the overlays to an argument list under construction, taking the caller's video filters.
void build_watermark_filter(std::vector<std::string>& args, const WatermarkConfig& config,
                            const std::vector<std::string>& video_filters);

// "-y" "-i" SRC ["-i" LOGO] "-c:v" CODEC [filters] "-c:a" "copy" OUT.
std::vector<std::string> build_watermark_args(const std::string& source_file, const std::string& output,
                                              const WatermarkConfig& config, std::string_view video_codec);

// The overlay's own format for a main picture of `pixel_format` ("yuv422p10le" gives
// "yuv422p10"), so a logo costs it neither chroma nor depth; "auto" for the rest.
std::string_view overlay_format_for(std::string_view pixel_format);
// drawtext's rate for a frame rate: the NTSC rates exactly ("30000/1001"), others in decimal.
std::string timecode_rate_text(double fps);
// "HH:MM:SS:FF" (";" before the frames kept only where `rate` allows drop frame), or empty
// when `timecode` is no such text.
std::string burnin_timecode_text(std::string_view timecode, std::string_view rate);

// Fills in what the burn-ins need of the source: its pixel format under a logo; its start
// timecode and rate under a SourceTimecode burn-in (the catalogue's `timecode` and `fps`
// first, else the file's own). Reads the source with ffprobe (a deadline, and the job's
// cancel flag) only when one of them is there; what it cannot learn stays unknown.
void learn_source_for_burnins(WatermarkConfig& config, const std::string& source_file,
                              const std::optional<std::string>& timecode, std::optional<double> fps,
                              const std::atomic<bool>* cancel = nullptr);

Result<ProcessingResult> run_watermark_job(const std::string& source_file, const std::string& dest_dir,
                                           const WatermarkConfig& config, std::string_view video_codec,
                                           std::string_view container, const ProgressCallback& progress,
                                           const std::atomic<bool>* cancel = nullptr);

}  // namespace holvex::processing
