#pragma once
// Frame-accurate seeking: from the key frame at or before the target, decode forward to the
// first frame whose number is at least the target. Where the container's search lands past
// that key frame (MPEG-TS has no index: its search stops at any packet before the time
// stamp), the search starts again further back until the target frame is decoded.
#include <cstdint>

#include "base/error.hpp"
#include "player/decoder.hpp"

namespace holvex::player {

// A frame's number from its time stamp relative to the stream's first: pts x time base x
// fps, rounded, saturated.
std::uint64_t frame_number_from_pts(std::int64_t pts, AVRational time_base, double fps);
// The time stamp of frame `target`: target / fps / time base, truncated, saturated.
std::int64_t target_timestamp(std::uint64_t target, AVRational time_base, double fps);

// Positions the clip of `state` at `target` and returns that frame; sends nothing. Where the
// target cannot be decoded (damaged data), the nearest frame after it that can, or for a
// step back, the nearest before it.
Result<DecodedFrame> seek_to_frame(DecoderState& state, std::uint64_t target, Nearest nearest = Nearest::After);

}  // namespace holvex::player
