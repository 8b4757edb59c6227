#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "card/write_protect.hpp"
#include "platform/block_device.hpp"
#include "support/harness_process.hpp"

namespace holvex::platform {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) return {};
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A small ext4 image on a loop device, mounted in a temp folder (root only).
struct LoopVolume {
  test::TempDir dir;
  std::string loop;
  fs::path mount = dir.path() / "mnt";
  bool mounted = false;

  LoopVolume() {
    const auto img = dir.path() / "card.img";
    fs::create_directories(mount);
    if (run("truncate -s 8M '" + img.string() + "' && mkfs.ext4 -q '" + img.string() + "' && echo ok") != "ok") return;
    loop = run("losetup -f --show '" + img.string() + "'");
    if (loop.empty()) return;
    mounted = ::mount(loop.c_str(), mount.c_str(), "ext4", 0, nullptr) == 0;
  }
  ~LoopVolume() {
    if (mounted) {
      ::mount("none", mount.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr);
      ::umount(mount.c_str());
    }
    if (!loop.empty()) {
      run("blockdev --setrw '" + loop + "' 2>/dev/null; true");
      run("losetup -d '" + loop + "'");
    }
  }
  Volume volume() const {
    Volume v;
    v.mount_point = mount.string();
    v.device = loop;
    v.disk = fs::path(loop).filename().string();
    return v;
  }
};

bool can_write(const fs::path& p) {
  std::ofstream out(p);
  out << "x";
  out.flush();
  return out.good();
}

TEST(BlockDeviceTest, DiskAndMountBecomeReadOnlyAndBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  LoopVolume lv;
  if (!lv.mounted) GTEST_SKIP() << "no loop device could be mounted here";
  const Volume v = lv.volume();
  card::WriteProtectOps ops = card::system_write_protect_ops();
  ops.find_volume = [v](std::string_view) -> Result<Volume> { return v; };

  ASSERT_EQ(card::probe_read_only(v.mount_point, ops), false);
  ASSERT_TRUE(can_write(lv.mount / "before.txt"));

  auto on = card::enable_write_protection(v.mount_point, ops);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(read_only_probe_text(v).value(), "1\n");
  EXPECT_FALSE(can_write(lv.mount / "during.txt"));
  EXPECT_TRUE(fs::exists(lv.mount / "before.txt"));  // nothing on it is lost

  auto off = card::disable_write_protection(v.mount_point, ops);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(read_only_probe_text(v).value(), "0\n");
  EXPECT_TRUE(can_write(lv.mount / "after.txt"));
}

TEST(BlockDeviceTest, DiskNamesCannotLeaveSysfs) {
  for (const char* disk : {"", "../vda", "..", "sda/../../x"}) {
    Volume v;
    v.mount_point = "/media/x";
    v.disk = disk;
    auto probe = read_only_probe_text(v);
    ASSERT_FALSE(probe) << disk;
    EXPECT_EQ(probe.error().kind(), AppError::Kind::WriteProtect);
    EXPECT_FALSE(set_volume_read_only(v, true)) << disk;
  }
}

}  // namespace
}  // namespace holvex::platform
