#pragma once
// The Linux backend of the volumes: the mount table and sysfs for the list and the device
// facts (volumes.cpp), BLKROSET/BLKROGET plus a read-only remount for the disk's read-only
// flag (block_device.cpp), udisks2 or `umount` and `eject` for letting go (eject.cpp).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadlines.hpp"
#include "platform/volumes.hpp"

namespace holvex::platform {

class LinuxVolumeSystem final : public VolumeSystem {
public:
  explicit LinuxVolumeSystem(std::chrono::milliseconds flush_deadline = base::deadlines::kCardFlush)
      : flush_deadline_(flush_deadline) {}

  // Every mounted block-device volume; network, RAM, loop and optical volumes are left out.
  std::vector<Volume> list() override;

  // /sys/block/<disk>/ro of the volume's whole disk.
  Result<std::string> read_only_probe_text(const Volume& volume) override;
  // The disk's flag and the mount point's read-only remount, read back. Needs CAP_SYS_ADMIN.
  // Locking flushes the file system first (flush_volume, with the flush deadline).
  Result<void> set_read_only(const Volume& volume, bool read_only) override;

  // Unmounts the volume and ejects its device: udisks2 over D-Bus when it runs (no root
  // needed), otherwise `umount` and `eject`. The device is always the one the mount table
  // names for the mount point. Once the volume is unmounted a refused device eject is
  // logged and not an error: nothing can be written to the card any more.
  Result<void> eject(std::string_view mount_point) override;

private:
  std::chrono::milliseconds flush_deadline_;
};

}  // namespace holvex::platform
