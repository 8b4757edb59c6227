#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/bounded_read.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::base {
namespace {

namespace fs = std::filesystem;

TEST(BoundedReadTest, OnlyRegularFilesWithinTheBoundAreRead) {
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string at_bound(1024, 'x');
  test::write_file(dir / "normal.txt", "hello");
  test::write_file(dir / "at_bound.txt", at_bound);
  test::write_file(dir / "over.txt", at_bound + "y");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "normal.txt", dir / "link.txt");
  fs::create_symlink(dir / "fifo", dir / "link_to_fifo");
  {
    // Sparse: refused from its size, never read.
    test::write_file(dir / "huge.bin");
    fs::resize_file(dir / "huge.bin", 1ull << 30);
  }

  using R = BoundedReadError::Reason;
  struct Case {
    const char* name;
    fs::path path;
    LinkPolicy links;
    std::uint64_t max;
    std::optional<std::string> text;  // the bytes read, or
    R reason;                         // the refusal
    std::string message;
  };
  const auto shown = [](const fs::path& p) { return p.string(); };
  const Case cases[] = {
      {"normal file", dir / "normal.txt", LinkPolicy::Refuse, 1024, "hello", {}, ""},
      {"file exactly at the bound", dir / "at_bound.txt", LinkPolicy::Refuse, 1024, at_bound, {}, ""},
      {"bound one byte short", dir / "at_bound.txt", LinkPolicy::Refuse, 1023, std::nullopt, R::TooLarge,
       shown(dir / "at_bound.txt") + " is larger than 1023 bytes"},
      {"one byte over", dir / "over.txt", LinkPolicy::Refuse, 1024, std::nullopt, R::TooLarge,
       shown(dir / "over.txt") + " is larger than 1 KiB"},
      {"sparse 1 GiB file", dir / "huge.bin", LinkPolicy::Follow, 64 * kMiB, std::nullopt, R::TooLarge,
       shown(dir / "huge.bin") + " is larger than 64 MiB"},
      {"FIFO without a writer", dir / "fifo", LinkPolicy::Follow, 1024, std::nullopt, R::NotRegular,
       shown(dir / "fifo") + " is not a regular file"},
      {"/dev/zero", "/dev/zero", LinkPolicy::Follow, 1024, std::nullopt, R::NotRegular,
       "/dev/zero is not a regular file"},
      {"folder", dir / "folder", LinkPolicy::Follow, 1024, std::nullopt, R::NotRegular,
       shown(dir / "folder") + " is not a regular file"},
      {"link, links refused", dir / "link.txt", LinkPolicy::Refuse, 1024, std::nullopt, R::SymbolicLink,
       shown(dir / "link.txt") + " is a symbolic link"},
      {"link, links followed", dir / "link.txt", LinkPolicy::Follow, 1024, "hello", {}, ""},
      {"link to a FIFO, links followed", dir / "link_to_fifo", LinkPolicy::Follow, 1024, std::nullopt, R::NotRegular,
       shown(dir / "link_to_fifo") + " is not a regular file"},
      {"missing", dir / "missing", LinkPolicy::Refuse, 1024, std::nullopt, R::Open,
       "Cannot open " + shown(dir / "missing") + ": No such file or directory"},
      // Its size says 0 but it holds far more: the read past the bound is what refuses it.
      {"file growing past its size", "/proc/self/status", LinkPolicy::Follow, 16, std::nullopt, R::TooLarge,
       "/proc/self/status is larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto r = read_bounded(c.path, {c.max, c.links});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.text);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_EQ(r.error().message(), c.message);
    auto app = read_file_bounded(c.path, {c.max, c.links, AppError::Kind::Lut});
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), AppError::Lut(c.message));
  }
  EXPECT_TRUE(read_bounded(dir / "missing", {16}).error().not_found());
}

TEST(BoundedReadTest, SizeLimitTextIsHuman) {
  EXPECT_EQ(size_limit_text(16 * kMiB), "16 MiB");
  EXPECT_EQ(size_limit_text(64 * 1024), "64 KiB");
  EXPECT_EQ(size_limit_text(1000), "1000 bytes");
  EXPECT_EQ(size_limit_text(kMiB + 1024), "1025 KiB");
}

}  // namespace
}  // namespace holvex::base
