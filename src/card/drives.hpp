#pragma once
// The removable volumes that may be camera cards, as DriveInfo records.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/records.hpp"
#include "platform/volumes.hpp"

namespace holvex::card {

model::DriveInfo drive_info_of(const platform::Volume& v);

// Removable volumes only, in the platform's order; one that gave no answer in time (a stalled
// mount, logged by the platform) is listed as not answering, with no sizes. Never fails and
// never waits longer than one volume probe deadline per stalled volume.
std::vector<model::DriveInfo> list_removable_drives(platform::VolumeSystem& volumes);

// Marks the drives whose card the watcher could not read in time (mount point -> deadline).
void mark_not_answering(std::vector<model::DriveInfo>& drives, const std::map<std::string, std::uint64_t>& unanswered);

}  // namespace holvex::card
