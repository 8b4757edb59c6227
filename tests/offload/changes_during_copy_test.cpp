// What happens to the card or to a destination while an offload reads: the card is a test
// file system (support/cut_fs) that holds one read of a file midway, the change is made while
// it waits, then the read goes on. Needs root and FUSE (and the right to mount, for the
// unmounted destination); skipped without.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "offload/marker.hpp"
#include "offload/run.hpp"
#include "offload_test_support.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
#include "support/scoped_mount.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using test_support::random_content;
using test_support::read_file;
using test_support::write_file;

constexpr std::size_t MiB = 1024 * 1024;
const char* kFolder = "Feature/2024-05-01/A001";

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

struct HeldCard : ::testing::Test {
  test::TempDir dir;
  std::optional<test::CutFs> card;
  fs::path d1 = dir.path() / "D1";
  fs::path d2 = dir.path() / "D2";
  std::shared_ptr<db::Database> db = db::Database::open(dir.path() / "holvex.db").value();
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes

  void SetUp() override {
    card.emplace(dir.path() / "card");
    if (!card->mounted()) GTEST_SKIP() << card->why();
  }

  void make_card(const std::vector<std::pair<std::string, std::size_t>>& sizes) {
    unsigned seed = 1;
    for (const auto& [rel, size] : sizes) {
      files.emplace_back(rel, random_content(size, seed++));
      write_file(card->mount() / rel, files.back().second);
    }
  }

  OffloadRequest request() const {
    OffloadRequest r;
    r.source_root = card->mount().string();
    r.dest_dirs = {d1.string(), d2.string()};
    r.layout = "{project}/{date}/{card}";
    r.layout_context = LayoutContext{"Feature", "2024-05-01", "A001", "", "", ""};
    r.card_fingerprint = "fp-held";
    return r;
  }

  // Runs the offload with the read of `held` from `from` on held; once `ready` holds (and the
  // read waits), `change` runs and the read goes on.
  Result<OffloadResult> run_holding(const std::string& held, std::uint64_t from, const std::function<bool()>& ready,
                                    const std::function<void()>& change) {
    card->hold_read("/" + held, from);
    std::optional<Result<OffloadResult>> result;
    std::thread run([&] { result = run_offload(request(), db, {}, nullptr); });
    const bool waiting = test::eventually([&] { return card->read_held() && ready(); });
    EXPECT_TRUE(waiting) << "the offload never reached the held read";
    if (waiting) change();
    card->release_read();
    run.join();
    return std::move(*result);
  }

  const FileCopyResult& result_of(const OffloadResult& r, const std::string& rel) {
    for (const auto& f : r.file_results)
      if (f.rel == rel) return f;
    ADD_FAILURE() << "no result for " << rel;
    static const FileCopyResult none;
    return none;
  }
};

// A card file that changes while it is copied, keeping its size, is never taken for the file
// the listing saw: that file fails with the reason, nothing of it is moved into place, and
// every other file verifies.
TEST_F(HeldCard, ACardFileChangedDuringItsCopyFailsAndEveryOtherFileVerifies) {
  // `writer` is B opened for writing before the copy (an open of it while a read of it is
  // held would wait for that read).
  struct Case {
    const char* name;
    const char* held;  // the read held: of B midway, or of A while B is open already
    std::uint64_t from;
    std::function<void(const fs::path& file, int writer)> change;
  } cases[] = {
      {"overwritten in place, midway", "CLIP/B.mov", 4 * MiB,
       [](const fs::path&, int writer) {
         const std::string other = random_content(4 * MiB, 99);
         ASSERT_EQ(::pwrite(writer, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
       }},
      // The file system orders a rename over a file after the reads of it in flight: the read
      // held is the file before, when B is open (the card is opened ahead of its reads).
      {"replaced by rename once open", "CLIP/A.mov", 0,
       [](const fs::path& file, int) {
         const fs::path next = file.parent_path() / ".B.mov.new";
         write_file(next, random_content(12 * MiB, 98));
         fs::rename(next, file);
       }},
  };
  make_card({{"CLIP/A.mov", 1 * MiB}, {"CLIP/B.mov", 12 * MiB}, {"CLIP/C.mov", 1 * MiB}});
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    d1 = dir.path() / ("D1-" + std::to_string(n));
    d2 = dir.path() / ("D2-" + std::to_string(n));
    const fs::path changed = card->mount() / "CLIP/B.mov";
    write_file(changed, files[1].second);  // as listed, again
    const int writer = ::open(changed.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto r = run_holding(c.held, c.from, [] { return true; }, [&] { c.change(changed, writer); });
    ::close(writer);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->all_ok);
    EXPECT_EQ(r->failed_file_count, 1u);
    const auto& b = result_of(*r, "CLIP/B.mov");
    EXPECT_EQ(b.error, changed.string() + " changed on the card during the copy");
    for (const auto& o : b.destinations) EXPECT_EQ(o.status, CopyStatus::Failed);
    for (const char* other : {"CLIP/A.mov", "CLIP/C.mov"})
      for (const auto& o : result_of(*r, other).destinations) {
        EXPECT_EQ(o.status, CopyStatus::Copied) << other;
        EXPECT_TRUE(o.verified) << other;
      }
    for (const auto& dest : {d1, d2}) {
      const fs::path root = dest / kFolder;
      EXPECT_EQ(read_file(root / "CLIP/A.mov"), files[0].second);
      EXPECT_EQ(read_file(root / "CLIP/C.mov"), files[2].second);
      const auto held = tree(root);
      EXPECT_FALSE(held.contains("CLIP/B.mov")) << "nothing of the changed file is moved into place";
      for (const auto& p : held) EXPECT_FALSE(p.ends_with(".holvex-part")) << p;
      EXPECT_TRUE(held.contains(std::string(kMarkerFileName))) << "the folder stays this card's";
    }
  }
}

// A destination whose folder goes during the copy (removed, or its disk unmounted) fails at
// once and counts none of its copies, also the one already moved into place; nothing is
// written where its path leads now; the other destination completes, and the next offload
// resumes in the same folder.
TEST_F(HeldCard, ADestinationThatGoesDuringTheCopyFailsCountsNothingAndTheNextRunResumes) {
  make_card({{"CLIP/A.mov", 20 * MiB}, {"CLIP/B.mov", 20 * MiB}, {"CLIP/C.mov", 20 * MiB}});
  struct Case {
    const char* name;
    bool mount;  // D1 is a file system of its own, unmounted; else its folder is removed
    bool midway;  // held at the third file (the first in place by then, the second being read
                  // back); else at the first read of the card
  } cases[] = {
      {"folder removed before the first copy", false, false},
      {"folder removed midway", false, true},
      {"file system unmounted midway", true, true},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    d1 = dir.path() / ("D1-" + std::to_string(n));
    d2 = dir.path() / ("D2-" + std::to_string(n));
    std::optional<test::ScopedMount> volume;
    if (c.mount) {
      volume.emplace(d1, "tmpfs", "size=256m");
      if (!volume->ok()) {
        std::cerr << "note: cannot mount a tmpfs here: " << c.name << " not tried\n";
        continue;
      }
    }
    const fs::path root1 = d1 / kFolder;
    auto r = run_holding(
        c.midway ? "CLIP/C.mov" : "CLIP/A.mov", c.midway ? 4 * MiB : 0,
        [&] {
          return !c.midway ||
                 (fs::exists(root1 / "CLIP/A.mov") && fs::exists(root1 / "CLIP/.C.mov.holvex-part"));
        },
        [&] {
          if (c.mount) ASSERT_EQ(::umount2(d1.c_str(), MNT_DETACH), 0);
          else fs::remove_all(root1);
        });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->all_ok);
    ASSERT_EQ(r->destinations.size(), 2u);
    const auto& lost = r->destinations[0];
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.files_ok, 0u) << "no copy counted on the destination that went";
    EXPECT_EQ(lost.files_failed, 3u);
    EXPECT_FALSE(lost.mhl_path);
    EXPECT_EQ(lost.error.value_or("").find(root1.string() + " is gone: "), 0u) << lost.error.value_or("");
    for (const auto& f : r->file_results) {
      ASSERT_EQ(f.destinations.size(), 2u);
      EXPECT_EQ(f.destinations[0].status, CopyStatus::Failed) << f.rel;
      EXPECT_NE(f.destinations[0].error.value_or("").find(root1.string() + " is gone"), std::string::npos)
          << f.rel << ": " << f.destinations[0].error.value_or("");
      EXPECT_EQ(f.destinations[1].status, CopyStatus::Copied) << f.rel;
    }
    EXPECT_TRUE(r->destinations[1].ok);
    EXPECT_TRUE(r->destinations[1].mhl_path);
    // Nothing where D1's path leads now: not re-created, nothing on the disk under the mount.
    EXPECT_FALSE(fs::exists(root1));
    if (c.mount) EXPECT_TRUE(tree(d1).empty()) << "written under the mount point: " << *tree(d1).begin();

    auto again = run_offload(request(), db, {}, nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->folder, kFolder) << "the same folder, not a numbered one";
    EXPECT_TRUE(again->all_ok);
    EXPECT_EQ(again->destinations[1].files_resumed, 3u);
    EXPECT_EQ(again->destinations[0].files_ok, 3u);
    for (const auto& [rel, bytes] : files) EXPECT_EQ(read_file(root1 / rel), bytes) << rel;
  }
}

}  // namespace
}  // namespace holvex::offload
