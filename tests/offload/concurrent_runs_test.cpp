// Offloads that run at the same time into one destination: the folder choice keeps them apart
// (no two take one free name), and two cards copied at once both end verified with histories
// of their own, nothing of the other's or of the destination overwritten.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_history.hpp"
#include "offload/marker.hpp"
#include "offload/run.hpp"
#include "offload_test_support.hpp"
#include "support/ascmhl_schema.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using test_support::random_content;
using test_support::read_file;
using test_support::write_file;
using test::TempDir;

constexpr auto kDeadline = std::chrono::seconds(60);

// A gate one side opens and the other waits at, for at most kDeadline.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void let_through() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return open; });
  }
};

Result<void> mark_all(std::span<const fs::path> dests, const std::string& chosen, const std::string& fingerprint) {
  for (const auto& d : dests) HOLVEX_TRY_VOID(write_offload_marker(model::join_relative_folder(d, chosen), fingerprint));
  return {};
}

// Run A has chosen the free name and not yet written its markers when run B chooses: B must
// not take the same name, whether it is another card or the same one.
TEST(ConcurrentOffloadTest, TwoRunsRacingForOneFreeNameGetDifferentFolders) {
  TempDir dir;
  const std::vector<fs::path> dests = {dir.path() / "RAID", dir.path() / "Shuttle"};
  const std::string folder = "Feature/2024-05-01/A001";

  Gate a_choosing, b_done;
  auto a = std::async(std::launch::async, [&] {
    return claim_free_destination_folder(dests, folder, "fp-card-1", [&](const std::string& chosen) -> Result<void> {
      a_choosing.let_through();
      if (!b_done.wait()) return fail(AppError::Internal("the other run never chose"));
      return mark_all(dests, chosen, "fp-card-1");
    });
  });
  ASSERT_TRUE(a_choosing.wait());

  struct Case {
    const char* name;
    const char* fingerprint;
    std::string expected;
  } cases[] = {
      {"another card", "fp-card-2", folder + "_2"},
      {"the same card", "fp-card-1", folder + "_3"},
  };
  std::vector<FolderClaim> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    auto claim = claim_free_destination_folder(dests, folder, c.fingerprint, [&](const std::string& chosen) {
      got = chosen;
      return mark_all(dests, chosen, c.fingerprint);
    });
    ASSERT_TRUE(claim) << claim.error().message();
    EXPECT_EQ(got, c.expected);
    held.push_back(std::move(*claim));
  }
  b_done.let_through();
  auto first = a.get();
  ASSERT_TRUE(first) << first.error().message();
  for (const auto& d : dests)
    EXPECT_EQ(parse_marker_file(read_file(d / folder / kMarkerFileName)).value().card_fingerprint, "fp-card-1");

  // Once the runs end, the card's own folder is its own again (resume), and a failed marker
  // step leaves no claim behind.
  held.clear();
  first->release();
  auto failing = claim_free_destination_folder(dests, folder, "fp-card-9", [](const std::string&) -> Result<void> {
    return fail(AppError::Io("Cannot write offload marker: test"));
  });
  ASSERT_FALSE(failing);
  std::string again;
  auto resumed = claim_free_destination_folder(dests, folder, "fp-card-1", [&](const std::string& chosen) {
    again = chosen;
    return Result<void>{};
  });
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(again, folder);
}

struct Card {
  fs::path root;
  std::string fingerprint;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
};

Card make_card(const fs::path& root, const std::string& fingerprint, unsigned seed) {
  Card c{root, fingerprint, {}};
  for (int i = 0; i < 6; ++i) {
    const std::string rel = "CLIP/A001C00" + std::to_string(i) + ".mov";
    c.files.emplace_back(rel, random_content(200 * 1024 + i * 4096, seed + i));
    write_file(root / rel, c.files.back().second);
  }
  return c;
}

// Two cards named alike (so both resolve to one folder) offloaded at once into the same two
// destinations: each run waits at its first progress report until the other has reached
// its own, so both have chosen and marked their folders and copy side by side.
TEST(ConcurrentOffloadTest, TwoCardsAtOnceIntoOneDestinationBothEndVerified) {
  TempDir dir;
  const std::vector<fs::path> dests = {dir.path() / "RAID", dir.path() / "Shuttle"};
  const fs::path day = fs::path("Feature") / "2024-05-01";
  // What the destination already holds beside the cards' folders stays as it was.
  for (const auto& d : dests) write_file(d / day / "notes.txt", "call sheet");
  const Card cards[] = {make_card(dir.path() / "cardA", "fp-camera-a", 10),
                        make_card(dir.path() / "cardB", "fp-camera-b", 20)};
  auto db = db::Database::open(dir.path() / "holvex.db").value();

  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool both_started = true;
  auto run = [&](const Card& card) {
    OffloadRequest r;
    r.source_root = card.root.string();
    for (const auto& d : dests) r.dest_dirs.push_back(d.string());
    r.layout = "{project}/{date}/{card}";
    r.layout_context = LayoutContext{"Feature", "2024-05-01", "A001", "", "", ""};
    r.card_fingerprint = card.fingerprint;
    r.hash_algorithms = {"md5"};
    bool waited = false;
    return run_offload(
        r, db,
        [&](const OffloadProgress&) {
          if (std::exchange(waited, true)) return;
          std::unique_lock lock(mu);
          ++started;
          cv.notify_all();
          if (!cv.wait_for(lock, kDeadline, [&] { return started == 2; })) both_started = false;
        },
        std::make_shared<std::atomic<bool>>(false));
  };
  auto a = std::async(std::launch::async, run, std::cref(cards[0]));
  auto b = std::async(std::launch::async, run, std::cref(cards[1]));
  const Result<OffloadResult> results[] = {a.get(), b.get()};
  EXPECT_TRUE(both_started) << "the two offloads did not run side by side";

  std::set<std::string> folders;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cards[i].fingerprint);
    ASSERT_TRUE(results[i]) << results[i].error().message();
    const auto& r = *results[i];
    EXPECT_TRUE(r.all_ok);
    EXPECT_TRUE(r.verified);
    ASSERT_TRUE(r.folder);
    folders.insert(*r.folder);
    for (const auto& d : r.destinations) {
      EXPECT_TRUE(d.ok);
      EXPECT_EQ(d.files_ok, cards[i].files.size());
      EXPECT_EQ(d.files_resumed, 0u);
      const fs::path root(d.root);
      for (const auto& [rel, bytes] : cards[i].files) EXPECT_EQ(read_file(root / rel), bytes) << root / rel;
      EXPECT_FALSE(fs::exists(root / kMarkerFileName));
      // The folder holds this card's files and its history, nothing of the other card.
      std::size_t entries = 0;
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().parent_path().filename() == "CLIP") ++entries;
      EXPECT_EQ(entries, cards[i].files.size());
      const fs::path history = root / "ascmhl";
      auto intact = mhl::check_ascmhl_history(history, mhl::read_ascmhl_chain_checked(history));
      EXPECT_TRUE(intact) << intact.error().message();
      EXPECT_TRUE(mhl::ascmhl_history_has_card(root, cards[i].fingerprint));
      EXPECT_FALSE(mhl::ascmhl_history_has_card(root, cards[1 - i].fingerprint));
      ASSERT_TRUE(d.mhl_path);
      EXPECT_EQ(test::schema_errors(*d.mhl_path, "ASCMHL.xsd"), "");
    }
  }
  EXPECT_EQ(folders, (std::set<std::string>{"Feature/2024-05-01/A001", "Feature/2024-05-01/A001_2"}));
  for (const auto& d : dests) EXPECT_EQ(read_file(d / day / "notes.txt"), "call sheet");
  // Every copy of both cards journaled and closed, nothing left for start-up recovery.
  auto journal = db->query("SELECT SUM(op_type = 'copy_temp'), SUM(state <> 'completed') FROM operation_journal").value();
  EXPECT_EQ(journal.at(0).i64(0).value(), 24);
  EXPECT_EQ(journal.at(0).i64(1).value(), 0);
}

}  // namespace
}  // namespace holvex::offload
