#pragma once
// Free space at a destination path, classified against what a job still has to write.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace holvex::card {

inline constexpr std::uint64_t kDiskSpaceMargin = 1073741824;  // 1 GiB left over

struct DiskSpaceCheck {
  enum class Level { Sufficient, Low, Insufficient };
  Level level = Level::Sufficient;
  std::uint64_t available = 0;
  std::uint64_t required = 0;

  bool operator==(const DiskSpaceCheck&) const = default;
};

// Insufficient below `required`; Low below required x 1.1 or with less than 1 GiB to spare.
DiskSpaceCheck classify_disk_space(std::uint64_t available, std::uint64_t required);

// The file system holding a path: the path itself or, when it does not exist yet, its
// nearest existing ancestor (a destination folder is often created by the job).
struct VolumeSpace {
  std::uint64_t device = 0;     // tells destinations on one file system apart
  std::uint64_t available = 0;  // bytes an unprivileged writer may still use
  std::filesystem::path measured_at;
};
Result<VolumeSpace> volume_space_for_path(std::string_view path);

// "Could not determine disk for path: X" when no existing ancestor can be measured.
Result<DiskSpaceCheck> disk_for_path(std::string_view path, std::uint64_t required);

}  // namespace holvex::card
