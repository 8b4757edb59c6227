#pragma once
// Letting go of a mounted volume on Linux: unmount, then eject or power off its device.
// udisks2 over D-Bus when it runs (no root needed); otherwise `umount` and `eject`. The
// device is always the one the mount table names for the mount point.
#include <string_view>

#include "base/error.hpp"

namespace holvex::platform {

// Unmounts the volume at `mount_point` and ejects its device. A fixture volume is only
// taken out of the fixture list. Once the volume is unmounted a refused device eject is
// logged and not an error: nothing can be written to the card any more.
Result<void> eject_volume(std::string_view mount_point);

}  // namespace holvex::platform
