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

// A timecode as an FCPXML time at the rate ("01:00:00:00" at 23.976 -> "86486400/24000s",
// "01:00:00;00" at 29.97 counted drop frame -> "107999892/30000s"); "0/1s" for a text that
// does not read.
std::string timecode_to_fcpxml_time(std::string_view timecode, double rate);

// How one clip counts its frames: the exact rate, the whole number of frames its timecode
// counts a second, and drop-frame counting (only at 29.97 and 59.94, marked by a ";").
struct ClipClock {
  RationalRate rate{25, 1};
  std::int64_t fps = 25;
  bool drop = false;
  bool operator==(const ClipClock&) const = default;
};

// The clock of a rate (25 when none above 0) and a timecode text that may mark drop frame.
ClipClock clip_clock(std::optional<double> frame_rate, std::string_view timecode);

// "23.976", "25", "29.97" ...: the rate as editors name it.
std::string rate_name(const RationalRate& rate);

// A timecode text as a frame count on the clock (drop-frame numbers skipped); none unless
// it has four signed decimal parts and the count fits 64 bits.
std::optional<std::int64_t> clock_frames(std::string_view text, const ClipClock& clock);

// A frame count as timecode on the clock: "HH:MM:SS:FF", or "HH:MM:SS;FF" counted drop frame.
std::string clock_timecode(std::int64_t frames, const ClipClock& clock);

// A frame count at an exact rate as an FCPXML time ("240240/24000s"), saturated at 64 bits.
std::string fcpxml_time(std::int64_t frames, const RationalRate& rate);
// One frame's duration ("1001/24000s").
std::string fcpxml_frame_duration(const RationalRate& rate);

// A frame count at one rate as the nearest whole count at another.
std::int64_t convert_frames(std::int64_t frames, const RationalRate& from, const RationalRate& to);

}  // namespace holvex::enterprise::editorial
