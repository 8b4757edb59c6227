// What happens to the card while an offload reads: the card is a test file system
// (support/cut_fs) that holds one read of a file midway, the change is made while it waits,
// then the read goes on. Needs root and FUSE; skipped without.
#include <gtest/gtest.h>

#include <fcntl.h>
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

}  // namespace
}  // namespace holvex::offload
