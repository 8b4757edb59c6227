/*
 * Checks the marker file that ties a destination folder to a card fingerprint, first by itself and
 * then as evidence when a destination folder is chosen. The round-trip test writes, parses,
 * replaces and removes a marker. The choice tests build folder states on temporary destinations,
 * then ask for a folder on behalf of card-1. The answer is one relative path for all destinations:
 * the wanted one, or the same with a numeric suffix.
 */
#include <gtest/gtest.h>

#include <regex>

#include "mhl/ascmhl_generation.hpp"
#include "offload/marker.hpp"
#include "offload_test_support.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;
using test::TempDir;

TEST(OffloadMarkerTest, WritesTheFileTextAndReadsItBack) {
  TempDir dir;
  // None of these nested folders exist yet, so the write has to create the whole path as well as
  // the marker.
  const fs::path folder = dir.path() / "D1" / "Feature" / "A001";
  ASSERT_TRUE(write_offload_marker(folder, "card-1"));
  const auto text = read_file(folder / kMarkerFileName);
  // The time may have no fraction or one of 3, 6 or 9 digits, and its offset must be +00:00.
  // regex_match covers the whole text, so even a trailing newline would fail.
  static const std::regex shape(
      R"(\{\n  "card_fingerprint": "card-1",\n  "started_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00"\n\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  auto back = parse_marker_file(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->card_fingerprint, "card-1");

  EXPECT_FALSE(fs::exists(marker_temp_path(folder))) << "the temporary file is renamed over the marker";
  ASSERT_TRUE(write_offload_marker(folder, "card-2"));  // replaced whole
  EXPECT_EQ(parse_marker_file(read_file(folder / kMarkerFileName)).value().card_fingerprint, "card-2");

  remove_offload_marker(folder);
  EXPECT_FALSE(fs::exists(folder / kMarkerFileName));
  remove_offload_marker(folder);  // nothing left: still quiet
}

TEST(OffloadMarkerTest, ParseAcceptsAndRefuses) {
  // Unknown fields, the positional array form and surrounding whitespace are accepted. A missing
  // field, text after the value, a number as fingerprint, empty text and a short array are
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {R"({"card_fingerprint":"a","started_at":"t","other":1})", true},
      {R"(["a","t"])", true},
      {"  {\"card_fingerprint\":\"a\",\"started_at\":\"t\"}\n ", true},
      {R"({"card_fingerprint":"a"})", false},
      {R"({"card_fingerprint":"a","started_at":"t"} x)", false},
      {R"({"card_fingerprint":1,"started_at":"t"})", false},
      {"", false},
      {R"(["a"])", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_marker_file(text).has_value(), ok) << text;
}

TEST(OffloadMarkerTest, WriteFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions are.
  write_file(dir.path() / "file", "x");
  auto r = write_offload_marker(dir.path() / "file" / "sub", "c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("IO error: Cannot create ")) << r.error().message();
}

// A folder state on one destination, as set up before the choice.
enum class State {
  Missing,
  Empty,
  OwnMarker,
  OtherMarker,
  FilesOnly,
  BrokenMarkerOwnHistory,
  EmptyMarkerAlone,
  GarbledMarkerAlone,
  MarkerTempAlone,
  EmptyMarkerBesideFile,
  EmptyMarkerBesideHistoryOfOther,
  AFile,
  LinkToEmptyFolder,
  LinkToOwnFolder
};

// Puts one destination folder into the given state. An ASSERT that fails in here only leaves this
// function; the calling test records the failure and goes on.
void make_state(const fs::path& folder, State s) {
  switch (s) {
    case State::Missing: break;
    case State::Empty: fs::create_directories(folder); break;
    case State::OwnMarker: ASSERT_TRUE(write_offload_marker(folder, "card-1")); break;
    // The marker names card-2 while the history names card-1. The folder is expected to be
    // refused, so a readable marker outweighs the history.
    case State::OtherMarker:
      ASSERT_TRUE(write_offload_marker(folder, "card-2"));
      ASSERT_TRUE(mhl::write_ascmhl_generation(folder, {}, "transfer", {"0", {}, {}, "card-1", {}}));
      break;
    case State::FilesOnly: write_file(folder / "CLIP" / "x.mov", "x"); break;
    case State::BrokenMarkerOwnHistory:
      // This marker has no started_at and so does not parse. Its card-2 is ignored and the card-1
      // history decides, which lets the folder be used again.
      write_file(folder / kMarkerFileName, R"({"card_fingerprint":"card-2"})");
      ASSERT_TRUE(mhl::write_ascmhl_generation(folder, {}, "transfer", {"0", {}, {}, "card-1", {}}));
      break;
    // What a power cut can leave of a marker whose write did not reach the storage.
    case State::EmptyMarkerAlone: write_file(folder / kMarkerFileName, ""); break;
    case State::GarbledMarkerAlone:
      // A half-written marker and an empty temporary file together still count as leftovers, not
      // content, so the folder remains usable.
      write_file(folder / kMarkerFileName, "{\"card_fing");
      write_file(marker_temp_path(folder), "");
      break;
    case State::MarkerTempAlone: write_file(marker_temp_path(folder), "{"); break;
    case State::EmptyMarkerBesideFile:
      // The same empty marker no longer leaves the folder free once a clip lies beside it, because
      // nothing shows whose clip it is.
      write_file(folder / kMarkerFileName, "");
      write_file(folder / "CLIP" / "x.mov", "x");
      break;
    case State::EmptyMarkerBesideHistoryOfOther:
      write_file(folder / kMarkerFileName, "");
      ASSERT_TRUE(mhl::write_ascmhl_generation(folder, {}, "transfer", {"0", {}, {}, "card-2", {}}));
      break;
    case State::AFile: write_file(folder, "not a folder"); break;
    // A link to a folder elsewhere, empty or marked by this very card: never the destination's own.
    case State::LinkToEmptyFolder:
    case State::LinkToOwnFolder: {
      // Four steps up from D1/Feature/2024-05-01/A001 is the temporary directory itself, so the
      // link's target lies outside both destinations.
      const fs::path elsewhere = folder.parent_path().parent_path().parent_path().parent_path() / "elsewhere";
      fs::create_directories(elsewhere);
      // Even a matching card-1 marker seen through the link must not make the folder acceptable.
      if (s == State::LinkToOwnFolder) ASSERT_TRUE(write_offload_marker(elsewhere, "card-1"));
      fs::create_directories(folder.parent_path());
      fs::create_directory_symlink(elsewhere, folder);
      break;
    }
  }
}

TEST(OffloadMarkerTest, ChoosesTheFirstFolderFreeOnEveryDestination) {
  const std::string folder = "Feature/2024-05-01/A001";
  struct Case {
    // States of the wanted folder on D1 and D2. One unusable side moves both: Missing with
    // OtherMarker gives A001_2, although A001 is free on D1.
    State d1, d2;
    const char* want;
  } cases[] = {
      {State::Missing, State::Missing, "Feature/2024-05-01/A001"},
      {State::OwnMarker, State::Missing, "Feature/2024-05-01/A001"},
      {State::Empty, State::OwnMarker, "Feature/2024-05-01/A001"},
      {State::Missing, State::OtherMarker, "Feature/2024-05-01/A001_2"},
      {State::FilesOnly, State::Missing, "Feature/2024-05-01/A001_2"},
      {State::BrokenMarkerOwnHistory, State::Missing, "Feature/2024-05-01/A001"},
      {State::EmptyMarkerAlone, State::Missing, "Feature/2024-05-01/A001"},
      {State::GarbledMarkerAlone, State::OwnMarker, "Feature/2024-05-01/A001"},
      {State::MarkerTempAlone, State::EmptyMarkerAlone, "Feature/2024-05-01/A001"},
      {State::EmptyMarkerBesideFile, State::Missing, "Feature/2024-05-01/A001_2"},
      {State::EmptyMarkerAlone, State::EmptyMarkerBesideFile, "Feature/2024-05-01/A001_2"},
      {State::EmptyMarkerBesideHistoryOfOther, State::Missing, "Feature/2024-05-01/A001_2"},
      {State::AFile, State::Missing, "Feature/2024-05-01/A001_2"},
      {State::LinkToEmptyFolder, State::Missing, "Feature/2024-05-01/A001_2"},
      {State::Missing, State::LinkToOwnFolder, "Feature/2024-05-01/A001_2"},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps the folders of one case from influencing the next.
    TempDir dir;
    const std::vector<fs::path> dests = {dir.path() / "D1", dir.path() / "D2"};
    make_state(model::join_relative_folder(dests[0], folder), c.d1);
    make_state(model::join_relative_folder(dests[1], folder), c.d2);
    auto r = choose_free_destination_folder(dests, folder, "card-1");
    ASSERT_TRUE(r) << r.error().message();
    // The states print as enum positions, counted from 0: a failure showing 3/0 means OtherMarker
    // on D1 and Missing on D2.
    EXPECT_EQ(*r, c.want) << static_cast<int>(c.d1) << "/" << static_cast<int>(c.d2);
  }
}

TEST(OffloadMarkerTest, GivesUpAfterNineHundredNinetyNineCandidates) {
  TempDir dir;
  const fs::path d = dir.path() / "D1";
  write_file(d / "R" / "A001", "x");
  // Suffixes start at 2, so the plain name plus _2 to _999 makes 999 candidates. Here they are
  // plain files, which block a name just as a used folder does.
  for (int n = 2; n <= 999; ++n) write_file(d / "R" / ("A001_" + std::to_string(n)), "x");
  const std::vector<fs::path> dests = {d};
  auto r = choose_free_destination_folder(dests, "R/A001", "card-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Processing error: Could not find a free destination folder for R/A001");
  write_file(d / "R" / "A001_1000", "x");  // never tried
  // Freeing the last candidate shows that the upper end, 999, is itself included in the search.
  fs::remove(d / "R" / "A001_999");
  EXPECT_EQ(choose_free_destination_folder(dests, "R/A001", "card-1").value(), "R/A001_999");
}

}  // namespace
}  // namespace holvex::offload
