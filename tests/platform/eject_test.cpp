/*
 * Checks that an eject really unmounts a volume, that refusals carry their exact message, and that
 * paths are matched to mounts by whole components. Plain folders and a volume listed in a JSON
 * file work for any user, while the loop-mounted image needs root and is skipped without it. There
 * mount_at looks at the mount table before and after each eject, as a check apart from the eject's
 * own result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "platform/fixture_volumes.hpp"
#include "platform/linux_volumes.hpp"
#include "platform/mounts.hpp"
#include "support/loop_volume.hpp"
#include "support/temp_dir.hpp"

namespace holvex::platform {
namespace {

namespace fs = std::filesystem;

using test::LoopVolume;

TEST(EjectVolumeTest, RefusesWhatIsNotAMountedVolume) {
  LinuxVolumeSystem system;
  test::TempDir dir;
  std::ofstream(dir.path() / "keep.txt") << "x";
  struct Case {
    std::string mount_point;
    std::string error;
  };
  const Case cases[] = {
      {"", "Eject error: Invalid mount point"},
      {dir.path().string(), "Eject error: Failed to eject " + dir.path().string() + ": no volume is mounted there"},
      {(dir.path() / "missing").string(),
       "Eject error: Failed to eject " + (dir.path() / "missing").string() + ": no volume is mounted there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_point);
    auto r = system.eject(c.mount_point);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "keep.txt"));
}

TEST(EjectVolumeTest, FixtureVolumeLeavesTheListOnly) {
  test::TempDir dir;
  const auto card = dir.path() / "A001";
  fs::create_directories(card);
  std::ofstream(card / "clip.mxf") << "x";
  // The list names the card with a trailing slash and the eject below names it without: both must
  // mean the same volume.
  std::ofstream(dir.path() / "v.json") << R"([{"mount_point":")" << card.string() << R"(/"}])";
  FixtureVolumeSystem fixture((dir.path() / "v.json").string());
  ASSERT_EQ(fixture.list().size(), 1u);
  ASSERT_TRUE(fixture.eject(card.string()));
  EXPECT_TRUE(fixture.list().empty());
  EXPECT_TRUE(fs::exists(card / "clip.mxf"));
}

TEST(EjectVolumeTest, LoopMountedImageIsReallyUnmounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  LinuxVolumeSystem system;
  LoopVolume v;
  if (!v.mounted) GTEST_SKIP() << v.why;
  {
    // The block closes the stream; left open, it would keep the volume busy for the final eject
    // too.
    std::ofstream out(v.mount / "clip.mxf");
    out << std::string(4096, 'c');
  }
  ASSERT_TRUE(mount_at(v.mount.string()));

  // While a file on it is open the volume is busy: the eject fails and it stays mounted.
  const int fd = ::open((v.mount / "clip.mxf").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto busy = system.eject(v.mount.string() + "/");
  ASSERT_FALSE(busy);
  // Finding the text at position 0 makes this a prefix test, as the reason after the colon is the
  // system's. The path is repeated as the caller gave it, slash included.
  EXPECT_EQ(busy.error().message().rfind("Eject error: Failed to eject " + v.mount.string() + "/: ", 0), 0u)
      << busy.error().message();
  EXPECT_TRUE(mount_at(v.mount.string()));
  ::close(fd);

  auto r = system.eject(v.mount.string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(mount_at(v.mount.string()));
  EXPECT_FALSE(fs::exists(v.mount / "clip.mxf"));  // the folder is empty again

  // The data was flushed before the unmount: mounting again finds the file whole.
  ASSERT_EQ(::mount(v.loop.c_str(), v.mount.c_str(), "ext4", 0, nullptr), 0);
  // All 4096 bytes are back although the test never synced them itself.
  EXPECT_EQ(fs::file_size(v.mount / "clip.mxf"), 4096u);
}

TEST(MountTableTest, LookUpsCompareWholeComponents) {
  EXPECT_TRUE(path_leads("/", "/media/x"));
  EXPECT_TRUE(path_leads("/media/card", "/media/card"));
  EXPECT_TRUE(path_leads("/media/card/", "/media/card/Clip"));
  // A plain string prefix would match here; the next character has to be a separator.
  EXPECT_FALSE(path_leads("/media/card", "/media/cards"));
  EXPECT_FALSE(path_leads("/media/card/x", "/media/card"));
  auto root = mount_containing("/definitely/not/there");
  ASSERT_TRUE(root);
  // The path need not exist: with no closer mount leading to it, the root one is the answer.
  EXPECT_EQ(root->mount_point, "/");
  EXPECT_TRUE(mount_at("/proc") || mount_at("/"));
  EXPECT_FALSE(mount_at(""));
}

}  // namespace
}  // namespace holvex::platform
