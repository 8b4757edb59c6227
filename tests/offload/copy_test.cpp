/*
 * Runs the verified copy against real directories, memory file systems and mounts, and compares
 * what it leaves on disk, in its results, in the progress sink and in the journal table. A shared
 * fixture builds a card with one file, three destination roots and a journal database, and the
 * tests steer the copy from inside by hooking the sink's callbacks, which lets them cancel,
 * corrupt or remove things at a chosen byte count. The single-file tests include a table of
 * failures in which each row arranges a fault, runs the copy and states the expected outcome per
 * destination. The later tests hand whole file lists to the batch entry point and collect its
 * results through callbacks. Progress counts are in source bytes for copying, but are summed over
 * the destinations for read-back. Cases that need a mount, a device node or an immutable flag are
 * skipped with a note where the machine does not allow them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <iostream>
#include <set>


#include "base/io.hpp"
#include "base/utf8.hpp"
#include "base/log.hpp"
#include "db/database.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload_test_support.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using A = base::HashAlgorithm;
constexpr std::size_t MiB = 1024 * 1024;
// The expected hashes are built from this same list, and the comparison covers the whole vector,
// so both sides must list the algorithms in the same order.
const std::vector<A> kAll = {A::Md5, A::Sha256, A::Xxh128};
// Two folders deep, so a copy has to create parent folders under each root before it can place the
// file.
const char* kRel = "A001/CLIP/A001C001.mxf";

// A card with one file, three destination roots and a journal database.
struct CopyCase {
  // Must stay the first member: card and roots are initialised from base, and members are
  // initialised in declaration order, whatever the constructor's own list says.
  fs::path base;
  fs::path card = base / "card";
  std::vector<fs::path> roots = {base / "d1", base / "d2", base / "d3"};
  std::shared_ptr<db::Database> db;
  model::CardFile file;
  // Both run parallel to roots: finals[i] and parts[i] are the finished path and the temporary
  // path for roots[i]. Tests use them to plant obstacles and to build the expected messages.
  std::vector<fs::path> finals, parts;
  std::string content;

  // The seed picks the content, so cases with different seeds hold different bytes even at equal
  // size. The body works in a fixed order: the folder must exist before the database is opened in
  // it, and the card file must be written before the card is listed.
  CopyCase(fs::path b, std::size_t size, unsigned seed = 1) : base(std::move(b)) {
    fs::create_directories(base);
    db = *db::Database::open(base / "holvex.db");
    content = random_content(size, seed);
    write_file(card / kRel, content);
    auto listed = model::list_card_files(card);
    // The listing holds the one file just written. Its size and path are recorded here, so a test
    // that changes the card afterwards leaves this record describing the earlier state, which is
    // how the tests with a changed source work.
    file = listed->at(0);
    for (const auto& r : roots) {
      finals.push_back(r / kRel);
      parts.push_back(part_path_for(r / kRel));
    }
  }
  // Each call makes a new cancel flag. A test that wants to cancel must therefore take the flag
  // from the very options object it passes to the copy.
  CopyOptions options(bool verify = true) {
    return CopyOptions{kAll, std::make_shared<std::atomic<bool>>(false), db, verify};
  }
  // Returns one string per journal row in the order the rows were inserted, which the tests expect
  // to be destination order. A failed row reads "failed:" followed by the reason, as in
  // "failed:cancelled".
  std::vector<std::string> journal_states() {
    std::vector<std::string> out;
    const auto rows = db->query("SELECT state FROM operation_journal ORDER BY id");
    for (const auto& row : *rows) out.push_back(*row.text(0));
    return out;
  }
  // Looks at names, not at file types, so a folder planted at a part path is reported too. The
  // case that plants one has to remove it before this is asked.
  std::vector<fs::path> leftover_parts() {
    std::vector<fs::path> out;
    for (const auto& r : roots) {
      // One case puts a plain file where a root should be, and a root may also not exist at all;
      // the recursive iterator would throw on either.
      if (!fs::is_directory(r)) continue;
      for (const auto& e : fs::recursive_directory_iterator(r))
        if (e.path().native().ends_with(model::kPartSuffix)) out.push_back(e.path());
    }
    return out;
  }
};

struct ShmDir {
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path path = fs::path("/dev/shm") / ("holvex-copy-test-" + std::to_string(::getpid()));
  ShmDir() { fs::create_directories(path); }
  ~ShmDir() {
    // The error code overload is used because an exception leaving a destructor would end the test
    // program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Hashes the content in one update, independently of the block sizes used by the copy. Calling
// finish on an rvalue uses the hasher up, hence the move.
std::vector<base::FileHash> expected_hashes(const std::string& content) {
  base::MultiHasher h(kAll);
  h.update(content);
  return std::move(h).finish();
}

// Repeats the same checks on a disk folder, on tmpfs and, if it can be mounted, on ramfs, because
// the read-back may be opened differently on each. A plain success is checked in full here:
// results, bytes on disk, modification times, journal rows and progress counts.
TEST(VerifiedCopyTest, CopiesToThreeDestinationsOnEachFileSystem) {
  test::TempDir disk;
  ShmDir shm;
  test::TempDir ram_parent;
  // Declared after ram_parent so that it is destroyed first, while the folder it is mounted in
  // still exists.
  ScopedMount ram(ram_parent.path() / "ramfs", "ramfs", "");
  struct Location {
    const char* name;
    fs::path base;
    std::optional<ReadBackMode> mode;  // how the read-back opens, where the file system decides it
  };
  // The tmpfs entry has no fixed mode; the check further down merely rules out Storage for it.
  std::vector<Location> locations = {{"disk", disk.path(), ReadBackMode::Storage}, {"tmpfs", shm.path, std::nullopt}};
  if (ram.ok()) locations.push_back({"ramfs (refuses O_DIRECT)", ram_parent.path() / "ramfs", ReadBackMode::Cached});
  else std::cerr << "note: cannot mount ramfs here (needs root); the buffered read-back goes untested\n";

  // The sizes sit around the 4 MiB block: nothing at all, less than a block, exactly one block,
  // and two full blocks with a remainder.
  const std::size_t sizes[] = {0, 1, 4 * MiB, 9 * MiB + 123};
  for (const auto& loc : locations) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(loc.name) + ", " + std::to_string(size) + " bytes");
      CopyCase s(loc.base / ("case" + std::to_string(size)), size);
      RecordingSink sink;
      auto r = copy_file_verified(s.file, s.roots, s.options(), sink);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->rel, kRel);
      EXPECT_EQ(r->source, s.file.path.string());
      EXPECT_EQ(r->size, size);
      EXPECT_FALSE(r->error);
      EXPECT_EQ(r->hashes, expected_hashes(s.content));
      ASSERT_EQ(r->destinations.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        const auto& d = r->destinations[i];
        EXPECT_EQ(d.status, CopyStatus::Copied);
        EXPECT_TRUE(d.verified);
        // The streamed message is evaluated only when the check fails, so the optional is
        // dereferenced only when it holds an error.
        EXPECT_FALSE(d.error) << *d.error;
        EXPECT_EQ(d.dest_root, s.roots[i].string());
        EXPECT_EQ(d.dest_path, s.finals[i].string());
        EXPECT_EQ(read_file(s.finals[i]), s.content);
        EXPECT_EQ(fs::last_write_time(s.finals[i]), fs::last_write_time(s.file.path)) << "modification time kept";
      }
      EXPECT_TRUE(s.leftover_parts().empty());
      EXPECT_EQ(s.journal_states(), std::vector<std::string>(3, "completed"));
      auto rows = *s.db->query("SELECT op_type, source_path, dest_path FROM operation_journal ORDER BY id");
      ASSERT_EQ(rows.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(*rows[i].text(0), "copy_temp");
        EXPECT_EQ(*rows[i].text(1), s.file.path.string());
        // The journal names the part file as the destination, not the final path, so a row left
        // behind by a crash points at the file to clean up.
        EXPECT_EQ(*rows[i].text(2), s.parts[i].string());
      }
      // Counts each source byte once, however many destinations it is written to.
      EXPECT_EQ(sink.copied, size);
      // Division rounded up. For 9 MiB + 123 bytes, 9437307 + 4194303 = 13631610, and divided by
      // 4194304 that gives 3 calls; for size 0 it gives 0.
      EXPECT_EQ(sink.copied_calls, static_cast<int>((size + 4 * MiB - 1) / (4 * MiB))) << "one call per non-empty block";
      // Unlike the copied count, this one adds up every destination's read-back, hence three times
      // the size.
      EXPECT_EQ(sink.verified, 3 * size);
      if (size == 0) EXPECT_EQ(sink.verified_calls, 0);
      if (size > 0) {
        // Opens a finished copy the same way a read-back would and looks at the mode chosen, since
        // the copy's result does not report it.
        auto h = open_for_verify(s.finals[0]);
        ASSERT_TRUE(h);
        if (loc.mode) {
          EXPECT_EQ(h->mode, *loc.mode);
        } else {
          // Memory file systems keep their pages: never read back as if from a disk.
          EXPECT_NE(h->mode, ReadBackMode::Storage);
        }
      }
    }
  }
}

// File names on Linux are bytes, not text. The file on disk must keep the two invalid bytes, while
// the path in the result is text and shows each of them as the UTF-8 replacement character. The
// two are therefore compared with different expected strings.
TEST(VerifiedCopyTest, NonUtf8NamesUseNativeBytes) {
  test::TempDir dir;
  const fs::path card = dir.path() / "card";
  const std::string name = "clip\xff\xfe.mov";
  write_file(card / name, "payload");
  auto listed = *model::list_card_files(card);
  ASSERT_EQ(listed.size(), 1u);
  const std::vector<fs::path> roots = {dir.path() / "d1"};
  RecordingSink sink;
  // Neither a cancel flag nor a journal is given here; the copy has to work without both.
  auto r = copy_file_verified(listed[0], roots, CopyOptions{kAll, nullptr, nullptr, true}, sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->destinations[0].status, CopyStatus::Copied);
  EXPECT_EQ(read_file(roots[0] / name), "payload") << "the copy carries the original bytes";
  EXPECT_EQ(r->destinations[0].dest_path, (roots[0] / "clip\xEF\xBF\xBD\xEF\xBF\xBD.mov").string());
}

// What one destination should end as.
struct Expect {
  CopyStatus status;
  bool verified;
  std::string error;  // empty: none
};

struct FailureCase {
  const char* name;
  std::size_t size;
  // Arranges the case before the copy; returns false when it cannot be arranged here.
  std::function<bool(CopyCase&, CopyOptions&, RecordingSink&)> arrange;
  // Left null in rows where the whole file fails or the copy is cancelled, because the runner then
  // does not call it.
  std::function<std::vector<Expect>(CopyCase&)> expected;
  // Needed in each row, as the runner calls it without a null check. A destination refused before
  // its copy begins has no row, so the list can be shorter than three.
  std::function<std::vector<std::string>(CopyCase&)> journal;
  std::string returned_error;  // the copy's own error (cancellation), else empty
  // When set, the call still returns a result, but with this error on the file, no hashes, and the
  // same message on each of the three destinations.
  std::function<std::string(CopyCase&)> whole_file_error;
  // Runs before the search for leftover part files, so it may also clear away obstacles the case
  // itself planted at a part path.
  std::function<void(CopyCase&)> check;
};

const Expect kOk{CopyStatus::Copied, true, ""};

// Sets or clears a folder's immutable flag; false where the file system has no such flag.
bool set_immutable(const fs::path& dir, bool on) {
  // A read-only descriptor is enough for both ioctls, and a folder cannot be opened for writing
  // anyway.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Starts from the flags just read, because the set call replaces the whole set and would
    // otherwise clear the folder's other attributes.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// The table gives its cases the seeds 1 to 19, so seed 99 cannot repeat a case's own content. The
// same size always gives the same bytes, which lets a check rebuild what was planted and compare.
std::string different_content(std::size_t n) { return random_content(n, 99); }

// Each row's functions are called in turn by the loop at the end: arrange, then the copy, then
// expected or whole_file_error, then journal, then check. A fault at one destination must leave
// the other two finished and the source hashes complete; a fault at the source fails all three.
TEST(VerifiedCopyTest, FailureTable) {
  test::TempDir top;
  // Holds the mounts until the test ends, since the checks of a case run after its arrange
  // function has returned. Declared after top, so the mounts are destroyed before the directory
  // they sit in.
  std::vector<std::unique_ptr<ScopedMount>> mounts;
  const FailureCase cases[] = {
      {"write error on one destination", 3 * MiB,
       [&](CopyCase& s, CopyOptions&, RecordingSink&) {
         // The 1 MiB file system cannot take the 3 MiB file, so the second destination runs out of
         // space in the middle of the write.
         mounts.push_back(std::make_unique<ScopedMount>(s.roots[1], "tmpfs", "size=1m"));
         return mounts.back()->ok();
       },
       [](CopyCase&) {
         return std::vector<Expect>{kOk, {CopyStatus::Failed, false, "Write error: No space left on device"}, kOk};
       },
       [](CopyCase&) {
         return std::vector<std::string>{"completed", "failed:Write error: No space left on device", "completed"};
       },
       "", nullptr, nullptr},
      {"same size, different content", 5 * MiB,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         // With equal sizes the difference shows only when the contents are compared. The refused
         // destination gets no journal row, which is why two rows are expected.
         write_file(s.finals[0], different_content(s.content.size()));
         return true;
       },
       [](CopyCase& s) {
         return std::vector<Expect>{{CopyStatus::Failed, false,
                                     "A different file already exists at " + s.finals[0].string() +
                                         " (same size, different content); not overwriting"},
                                    kOk, kOk};
       },
       [](CopyCase&) { return std::vector<std::string>{"completed", "completed"}; }, "", nullptr,
       [](CopyCase& s) { EXPECT_EQ(read_file(s.finals[0]), different_content(s.content.size())) << "left as it was"; }},
      {"different size", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         // Five bytes against a source of 1000, the two numbers that appear in the expected
         // message.
         write_file(s.finals[1], "short");
         return true;
       },
       [](CopyCase& s) {
         return std::vector<Expect>{kOk,
                                    {CopyStatus::Failed, false,
                                     "A different file already exists at " + s.finals[1].string() +
                                         " (5 bytes, source is 1000 bytes); not overwriting"},
                                    kOk};
       },
       [](CopyCase&) { return std::vector<std::string>{"completed", "completed"}; }, "", nullptr,
       [](CopyCase& s) { EXPECT_EQ(read_file(s.finals[1]), "short"); }},
      {"folder and link at the final path", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         fs::create_directories(s.finals[0]);
         // The link leads to a file with exactly the source's bytes. If the link were followed,
         // the destination would count as already copied; the expected refusal shows that the
         // entry's type decides.
         write_file(s.base / "identical.mxf", s.content);
         fs::create_directories(s.finals[2].parent_path());
         fs::create_symlink(s.base / "identical.mxf", s.finals[2]);
         return true;
       },
       [](CopyCase& s) {
         return std::vector<Expect>{
             {CopyStatus::Failed, false, s.finals[0].string() + " exists and is not a regular file; not overwriting"},
             kOk,
             {CopyStatus::Failed, false, s.finals[2].string() + " exists and is not a regular file; not overwriting"}};
       },
       [](CopyCase&) { return std::vector<std::string>{"completed"}; }, "", nullptr,
       [](CopyCase& s) {
         EXPECT_TRUE(fs::is_directory(s.finals[0]));
         EXPECT_TRUE(fs::is_symlink(s.finals[2]));
       }},
      {"identical file is resumed, without verify", 6 * MiB,
       [](CopyCase& s, CopyOptions& o, RecordingSink&) {
         // With verification off, new copies report verified as false. The resumed destination
         // still reports true, because its content was compared with the source to recognise it.
         o.verify = false;
         write_file(s.finals[0], s.content);
         // Set 48 hours back and checked against 47, which leaves an hour of slack. Stamping the
         // resumed file with the time of the source, written moments ago, would fail the check.
         fs::last_write_time(s.finals[0], fs::file_time_type::clock::now() - std::chrono::hours(48));
         return true;
       },
       [](CopyCase&) {
         return std::vector<Expect>{
             {CopyStatus::Resumed, true, ""}, {CopyStatus::Copied, false, ""}, {CopyStatus::Copied, false, ""}};
       },
       [](CopyCase&) { return std::vector<std::string>{"completed", "completed"}; }, "", nullptr,
       [](CopyCase& s) {
         EXPECT_LT(fs::last_write_time(s.finals[0]), fs::file_time_type::clock::now() - std::chrono::hours(47))
             << "a resumed file keeps its own time";
       }},
      {"stale part file and a part path taken by a folder", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         write_file(s.parts[0], "stale bytes from a crash");
         // A stale part file is replaced, but a folder at that path is not. By then the journal
         // row has been started, so this failure does appear in the journal. The check removes the
         // folder again, as the search for leftovers would report it.
         fs::create_directories(s.parts[1]);
         return true;
       },
       [](CopyCase& s) {
         return std::vector<Expect>{
             kOk, {CopyStatus::Failed, false, "Cannot create " + s.parts[1].string() + ": File exists"}, kOk};
       },
       [](CopyCase& s) {
         return std::vector<std::string>{"completed", "failed:Cannot create " + s.parts[1].string() + ": File exists",
                                         "completed"};
       },
       "", nullptr, [](CopyCase& s) { fs::remove(s.parts[1]); }},
      {"parent folder cannot be created", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         // Creating the parent folders fails because a plain file is in the way. This happens
         // before the destination's journal row is started, so two rows are expected.
         write_file(s.roots[2], "a file where the destination should be");
         return true;
       },
       [](CopyCase& s) {
         return std::vector<Expect>{
             kOk, kOk,
             {CopyStatus::Failed, false, "Cannot create " + s.roots[2].string() + ": Not a directory"}};
       },
       [](CopyCase&) { return std::vector<std::string>{"completed", "completed"}; }, "", nullptr, nullptr},
      {"cancel during the copy", 9 * MiB,
       [](CopyCase&, CopyOptions& o, RecordingSink& sink) {
         // The lambda holds its own shared pointer to the flag that is in the options. The first
         // callback comes after 4 of the 9 MiB, so the cancel falls in the middle of the file.
         sink.on_copied = [cancel = o.cancel](RecordingSink&) { cancel->store(true); };
         return true;
       },
       nullptr, [](CopyCase&) { return std::vector<std::string>(3, "failed:cancelled"); }, "Offload cancelled",
       nullptr,
       [](CopyCase& s) {
         for (const auto& f : s.finals) EXPECT_FALSE(fs::exists(f));
       }},
      {"cancel during verification", 9 * MiB,
       [](CopyCase&, CopyOptions& o, RecordingSink& sink) {
         // By now the bytes are written, but no copy has its final name yet; a cancel at this
         // point must still remove all three part files.
         sink.on_verified = [cancel = o.cancel](RecordingSink&) { cancel->store(true); };
         return true;
       },
       nullptr, [](CopyCase&) { return std::vector<std::string>(3, "failed:cancelled"); }, "Offload cancelled",
       nullptr,
       [](CopyCase& s) {
         for (const auto& f : s.finals) EXPECT_FALSE(fs::exists(f));
       }},
      {"copy corrupted between write and read-back", 5 * MiB + 17,
       [](CopyCase& s, CopyOptions&, RecordingSink& sink) {
         sink.on_copied = [&s](RecordingSink& k) {
           // Two blocks give two callbacks, at 4 MiB and at 5 MiB + 17. Acting on the last one
           // means no later write can cover the damage.
           if (k.copied != s.content.size()) return;
           const int fd = ::open(s.parts[1].c_str(), O_WRONLY);
           // Inverting the bits guarantees a byte that differs from the original, which a fixed
           // replacement value would not.
           const char flipped = static_cast<char>(~s.content[4242]);
           EXPECT_EQ(::pwrite(fd, &flipped, 1, 4242), 1);
           ::close(fd);
         };
         return true;
       },
       [](CopyCase&) {
         return std::vector<Expect>{
             kOk, {CopyStatus::Failed, false, "Verification failed: the copy does not match the source"}, kOk};
       },
       [](CopyCase&) {
         return std::vector<std::string>{"completed", "failed:Verification failed: the copy does not match the source",
                                         "completed"};
       },
       "", nullptr, [](CopyCase& s) { EXPECT_FALSE(fs::exists(s.finals[1])) << "the final name never appears"; }},
      {"a file appears at the final path during the copy", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink& sink) {
         // The final path was free when the copy began, so this tests the step that gives the copy
         // its name: it must refuse to replace a file that arrived in the meantime. The row had
         // already been started, so it ends as failed.
         sink.on_copied = [&s](RecordingSink&) { write_file(s.finals[0], "someone else's"); };
         return true;
       },
       [](CopyCase& s) {
         return std::vector<Expect>{
             {CopyStatus::Failed, false, s.finals[0].string() + " appeared during the copy; not overwriting"}, kOk,
             kOk};
       },
       [](CopyCase& s) {
         return std::vector<std::string>{
             "failed:" + s.finals[0].string() + " appeared during the copy; not overwriting", "completed",
             "completed"};
       },
       "", nullptr, [](CopyCase& s) { EXPECT_EQ(read_file(s.finals[0]), "someone else's"); }},
      {"existing file cannot be read", 0,
       [&](CopyCase& s, CopyOptions&, RecordingSink&) {
         // This process's own memory file: listed as an empty regular file, and reading
         // its first byte fails.
         mounts.push_back(std::make_unique<ScopedMount>(s.finals[2], fs::path("/proc/self/mem")));
         return mounts.back()->ok();
       },
       [](CopyCase&) {
         // The source is empty so that the sizes agree at 0 bytes. With any other size the file
         // would be refused for its size and the failing read would not be reached.
         return std::vector<Expect>{
             kOk, kOk,
             {CopyStatus::Failed, false, "Cannot read existing file to compare: verify read: Input/output error"}};
       },
       [](CopyCase&) { return std::vector<std::string>{"completed", "completed"}; }, "", nullptr, nullptr},
      {"rename refused by an immutable folder", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink& sink) {
         // Setting the flag needs a file system that has it and the right to set it.
         const fs::path probe = s.base / "probe";
         fs::create_directories(probe);
         // Tried on a folder of its own first, so that a machine without the flag or the right to
         // set it skips the case before anything has been copied.
         if (!set_immutable(probe, true) || !set_immutable(probe, false)) return false;
         // After the read-back, just before the rename: even root cannot rename there.
         sink.on_verified = [&s](RecordingSink& k) {
           // With 1000 bytes and three destinations the count reaches 3000 when the last read-back
           // ends. Setting the flag earlier would not be needed, and setting it before the part
           // file exists would stop its creation instead of the rename.
           if (k.verified == 3 * s.content.size()) EXPECT_TRUE(set_immutable(s.finals[1].parent_path(), true));
         };
         return true;
       },
       [](CopyCase&) {
         return std::vector<Expect>{
             kOk, {CopyStatus::Failed, false, "Cannot move copy into place: Operation not permitted"}, kOk};
       },
       [](CopyCase&) {
         return std::vector<std::string>{"completed", "failed:Cannot move copy into place: Operation not permitted",
                                         "completed"};
       },
       "", nullptr,
       [](CopyCase& s) {
         // The flag has to be cleared before anything else, or neither the part file nor the
         // temporary directory could be deleted.
         EXPECT_TRUE(set_immutable(s.finals[1].parent_path(), false));
         EXPECT_FALSE(fs::exists(s.finals[1]));
         // The folder refused the part file's deletion as well; nothing else could remove it.
         EXPECT_TRUE(fs::remove(s.parts[1]));
       }},
      {"source changed size", 2 * MiB,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         // The record is changed rather than the file: 2097152 bytes are read where 2097162 are
         // expected.
         s.file.size += 10;
         return true;
       },
       nullptr,
       [](CopyCase& s) {
         const auto msg = "failed:Source " + s.file.path.string() + " changed size during copy (" +
                          std::to_string(2 * MiB) + " bytes read, " + std::to_string(2 * MiB + 10) + " expected)";
         return std::vector<std::string>(3, msg);
       },
       "",
       [](CopyCase& s) {
         return "Source " + s.file.path.string() + " changed size during copy (" + std::to_string(2 * MiB) +
                " bytes read, " + std::to_string(2 * MiB + 10) + " expected)";
       },
       [](CopyCase& s) {
         for (const auto& f : s.finals) EXPECT_FALSE(fs::exists(f));
       }},
      {"source read error", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         // Opening a folder for reading succeeds on Linux and the first read fails, which reaches
         // the read error rather than the open error.
         s.file.path = s.base / "a_folder_reads_with_an_error";
         fs::create_directories(s.file.path);
         return true;
       },
       nullptr,
       [](CopyCase& s) {
         return std::vector<std::string>(3, "failed:Read error on source " + s.file.path.string() + ": Is a directory");
       },
       "", [](CopyCase& s) { return "Read error on source " + s.file.path.string() + ": Is a directory"; },
       nullptr},
      // Something put where the listed file was: never waited for, never read without end.
      {"source replaced by a FIFO", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         // The record still describes a plain file of 1000 bytes. Opening a FIFO for reading
         // normally waits for a writer, and none ever comes here.
         fs::remove(s.file.path);
         return test::make_special_file(s.file.path, test::SpecialFile::Fifo);
       },
       nullptr,
       [](CopyCase& s) {
         return std::vector<std::string>(3, "failed:Cannot open source " + s.file.path.string() + ": not a regular file");
       },
       "", [](CopyCase& s) { return "Cannot open source " + s.file.path.string() + ": not a regular file"; },
       nullptr},
      {"source replaced by a character device", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         fs::remove(s.file.path);
         // Making a device node usually needs root; a false return skips the case.
         return test::make_special_file(s.file.path, test::SpecialFile::CharDevice);
       },
       nullptr,
       [](CopyCase& s) {
         return std::vector<std::string>(3, "failed:Cannot open source " + s.file.path.string() + ": not a regular file");
       },
       "", [](CopyCase& s) { return "Cannot open source " + s.file.path.string() + ": not a regular file"; },
       nullptr},
      {"source replaced by a link", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         // The link leads to the very same bytes, so neither size nor content could give the swap
         // away. The expected message is the system's text for ELOOP, which open returns for a
         // link when told not to follow it.
         fs::rename(s.file.path, s.base / "elsewhere.mxf");
         fs::create_symlink(s.base / "elsewhere.mxf", s.file.path);
         return true;
       },
       nullptr,
       [](CopyCase& s) {
         return std::vector<std::string>(
             3, "failed:Cannot open source " + s.file.path.string() + ": Too many levels of symbolic links");
       },
       "",
       [](CopyCase& s) { return "Cannot open source " + s.file.path.string() + ": Too many levels of symbolic links"; },
       nullptr},
      {"source cannot be opened", 1000,
       [](CopyCase& s, CopyOptions&, RecordingSink&) {
         fs::remove(s.file.path);
         return true;
       },
       nullptr,
       [](CopyCase& s) {
         // Three rows are expected although the source could not be opened, so the journal rows
         // are started before that failure is known.
         return std::vector<std::string>(
             3, "failed:Cannot open source " + s.file.path.string() + ": No such file or directory");
       },
       "", [](CopyCase& s) { return "Cannot open source " + s.file.path.string() + ": No such file or directory"; },
       nullptr},
  };

  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    // Each case has its own folder and database, so journal rows and leftovers of one case cannot
    // show up in another.
    CopyCase s(top.path() / ("case" + std::to_string(n)), c.size, static_cast<unsigned>(n + 1));
    // Made before arrange runs, because arrange may capture the cancel flag or switch verification
    // off in this same object.
    auto options = s.options();
    RecordingSink sink;
    if (!c.arrange(s, options, sink)) {
      std::cerr << "note: case not arranged here (mounting needs root): " << c.name << "\n";
      continue;
    }
    auto r = copy_file_verified(s.file, s.roots, options, sink);
    if (!c.returned_error.empty()) {
      ASSERT_FALSE(r);
      // A cancel is returned as an error of the whole call, whereas failures of the source or of a
      // destination come back inside a successful result.
      EXPECT_TRUE(r.error().is_cancelled());
      EXPECT_EQ(r.error().message(), c.returned_error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      std::vector<Expect> want;
      if (c.whole_file_error) {
        const auto msg = c.whole_file_error(s);
        EXPECT_EQ(r->error, msg);
        EXPECT_TRUE(r->hashes.empty());
        want.assign(3, Expect{CopyStatus::Failed, false, msg});
      } else {
        EXPECT_FALSE(r->error);
        EXPECT_EQ(r->hashes, expected_hashes(s.content)) << "source hashes even when a destination failed";
        want = c.expected(s);
      }
      ASSERT_EQ(r->destinations.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("destination " + std::to_string(i + 1));
        const auto& d = r->destinations[i];
        EXPECT_EQ(d.status, want[i].status);
        EXPECT_EQ(d.verified, want[i].verified);
        EXPECT_EQ(d.error.value_or(""), want[i].error);
        // Covers resumed files as well as new copies: whatever is reported as present must hold
        // the source's bytes.
        if (d.status != CopyStatus::Failed) EXPECT_EQ(read_file(s.finals[i]), s.content);
      }
    }
    EXPECT_EQ(s.journal_states(), c.journal(s));
    if (c.check) c.check(s);
    EXPECT_TRUE(s.leftover_parts().empty()) << "no part file is left behind";
  }
}

// The source is read a block ahead on its own thread; a cancel that comes while a block is in
// flight is honoured before that block is written anywhere.
TEST(VerifiedCopyTest, CancelIsHonouredWithinOneBlock) {
  test::TempDir dir;
  CopyCase s(dir.path() / "s", 17 * MiB);
  auto options = s.options();
  RecordingSink sink;
  // 17 MiB make five blocks, so plenty of the file is still to come when the first callback sets
  // the flag.
  sink.on_copied = [cancel = options.cancel](RecordingSink&) { cancel->store(true); };
  auto r = copy_file_verified(s.file, s.roots, options, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Offload cancelled");
  EXPECT_EQ(sink.copied, 4 * MiB) << "no block after the cancel reached a destination";
  EXPECT_EQ(sink.copied_calls, 1);
  EXPECT_TRUE(s.leftover_parts().empty());
  EXPECT_EQ(s.journal_states(), std::vector<std::string>(3, "failed:cancelled"));
}

// A folder at each final path refuses all three destinations before a byte is written. The source
// must still be read to its end, because its hashes are reported regardless.
TEST(VerifiedCopyTest, EveryDestinationFailingStillHashesTheWholeSource) {
  test::TempDir dir;
  CopyCase s(dir.path() / "s", 5 * MiB);
  for (const auto& f : s.finals) fs::create_directories(f);
  RecordingSink sink;
  auto r = copy_file_verified(s.file, s.roots, s.options(), sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hashes, expected_hashes(s.content));
  // The count follows the source, so it reaches the full size even though nothing was written.
  EXPECT_EQ(sink.copied, 5 * MiB);
  for (const auto& d : r->destinations) EXPECT_EQ(d.status, CopyStatus::Failed);
}

TEST(VerifiedCopyTest, JournalFailureIsLoggedAndTheCopyGoesOn) {
  test::TempDir dir;
  CopyCase s(dir.path() / "s", 1000);
  // A database without the journal table makes each insert fail, while the connection itself
  // works.
  auto no_tables = *db::Database::open_unmigrated(dir.path() / "empty.db");
  auto options = s.options();
  options.journal = no_tables;
  test::LogCapture log("holvex_lib::offload::copy");
  RecordingSink sink;
  auto r = copy_file_verified(s.file, s.roots, options, sink);
  ASSERT_TRUE(r);
  for (const auto& d : r->destinations) EXPECT_EQ(d.status, CopyStatus::Copied);
  const auto lines = log.lines();
  // One line per destination: after a failed start, nothing more is logged when that destination
  // finishes.
  ASSERT_EQ(lines.size(), 3u);
  const std::string& first = lines[0];
  EXPECT_TRUE(first.starts_with("Journal begin failed for " + s.parts[0].string() + ": Database error: ")) << first;
}

// Samples the journal from inside the copy, at each progress callback. The started rows are what
// would be left to find after a crash, so they must be there while part files are being written.
TEST(VerifiedCopyTest, JournalRowsAreStartedBeforeTheFirstByteAndCompletedAfterTheRename) {
  test::TempDir dir;
  CopyCase s(dir.path() / "s", 6 * MiB);
  RecordingSink sink;
  std::vector<std::vector<std::string>> seen;
  sink.on_copied = [&](RecordingSink&) { seen.push_back(s.journal_states()); };
  auto r = copy_file_verified(s.file, s.roots, s.options(), sink);
  ASSERT_TRUE(r);
  // 6 MiB are one full block and one of 2 MiB, hence two samples.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& states : seen) EXPECT_EQ(states, std::vector<std::string>(3, "started"));
  EXPECT_EQ(s.journal_states(), std::vector<std::string>(3, "completed"));
  const auto rows = s.db->query("SELECT dest_path FROM operation_journal ORDER BY id");
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(*(*rows)[i].text(0), s.parts[i].string()) << "destination order";
}

// While a large file's copies are flushed and read back, the next file's source is read
// (and written): its read-back is held until the next file has been read. The read is seen
// as an inotify IN_ACCESS on the card's file, not as pages in memory, which the kernel may
// take back at any time.
TEST(VerifiedCopyTest, TheNextFileIsReadWhileThisOneIsReadBack) {
  test::TempDir dir;
  CopyCase s(dir.path() / "s", 17 * MiB);
  const fs::path next_path = s.card / "A001/CLIP/A001C002.mxf";
  write_file(next_path, random_content(3 * MiB, 9));
  const auto files = *model::list_card_files(s.card);
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files[1].path, next_path);

  // Non-blocking, so that a read with no event waiting returns at once and the caller can keep
  // polling.
  const base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch) << "inotify: " << std::strerror(errno);
  // Added after the file has been written and the card listed, so neither can produce the event;
  // the test's own read of this file comes after the copy has ended.
  ASSERT_GE(::inotify_add_watch(watch.get(), next_path.c_str(), IN_ACCESS), 0) << std::strerror(errno);
  auto next_was_read = [&] {
    alignas(inotify_event) char events[4096];
    return ::read(watch.get(), events, sizeof events) > 0;
  };
  std::atomic<bool> next_read_first{false};
  auto options = s.options();
  options.before_read_back = [&](const fs::path& p) {
    // The hook is called for other part files too. Holding back just the first file's first
    // destination is enough, and waiting again for the others would find the events already taken.
    if (p != s.parts[0]) return;
    // Long enough for a read on a busy shared disk; the wait ends at the read.
    next_read_first = test::eventually(next_was_read, std::chrono::seconds(30));
  };
  std::vector<std::string> order;
  CopyCallbacks callbacks{[&](std::size_t i) { order.push_back("start " + std::to_string(i)); },
                          [&](std::size_t i, FileCopyResult r) {
                            order.push_back("done " + std::to_string(i));
                            for (const auto& d : r.destinations) EXPECT_EQ(d.status, CopyStatus::Copied) << d.dest_path;
                          }};
  RecordingSink sink;
  ASSERT_TRUE(copy_files_verified(files, s.roots, options, sink, callbacks));
  EXPECT_TRUE(next_read_first) << "the next file was not read while the first one waited for its read-back";
  // The second file starts before the first is done, yet the results arrive in list order.
  EXPECT_EQ(order, (std::vector<std::string>{"start 0", "start 1", "done 0", "done 1"}));
  EXPECT_EQ(read_file(s.roots[2] / "A001/CLIP/A001C002.mxf"), read_file(next_path));
}

// The card's files are opened ahead of their copy: nothing that is not a plain file makes
// that wait or fail another file.
TEST(VerifiedCopyTest, OpeningAheadNeverBlocksOrFailsOnWhatIsNotAPlainFile) {
  test::TempDir dir;
  const fs::path card = dir.path() / "card";
  fs::create_directories(card / "folder.mxf");
  ASSERT_EQ(::mkfifo((card / "fifo.mxf").c_str(), 0600), 0);
  write_file(card / "target.mxf", "x");
  fs::create_symlink(card / "target.mxf", card / "link.mxf");
  write_file(card / "empty.mxf", "");
  write_file(card / "clip.mxf", "payload");
  struct Case {
    const char* name;
    std::string error;  // empty: copied
  };
  const Case cases[] = {
      {"fifo.mxf", "Cannot open source " + (card / "fifo.mxf").string() + ": not a regular file"},
      {"folder.mxf", "Read error on source " + (card / "folder.mxf").string() + ": Is a directory"},
      {"link.mxf", "Cannot open source " + (card / "link.mxf").string() + ": Too many levels of symbolic links"},
      {"missing.mxf", "Cannot open source " + (card / "missing.mxf").string() + ": No such file or directory"},
      {"empty.mxf", ""},
      {"clip.mxf", ""},
  };
  std::vector<model::CardFile> files;
  for (const auto& c : cases) {
    model::CardFile f;
    f.path = card / c.name;
    f.relative_path = c.name;
    std::error_code ec;
    // symlink_status does not follow the link, so the link gets size 0 like the folder, the FIFO
    // and the missing file, rather than its target's size. A missing path gives a not-found status
    // here instead of throwing.
    f.size = fs::is_regular_file(fs::symlink_status(f.path)) ? fs::file_size(f.path, ec) : 0;
    files.push_back(f);
  }
  const std::vector<fs::path> roots = {dir.path() / "d1", dir.path() / "d2"};
  std::vector<FileCopyResult> results;
  RecordingSink sink;
  auto done = std::async(std::launch::async, [&] {
    return copy_files_verified(files, roots, CopyOptions{kAll, nullptr, nullptr, true}, sink,
                               CopyCallbacks{{}, [&](std::size_t, FileCopyResult r) { results.push_back(r); }});
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The list as a whole succeeds although four of its files fail; their errors are in the results.
  // get also orders the copy thread's writes to results before the reads below.
  ASSERT_TRUE(done.get());
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(results[i].rel, cases[i].name);
    EXPECT_EQ(results[i].error.value_or(""), cases[i].error);
    for (const auto& d : results[i].destinations)
      EXPECT_EQ(d.status, cases[i].error.empty() ? CopyStatus::Copied : CopyStatus::Failed);
  }
  EXPECT_EQ(read_file(roots[1] / "clip.mxf"), "payload");
}

// The card's files are opened non-blocking, which a regular file's reads ignore; on a file
// system that honours the flag for files (as a FUSE server may), a read answering EAGAIN is
// made again blocking, and the copies are whole.
TEST(VerifiedCopyTest, ACardRefusingNonBlockingReadsIsReadWhole) {
  test::TempDir dir;
  test::CutFs card(dir.path() / "card");
  if (!card.mounted()) GTEST_SKIP() << card.why();
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"A001/A001C001.mxf", random_content(9 * MiB + 5, 7)}, {"A001/A001C002.mxf", "tiny"}, {"A001/empty.mxf", ""}};
  for (const auto& [rel, content] : contents) write_file(card.mount() / rel, content);
  auto listed = model::list_card_files(card.mount());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), contents.size());
  // Switched on after the files are written and listed, so that the refusals counted below come
  // from the copy.
  card.refuse_nonblocking_reads(true);

  const std::vector<fs::path> roots = {dir.path() / "d1", dir.path() / "d2"};
  std::vector<FileCopyResult> results;
  RecordingSink sink;
  auto copied = copy_files_verified(*listed, roots, CopyOptions{kAll, nullptr, nullptr, true}, sink,
                                    CopyCallbacks{{}, [&](std::size_t, FileCopyResult r) { results.push_back(r); }});
  ASSERT_TRUE(copied) << copied.error().message();
  // Without this check the test would also pass if no non-blocking read were ever made.
  EXPECT_GT(card.refused_reads(), 0u) << "the file system never saw a non-blocking read";
  ASSERT_EQ(results.size(), contents.size());
  for (const auto& r : results) {
    SCOPED_TRACE(r.rel);
    EXPECT_FALSE(r.error) << *r.error;
    // Found by relative path, so the check does not depend on the order in which the card is
    // listed.
    const auto want = std::find_if(contents.begin(), contents.end(), [&](const auto& c) { return c.first == r.rel; });
    ASSERT_NE(want, contents.end());
    for (std::size_t k = 0; k < roots.size(); ++k) {
      EXPECT_EQ(r.destinations[k].status, CopyStatus::Copied);
      EXPECT_TRUE(r.destinations[k].verified);
      EXPECT_EQ(read_file(roots[k] / r.rel), want->second);
    }
  }
}

// Fixes the exact form of part names. The copy and the search for leftovers both rely on the
// suffix, and a name that changed between attempts would leave a stale part file that is not
// replaced.
TEST(VerifiedCopyTest, PartPathSitsBesideTheFinalName) {
  EXPECT_EQ(part_path_for("/d/A001/A001C003.MXF"), fs::path("/d/A001/.A001C003.MXF.holvex-part"));
  EXPECT_EQ(part_path_for("clip.mov"), fs::path(".clip.mov.holvex-part"));
  // Up to 242 bytes the part name is the name itself; longer, it would pass the 255 bytes a
  // name may have: a digest of the name stands in, still skipped by every listing and the
  // same at every attempt.
  for (std::size_t n : {242u, 243u, 255u}) {
    SCOPED_TRACE(n);
    const std::string name(n, 'a');
    const std::string part = part_path_for(fs::path("/d") / name).filename().string();
    EXPECT_LE(part.size(), 255u);
    EXPECT_TRUE(part.starts_with(".") && part.ends_with(model::kPartSuffix));
    EXPECT_TRUE(model::is_skipped_system_entry(part));
    // The dot and the 12-byte suffix add 13 bytes: 242 + 13 = 255 just fits, 243 + 13 = 256 does
    // not. Beyond that the name is 1 + 64 + 12 = 77 bytes, whatever the length of the original.
    if (n == 242) EXPECT_EQ(part, "." + name + ".holvex-part");
    else EXPECT_EQ(part.size(), 1 + 64 + 12u) << part;
  }
  // Two long names in one folder must not share a part file, so the short form has to depend on
  // the name.
  EXPECT_NE(part_name_for(std::string(250, 'a')), part_name_for(std::string(250, 'b')));
}

// Names up to the 255 bytes a file system allows are copied: the part file of a long name
// takes a shorter name.
TEST(VerifiedCopyTest, NamesOfEveryLengthUpToTheLimitAreCopied) {
  test::TempDir dir;
  const fs::path card = dir.path() / "card";
  std::vector<std::string> names;
  // The extension takes four bytes, so the whole name is n bytes long: both sides of the part
  // name's limit, and the two longest names allowed.
  for (std::size_t n : {242u, 243u, 254u, 255u}) names.push_back(std::string(n - 4, 'c') + ".mov");
  // Each file has its own size and seed, so two files written under each other's names would be
  // noticed.
  for (std::size_t i = 0; i < names.size(); ++i) write_file(card / "CLIP" / names[i], random_content(1000 + i, i));
  auto listed = *model::list_card_files(card);
  ASSERT_EQ(listed.size(), names.size());
  const std::vector<fs::path> roots = {dir.path() / "d1", dir.path() / "d2"};
  RecordingSink sink;
  std::vector<FileCopyResult> results;
  auto copied = copy_files_verified(listed, roots, CopyOptions{kAll, nullptr, nullptr, true}, sink,
                                    CopyCallbacks{{}, [&](std::size_t, FileCopyResult r) { results.push_back(r); }});
  ASSERT_TRUE(copied) << copied.error().message();
  ASSERT_EQ(results.size(), names.size());
  for (const auto& r : results)
    for (const auto& d : r.destinations) EXPECT_EQ(d.status, CopyStatus::Copied) << r.rel << ": " << d.error.value_or("");
  for (const auto& root : roots)
    for (const auto& f : listed) EXPECT_EQ(read_file(root / f.relative_native), read_file(f.path));
}

// A destination folder that is removed, or replaced by another, while the copy goes on fails
// there from then on with the reason, and nothing is written where its path leads now; the
// other destination is not held up.
TEST(VerifiedCopyTest, ADestinationFolderLostDuringTheCopyIsWrittenNoMore) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> lose;
    const char* reason;
  } cases[] = {
      {"removed", [](const fs::path& root) { fs::remove_all(root); }, " is gone: "},
      {"replaced",
       [](const fs::path& root) {
         // The old folder lives on under another name, so writes through a handle opened earlier
         // would still succeed; only comparing the folder now at the path shows the change.
         fs::rename(root, root.string() + ".old");
         fs::create_directories(root);
       },
       " is another folder now: "},
  };
  // Large files go one at a time: the first is in place when the third is written.
  constexpr std::size_t kSize = kSmallFileMax + MiB;
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path card = dir.path() / "card";
    for (int i = 0; i < 3; ++i) write_file(card / "CLIP" / ("C" + std::to_string(i) + ".mov"), random_content(kSize, i));
    auto listed = *model::list_card_files(card);
    const std::vector<fs::path> roots = {dir.path() / "d1" / "A001", dir.path() / "d2" / "A001"};
    RecordingSink sink;
    bool lost = false;
    sink.on_copied = [&](RecordingSink& s) {
      // The count runs on across files, so this is first true once two whole files are counted and
      // the third is being written.
      if (!lost && s.copied > 2 * kSize) {
        lost = true;
        c.lose(roots[0]);
      }
    };
    std::vector<FileCopyResult> results;
    auto copied = copy_files_verified(listed, roots, CopyOptions{kAll, nullptr, nullptr, true}, sink,
                                      CopyCallbacks{{}, [&](std::size_t, FileCopyResult r) { results.push_back(r); }});
    ASSERT_TRUE(copied) << copied.error().message();
    ASSERT_TRUE(lost);
    ASSERT_EQ(results.size(), 3u);
    // Starts at the second file: its bytes were all written when the folder was lost, but it did
    // not have its final name yet, so it must fail there as the third does. The first was already
    // in place.
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(results[i].destinations[0].status, CopyStatus::Failed) << results[i].rel;
      // Position 0 means the message begins with the root and the reason; the system's own error
      // text may follow. A missing error gives an empty string, which fails the check.
      EXPECT_EQ(results[i].destinations[0].error.value_or("").find(roots[0].string() + c.reason), 0u)
          << results[i].destinations[0].error.value_or("");
    }
    for (const auto& r : results) EXPECT_EQ(r.destinations[1].status, CopyStatus::Copied) << r.rel;
    // Nothing where the path leads now: not made again, nothing in the new folder.
    if (fs::exists(roots[0])) EXPECT_TRUE(fs::is_empty(roots[0]));
  }
}

}  // namespace
}  // namespace holvex::offload
