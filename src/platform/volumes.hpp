#pragma once
// The volumes Holvex sees and what it does to them, behind one interface: the list of
// mounted volumes with their device facts (device, disk, label, serial, file system, sizes,
// removable), the read-only flag of a volume's disk, and eject. Two backends implement it:
// the Linux one (platform/linux_volumes.hpp: the mount table, sysfs, udev, udisks2) and the
// fixture one (platform/fixture_volumes.hpp: a JSON file of folders standing in for cards,
// named by HOLVEX_VOLUMES_FILE). The program chooses once, at start (system_volumes()).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace holvex::platform {

// One line of /proc/self/mountinfo, as far as volumes need it.
struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the folder of the file system mounted here ("/" unless a bind mount)
  std::string mount_point;  // escapes (\040 ...) decoded
  std::string fs_type;      // "vfat", "fuseblk", "ext4" ...
  std::string fs_subtype;   // "ntfs" for "fuseblk.ntfs"-style entries; usually empty
  std::string source;       // "/dev/sdb1"
};

// Parses mountinfo text; malformed lines are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

struct Volume {
  std::string mount_point;
  std::string device;   // "/dev/sdb1"; empty for a fixture volume
  std::string disk;     // whole-disk name under /sys/block ("sdb", "mmcblk0"); empty for a fixture
  std::string fs_type;  // "FAT32", "exFAT", "NTFS", or the mount table's own name
  std::string label;
  std::string uuid;                   // the file system's UUID as udev gives it
  std::optional<std::string> serial;  // 8 upper-case hex digits, when the UUID yields one
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool removable = false;
  bool fixture = false;
  // False when a look at its space found no answer in time (a stalled mount): the sizes are 0.
  bool reachable = true;
};

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};

// statvfs of the mount point, on a thread of its own: a call stuck in the kernel on a stalled
// mount is left behind, never waited for, and an AppError::Io naming the deadline answers.
// While one is still stuck, a later probe of that mount point answers the same at once.
Result<VolumeSpace> probe_volume_space(const std::string& mount_point, std::chrono::milliseconds deadline);
// Whether a probe's error is one of those (no answer), rather than the system's refusal.
bool is_unreachable(const AppError& probe_error);

// syncfs of the file system mounted at `mount_point`, on a thread of its own, like a probe:
// one stuck on a stalled card is left behind, and an AppError::WriteProtect naming the
// deadline answers (at once while an earlier flush of that mount point is still stuck).
// A refused flush answers its error too: the caller locks nothing it could not flush.
Result<void> flush_volume(const std::string& mount_point, std::chrono::milliseconds deadline);

// File-system names in the form the rest of the program compares.
std::string display_fs_type(std::string_view fs_type, std::string_view fs_subtype = {});

// The 8-hex-digit volume serial of a file-system UUID: "ABCD-1234" -> "ABCD1234"; a
// 64-bit NTFS serial gives its low 32 bits; a longer UUID its first 8 digits.
std::optional<std::string> serial_from_uuid(std::string_view uuid);

// A mount point as the volume lists hold it: trailing slashes dropped ("/" stays).
std::string normal_mount_point(std::string_view mount_point);

class VolumeSystem {
public:
  virtual ~VolumeSystem() = default;

  // Every volume, removable or not, in list order (the mount table's or the file's).
  // Never fails: a volume that cannot be described does not appear.
  virtual std::vector<Volume> list() = 0;
  // The volume mounted exactly at `mount_point` (trailing slashes ignored).
  Result<Volume> find(std::string_view mount_point);

  // The raw text of the read-only probe for the volume's disk ("0\n" / "1\n"). Errors are
  // AppError::WriteProtect.
  virtual Result<std::string> read_only_probe_text(const Volume& volume) = 0;
  // Sets or clears the disk's read-only flag and makes the mount point match. Errors are
  // AppError::WriteProtect with the system's text.
  virtual Result<void> set_read_only(const Volume& volume, bool read_only) = 0;

  // Lets go of the volume at `mount_point` (unmount, then eject the device). Errors are
  // AppError::Eject.
  virtual Result<void> eject(std::string_view mount_point) = 0;
};

// The fixture backend over `fixture_file` when one is named (HOLVEX_VOLUMES_FILE's value),
// otherwise the Linux backend.
std::unique_ptr<VolumeSystem> volume_system_for(const std::optional<std::string>& fixture_file);

// This process's volumes: chosen from HOLVEX_VOLUMES_FILE at the first call and kept for the
// life of the process. The program's start-up makes that first call.
VolumeSystem& system_volumes();

}  // namespace holvex::platform
