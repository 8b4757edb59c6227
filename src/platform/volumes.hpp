#pragma once
// Mounted volumes on Linux: the mount table, the block device behind each mount, its
// label, file-system UUID and type, whether it sits on removable media, and its sizes.
// When HOLVEX_VOLUMES_FILE names a JSON file the list comes from that file instead
// (a test aid: folders standing in for cards).
#include <cstdint>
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
};

// File-system names in the form the rest of the program compares.
std::string display_fs_type(std::string_view fs_type, std::string_view fs_subtype = {});

// The 8-hex-digit volume serial of a file-system UUID: "ABCD-1234" -> "ABCD1234"; a
// 64-bit NTFS serial gives its low 32 bits; a longer UUID its first 8 digits.
std::optional<std::string> serial_from_uuid(std::string_view uuid);

// Every mounted block-device volume (or every fixture volume), removable or not, in
// mount-table order. Network, RAM, loop and optical volumes are left out. Never fails:
// a volume that cannot be described does not appear.
std::vector<Volume> list_volumes();

// The volume mounted exactly at `mount_point` (trailing slashes ignored).
Result<Volume> volume_for_mount_point(std::string_view mount_point);

// The path of the fixture file when HOLVEX_VOLUMES_FILE is set.
std::optional<std::string> fixture_volumes_file();

// Reads a fixture file. A missing file is an empty list; a malformed one an AppError.
Result<std::vector<Volume>> read_fixture_volumes(const std::string& path);

// Fixture volumes only: takes the volume out of the list this process sees (eject).
void hide_fixture_volume(std::string_view mount_point);

}  // namespace holvex::platform
