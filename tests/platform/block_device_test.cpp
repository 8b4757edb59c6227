#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "card/write_protect.hpp"
#include "platform/linux_volumes.hpp"
#include "support/loop_volume.hpp"

namespace holvex::platform {
namespace {

namespace fs = std::filesystem;

using test::LoopVolume;

bool can_write(const fs::path& p) {
  std::ofstream out(p);
  out << "x";
  out.flush();
  return out.good();
}

TEST(BlockDeviceTest, DiskAndMountBecomeReadOnlyAndBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  LoopVolume lv("mnt");
  if (!lv.mounted) GTEST_SKIP() << "no loop device could be mounted here: " << lv.why;
  const Volume v = lv.volume();
  LinuxVolumeSystem system;
  card::WriteProtectOps ops = card::write_protect_ops(system);
  ops.find_volume = [v](std::string_view) -> Result<Volume> { return v; };

  ASSERT_EQ(card::probe_read_only(v.mount_point, ops), false);
  ASSERT_TRUE(can_write(lv.mount / "before.txt"));

  auto on = card::enable_write_protection(v.mount_point, ops);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(system.read_only_probe_text(v).value(), "1\n");
  EXPECT_FALSE(can_write(lv.mount / "during.txt"));
  EXPECT_TRUE(fs::exists(lv.mount / "before.txt"));  // nothing on it is lost

  auto off = card::disable_write_protection(v.mount_point, ops);
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(system.read_only_probe_text(v).value(), "0\n");
  EXPECT_TRUE(can_write(lv.mount / "after.txt"));
}

TEST(BlockDeviceTest, ALockThatFailsAtTheDiskLeavesTheMountAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  LoopVolume lv("mnt");
  if (!lv.mounted) GTEST_SKIP() << "no loop device could be mounted here: " << lv.why;
  // The mount is real; the disk step goes to a device that refuses BLKROSET.
  Volume v = lv.volume();
  v.disk = "null";
  LinuxVolumeSystem system;
  auto on = system.set_read_only(v, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind(), AppError::Kind::WriteProtect);
  EXPECT_NE(on.error().detail().find("BLKROSET on /dev/null failed"), std::string::npos) << on.error().detail();
  EXPECT_TRUE(can_write(lv.mount / "after.txt")) << "the mount was left read-only";
  EXPECT_EQ(system.read_only_probe_text(lv.volume()).value(), "0\n");
}

TEST(BlockDeviceTest, DiskNamesCannotLeaveSysfs) {
  LinuxVolumeSystem system;
  for (const char* disk : {"", "../vda", "..", "sda/../../x"}) {
    Volume v;
    v.mount_point = "/media/x";
    v.disk = disk;
    auto probe = system.read_only_probe_text(v);
    ASSERT_FALSE(probe) << disk;
    EXPECT_EQ(probe.error().kind(), AppError::Kind::WriteProtect);
    EXPECT_FALSE(system.set_read_only(v, true)) << disk;
  }
}

}  // namespace
}  // namespace holvex::platform
