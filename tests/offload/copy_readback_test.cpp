#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iostream>

#include "db/database.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload_test_support.hpp"
#include "support/loop_volume.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
constexpr std::size_t MiB = 1024 * 1024;

// Where the byte at `offset` of a file lies on its device, or nothing when the file system
// cannot say (not allocated yet, inline, encoded).
std::optional<std::uint64_t> physical_offset(const fs::path& file, std::uint64_t offset) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr unsigned kExtents = 32;
  std::vector<std::uint8_t> buf(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buf.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  constexpr unsigned kUnusable = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                 FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_UNWRITTEN;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    const auto& e = map->fm_extents[i];
    if (offset >= e.fe_logical && offset < e.fe_logical + e.fe_length && !(e.fe_flags & kUnusable))
      return e.fe_physical + (offset - e.fe_logical);
  }
  return std::nullopt;
}

// Flips one stored byte of `file` in the loop device's backing image: the storage changes,
// the page cache of the mounted file system does not.
// Where the 64 bytes of `file` at `offset` lie in the image, found by their content (the
// files are random, so the run is unique): for file systems that cannot map their extents.
std::optional<std::uint64_t> offset_by_content(const fs::path& image, const fs::path& file, std::uint64_t offset) {
  std::string needle(64, '\0');
  {
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::pread(fd.get(), needle.data(), needle.size(), static_cast<off_t>(offset)) != 64) return std::nullopt;
  }
  const std::string img = read_file(image);
  const auto at = img.find(needle);
  if (at == std::string::npos || img.find(needle, at + 1) != std::string::npos) return std::nullopt;
  return at;
}

bool corrupt_under_the_cache(const test::LoopVolume& volume, const fs::path& file, std::uint64_t offset) {
  auto at = physical_offset(file, offset);
  if (!at) at = offset_by_content(volume.image, file, offset);
  if (!at) return false;
  const int fd = ::open(volume.image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  char byte = 0;
  bool ok = ::pread(fd, &byte, 1, static_cast<off_t>(*at)) == 1;
  byte = static_cast<char>(~byte);
  ok = ok && ::pwrite(fd, &byte, 1, static_cast<off_t>(*at)) == 1;
  ::close(fd);
  return ok;
}

// Keeps every page of a file in memory for as long as it lives: a shared mapping, touched.
struct HeldMapping {
  void* addr = MAP_FAILED;
  std::size_t len = 0;
  unsigned touched = 0;
  explicit HeldMapping(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    len = static_cast<std::size_t>(fs::file_size(file));
    addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED) return;
    unsigned sum = 0;
    for (std::size_t i = 0; i < len; i += 4096) sum += static_cast<const volatile unsigned char*>(addr)[i];
    touched = sum;
  }
  ~HeldMapping() {
    if (addr != MAP_FAILED) ::munmap(addr, len);
  }
  bool ok() const { return addr != MAP_FAILED; }
};

std::uint64_t cached_pages(const fs::path& file) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return base::cached_page_count(fd.get(), fs::file_size(file)).value();
}

// A copy whose stored bytes change after its flush is caught: the read-back reads the
// storage, never the copy still in memory. One destination is a loop-mounted ext4 image
// whose backing file the test corrupts under the page cache, the other a plain folder on
// the same disk as the card. When a mapping keeps the copy's pages in memory, only an
// unbuffered read reaches the storage: the read-back falls back to O_DIRECT.
void expect_changed_bytes_caught(const std::string& fs_type) {
  test::LoopVolume volume("dest", "96M", fs_type);
  if (!volume.mounted) GTEST_SKIP() << volume.why;
  struct Case {
    const char* name;
    std::size_t size;  // a batched small file, and a large one
    bool hold_mapping;
    bool corrupt;
  };
  const Case cases[] = {
      {"small file, storage changed", 3 * MiB + 5, false, true},
      {"large file, storage changed", 20 * MiB + 7, false, true},
      {"small file, pages held in memory, storage changed", 3 * MiB + 5, true, true},
      {"large file, pages held in memory, storage changed", 20 * MiB + 7, true, true},
      {"pages held in memory, storage unchanged", 3 * MiB + 5, true, false},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    test::TempDir disk;
    const std::string rel = "A001/A001C00" + std::to_string(n) + ".mxf";
    const std::string content = random_content(c.size, static_cast<unsigned>(n + 3));
    write_file(disk.path() / "card" / rel, content);
    auto files = *model::list_card_files(disk.path() / "card");
    const std::vector<fs::path> roots = {volume.mount / ("case" + std::to_string(n)), disk.path() / "d2"};
    const fs::path part = part_path_for(roots[0] / rel);
    auto db = *db::Database::open(disk.path() / "holvex.db");

    bool arranged = false;
    std::unique_ptr<HeldMapping> held;
    std::uint64_t resident_while_held = 0;
    CopyOptions options{{base::HashAlgorithm::Xxh128}, nullptr, db, true};
    options.before_read_back = [&](const fs::path& p) {
      if (p != part) return;
      if (c.hold_mapping) {
        held = std::make_unique<HeldMapping>(p);
        if (!held->ok()) return;
        // Nothing can make these pages go while the mapping holds them.
        base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        (void)base::drop_cached_pages(fd.get());
        resident_while_held = cached_pages(p);
      }
      arranged = !c.corrupt || corrupt_under_the_cache(volume, p, c.size / 2);
    };
    RecordingSink sink;
    auto r = copy_file_verified(files.at(0), roots, options, sink);
    ASSERT_TRUE(r) << r.error().message();
    held.reset();
    ASSERT_TRUE(arranged) << "the copy's stored bytes could not be reached";
    if (c.hold_mapping) {
      EXPECT_GT(resident_while_held, 0u);
    }
    ASSERT_EQ(r->destinations.size(), 2u);
    if (c.corrupt) {
      EXPECT_EQ(r->destinations[0].status, CopyStatus::Failed);
      EXPECT_EQ(r->destinations[0].error.value_or(""), "Verification failed: the copy does not match the source");
      EXPECT_FALSE(fs::exists(roots[0] / rel)) << "the changed copy never takes its final name";
      EXPECT_FALSE(fs::exists(part)) << "its part file is deleted";
    } else {
      EXPECT_EQ(r->destinations[0].status, CopyStatus::Copied);
      EXPECT_EQ(read_file(roots[0] / rel), content);
    }
    EXPECT_EQ(r->destinations[1].status, CopyStatus::Copied) << r->destinations[1].error.value_or("");
    EXPECT_EQ(read_file(roots[1] / rel), content);
  }
}

TEST(VerifiedCopyReadBackTest, BytesChangedOnTheDeviceAfterTheFlushAreCaught) { expect_changed_bytes_caught("ext4"); }

// The FAT family, where most shuttle drives are, flushes its batches differently.
TEST(VerifiedCopyReadBackTest, BytesChangedOnAFatDeviceAfterTheFlushAreCaught) { expect_changed_bytes_caught("vfat"); }
TEST(VerifiedCopyReadBackTest, BytesChangedOnAnExfatDeviceAfterTheFlushAreCaught) {
  expect_changed_bytes_caught("exfat");
}

// How a flushed copy is opened for read-back: buffered once its pages are gone, unbuffered
// while a page stays in memory, buffered again once nothing holds them.
TEST(VerifiedCopyReadBackTest, APageThatStaysInMemoryMeansAnUnbufferedRead) {
  test::TempDir dir;
  const fs::path file = dir.path() / "copy.mxf";
  const std::string content = random_content(5 * MiB + 100, 4);
  write_file(file, content);
  {
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::fsync(fd.get()), 0);
  }
  auto first = open_for_verify(file);
  ASSERT_TRUE(first);
  if (first->mode != ReadBackMode::Storage) GTEST_SKIP() << "this file system keeps its pages in memory";
  EXPECT_EQ(first->size, content.size());
  EXPECT_EQ(cached_pages(file), 0u) << "every page was dropped before the read";

  std::atomic<std::uint64_t> counted{0};
  base::MultiHasher expected_hasher({base::HashAlgorithm::Xxh128});
  expected_hasher.update(content);
  const auto expected = std::move(expected_hasher).finish();
  const std::vector<base::HashAlgorithm> algorithms = {base::HashAlgorithm::Xxh128};
  {
    HeldMapping held(file);
    ASSERT_TRUE(held.ok());
    auto h = open_for_verify(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->mode, ReadBackMode::Unbuffered);
    EXPECT_GT(cached_pages(file), 0u);
    auto hashes = verify_read_file(file, algorithms, counted, nullptr);
    ASSERT_TRUE(hashes);
    EXPECT_EQ(*hashes, expected) << "the unbuffered read, tail included, reads the whole file";
  }
  auto again = open_for_verify(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mode, ReadBackMode::Storage);
  auto hashes = verify_read_file(file, algorithms, counted, nullptr);
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*hashes, expected);
  EXPECT_EQ(counted.load(), 2 * content.size());
  EXPECT_EQ(cached_pages(file), 0u) << "what was read back is let go again";
}

}  // namespace
}  // namespace holvex::offload
