#pragma once
// The removable volumes that may be camera cards, as DriveInfo records.
#include <vector>

#include "model/records.hpp"
#include "platform/volumes.hpp"

namespace holvex::card {

model::DriveInfo drive_info_of(const platform::Volume& v);

// Removable volumes only, in the platform's order, less those found unreachable (logged);
// never fails and never waits longer than one volume probe deadline per stalled volume.
std::vector<model::DriveInfo> list_removable_drives(platform::VolumeSystem& volumes);

}  // namespace holvex::card
