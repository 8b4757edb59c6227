#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "card/write_protect.hpp"
#include "platform/linux_volumes.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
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

bool mounted_read_only(const fs::path& mount) {
  struct statvfs sv{};
  return ::statvfs(mount.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY) != 0;
}

// A card whose disk stalls answers no flush before its lock: the lock ends at its deadline
// with an error naming it and leaves the card as it was (writable, mounted read-write); a
// lock asked while that flush is still stuck answers at once; once the disk answers, the
// lock goes through.
TEST(BlockDeviceTest, ALockWhoseFlushStallsEndsAtItsDeadlineAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  test::CutFs backing(dir.path() / "backing");
  if (!backing.mounted()) GTEST_SKIP() << backing.why();
  // The card's image lies on the stalling file system, so its disk's writes stall there.
  LoopVolume lv("mnt", "8M", "ext4", backing.mount());
  if (!lv.mounted) GTEST_SKIP() << "no loop device could be mounted here: " << lv.why;
  const Volume v = lv.volume();
  backing.stall_writes(true);
  // Bytes in the page cache: the flush has to write them through the stalled disk.
  std::ofstream(lv.mount / "pending.bin", std::ios::binary) << std::string(1 << 20, 'p');

  LinuxVolumeSystem hasty(std::chrono::milliseconds(500));
  auto on = hasty.set_read_only(v, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "Write protect error: " + v.mount_point +
                                      " did not answer a flush before its lock: the card flush deadline of 500 ms "
                                      "expired; nothing was changed");
  EXPECT_TRUE(test::eventually([&] { return backing.stalled_writes() > 0; }));
  EXPECT_EQ(hasty.read_only_probe_text(v).value(), "0\n");
  EXPECT_FALSE(mounted_read_only(lv.mount));

  // An hour's deadline: the flush still stuck answers for this one at once.
  LinuxVolumeSystem patient(std::chrono::hours(1));
  const auto asked = std::chrono::steady_clock::now();
  auto again = patient.set_read_only(v, true);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().detail().find("the card flush deadline of 1 h expired"), std::string::npos)
      << again.error().detail();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::minutes(1));
  EXPECT_EQ(patient.read_only_probe_text(v).value(), "0\n");

  backing.stall_writes(false);
  ASSERT_TRUE(test::eventually([&] { return flush_volume(v.mount_point, std::chrono::minutes(1)).has_value(); }));
  auto locked = patient.set_read_only(v, true);
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_EQ(patient.read_only_probe_text(v).value(), "1\n");
  EXPECT_TRUE(mounted_read_only(lv.mount));
  EXPECT_TRUE(fs::exists(lv.mount / "pending.bin"));
  ASSERT_TRUE(patient.set_read_only(v, false));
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
