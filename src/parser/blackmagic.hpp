#pragma once
// Blackmagic cards: .braw clips with their JSON sidecars, and CinemaDNG frame folders.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "model/records.hpp"

namespace holvex::parser {

struct BrawSidecarInfo {
  std::optional<double> fps;
  std::optional<model::Timecode> timecode;
  std::string codec = "BRAW";
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
  std::uint32_t duration_frames = 0;
  std::optional<model::ColorSpace> color_space;
  std::optional<model::TransferFunction> transfer_function;
  bool has_transfer_text = false;
  std::optional<std::map<std::string, std::string>> extended;
};

// Regular files directly in `folder` with the extension braw in any ASCII case, sorted;
// dot names (macOS "._" companions) are not clips.
std::vector<std::filesystem::path> list_braw_files(const std::filesystem::path& folder);
// One clip per file, in order; `root` names the clip ids. A sidecar that is there but cannot
// be read (not UTF-8 or UTF-16 with its mark, not JSON) is named in `warnings`.
Result<std::vector<model::ClipInfo>> build_braw_clips(const std::filesystem::path& root,
                                                      const std::vector<std::filesystem::path>& files,
                                                      std::vector<std::string>* warnings = nullptr);
BrawSidecarInfo normalize_braw_sidecar(const json& sidecar);

std::vector<std::filesystem::path> list_subdirectories(const std::filesystem::path& folder);
// Entries with the extension dng in any ASCII case; dot names are no frames.
std::vector<std::filesystem::path> filter_dir_entries_by_extension(const std::filesystem::path& folder);

Result<model::CardParseResult> parse_blackmagic_card(const std::filesystem::path& root);

// Shortest round-trip decimal, never in exponent form, no fraction for whole values.
std::string number_text(double v);

}  // namespace holvex::parser
