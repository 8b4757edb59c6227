/*
 * Checks the preflight that runs before an offload: it measures the source, judges each
 * destination and reports errors, warnings and an overall ok. preflight_card_root and
 * preflight_source_files measure real files, whereas run_preflight gets its totals as numbers, so
 * sizes of many gigabytes need no such files. Volumes come from a JSON file, a hand-made snapshot
 * or the system's own list. The last tests use a RAM disk and a file system that can be made to
 * stall, and skip where these cannot be mounted.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>

#include "card/preflight.hpp"
#include "platform/fixture_volumes.hpp"
#include "support/cut_fs.hpp"
#include "support/scoped_mount.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::card {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kOnlyOne = "Only one destination: add a second drive for a verified backup copy";
constexpr const char* kFat = "This drive is FAT32, which cannot store files over 4 GB. Use an exFAT, APFS or NTFS drive";

void write_file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

// A temp folder with fixture volumes: CARD (the card, exFAT), BIG (exFAT, lots of room),
// SMALL (exFAT, 1500 bytes free) and FAT (vfat). Other paths fall back to the mount table.
struct PreflightTest : ::testing::Test {
  TempDir dir;
  fs::path card = dir.path() / "CARD";
  fs::path big = dir.path() / "BIG";
  fs::path small = dir.path() / "SMALL";
  fs::path fat = dir.path() / "FAT";
  fs::path volumes = dir.path() / "volumes.json";
  platform::FixtureVolumeSystem vols{volumes.string()};

  // Nothing is mounted on the four folders; they count as volumes only because the file written
  // here lists them.
  PreflightTest() {
    for (const auto& p : {card, big, small, fat}) fs::create_directories(p);
    std::ofstream out(volumes);
    auto entry = [](const fs::path& mp, const char* type, std::uint64_t free) {
      return fmt::format(R"({{"mount_point":"{}","fs_type":"{}","free_bytes":{},"total_bytes":{}}})", mp.string(), type,
                         free, free * 2);
    };
    out << "[" << entry(card, "exfat", 1000) << "," << entry(big, "exfat", 1'000'000'000) << ","
        << entry(small, "exfat", 1500) << "," << entry(fat, "vfat", 1'000'000'000) << "]";
    out.close();
  }

  // Runs the checks on given totals and without a card root, so no destination can be refused for
  // lying on the card.
  PreflightResult with_totals(std::uint64_t total, std::uint64_t largest, const std::vector<std::string>& dests) {
    return run_preflight(std::nullopt, total, total ? 1 : 0, largest, dests, {}, take_volume_snapshot(vols));
  }
};

// One entry per destination in the order given, with "" for no error, so a whole result can be
// compared with one list.
std::vector<std::string> errors_of(const PreflightResult& r) {
  std::vector<std::string> out;
  for (const auto& d : r.destinations) out.push_back(d.error.value_or(""));
  return out;
}

// Findings about the card or the request as a whole go into the result's own errors and warnings,
// not into a destination. The single-destination warning leaves ok true, and an unreadable card
// does not keep the missing destination from being reported too.
TEST_F(PreflightTest, GlobalErrorsAndWarnings) {
  write_file(card / "A001" / "C0001.MXF", 600);
  write_file(card / "A001" / "C0002.MXF", 400);
  const fs::path empty_card = dir.path() / "EMPTY";
  fs::create_directories(empty_card / "sub");
  write_file(empty_card / ".DS_Store", 10);  // left out by the listing
  const std::string missing = (dir.path() / "nope").string();

  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> dests;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    bool ok;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"no destination", card.string(), {}, {"Add at least one destination"}, {}, false, 1000},
      {"one good destination", card.string(), {(big / "Day1").string()}, {}, {kOnlyOne}, true, 1000},
      {"two good destinations", card.string(), {(big / "Day1").string(), fat.string()}, {}, {}, true, 1000},
      {"empty card", empty_card.string(), {(big / "Day1").string()}, {"The card contains no files to offload"}, {kOnlyOne},
       false, 0},
      {"missing card, no destination", missing, {},
       {"Cannot read the card: Not found: Card root is not a directory: " + missing, "Add at least one destination"}, {},
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = preflight_card_root(c.root, c.dests, vols);
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(r.warnings, c.warnings);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.total_source_bytes, c.total);
    EXPECT_EQ(r.destinations.size(), c.dests.size());
    for (const auto& d : r.destinations) EXPECT_FALSE(d.error) << *d.error;
  }
  auto r = preflight_card_root(card.string(), {(big / "Day1").string()}, vols);
  EXPECT_EQ(r.file_count, 2u);
  EXPECT_EQ(r.largest_file_bytes, 600u);
  // 600 + 400 bytes plus the 2 % margin: 1000 + 20.
  EXPECT_EQ(r.required_bytes, 1020u);
  ASSERT_EQ(r.destinations.size(), 1u);
  const auto& d = r.destinations[0];
  EXPECT_FALSE(d.exists);
  EXPECT_TRUE(d.writable);  // through its existing parent
  // Day1 does not exist yet, so volume and free space are those of its nearest existing parent.
  EXPECT_EQ(d.volume, big.string());
  EXPECT_EQ(d.filesystem, "exFAT");
  EXPECT_EQ(d.free_bytes, 1'000'000'000u);
  EXPECT_EQ(d.required_bytes, 1020u);
  EXPECT_FALSE(fs::exists(big / ".holvex_write_test"));
  EXPECT_FALSE(fs::exists(big / "Day1"));  // the check creates nothing
}

// The margin comes out as total / 50 rounded down: 49 adds 0, 50 adds 1, 1000 adds 20. At the top
// of the range the sum stops at the maximum instead of wrapping round to a small number that would
// fit on any drive.
TEST_F(PreflightTest, RequiredBytesCarryATwoPercentMargin) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {49, 49}, {50, 51}, {1000, 1020}, {max, max}};
  for (auto [total, required] : cases) {
    SCOPED_TRACE(total);
    auto r = with_totals(total, 1, {big.string(), fat.string()});
    EXPECT_EQ(r.required_bytes, required);
  }
}

// Paths are compared folder by folder, not letter by letter: Off and Off/ are the same,
// Offload/Backup lies inside Offload, but Offload2 does not. A clash marks both destinations
// involved, and for a doubled folder that is also on the card the card error is the one reported.
TEST_F(PreflightTest, DestinationFindings) {
  // The card needs a file, or the empty-card error would make ok false in the cases that expect no
  // error.
  write_file(card / "A001" / "C0001.MXF", 100);
  const fs::path file_dest = big / "a-file";
  write_file(file_dest, 1);
  const fs::path folder_on_big = big / "Cards" / "A002";  // a card that is a folder on a larger drive
  write_file(folder_on_big / "C0001.MXF", 100);

  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> dests;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"on the card", card.string(), {(card / "backup").string(), big.string()}, {"This destination is on the card being offloaded", ""}},
      {"card root itself", card.string(), {card.string(), big.string()}, {"This destination is on the card being offloaded", ""}},
      {"same folder twice", card.string(), {(big / "Off").string(), (big / "Off/").string(), fat.string()},
       {"The same folder was added twice", "The same folder was added twice", ""}},
      {"nested", card.string(), {(big / "Offload").string(), (big / "Offload" / "Backup").string()},
       {"This destination is inside another destination", "This destination is inside another destination"}},
      {"siblings with a common prefix", card.string(), {(big / "Offload").string(), (big / "Offload2").string()}, {"", ""}},
      {"card check wins over the doubled folder", card.string(), {(card / "x").string(), (card / "x").string()},
       {"This destination is on the card being offloaded", "This destination is on the card being offloaded"}},
      {"folder card: elsewhere on its drive", folder_on_big.string(), {(big / "Day1").string(), fat.string()}, {"", ""}},
      {"folder card: inside it", folder_on_big.string(), {(folder_on_big / "x").string(), fat.string()},
       {"This destination is on the card being offloaded", ""}},
      {"a file, not a folder", card.string(), {file_dest.string(), fat.string()}, {"Destination is not writable", ""}},
      {"below a file", card.string(), {(file_dest / "sub").string(), fat.string()}, {"Destination is not writable", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = preflight_card_root(c.root, c.dests, vols);
    EXPECT_EQ(errors_of(r), c.errors);
    // One destination with an error is enough to make the whole result not ok, even if the other
    // is fine.
    EXPECT_EQ(r.ok, std::all_of(c.errors.begin(), c.errors.end(), [](const auto& e) { return e.empty(); }));
  }
}

// The largest file decides, not the total: 4294967296 bytes (4 GiB) is refused, one byte less is
// accepted. The total stays at 100 bytes so that lack of space on FAT cannot be the cause. A
// folder still to be made on the drive is treated like its root.
TEST_F(PreflightTest, Fat32RefusesFilesOfFourGibibytes) {
  struct Case {
    fs::path dest;
    std::uint64_t largest;
    bool refused;
  };
  const Case cases[] = {
      {fat, 4294967296, true}, {fat, 4294967295, false}, {fat / "Day1", 5000000000, true}, {big, 4294967296, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.string() + " " + std::to_string(c.largest));
    auto r = with_totals(100, c.largest, {c.dest.string(), (dir.path() / "elsewhere").string()});
    ASSERT_EQ(r.destinations.size(), 2u);
    EXPECT_EQ(r.destinations[0].error, c.refused ? std::optional<std::string>(kFat) : std::nullopt);
  }
  auto r = with_totals(100, 1, {fat.string()});
  EXPECT_EQ(r.destinations[0].filesystem, "FAT32");
}

// The need is added up per drive and shown in full on each destination that shares it, while BIG
// is charged for its one copy only. Sharing alone is just a warning; the error comes from the
// missing space.
TEST_F(PreflightTest, DestinationsSharingADriveNeedRoomForEveryCopy) {
  // 981 bytes need 1000 with the margin; two copies on SMALL need 2000 of its 1500.
  auto r = with_totals(981, 981, {(small / "A").string(), (small / "B").string(), (big / "C").string()});
  ASSERT_EQ(r.required_bytes, 1000u);
  ASSERT_EQ(r.destinations.size(), 3u);
  for (int i : {0, 1}) {
    const auto& d = r.destinations[i];
    EXPECT_EQ(d.required_bytes, 2000u);
    EXPECT_EQ(d.free_bytes, 1500u);
    EXPECT_FALSE(d.enough_space);
    EXPECT_EQ(d.warning, "Shares a drive with 1 other destination(s): this is not an independent backup");
    EXPECT_EQ(d.error, "Not enough free space for all destinations on this drive");
  }
  EXPECT_EQ(r.destinations[2].required_bytes, 1000u);
  EXPECT_FALSE(r.destinations[2].warning);
  EXPECT_FALSE(r.destinations[2].error);
  EXPECT_FALSE(r.ok);
  // Three destinations were given, so the single-destination warning stays away although two of
  // them share a drive.
  EXPECT_TRUE(r.warnings.empty());

  // 1471 + 29 = 1500 is exactly what SMALL has free, and 1472 + 29 = 1501 is one byte over. With
  // no other destination on the drive the error text is the shorter one.
  auto alone = with_totals(1471, 1, {(small / "A").string()});  // needs 1500: just fits
  EXPECT_TRUE(alone.destinations[0].enough_space);
  auto over = with_totals(1472, 1, {(small / "A").string()});   // needs 1501
  EXPECT_EQ(over.destinations[0].error, "Not enough free space");
}

// The link is followed and counts with its target's 700 bytes, next to 300 for a.mov. The folder
// and the missing path are passed over without an error.
TEST_F(PreflightTest, ListedFilesAreMeasured) {
  write_file(dir.path() / "src" / "a.mov", 300);
  write_file(dir.path() / "src" / "b.mov", 700);
  fs::create_symlink(dir.path() / "src" / "b.mov", dir.path() / "src" / "link.mov");
  auto r = preflight_source_files({(dir.path() / "src" / "a.mov").string(), (dir.path() / "src" / "link.mov").string(),
                                   (dir.path() / "src").string(), (dir.path() / "missing.mov").string()},
                                  {(big / "x").string()}, vols);
  EXPECT_EQ(r.total_source_bytes, 1000u);
  EXPECT_EQ(r.file_count, 2u);
  EXPECT_EQ(r.largest_file_bytes, 700u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_FALSE(r.destinations[0].error);  // no card root: no card check
}

// The drive must still count as writable, whatever stood at that name must be gone, and the link's
// target must keep its 42 bytes. Each round needs the name free, since planting fails on a
// leftover and the case would be skipped.
TEST_F(PreflightTest, WhatStandsAtTheWriteTestsNameIsNeverOpened) {
  const fs::path precious = dir.path() / "precious.txt";
  write_file(precious, 42);
  const fs::path probe = big / ".holvex_write_test";
  // A link would have its target truncated, a FIFO would hold the check until its deadline.
  const std::pair<const char*, std::function<bool()>> cases[] = {
      {"link to a file", [&] { return ::symlink(precious.c_str(), probe.c_str()) == 0; }},
      {"FIFO", [&] { return test::make_special_file(probe, test::SpecialFile::Fifo); }},
      {"device", [&] { return test::make_special_file(probe, test::SpecialFile::CharDevice); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    if (!plant()) continue;  // no right to make a device
    const auto t0 = std::chrono::steady_clock::now();
    auto r = with_totals(10, 10, {big.string()});
    // Opening a FIFO for writing waits until someone reads from it; this bound tells a normal
    // check from one that got caught that way.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(r.destinations[0].writable);
    EXPECT_FALSE(r.destinations[0].error);
    EXPECT_EQ(fs::file_size(precious), 42u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(probe)));
  }
}

// A plain nlohmann::json would list the keys alphabetically, so to_json has to return a type that
// keeps them in the order they were inserted.
TEST_F(PreflightTest, ResultKeysInDeclaredOrder) {
  auto r = with_totals(10, 10, {big.string()});
  std::vector<std::string> keys, dest_keys;
  const auto j = r.to_json();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  for (auto it = j["destinations"][0].begin(); it != j["destinations"][0].end(); ++it) dest_keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total_source_bytes", "file_count", "largest_file_bytes", "required_bytes",
                                            "destinations", "errors", "warnings", "ok"}));
  EXPECT_EQ(dest_keys, (std::vector<std::string>{"dest_dir", "exists", "writable", "free_bytes", "required_bytes",
                                                 "enough_space", "volume", "filesystem", "error", "warning"}));
}

// Links and dots are resolved in the part of the path that exists, and the rest is appended as it
// is. A path with no existing part comes back unchanged.
TEST(PreflightVolumeTest, PathsResolveThroughTheirExistingPart) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "in");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  const auto canon = fs::canonical(dir.path());
  EXPECT_EQ(resolve_nearest_existing(dir.path() / "link" / "in" / "new" / "deeper"), canon / "real" / "in" / "new" / "deeper");
  EXPECT_EQ(resolve_nearest_existing(dir.path() / "real" / "." / "in"), canon / "real" / "in");
  EXPECT_EQ(resolve_nearest_existing("no/such/relative"), fs::path("no/such/relative"));

  // real is listed twice to show that the first entry wins, in to show that the deepest mount
  // point wins, and re shares its letters with real without containing it.
  const VolumeSnapshot snap{{(canon / "real").string(), "exFAT", 1}, {(canon / "re").string(), "NTFS", 2},
                            {(canon / "real").string(), "FAT32", 3}, {(canon / "real" / "in").string(), "NTFS", 4}};
  EXPECT_EQ(find_volume_for_path(snap, dir.path() / "link" / "x")->free_bytes, 1u);  // first among equals
  EXPECT_EQ(find_volume_for_path(snap, dir.path() / "real" / "in" / "x")->free_bytes, 4u);
  // realm begins with the letters of re and real but lies in neither, so the answer has to be a
  // mount point outside the temp folder.
  EXPECT_EQ(find_volume_for_path(snap, dir.path() / "realm")->mount_point.find(canon.string()), std::string::npos);
}

// A file system the volume list leaves out (here a RAM disk) still has real free space: the
// preflight measures it instead of answering 0 bytes and a false "Not enough free space".
TEST(PreflightVolumeTest, UnlistedFileSystemGetsItsRealFreeSpace) {
  TempDir dir;
  platform::LinuxVolumeSystem system;
  const fs::path mnt = dir.path() / "ram";
  // Declared after dir and so destroyed before it, which matters because the mount point lies
  // inside that folder.
  test::ScopedMount ram(mnt, "tmpfs", "size=8m");
  if (!ram.ok()) GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);

  // Listed or not, the root file system above the RAM disk must not lend it its space.
  auto snapshot = take_volume_snapshot(system);
  // The root contains the RAM disk's path, so a lookup in the list alone could pick this entry;
  // its 2^50 free bytes would then show up in the checks below.
  snapshot.push_back({"/", "ext4", std::uint64_t{1} << 50});
  auto r = run_preflight(std::nullopt, 1'000'000, 1, 1'000'000, {(mnt / "Day1").string()}, {}, snapshot);
  ASSERT_EQ(r.destinations.size(), 1u);
  const auto& d = r.destinations[0];
  EXPECT_EQ(d.volume, fs::canonical(mnt).string());
  EXPECT_EQ(d.filesystem, "tmpfs");
  // The RAM disk has 8 MiB, which is 8388608 bytes. Neither 0 nor the figure of the root entry
  // falls into this range.
  EXPECT_GT(d.free_bytes, 7'000'000u);
  EXPECT_LE(d.free_bytes, 8u * 1024 * 1024);
  EXPECT_TRUE(d.enough_space);
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(r.ok);

  // With the margin this needs 20.4 million bytes, more than the RAM disk holds but far less than
  // the root entry offers, so the error shows whose space was counted.
  auto too_big = run_preflight(std::nullopt, 20'000'000, 1, 20'000'000, {mnt.string()}, {}, snapshot);
  EXPECT_EQ(too_big.destinations[0].error, "Not enough free space");
}

// A card or destination on a file system that stops answering: the check answers within its
// deadline (the stalled one not answering, the others checked as usual), a second check starts
// no second look while the first is stuck, and once the file system answers so does the check.
TEST_F(PreflightTest, AStalledCardOrDestinationIsAnsweredWithinTheDeadline) {
  test::CutFs stalled(dir.path() / "stalled");
  if (!stalled.mounted()) GTEST_SKIP() << stalled.why();
  // Written before any stall begins. Once the stall is lifted the card must have a file, or the
  // last check would report it as empty; the file on CARD below is there for the same reason.
  write_file(stalled.mount() / "XDROOT" / "Clip" / "C0001.MXF", 100);
  const std::string on_stalled = (stalled.mount() / "Day1").string();
  // The expected messages below name the deadline as 1 s, so they have to change along with these
  // values.
  const PreflightDeadlines quick{std::chrono::seconds(1), std::chrono::seconds(1)};
  const std::string drive_silent = "This drive is not answering (no reply within 1 s)";
  const std::string card_silent = "The card is not answering (no reply within 1 s)";
  write_file(card / "C0001.MXF", 100);
  // Ends within a bound, or fails instead of hanging the test run.
  auto check = [&](auto run) -> std::optional<PreflightResult> {
    // Runs on another thread so that this one can stop waiting. A future from std::async waits in
    // its destructor until the task ends, so merely returning on a timeout would hang as well: the
    // stalls are lifted first, and only then is the task waited for.
    auto answer = std::async(std::launch::async, run);
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      stalled.stall_statfs(false);
      stalled.stall_listings(false);
      ADD_FAILURE() << "the check never answered";
      answer.wait();
      return std::nullopt;
    }
    return answer.get();
  };
  struct Case {
    const char* name;
    // The member that switches one kind of stall, called with true to start it and with false to
    // end it.
    void (test::CutFs::*stall)(bool);
    std::string root;
    std::vector<std::string> dests;
    std::vector<std::string> errors;
    std::vector<std::string> dest_errors;
  };
  // A silent card is an error of the whole result, a silent destination an error of that
  // destination alone.
  const Case cases[] = {
      // The stalled file system is no listed volume: its space is looked at, and that look waits.
      {"destination whose space look stalls", &test::CutFs::stall_statfs, card.string(),
       {on_stalled, (big / "Day1").string()}, {}, {drive_silent, ""}},
      {"card whose listing stalls", &test::CutFs::stall_listings, stalled.mount().string(),
       {(big / "Day1").string(), (fat / "Day1").string()}, {card_silent}, {"", ""}},
      {"card whose space look stalls", &test::CutFs::stall_statfs, stalled.mount().string(),
       {(big / "Day1").string(), (fat / "Day1").string()}, {card_silent}, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (stalled.*c.stall)(true);
    auto run = [&] { return preflight_card_root(c.root, c.dests, vols, quick); };
    // The second round runs while the look begun by the first is still stuck, and it must give the
    // same answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto r = check(run);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->errors, c.errors);
      EXPECT_EQ(errors_of(*r), c.dest_errors);
      EXPECT_FALSE(r->ok);
      // A drive that gave no reply is not reported as writable; the others are.
      for (std::size_t i = 0; i < c.dests.size(); ++i)
        EXPECT_EQ(r->destinations[i].writable, c.dest_errors[i] != drive_silent) << c.dests[i];
    }
    // The second check started no second look: the first is still the one waiting.
    EXPECT_EQ(stalled.stalled_statfs() + stalled.stalled_listings(), 1u);
    (stalled.*c.stall)(false);
    // Same paths, now with the stall lifted: the earlier silence must not be remembered.
    const auto again = check(run);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->errors.empty()) << again->errors.front();
    EXPECT_EQ(errors_of(*again), (std::vector<std::string>{"", ""}));
  }
}

}  // namespace
}  // namespace holvex::card
