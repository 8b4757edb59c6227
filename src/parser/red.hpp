#pragma once
// RED cards: .R3D spans with their RMD sidecars.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::parser {

struct R3dSegment {
  std::string name;
  std::filesystem::path path;
  std::optional<std::filesystem::path> rmd_path;
  std::uint32_t segment = 0;
};

struct RedMetadata {
  std::optional<double> fps;
  std::uint32_t total_frames = 0;
  std::optional<std::string> camera_model, camera_serial, resolution, timecode, color_space, gamma_curve, iso,
      white_balance, tint, exposure_compensation, shutter_speed, shutter_angle, lens_model, focal_length, aperture,
      focus_distance, firmware_version, camera_pin, sensor_mode, compression_ratio, compression_quality,
      edge_timecode;
};

// Segment files in `folder` and up to four levels below (depth 0 at the card root).
// Names starting with "." (macOS "._" companions, hidden folders) are passed over, and the
// walk is the card walk: no link is followed.
Result<void> find_r3d_segments(const std::filesystem::path& folder, std::uint32_t depth, std::vector<R3dSegment>& out);
Result<RedMetadata> read_rmd(const std::filesystem::path& rmd_path);
std::optional<std::string> rmd_element_text(const pugi::xml_document& doc, std::string_view name);
std::map<std::string, std::string> red_extended_metadata(const RedMetadata& md);

Result<model::CardParseResult> parse_red_card(const std::filesystem::path& root);
// The clips of segments in walk order (the second half of parse_red_card).
model::CardParseResult red_clips_from_segments(const std::filesystem::path& root, std::vector<R3dSegment> segments);

}  // namespace holvex::parser
