#pragma once
// The events of the player and of clip thumbnails.
#include <string>
#include <tuple>

#include "base/event.hpp"
#include "player/player.hpp"

namespace holvex::player::events {

struct ThumbnailReady {
  std::string clipId;  // NOLINT: the key the page reads
  std::string path;
};
inline constexpr auto fields_of(std::type_identity<ThumbnailReady>) {
  return base::fields<ThumbnailReady>("ThumbnailReady", base::field("clipId", &ThumbnailReady::clipId),
                                      base::field("path", &ThumbnailReady::path));
}

inline constexpr base::Event<PlaybackState> kStateChanged{"player-state-changed"};
inline constexpr base::Event<PlaybackPosition> kPosition{"player-position"};
inline constexpr base::Event<ThumbnailReady> kThumbnailReady{"thumbnail-ready"};

inline constexpr auto kAll = std::tuple{kStateChanged, kPosition, kThumbnailReady};

}  // namespace holvex::player::events
