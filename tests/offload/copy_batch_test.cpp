#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "db/database.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload_test_support.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// A card of small files in one folder (one batch), three destinations and a journal.
struct BatchCase {
  fs::path base;
  fs::path card = base / "card";
  std::vector<fs::path> roots = {base / "d1", base / "d2", base / "d3"};
  std::shared_ptr<db::Database> db;
  std::vector<model::CardFile> files;
  std::vector<std::string> contents;

  BatchCase(fs::path b, const std::vector<std::size_t>& sizes) : base(std::move(b)) {
    fs::create_directories(base);
    db = *db::Database::open(base / "holvex.db");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      contents.push_back(random_content(sizes[i], static_cast<unsigned>(i + 11)));
      write_file(card / rel(i), contents.back());
    }
    files = *model::list_card_files(card);
  }
  static std::string rel(std::size_t i) { return fmt::format("CLIP/F{:04}.ari", i); }
  fs::path final_path(std::size_t root, std::size_t i) const { return roots[root] / rel(i); }
  CopyOptions options() const {
    return CopyOptions{{base::HashAlgorithm::Xxh128}, std::make_shared<std::atomic<bool>>(false), db, true};
  }
  // The journal's state for each (file, destination), in file order then destination order.
  std::map<std::string, std::vector<std::string>> journal() const {
    std::map<std::string, std::vector<std::string>> out;
    const auto rows = db->query("SELECT source_path, state FROM operation_journal ORDER BY id");
    for (const auto& row : *rows) out[fs::path(*row.text(0)).filename().string()].push_back(*row.text(1));
    return out;
  }
  std::vector<fs::path> leftover_parts() const {
    std::vector<fs::path> out;
    for (const auto& r : roots) {
      if (!fs::is_directory(r)) continue;
      for (const auto& e : fs::recursive_directory_iterator(r))
        if (e.path().native().ends_with(model::kPartSuffix)) out.push_back(e.path());
    }
    return out;
  }
};

struct Copied {
  Result<void> status;
  std::vector<std::size_t> order;  // indexes as the results came
  std::vector<FileCopyResult> results;
};

Copied copy_all(BatchCase& s, const CopyOptions& options, RecordingSink& sink,
                std::function<void(std::size_t)> starting = {}) {
  Copied c;
  CopyCallbacks callbacks{std::move(starting), [&](std::size_t i, FileCopyResult r) {
                            c.order.push_back(i);
                            c.results.push_back(std::move(r));
                          }};
  c.status = copy_files_verified(s.files, s.roots, options, sink, callbacks);
  return c;
}

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// One file of a batch fails (its write refused by the file-size limit, its copy changed
// between the write and the read-back): that file alone fails, with the texts of a single
// copy, never takes its final name and leaves no part file; every other file of the batch is
// copied and verified, and the results come in the order of the listing.
TEST(VerifiedCopyBatchTest, AFailureInABatchFailsThatFileAlone) {
  test::TempDir top;
  struct Case {
    const char* name;
    std::size_t bad;  // the failing file
    std::vector<std::size_t> bad_roots;
    std::string error;
  };
  const Case cases[] = {
      {"write refused on every destination", 7, {0, 1, 2}, "Write error: File too large"},
      {"copy changed between write and read-back", 12, {1}, "Verification failed: the copy does not match the source"},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 30; ++i) sizes.push_back(40 * KiB + 997 * i);
    if (n == 0) sizes[c.bad] = 3 * MiB;  // above the limit set below; the others stay under it
    BatchCase s(top.path() / ("case" + std::to_string(n)), sizes);
    ASSERT_EQ(s.files.size(), sizes.size());
    auto options = s.options();
    RecordingSink sink;
    struct rlimit saved {};
    if (n == 0) {
      // A write past the limit fails with EFBIG instead of raising SIGXFSZ.
      ::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &saved);
      struct rlimit lim = saved;
      lim.rlim_cur = 1 * MiB;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    } else {
      const fs::path victim = part_path_for(s.final_path(1, c.bad));
      sink.on_copied = [&, victim, done = false](RecordingSink&) mutable {
        // Once the bad file is written, its copy on the second destination is changed.
        if (done || !fs::exists(victim) || fs::file_size(victim) != s.contents[c.bad].size()) return;
        done = true;
        const int fd = ::open(victim.c_str(), O_WRONLY | O_CLOEXEC);
        const char flipped = static_cast<char>(~s.contents[c.bad][100]);
        EXPECT_EQ(::pwrite(fd, &flipped, 1, 100), 1);
        ::close(fd);
      };
    }
    auto copied = copy_all(s, options, sink);
    if (n == 0) {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, SIG_DFL);
    }
    ASSERT_TRUE(copied.status) << copied.status.error().message();
    EXPECT_EQ(copied.order, iota(sizes.size()));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE("file " + std::to_string(i));
      const auto& r = copied.results[i];
      EXPECT_FALSE(r.error);
      EXPECT_EQ(r.rel, BatchCase::rel(i));
      const auto journal = s.journal()[fs::path(BatchCase::rel(i)).filename().string()];
      ASSERT_EQ(journal.size(), 3u);
      for (std::size_t k = 0; k < 3; ++k) {
        const bool bad = i == c.bad && std::count(c.bad_roots.begin(), c.bad_roots.end(), k) > 0;
        const auto& d = r.destinations[k];
        EXPECT_EQ(d.status, bad ? CopyStatus::Failed : CopyStatus::Copied) << k;
        EXPECT_EQ(d.verified, !bad);
        EXPECT_EQ(d.error.value_or(""), bad ? c.error : "");
        EXPECT_EQ(journal[k], bad ? "failed:" + c.error : "completed");
        if (bad) EXPECT_FALSE(fs::exists(s.final_path(k, i))) << "a failed copy never takes its final name";
        else EXPECT_EQ(read_file(s.final_path(k, i)), s.contents[i]);
      }
    }
    EXPECT_TRUE(s.leftover_parts().empty());
  }
}

// A cancel while a batch is written: the files written before it are still read back and
// moved into place; the file being written and every later one of the batch leave no part
// file and no final name, and their rows end "failed:cancelled".
TEST(VerifiedCopyBatchTest, CancelInTheMiddleOfABatch) {
  test::TempDir top;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 60; ++i) sizes.push_back(20 * KiB + 311 * i);
  BatchCase s(top.path() / "s", sizes);
  auto options = s.options();
  RecordingSink sink;
  constexpr std::size_t kAt = 25;
  auto copied = copy_all(s, options, sink, [&](std::size_t i) {
    if (i == kAt) options.cancel->store(true);
  });
  ASSERT_FALSE(copied.status);
  EXPECT_EQ(copied.status.error().message(), "Offload cancelled");
  EXPECT_EQ(copied.order, iota(kAt)) << "the files before the cancel, in order";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    const auto journal = s.journal()[fs::path(BatchCase::rel(i)).filename().string()];
    ASSERT_EQ(journal.size(), 3u) << "one transaction opened every row of the batch";
    for (std::size_t k = 0; k < 3; ++k) {
      if (i < kAt) {
        EXPECT_EQ(copied.results[i].destinations[k].status, CopyStatus::Copied);
        EXPECT_TRUE(copied.results[i].destinations[k].verified);
        EXPECT_EQ(read_file(s.final_path(k, i)), s.contents[i]);
        EXPECT_EQ(journal[k], "completed");
      } else {
        EXPECT_FALSE(fs::exists(s.final_path(k, i)));
        EXPECT_EQ(journal[k], "failed:cancelled");
      }
    }
  }
  EXPECT_TRUE(s.leftover_parts().empty());
}

// Batches close at 256 files and at a folder's end; small files beside large ones keep the
// listing order, and the progress adds up to every byte copied and read back.
TEST(VerifiedCopyBatchTest, BatchesKeepTheListingOrder) {
  test::TempDir top;
  const fs::path base = top.path();
  auto db = *db::Database::open(base / "holvex.db");
  std::vector<std::pair<std::string, std::string>> card;
  for (std::size_t i = 0; i < 300; ++i) card.emplace_back(fmt::format("A/F{:04}.dpx", i), random_content(3000 + i, 1));
  card.emplace_back("B/big1.mov", random_content(17 * MiB + 1, 2));
  card.emplace_back("B/c.mov", random_content(5000, 3));
  card.emplace_back("B/big2.mov", random_content(18 * MiB, 4));
  card.emplace_back("C/d.wav", random_content(0, 5));
  std::uint64_t total = 0;
  for (const auto& [rel, bytes] : card) {
    write_file(base / "card" / rel, bytes);
    total += bytes.size();
  }
  auto files = *model::list_card_files(base / "card");
  ASSERT_EQ(files.size(), card.size());
  const std::vector<fs::path> roots = {base / "d1", base / "d2"};
  RecordingSink sink;
  std::vector<std::size_t> started, finished;
  CopyCallbacks callbacks{[&](std::size_t i) { started.push_back(i); },
                          [&](std::size_t i, FileCopyResult r) {
                            finished.push_back(i);
                            EXPECT_EQ(r.rel, files[i].relative_path);
                            for (const auto& d : r.destinations) EXPECT_EQ(d.status, CopyStatus::Copied) << r.rel;
                          }};
  ASSERT_TRUE(copy_files_verified(files, roots, CopyOptions{{base::HashAlgorithm::Xxh128}, nullptr, db, true}, sink,
                                  callbacks));
  EXPECT_EQ(started, iota(files.size()));
  EXPECT_EQ(finished, iota(files.size()));
  EXPECT_EQ(sink.copied, total);
  EXPECT_EQ(sink.verified, 2 * total);
  for (const auto& [rel, bytes] : card)
    for (const auto& r : roots) EXPECT_EQ(read_file(r / rel), bytes) << rel;
  EXPECT_EQ(db->query("SELECT id FROM operation_journal WHERE state != 'completed'")->size(), 0u);
}


// A file is reported done once its folder syncs and its journal rows are complete, and as
// soon as they are: the results of the first files come while later ones are still being
// copied, not at the end of the card.
TEST(VerifiedCopyBatchTest, FilesAreReportedDoneOnceSyncedAndWhileTheCopyGoesOn) {
  test::TempDir top;
  const std::size_t count = 8;
  BatchCase s(top.path(), std::vector<std::size_t>(count, kSmallFileMax + 4096));
  RecordingSink sink;
  std::vector<std::pair<char, std::size_t>> events;
  Copied c;
  CopyCallbacks callbacks{[&](std::size_t i) { events.emplace_back('s', i); },
                          [&](std::size_t i, FileCopyResult r) {
                            events.emplace_back('f', i);
                            const auto states = s.journal()[fs::path(r.source).filename().string()];
                            EXPECT_EQ(states, std::vector<std::string>(s.roots.size(), "completed")) << r.rel;
                            for (const auto& d : r.destinations) {
                              EXPECT_EQ(d.status, CopyStatus::Copied) << r.rel;
                              EXPECT_TRUE(fs::exists(d.dest_path)) << d.dest_path;
                            }
                            c.order.push_back(i);
                          }};
  ASSERT_TRUE(copy_files_verified(s.files, s.roots, s.options(), sink, callbacks));
  EXPECT_EQ(c.order, iota(count));
  const auto first_done = std::find(events.begin(), events.end(), std::pair<char, std::size_t>{'f', 0});
  const auto last_started = std::find(events.begin(), events.end(), std::pair<char, std::size_t>{'s', count - 1});
  ASSERT_NE(first_done, events.end());
  EXPECT_LT(first_done, last_started) << "the first file was reported only once the last one was being copied";
}

}  // namespace
}  // namespace holvex::offload
