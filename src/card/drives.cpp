/*
 * Turns the platform's volumes into drive records and lists the removable ones. A volume that
 * could not be reached gets the probe deadline as its not-answering time. mark_not_answering then
 * adds the watcher's deadlines by mount point, leaving a time that is already set alone.
 */
#include "card/drives.hpp"

#include <chrono>

#include "base/deadlines.hpp"

namespace holvex::card {

model::DriveInfo drive_info_of(const platform::Volume& v) {
  model::DriveInfo d;
  d.name = v.label;
  d.mount_point = v.mount_point;
  d.total_bytes = v.total_bytes;
  d.available_bytes = v.free_bytes;
  // Set without looking at v.removable, so a caller must filter first, as list_removable_drives
  // does.
  d.is_removable = true;
  // Its sizes are unknown, not zero: the list says so rather than showing it full.
  if (!v.reachable)
    d.not_answering_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::deadlines::kVolumeProbe).count();
  return d;
}

std::vector<model::DriveInfo> list_removable_drives(platform::VolumeSystem& volumes) {
  std::vector<model::DriveInfo> out;
  for (const auto& v : volumes.list())
    if (v.removable) out.push_back(drive_info_of(v));
  return out;
}

void mark_not_answering(std::vector<model::DriveInfo>& drives, const std::map<std::string, std::uint64_t>& unanswered) {
  for (auto& d : drives)
    if (auto it = unanswered.find(d.mount_point); it != unanswered.end() && !d.not_answering_ms)
      d.not_answering_ms = it->second;
}

}  // namespace holvex::card
