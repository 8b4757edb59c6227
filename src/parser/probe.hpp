#pragma once
// Clip values of one media file, read from ffprobe's JSON report.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "model/records.hpp"

namespace holvex::parser {

struct MediaProbe {
  std::optional<model::Timecode> timecode;
  std::optional<double> fps;
  std::optional<std::string> codec;
  std::optional<std::string> created_at;
  std::optional<std::map<std::string, std::string>> extended_metadata;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
  std::uint32_t duration_frames = 0;
  std::optional<std::uint8_t> audio_channels;
  std::optional<model::ColorInfo> color_info;
};

// How ffprobe is run. A damaged file can make it hang; past the limit it is killed and
// the probe counts as failed.
struct ProbeRunner {
  std::filesystem::path program;
  std::chrono::milliseconds time_limit{30000};
};

std::optional<MediaProbe> probe_media(const std::filesystem::path& file);
std::optional<MediaProbe> probe_media(const std::filesystem::path& file, const ProbeRunner& runner);

// The reduction of ffprobe's standard output; none unless it is UTF-8 JSON with a
// "streams" array.
std::optional<MediaProbe> reduce_probe_report(std::string_view stdout_text);

std::optional<double> parse_frame_rate(std::string_view text);
// First element of `streams` that is an object whose "codec_type" is the given string.
const json* find_video_stream(const json& streams);
const json* find_audio_stream(const json& streams);
std::optional<model::ColorInfo> probe_color_info(const json* video_stream);
std::optional<std::map<std::string, std::string>> probe_extended_tags(const json* video_stream, const json* container);

}  // namespace holvex::parser
