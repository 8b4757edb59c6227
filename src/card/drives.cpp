#include "card/drives.hpp"

namespace holvex::card {

DriveInfo drive_info_of(const platform::Volume& v) {
  DriveInfo d;
  d.name = v.label;
  d.mount_point = v.mount_point;
  d.total_bytes = v.total_bytes;
  d.available_bytes = v.free_bytes;
  d.is_removable = true;
  return d;
}

std::vector<DriveInfo> list_removable_drives() {
  std::vector<DriveInfo> out;
  for (const auto& v : platform::list_volumes())
    if (v.removable) out.push_back(drive_info_of(v));
  return out;
}

}  // namespace holvex::card
