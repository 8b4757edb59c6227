/*
 * Measures the free space under a path and grades it against the bytes a job needs.
 * volume_space_for_path climbs from the path to the nearest ancestor that stat accepts and
 * measures there. disk_for_path passes that figure to classify_disk_space, which does only
 * arithmetic.
 */
#include "card/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cmath>
#include <limits>
#include <system_error>

namespace holvex::card {

DiskSpaceCheck classify_disk_space(std::uint64_t available, std::uint64_t required) {
  using Level = DiskSpaceCheck::Level;
  if (available < required) return {Level::Insufficient, available, required};
  const double scaled = static_cast<double>(required) * 1.1;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the product is capped
  // before the cast.
  const std::uint64_t with_headroom = scaled >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                       : static_cast<std::uint64_t>(scaled);
  // The subtraction cannot wrap, as a shortfall has returned above. Both tests must hold: 105 GiB
  // for a required 100 leaves 5 GiB spare but misses the 110 GiB headroom, so it is Low.
  if (available - required >= kDiskSpaceMargin && available >= with_headroom) return {Level::Sufficient, available, required};
  return {Level::Low, available, required};
}

Result<VolumeSpace> volume_space_for_path(std::string_view path) {
  auto unknown = [&] { return fail(AppError::Io("Could not determine disk for path: {}", path)); };
  if (path.empty()) return unknown();
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return unknown();
  p = p.lexically_normal();
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      struct statvfs vfs {};
      if (::statvfs(p.c_str(), &vfs) != 0) return unknown();
      VolumeSpace v;
      v.device = static_cast<std::uint64_t>(st.st_dev);
      // f_bavail counts in f_frsize units; f_bsize stands in when that is zero.
      const auto unit = vfs.f_frsize ? static_cast<std::uint64_t>(vfs.f_frsize) : static_cast<std::uint64_t>(vfs.f_bsize);
      const auto blocks = static_cast<std::uint64_t>(vfs.f_bavail);
      // Dividing first detects a product that would overflow, which is then reported as the
      // maximum.
      v.available = unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit
                        ? std::numeric_limits<std::uint64_t>::max()
                        : blocks * unit;
      v.measured_at = p;
      return v;
    }
    if (!p.has_relative_path()) return unknown();  // the root itself cannot be read
    auto parent = p.parent_path();
    if (parent == p) return unknown();
    p = std::move(parent);
  }
}

Result<DiskSpaceCheck> disk_for_path(std::string_view path, std::uint64_t required) {
  HOLVEX_TRY(auto v, volume_space_for_path(path));
  return classify_disk_space(v.available, required);
}

}  // namespace holvex::card
