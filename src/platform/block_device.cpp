// The read-only state of the whole disk behind a mounted volume: BLKROSET/BLKROGET on the
// disk's device node plus a read-only remount of the mount point, read back through
// /sys/block/<disk>/ro.
#include "platform/linux_volumes.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/bounded_read.hpp"

namespace holvex::platform {

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// A disk name from sysfs; refuse anything that could walk out of /sys/block or /dev.
Result<std::string> checked_disk(const Volume& v) {
  if (v.disk.empty() || v.disk.find('/') != std::string::npos || v.disk == "." || v.disk == "..")
    return fail(AppError::WriteProtect("No disk device found for {}", v.mount_point));
  return v.disk;
}

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Changes only this mount point's read-only flag, keeping its other flags.
Result<void> remount(const Volume& v, bool read_only) {
  struct statvfs sv{};
  if (::statvfs(v.mount_point.c_str(), &sv) != 0)
    return fail(AppError::WriteProtect("Cannot read mount flags of {}: {}", v.mount_point, sys_error(errno)));
  unsigned long flags = MS_REMOUNT | MS_BIND;
  if (sv.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (sv.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (sv.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (sv.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (sv.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (sv.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  if (read_only) flags |= MS_RDONLY;
  if (::mount("none", v.mount_point.c_str(), nullptr, flags, nullptr) != 0)
    return fail(AppError::WriteProtect("{} remount of {} failed: {}", read_only ? "Read-only" : "Read-write",
                                       v.mount_point, sys_error(errno)));
  return {};
}

Result<void> set_disk_flag(const std::string& disk, bool read_only) {
  const std::string node = "/dev/" + disk;
  Fd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::WriteProtect("Cannot open {}: {}", node, sys_error(errno)));
  int value = read_only ? 1 : 0;
  if (::ioctl(fd.get(), BLKROSET, &value) != 0)
    return fail(AppError::WriteProtect("BLKROSET on {} failed: {}", node, sys_error(errno)));
  int now = -1;
  if (::ioctl(fd.get(), BLKROGET, &now) != 0)
    return fail(AppError::WriteProtect("BLKROGET on {} failed: {}", node, sys_error(errno)));
  if ((now != 0) != read_only)
    return fail(AppError::WriteProtect("{} did not take the read-only state {}", node, read_only ? "true" : "false"));
  return {};
}

}  // namespace

Result<std::string> LinuxVolumeSystem::read_only_probe_text(const Volume& volume) {
  HOLVEX_TRY(auto disk, checked_disk(volume));
  const std::string path = "/sys/block/" + disk + "/ro";
  auto text = base::read_bounded(path, {64 << 10, base::LinkPolicy::Follow});
  if (!text) return fail(AppError::WriteProtect("Cannot read {}: {}", path, text.error().cause()));
  return std::move(*text);
}

Result<void> LinuxVolumeSystem::set_read_only(const Volume& volume, bool read_only) {
  HOLVEX_TRY(auto disk, checked_disk(volume));
  if (read_only) {
    // Flush what the file system holds, stop writes through the mount, then lock the disk. A
    // card that answers no flush in time is left exactly as it was: writable.
    HOLVEX_TRY_VOID(flush_volume(volume.mount_point, flush_deadline_));
    HOLVEX_TRY_VOID(remount(volume, true));
    auto locked = set_disk_flag(disk, true);
    if (locked) return {};
    // Never leave the card half-locked: the mount goes back to what it was, or the error
    // says it stays read-only.
    if (auto undone = remount(volume, false); !undone)
      return fail(AppError::WriteProtect("{}; the mount point {} stays read-only: {}", locked.error().detail(),
                                         volume.mount_point, undone.error().detail()));
    return locked;
  }
  HOLVEX_TRY_VOID(set_disk_flag(disk, false));
  auto writable = remount(volume, false);
  if (writable) return {};
  // The mount could not be made writable: lock the disk again, so the card stays whole.
  if (auto relocked = set_disk_flag(disk, true); !relocked)
    return fail(AppError::WriteProtect("{}; the disk {} is no longer read-only: {}", writable.error().detail(), disk,
                                       relocked.error().detail()));
  return writable;
}

}  // namespace holvex::platform
