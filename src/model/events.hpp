#pragma once
// The events whose payloads are the shared records: a card's, a drive's.
#include <string>
#include <tuple>

#include "base/event.hpp"
#include "model/records.hpp"

namespace holvex::model::events {

inline constexpr base::Event<Card> kCardIdentified{"card-identified"};
inline constexpr base::Event<Card> kCardUpdated{"card-updated"};
inline constexpr base::Event<DriveInfo> kDriveMounted{"drive-mounted"};
// The mount point of the volume that went.
inline constexpr base::Event<std::string> kDriveUnmounted{"drive-unmounted"};

inline constexpr auto kAll = std::tuple{kCardIdentified, kCardUpdated, kDriveMounted, kDriveUnmounted};

}  // namespace holvex::model::events
