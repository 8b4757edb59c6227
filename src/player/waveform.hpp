#pragma once
// An overview waveform: the clip's whole audio stream decoded and reduced to peak values
// between 0 and 1, one per bucket of equal length.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "player/ffmpeg.hpp"

namespace holvex::player {

inline constexpr std::uint32_t kDefaultWaveformSamples = 2000;
// More values than any screen draws; a larger count is refused, not allocated.
inline constexpr std::uint32_t kMaxWaveformSamples = 1000000;

// Decodes the best audio stream of `path` and reduces it to `samples_count` peaks.
Result<std::vector<float>> extract_waveform(const std::string& path, std::uint32_t samples_count);

// One sample of a decoded format as a value of about -1 to 1.
float sample_value(AVSampleFormat format, const std::uint8_t* bytes);

// Appends one peak per sample instant of `frame`: the largest of its channels' magnitudes,
// each at most 1 (NaN counts as 1). Planar channels past the eighth come from extended_data.
Result<void> append_frame_peaks(const AVFrame& frame, std::vector<float>& peaks);

// The largest peak of each of `n` equal buckets (0 for an empty bucket).
std::vector<float> reduce_peaks(const std::vector<float>& peaks, std::uint32_t n);

// The values as JSON numbers written at float precision (0.3, not 0.30000001192092896).
ojson waveform_to_json(const std::vector<float>& values);

}  // namespace holvex::player
