#include "card/drives.hpp"

#include "base/log.hpp"

namespace holvex::card {

model::DriveInfo drive_info_of(const platform::Volume& v) {
  model::DriveInfo d;
  d.name = v.label;
  d.mount_point = v.mount_point;
  d.total_bytes = v.total_bytes;
  d.available_bytes = v.free_bytes;
  d.is_removable = true;
  return d;
}

std::vector<model::DriveInfo> list_removable_drives(platform::VolumeSystem& volumes) {
  std::vector<model::DriveInfo> out;
  for (const auto& v : volumes.list()) {
    if (!v.removable) continue;
    // Its sizes are unknown, not zero: a stalled card is left out rather than shown full.
    if (!v.reachable) {
      base::log::logger("holvex_lib::card::drives")
          ->warn("Drive {} at {} is not listed: it is unreachable (its volume did not answer)", v.label, v.mount_point);
      continue;
    }
    out.push_back(drive_info_of(v));
  }
  return out;
}

}  // namespace holvex::card
