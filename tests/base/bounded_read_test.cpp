/*
 * Exercises the reader that takes a file whole only up to a byte limit, and guards its place as
 * the one way to do so. Real files, links, a FIFO and special files are put through it and the
 * exact refusals compared; a FUSE mount then refuses non-blocking reads to show that the file
 * still arrives whole. The last test reads no data files: it searches the program's own sources
 * for other ways of reading a file to its end and fails with a list of them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/bounded_read.hpp"
#include "base/io.hpp"
#include "support/cut_fs.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"
#include "support/sources.hpp"
#include "support/temp_dir.hpp"

namespace holvex::base {
namespace {

namespace fs = std::filesystem;

TEST(BoundedReadTest, OnlyRegularFilesWithinTheBoundAreRead) {
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  // The bound is inclusive: 1024 bytes pass a limit of 1024 and are refused at 1023, and the 1025
  // bytes of over.txt are refused at 1024.
  const std::string at_bound(1024, 'x');
  test::write_file(dir / "normal.txt", "hello");
  test::write_file(dir / "at_bound.txt", at_bound);
  test::write_file(dir / "over.txt", at_bound + "y");
  // With no writer, a plain blocking open of this FIFO for reading would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "normal.txt", dir / "link.txt");
  fs::create_symlink(dir / "fifo", dir / "link_to_fifo");
  {
    // Sparse: refused from its size, never read.
    test::write_file(dir / "huge.bin");
    // 1ull << 30 is 1 GiB of length with no data written, so the case costs next to no disk space.
    fs::resize_file(dir / "huge.bin", 1ull << 30);
  }

  using R = BoundedReadError::Reason;
  // A row with text expects a successful read, and its reason and message are not looked at. A row
  // without text expects a refusal with exactly that reason and message.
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
    // Catches a refusal that comes only after a long read or wait. A call that never returned
    // would not get this far.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.text);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, c.reason);
    EXPECT_EQ(r.error().message(), c.message);
    // The same refusal through the wrapper: it has to carry the caller's error kind, here Lut, and
    // leave the message text unchanged.
    auto app = read_file_bounded(c.path, {c.max, c.links, AppError::Kind::Lut});
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), AppError::Lut(c.message));
  }
  // Only the limit is given, leaving the link policy at its default. A missing file must be
  // recognisable through not_found() without comparing message texts.
  EXPECT_TRUE(read_bounded(dir / "missing", {16}).error().not_found());
}

// Files are opened non-blocking (a FIFO in their place never blocks the open). A file system
// that honours the flag for a regular file answers EAGAIN: the file is read whole anyway. A
// pipe keeps its flag: an empty one answers at once rather than blocking the reader.
TEST(BoundedReadTest, AFileSystemRefusingNonBlockingReadsIsReadWholeAndAPipeStaysNonBlocking) {
  test::TempDir tmp;
  test::CutFs fuse(tmp.path() / "fuse");
  if (!fuse.mounted()) GTEST_SKIP() << fuse.why();
  // 204803 bytes: well under the 1 MiB limit, and the odd 3 bytes keep the length from being a
  // multiple of a usual block size, so the tail is tested as well.
  const std::string text(200 * 1024 + 3, 'q');
  test::write_file(fuse.mount() / "settings.json", text);
  fuse.refuse_nonblocking_reads(true);
  auto read = read_bounded(fuse.mount() / "settings.json", {kMiB});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, text);
  // Without a refused read the text could match simply because the retry path was never needed,
  // and the test would prove nothing.
  EXPECT_GT(fuse.refused_reads(), 0u) << "the file system never saw a non-blocking read";

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  // The writer stays open on purpose: with no writer left, an empty pipe reports end of file
  // instead of "try again".
  const UniqueFd reader(ends[0]), writer(ends[1]);
  std::uint8_t buf[16];
  const auto empty = read_full(reader.get(), buf, sizeof buf);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), std::errc::resource_unavailable_try_again);
  // Looks at the descriptor's flags after the read, since read_full could otherwise have got past
  // the refusal by clearing O_NONBLOCK for everyone sharing the pipe end.
  EXPECT_NE(::fcntl(reader.get(), F_GETFL) & O_NONBLOCK, 0) << "the pipe was made blocking";
}

// The text uses the largest unit that divides the limit exactly: 1 MiB + 1024 bytes is 1025 KiB,
// while 1000 is not a whole number of KiB and stays in bytes.
TEST(BoundedReadTest, SizeLimitTextIsHuman) {
  EXPECT_EQ(size_limit_text(16 * kMiB), "16 MiB");
  EXPECT_EQ(size_limit_text(64 * 1024), "64 KiB");
  EXPECT_EQ(size_limit_text(1000), "1000 bytes");
  EXPECT_EQ(size_limit_text(kMiB + 1024), "1025 KiB");
}

// A whole read anywhere else would bring back the unbounded, blocking reads: a stream's
// buffer drained into a string, a descriptor read to its end, a C file or XML file opened
// for reading by name.
TEST(BoundedReadTest, OnlyTheBoundedReaderReadsFilesWhole) {
  // The order matters: entry i is tried against sample i in the list below, and entry 4 is picked
  // by its index. A new idiom needs its sample at the same position.
  const std::vector<std::pair<std::string, std::regex>> idioms = {
      {"ifstream", std::regex(R"(\bifstream\b)")},
      {"rdbuf", std::regex(R"(rdbuf\(\))")},
      {"istreambuf_iterator", std::regex(R"(istreambuf_iterator)")},
      {"read_to_end", std::regex(R"(\bread_to_end\()")},
      {"fopen for reading", std::regex(R"(\bfopen\([^,]+,\s*"r)")},
      {"fread", std::regex(R"(\bfread\()")},
      {"pugixml load_file", std::regex(R"(\bload_file\()")},
  };
  // Each idiom is caught in the form it was found in before.
  const std::vector<std::string> caught = {
      "  std::ifstream in(p, std::ios::binary);", "  ss << in.rdbuf();",
      "  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());",
      "  auto bytes = base::read_to_end(fd.get());", "  FILE* f = std::fopen(path.c_str(), \"rb\");",
      "  n = fread(buf, 1, sizeof buf, f);", "  doc.load_file(path.c_str());"};
  for (std::size_t i = 0; i < idioms.size(); ++i)
    EXPECT_TRUE(std::regex_search(caught[i], idioms[i].second)) << idioms[i].first;
  // Opening for append is allowed: the fopen pattern wants a mode that starts with "r", and this
  // one is "ab".
  EXPECT_FALSE(std::regex_search(std::string("  file_ = std::fopen(path_.c_str(), \"ab\");"), idioms[4].second));

  // The reader itself and the descriptor helpers it is built on.
  const std::vector<std::string> homes = {"src/base/bounded_read.cpp", "src/base/io.hpp", "src/base/io.cpp"};
  std::vector<std::string> found;
  std::size_t in_homes = 0, files = 0;
  for (const auto& [name, re] : idioms) {
    const auto scan = test::source_lines_matching(re);
    files = scan.files;
    for (const auto& l : scan.lines) {
      // Matches in the homes are counted rather than dropped, so that the check below can tell
      // that the search really finds something.
      if (std::find(homes.begin(), homes.end(), l.file) != homes.end()) ++in_homes;
      else found.push_back(l.file + ":" + std::to_string(l.number) + " (" + name + "): " + l.text);
    }
  }
  // Both counts guard against an empty pass: a wrong source folder or a scan that matches nothing
  // would also leave the list of offenders empty.
  EXPECT_GT(files, 100u) << "the sources were found";
  EXPECT_GT(in_homes, 0u) << "the homes' own reads are seen";
  std::string shown;
  for (const auto& f : found) shown += f + "\n";
  EXPECT_TRUE(found.empty()) << "read a file whole through base::read_bounded instead:\n" << shown;
}

}  // namespace
}  // namespace holvex::base
