#pragma once
// Sony XDCAM cards: XDROOT/Clip or BPAV/CLPR, per-clip non-real-time metadata files,
// spanned clips joined by their part numbers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::parser {

inline constexpr std::string_view kSonyNrtNamespace = "urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00";

struct SonyClipName {
  std::string base;
  std::optional<std::uint32_t> part;
};

// "C000101" -> base "C0001", part 1; any other name whole, without a part.
SonyClipName split_sony_clip_name(std::string_view name);

struct NrtClipMetadata {
  std::uint32_t duration_frames = 0;
  std::optional<double> fps;
  std::optional<model::Timecode> timecode_in;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
  std::optional<std::string> codec;
  std::optional<std::uint8_t> audio_channels;
  std::optional<std::string> created_at;
};

// An LtcChange value: "HH:MM:SS:FF", or the eight-digit form the cameras write, BCD
// pairs frames, seconds, minutes, hours with their flag bits.
std::optional<model::Timecode> parse_ltc_value(std::string_view value, double fps);

Result<NrtClipMetadata> read_nrt_metadata(const std::filesystem::path& metadata_file);
Result<model::CardParseResult> parse_sony_xdcam_card(const std::filesystem::path& root);

}  // namespace holvex::parser
