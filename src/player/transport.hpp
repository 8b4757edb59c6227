#pragma once
// The answer to a request on the frame scheme: the frame on screen as raw RGBA rows.
#include <string>
#include <utility>
#include <vector>

#include "base/shared_bytes.hpp"
#include "player/player.hpp"

namespace holvex::player {

struct FrameResponse {
  int status = 204;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  // The frame's own pixels where its rows carry no padding (the frame's buffer is not
  // reused while the body holds it), a copy without the padding otherwise.
  base::SharedBytes body;
};

// 204, "Access-Control-Allow-Origin" "*" alone, no body: no frame (or no player).
FrameResponse no_frame_response();

// 200 with the frame's size, number, time stamp, timecode and transfer in headers and its
// pixels without row padding; 204 while the slot is empty.
FrameResponse serve_player_frame(const CurrentFrameSlot& slot);

// "HH:MM:SS:FF", each at least two digits.
std::string timecode_text(const model::Timecode& tc);

}  // namespace holvex::player
