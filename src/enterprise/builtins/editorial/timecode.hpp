#pragma once
// Frame counts and timecode texts as the editorial writers write them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holvex::enterprise::editorial {

// Frames a second as a whole number: the rate rounded half away from zero, at least 1 and
// at most 2^63 - 1; 25 when there is no rate above 0.
std::int64_t whole_rate(std::optional<double> frame_rate);

// "HH:MM:SS:FF" at a whole rate (at least 1): hours do not wrap, negative parts keep their sign.
std::string frames_to_timecode(std::int64_t frames, std::int64_t rate);

// A timecode text ("HH:MM:SS:FF", ";" counted as ":") as a frame count at a whole rate;
// none unless it has four signed decimal parts and the count fits 64 bits.
std::optional<std::int64_t> timecode_to_frames(std::string_view text, std::int64_t rate);

struct RationalRate {
  std::uint64_t numerator = 0;
  std::uint64_t denominator = 1;
  bool operator==(const RationalRate&) const = default;
};

// The exact rate of the nearest well-known rate within 0.05 (23.976 -> 24000/1001), else
// the rate rounded over 1.
RationalRate fcpxml_rational_rate(double rate);

// A timecode as an FCPXML time at the rate ("01:00:00:00" at 23.976 -> "86486400/24000s");
// "0/1s" for a text that does not read.
std::string timecode_to_fcpxml_time(std::string_view timecode, double rate);

}  // namespace holvex::enterprise::editorial
