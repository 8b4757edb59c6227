#include "player/transport.hpp"

#include <cstring>

#include <fmt/format.h>

namespace holvex::player {

FrameResponse no_frame_response() {
  FrameResponse r;
  r.status = 204;
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return r;
}

std::string timecode_text(const model::Timecode& tc) {
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", tc.hours, tc.minutes, tc.seconds,
                     tc.drop_frame.value_or(false) ? ';' : ':', tc.frames);
}

FrameResponse serve_player_frame(const CurrentFrameSlot& slot) {
  std::shared_lock lock(slot.mu);
  if (!slot.frame) return no_frame_response();
  const DecodedFrame& f = *slot.frame;
  FrameResponse r;
  r.status = 200;
  r.headers = {
      {"Content-Type", "application/octet-stream"},
      {"X-Frame-Width", std::to_string(f.width)},
      {"X-Frame-Height", std::to_string(f.height)},
      {"X-Frame-Number", std::to_string(f.frame_number)},
      {"X-Frame-PTS", std::to_string(f.pts)},
      {"X-Frame-Timecode", f.timecode ? timecode_text(*f.timecode) : std::string()},
      {"X-Frame-Transfer", f.transfer ? *f.transfer : std::string()},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers",
       "X-Frame-Width, X-Frame-Height, X-Frame-Number, X-Frame-PTS, X-Frame-Timecode, X-Frame-Transfer"},
  };
  const std::size_t row = static_cast<std::size_t>(f.width) * 4;
  const std::size_t stride = f.stride;
  if (!f.data || stride < row) return r;
  const std::size_t bytes = row * f.height;
  // Lent, not copied: the page asks on every animation frame, and a fresh 8 MB (33 MB at
  // 4K) buffer each time stalls the reader while the decoder fills its queue.
  if (stride == row) {
    r.body = base::SharedBytes(f.data, f.data.get(), bytes);
    return r;
  }
  const std::uint8_t* in = f.data.get();
  std::string packed;
  // Written once: no zero fill before the copy.
  packed.resize_and_overwrite(bytes, [&](char* out, std::size_t n) {
    for (std::uint32_t y = 0; y < f.height; ++y) std::memcpy(out + y * row, in + y * stride, row);
    return n;
  });
  r.body = std::move(packed);
  return r;
}

}  // namespace holvex::player
