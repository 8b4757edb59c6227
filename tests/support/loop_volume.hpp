#pragma once
// An ext4 image (8 MiB and ext4 unless told: "vfat" and "exfat" too) on a loop device, mounted in a temporary folder: a real
// disk for the eject and write-protection tests, and one whose stored bytes a test can reach
// under the page cache through `image`. Needs root; `mounted` says whether it worked and
// `why` what stopped it.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/mounts.hpp"
#include "platform/process.hpp"
#include "platform/volumes.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {

class LoopVolume {
public:
  // `image_dir`, when named, holds the image instead of the temporary folder (a stalling file
  // system, say, so that the disk's writes stall).
  explicit LoopVolume(const std::string& mount_name = "CARD", const std::string& size = "8M",
                      const std::string& fs_type = "ext4", const std::filesystem::path& image_dir = {})
      : mount(dir.path() / mount_name), image((image_dir.empty() ? dir.path() : image_dir) / "card.img") {
    const auto& img = image;
    std::filesystem::create_directories(mount);
    // ext4's inode tables are zeroed here, not by the kernel's lazy init after the mount: that
    // background writer holds a group's lock while it writes, so on a disk whose writes a test
    // stalls it would block the test's own file creation on that card.
    const bool ext4 = fs_type == "ext4";
    const std::vector<std::string> mkfs_args =
        ext4 ? std::vector<std::string>{"-q", "-E", "lazy_itable_init=0,lazy_journal_init=0", img.string()}
             : std::vector<std::string>{img.string()};
    if (!runs("truncate", {"-s", size, img.string()}) || !runs(("mkfs." + fs_type).c_str(), mkfs_args)) {
      why = "cannot make an " + fs_type + " image (mkfs." + fs_type + " missing?)";
      return;
    }
    if (!runs("losetup", {"-f", "--show", img.string()}, &loop) || loop.empty()) {
      why = "no loop device available";
      loop.clear();
      return;
    }
    mounted = ::mount(loop.c_str(), mount.c_str(), fs_type.c_str(), 0, ext4 ? "noinit_itable" : nullptr) == 0;
    if (!mounted && errno == ENODEV) why = "this kernel has no " + fs_type + " file system";
    else if (!mounted) why = std::string("mounting is not permitted here: ") + std::strerror(errno);
  }
  ~LoopVolume() {
    // A test may leave it read-only, unmounted or mounted again.
    if (platform::mount_at(mount.string())) {
      ::mount("none", mount.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr);
      ::umount2(mount.c_str(), MNT_DETACH);
    }
    if (!loop.empty()) {
      runs("blockdev", {"--setrw", loop});
      runs("losetup", {"-d", loop});
    }
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  // The volume as the system describes a mounted disk.
  platform::Volume volume() const {
    platform::Volume v;
    v.mount_point = mount.string();
    v.device = loop;
    v.disk = std::filesystem::path(loop).filename().string();
    return v;
  }

  TempDir dir;
  std::string loop;  // "/dev/loopN"
  std::filesystem::path mount;
  std::filesystem::path image;  // the loop device's backing file
  bool mounted = false;
  std::string why;

private:
  static bool runs(const char* program, const std::vector<std::string>& args, std::string* out = nullptr) {
    auto r = platform::run_process(program, args);
    if (!r || r->exit_code != 0) return false;
    if (out) {
      *out = r->stdout_text;
      while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
    }
    return true;
  }
};

}  // namespace holvex::test
