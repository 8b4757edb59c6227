/*
 * Checks how a card's folder tree becomes a sorted list of files to copy, and how relative paths
 * are cleaned and joined to a destination. Real trees are built in a temporary folder, listed with
 * list_card_files, and compared with the exact paths, errors and log lines expected. A LogCapture
 * must exist before the listing runs, since the warnings are read back from it afterwards. The
 * path helpers at the end are pure string tables and touch no files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>


#include "base/log.hpp"
#include "model/listing.hpp"
#include "support/log_capture.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::model {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created, and a file that exists is overwritten. The stream is a
// temporary, so the file is flushed and closed when the statement ends and its size can be read at
// once.
void write_file(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Keeps the listing's order, so comparing the result checks the sorting as well as the set of
// files.
std::vector<std::string> rel_paths(const std::vector<CardFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative_path);
  return out;
}

// System names match in full and whatever their case: `Thumbs.DB` is skipped, `Thumbs.db.bak` and
// ` Thumbs.db` are not. The `.holvex-part` ending is matched in its exact case, and a leading `._`
// is enough by itself, while other hidden files are kept.
TEST(SkipRuleTest, NamesTable) {
  const std::pair<const char*, bool> cases[] = {
      {"Thumbs.DB", true},
      {"DESKTOP.INI", true},
      {"System volume information", true},
      {".DS_Store", true},
      {".trashes", true},
      {"$RECYCLE.BIN", true},
      {".spotlight-V100", true},
      {".volumeicon.ICNS", true},
      {".HOLVEX_WRITE_TEST", true},
      {".documentrevisions-v100", true},
      {".apdisk", true},
      {".fseventsd", true},
      {".TemporaryItems", true},
      {"._A001.MOV", true},
      {"._", true},
      {"A001.mxf.holvex-part", true},
      {".holvex-part", true},
      {"A001.mxf.HOLVEX-PART", false},
      {"_.mov", false},
      {".", false},
      {".hidden_clip.mov", false},
      {"Thumbs.db.bak", false},
      {" Thumbs.db", false},
      {"A001C003.MXF", false},
      {"ascmhl", false},  // only skipped at the card root, by the walk
  };
  for (const auto& [name, skipped] : cases) EXPECT_EQ(is_skipped_system_entry(name), skipped) << name;
}

TEST(CardListingTest, OrderSkipsAndRelativePaths) {
  test::TempDir dir;
  const fs::path root = dir.path() / "card";
  // `ascmhl` is left out at the card root in any case shown here, but kept further down, as under
  // A001. A skipped folder takes its contents with it, as `.Trashes/501/clip.mov` shows.
  const std::pair<const char*, bool> files[] = {
      // path below root, listed?
      {"B.mov", true},
      {"a.mov", true},
      {"A000.mov", true},
      {"A001/CLIP/A001C001.mxf", true},
      {"A001/CLIP/A001C002.mxf", true},
      {"A001/ascmhl/0001_A001.mhl", true},
      {"A001/Thumbs.db", false},
      {".hidden_clip.mov", true},
      {"A001.mxf.HOLVEX-PART", true},
      {"A001.mxf.holvex-part", false},
      {"._A000.mov", false},
      {"Thumbs.DB", false},
      {"DESKTOP.INI", false},
      {"System volume information/IndexerVolumeGuid", false},
      {"ASCMHL/0001_card.mhl", false},
      {".Trashes/501/clip.mov", false},
      {"$RECYCLE.BIN/S-1-5/file", false},
  };
  // A file's content is its own path, so sizes vary and a size given to the wrong file is likely
  // to show.
  for (const auto& [p, listed] : files) write_file(root / p, p);
  fs::create_directories(root / "EMPTY");
  fs::create_symlink(root / "A000.mov", root / "link_to_file.mov");
  fs::create_symlink(root / "A001", root / "A002");  // points back into the card
  // The byte FF cannot occur in UTF-8. The path as text must show U+FFFD (EF BF BD) in its place,
  // while the native path keeps the byte, or the file could not be opened.
  const std::string bad_name = "bad\xff.mov";
  write_file(root / bad_name, "raw bytes");

  test::LogCapture log("holvex_lib::offload::plan");
  auto listed = list_card_files(root);
  ASSERT_TRUE(listed) << listed.error().message();

  // Paths are ordered folder by folder, not as whole strings: `A001/...` comes before
  // `A001.mxf.HOLVEX-PART` because the name `A001` is the shorter one, although '.' sorts before
  // '/'. Names compare by byte, so `B.mov` precedes `a.mov`. EMPTY leaves no entry.
  const std::vector<std::string> expected = {
      ".hidden_clip.mov",
      "A000.mov",
      "A001/CLIP/A001C001.mxf",
      "A001/CLIP/A001C002.mxf",
      "A001/ascmhl/0001_A001.mhl",
      "A001.mxf.HOLVEX-PART",
      "B.mov",
      "a.mov",
      "bad\xEF\xBF\xBD.mov",
  };
  EXPECT_EQ(rel_paths(*listed), expected);

  for (const auto& f : *listed) {
    EXPECT_TRUE(fs::is_regular_file(f.path)) << "native path must open: " << f.relative_path;
    EXPECT_EQ(f.size, fs::file_size(f.path));
    EXPECT_TRUE(f.modified.has_value());
  }
  EXPECT_EQ(listed->back().path, root / bad_name) << "I/O keeps the native bytes";
  EXPECT_EQ(listed->back().relative_native, fs::path(bad_name));
  EXPECT_EQ((*listed)[2].relative_native, fs::path("A001/CLIP/A001C001.mxf"));

  const std::vector<std::string> warnings = log.lines();
  const std::vector<std::string> expected_warnings = {
      "Offload: skipping symlink " + (root / "A002").string(),
      "Offload: skipping symlink " + (root / "link_to_file.mov").string(),
  };
  // The comparison is exact, so system entries must be skipped without a captured line; the links
  // alone are reported. Neither link is followed, otherwise the clips under A001 would appear
  // again under A002.
  EXPECT_EQ(warnings, expected_warnings);
}

// A FIFO would hang the copy and a device would write until the destination is full: such
// entries are skipped like links, each with a warning.
TEST(CardListingTest, FifosSocketsAndDevicesAreSkippedWithAWarning) {
  test::TempDir dir;
  const fs::path root = dir.path() / "card";
  write_file(root / "CLIP" / "A001C001.mov", "clip");
  test::LogCapture log("holvex_lib::offload::plan");
  std::vector<std::string> expected_warnings;
  for (auto kind : {test::SpecialFile::Fifo, test::SpecialFile::Socket, test::SpecialFile::CharDevice}) {
    const fs::path p = root / "CLIP" / (std::string("x_") + test::special_file_kind(kind));
    // Making a device node needs a privilege that the test may lack. Its warning is then not
    // expected, while a FIFO or socket that cannot be made fails the test.
    if (!test::make_special_file(p, kind)) {
      EXPECT_EQ(kind, test::SpecialFile::CharDevice) << "only a device node may be refused here";
      continue;
    }
    expected_warnings.push_back(fmt::format("Offload: skipping {} {}", test::special_file_kind(kind), p.string()));
  }
  auto listed = list_card_files(root);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(rel_paths(*listed), std::vector<std::string>{"CLIP/A001C001.mov"});
  // The warnings come in path order, the expected ones were gathered in the order of creation.
  std::ranges::sort(expected_warnings);
  EXPECT_EQ(log.lines(), expected_warnings);
}

TEST(CardListingTest, EmptyMissingAndFileRoots) {
  test::TempDir dir;
  // An empty card is a success with no files, not an error.
  auto empty = list_card_files(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const fs::path file = dir.path() / "file.mov";
  write_file(file);
  for (const fs::path& root : {dir.path() / "missing", file}) {
    auto r = list_card_files(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not found: Card root is not a directory: " + root.string());
  }
}

TEST(CardListingTest, NestingLimit) {
  test::TempDir dir;
  fs::path deepest = dir.path();
  // The limit counts folders below the root. With a limit of 3 the file would be `d/d/d/clip.mov`,
  // which has three slashes, hence the count below.
  for (int i = 1; i <= kMaxCardDepth; ++i) deepest /= "d";
  write_file(deepest / "clip.mov");
  auto ok = list_card_files(dir.path());
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(std::count(ok->front().relative_path.begin(), ok->front().relative_path.end(), '/'), kMaxCardDepth);

  fs::create_directories(deepest / "too_deep");  // empty, still refused
  auto err = list_card_files(dir.path());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "Processing error: Folder nesting too deep at " + (deepest / "too_deep").string());
}

TEST(CardListingTest, UnreadableSubfolderFailsTheWholeListing) {
  test::TempDir dir;
  const fs::path root = dir.path() / "card";
  write_file(root / "A.mov");
  write_file(root / "locked" / "B.mov");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod((root / "locked").c_str(), 0);
  // Root reads anything: list as an unprivileged user in a child process.
  int pipefd[2];
  // The child's result has to come back through a pipe, because memory it changes after the fork
  // is its own.
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // Permission bits do not stop root, so the child gives up its rights for good before listing.
    // It leaves by _exit on each path, so neither destructors nor the rest of the test run a
    // second time.
    if (::getuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto r = list_card_files(root);
    const std::string msg = r ? std::string("listed") : r.error().message();
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string msg;
  char buf[512];
  // The read ends at 0 only once no write end is open, which is why the parent has closed its own
  // copy.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod((root / "locked").c_str(), 0755);
  // Checked after the folder's mode is given back, because a failed ASSERT returns at once. Exit
  // code 2 means the child could not change user.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A.mov could be read, yet the outcome is an error naming the locked folder and not a partial
  // list.
  EXPECT_EQ(msg, "IO error: Cannot list " + (root / "locked").string() + ": Permission denied");
}

// Empty and `.` parts are dropped. A `..` is refused wherever it stands, even in `a/../b`, which
// would stay inside the folder, and a path with nothing left counts as empty.
TEST(RelativePathTest, Table) {
  const std::pair<const char*, const char*> ok[] = {
      {"A001/CLIP/A001C001.mxf", "A001/CLIP/A001C001.mxf"},
      {"./A001//clip.mov", "A001/clip.mov"},
      {"clip.mov", "clip.mov"},
      {"dir/", "dir"},
  };
  for (const auto& [in, out] : ok) {
    auto r = relative_path_string(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"/etc/passwd", "Processing error: Refusing unsafe relative path: /etc/passwd"},
      {"a/../b", "Processing error: Refusing unsafe relative path: a/../b"},
      {"..", "Processing error: Refusing unsafe relative path: .."},
      {"", "Processing error: Empty relative path"},
      {"./.", "Processing error: Empty relative path"},
  };
  for (const auto& [in, msg] : bad) {
    auto r = relative_path_string(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), msg);
  }
}

// Leading slashes in the relative part must be stripped first: std::filesystem would otherwise
// take it as absolute and drop the destination. Where nothing remains, the result has no trailing
// slash, since `/dest/` and `/dest` compare unequal as paths.
TEST(JoinRelativeFolderTest, Table) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"/dest", "Feature/2024-05-01/A001", "/dest/Feature/2024-05-01/A001"},
      {"/dest", "//a///b/", "/dest/a/b"},
      {"/dest", "", "/dest"},
      {"/dest", "///", "/dest"},
      {"/dest/", "clip.mov", "/dest/clip.mov"},
  };
  for (const auto& [dest, rel, out] : cases) EXPECT_EQ(join_relative_folder(dest, rel), fs::path(out)) << rel;
}

}  // namespace
}  // namespace holvex::model
