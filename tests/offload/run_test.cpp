/*
 * Runs whole offloads on real folders in a temp directory and checks what ends up on disk, in the
 * operation journal, in the ASC MHL histories and in the ingest session tables. Most tests take a
 * valid request from a shared fixture, change the request or the folders, call run_offload, and
 * then record a session and read back the card's latest status where that matters. Order counts
 * inside a test, because later runs start from the files, markers and rows that earlier ones left.
 * Snapshots of trees, bytes and inode times, taken before a run, show afterwards what it touched.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "offload/marker.hpp"
#include "offload/run.hpp"
#include "offload/session.hpp"
#include "offload_test_support.hpp"
#include "support/ascmhl_schema.hpp"
#include "support/log_capture.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

namespace fs = std::filesystem;
using test_support::random_content;
using test_support::read_file;
using test_support::write_file;
using test::TempDir;

const char* kClip = "CLIP/A001C001.mov";
// What the fixture's layout "{project}/{date}/{card}" gives for its context: Feature, 2024-05-01
// and A001. It has to change together with request().
const char* kFolder = "Feature/2024-05-01/A001";

// Lists relative paths of files and folders, not their bytes, so comparing two trees shows entries
// added or removed but not a file rewritten in place; contents() serves for that. A root that does
// not exist gives an empty set, where the iterator would throw.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().lexically_relative(root).string());
  return out;
}

bool any_part_file(const fs::path& root) {
  for (const auto& p : tree(root))
    if (p.ends_with(".holvex-part")) return true;
  return false;
}

// Directory order is unspecified, so the list is sorted. Names begin with a four-digit number,
// which puts 0001 before 0002 and lets callers take index 1 for the second generation. The chain
// file ends in .xml and is left out.
std::vector<fs::path> generations(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root / "ascmhl")) return out;
  for (const auto& e : fs::directory_iterator(root / "ascmhl"))
    if (e.path().extension() == ".mhl") out.push_back(e.path());
  std::ranges::sort(out);
  return out;
}

// Valid against the ASC MHL schema; otherwise xmllint's words (or where the schema was sought).
::testing::AssertionResult schema_valid(const fs::path& file) {
  const std::string errors = test::schema_errors(file, "ASCMHL.xsd");
  if (errors.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << errors;
}

// Tells whether a file was touched at all. Replacing it by a rename gives another inode, and
// writing into it moves the times; a copy that sets mtime back would still move ctime, which
// ordinary calls cannot set.
struct Stamp {
  struct timespec mtime{}, ctime{};
  ino_t ino = 0;
};
Stamp stamp(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return Stamp{st.st_mtim, st.st_ctim, st.st_ino};
}

// A card, two destinations and a migrated database in one temp folder.
struct OffloadFixture : ::testing::Test {
  // Must stay the first member: members are initialised in order of declaration, and the paths and
  // the database below are built from it. It is also destroyed last, after the fixture has let go
  // of the database.
  TempDir dir;
  fs::path card = dir.path() / "card";
  fs::path d1 = dir.path() / "D1";
  fs::path d2 = dir.path() / "D2";
  std::shared_ptr<db::Database> db = db::Database::open(dir.path() / "holvex.db").value();
  std::string clip_bytes = random_content(300 * 1024, 7);

  // One ordinary file and four entries that an offload leaves behind, which is why tests on the
  // unchanged card expect a file count of 1.
  void SetUp() override {
    write_file(card / kClip, clip_bytes);
    write_file(card / ".DS_Store", "x");
    write_file(card / "CLIP" / "._A001C001.mov", "x");
    write_file(card / "Thumbs.db", "x");
    write_file(card / "ascmhl" / "0001_old.mhl", "x");
  }

  // A valid request that tests spoil or vary. It names md5 alone and the run adds xxh128, so two
  // checksums per file are expected. Verification keeps its default, on. The default fingerprint
  // equals the one in the markers and the generation that tests write by hand, which is what makes
  // those folders count as this card's.
  OffloadRequest request(std::string fingerprint = "fp-A001") const {
    OffloadRequest r;
    r.source_root = card.string();
    r.dest_dirs = {d1.string(), d2.string()};
    r.layout = "{project}/{date}/{card}";
    r.layout_context = LayoutContext{"Feature", "2024-05-01", "A001", "", "", ""};
    r.card_id = "card-A001";
    r.card_fingerprint = std::move(fingerprint);
    r.hash_algorithms = {"md5"};
    r.operator_name = "Kim";
    return r;
  }

  IngestCardInfo card_info() const { return IngestCardInfo{"card-A001", "A001", "Camera media", {}, {}, {}}; }

  // Returns the id of the new session row. The start time comes from the test and not from a
  // clock, so queries that sort by started_at have a known order: texts of this one form sort as
  // times do.
  std::string record(const OffloadRequest& req, const OffloadResult& res, const std::string& started) {
    return db->with([&](db::Connection& c) { return record_ingest_session(c, req, res, card_info(), started); }).value();
  }
  // Compare this with true or false through EXPECT_EQ. An empty optional equals neither, while
  // EXPECT_FALSE on the optional itself would also pass when there is no status at all.
  std::optional<bool> latest() {
    return db->with([&](db::Connection& c) { return latest_offload_status(c, "card-A001"); });
  }
  std::vector<db::Row> rows(std::string_view sql) { return db->query(sql).value(); }
};

// Three runs over the same folders, each starting from what the last one left: the first makes
// A001, the second resumes there and adds a generation, the third meets a foreign marker and moves
// on to A001_2.
TEST_F(OffloadFixture, CardToTwoDestinationsThenAgain) {
  const auto req = request();
  auto r = run_offload(req, db, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path root1 = d1 / "Feature" / "2024-05-01" / "A001";
  const fs::path root2 = d2 / "Feature" / "2024-05-01" / "A001";
  EXPECT_TRUE(r->all_ok);
  EXPECT_EQ(r->folder, kFolder);
  ASSERT_EQ(r->destinations.size(), 2u);
  EXPECT_EQ(r->destinations[0].root, root1.string());
  EXPECT_EQ(r->destinations[0].dest_dir, d1.string());
  // Files and bytes are counted once per source file, not per copy: two destinations still give 1
  // file and 300 * 1024 = 307200 bytes.
  EXPECT_EQ(r->file_count, 1u);
  EXPECT_EQ(r->total_bytes, clip_bytes.size());
  for (const auto& root : {root1, root2}) {
    EXPECT_EQ(read_file(root / kClip), clip_bytes);
    const auto files = tree(root);
    // The marker's name stands in this list too: once the history is written, a finished folder no
    // longer holds it.
    for (const char* skipped : {".DS_Store", "CLIP/._A001C001.mov", "Thumbs.db", "ascmhl/0001_old.mhl",
                                ".holvex-offload.json"})
      EXPECT_FALSE(files.contains(skipped)) << skipped;
    EXPECT_FALSE(any_part_file(root));
    const auto gens = generations(root);
    ASSERT_EQ(gens.size(), 1u);
    EXPECT_TRUE(gens[0].filename().string().starts_with("0001_A001_"));
    EXPECT_TRUE(schema_valid(gens[0]));
  }
  EXPECT_EQ(r->destinations[0].mhl_path, generations(root1)[0].string());

  // One file to two destinations makes two copy rows, one for each destination, both with the same
  // source path.
  const auto journal = rows("SELECT op_type, state, source_path FROM operation_journal WHERE op_type = 'copy_temp' ORDER BY id");
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& row : journal) {
    EXPECT_EQ(row.text(0).value(), "copy_temp");
    EXPECT_EQ(row.text(1).value(), "completed");
    EXPECT_EQ(row.text(2).value(), (card / kClip).string());
  }
  // Each history write is journaled too, closed once its chain names the generation.
  const auto histories = rows("SELECT op_type, state, dest_path FROM operation_journal WHERE op_type != 'copy_temp' ORDER BY id");
  ASSERT_EQ(histories.size(), 2u);
  // The histories are journaled in the order of the request's destinations, so row 0 belongs to D1
  // and row 1 to D2.
  for (std::size_t i = 0; i < histories.size(); ++i) {
    EXPECT_EQ(histories[i].text(0).value(), "ascmhl_write");
    EXPECT_EQ(histories[i].text(1).value(), "completed");
    EXPECT_EQ(histories[i].text(2).value(), ((i == 0 ? root1 : root2) / "ascmhl").string());
  }

  // The text form lists keys in byte order.
  const auto text = to_json_text(serialize_offload_result(*r));
  EXPECT_TRUE(text.starts_with(R"({"all_ok":true,"destinations":[{"dest_dir":)")) << text;
  EXPECT_NE(text.find(R"("failed_file_count":0,"failed_files":[],"file_count":1,"folder":"Feature/2024-05-01/A001")"),
            std::string::npos);

  const auto id = record(req, *r, "2024-05-01T10:00:00+00:00");
  const auto session = rows("SELECT id, status, dest_path, error_count, total_clips, operator_name FROM ingest_sessions");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0].text(0).value(), id);
  EXPECT_EQ(session[0].text(1).value(), "completed");
  // A session has one row however many destinations there are; their roots share this column,
  // separated by a newline.
  EXPECT_EQ(session[0].text(2).value(), root1.string() + "\n" + root2.string());
  EXPECT_EQ(session[0].i64(3).value(), 0);
  EXPECT_EQ(session[0].i64(4).value(), 0);  // no clip was read from the card: its one file is no clip
  EXPECT_EQ(session[0].text(5).value(), "Kim");
  // The SQL comparison gives 1 for equal hashes and NULL if either side is NULL, so expecting 1
  // below also proves that a destination hash was stored.
  const auto sums = rows("SELECT algorithm, verified, dest_hash = source_hash FROM clip_checksums ORDER BY algorithm");
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0].text(0).value(), "md5");
  EXPECT_EQ(sums[1].text(0).value(), "xxh128");
  for (const auto& s : sums) {
    EXPECT_EQ(s.i64(1).value(), 1);
    EXPECT_EQ(s.i64(2).value(), 1);
  }
  EXPECT_EQ(latest(), true);

  // The same card again: the same folder, nothing rewritten, a second generation.
  const Stamp before = stamp(root1 / kClip);
  auto again = run_offload(req, db, {}, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->folder, kFolder);
  EXPECT_TRUE(again->all_ok);
  for (const auto& d : again->destinations) {
    // A resumed file counts in both numbers: files_ok includes files that were already in place
    // and matched.
    EXPECT_EQ(d.files_resumed, 1u);
    EXPECT_EQ(d.files_ok, 1u);
  }
  const Stamp after = stamp(root1 / kClip);
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(after.ctime.tv_nsec, before.ctime.tv_nsec);
  EXPECT_EQ(read_file(root1 / kClip), clip_bytes);
  const auto gens = generations(root1);
  ASSERT_EQ(gens.size(), 2u);
  EXPECT_TRUE(gens[1].filename().string().starts_with("0002_A001_"));
  EXPECT_TRUE(schema_valid(gens[1]));
  const auto second = read_file(gens[1]);
  // Cuts out the first hash element, up to its closing tag, so that the checks below look at a
  // file's entry and not at an action attribute elsewhere in the document.
  const auto file_hash = second.substr(second.find("<hash>"), second.find("</hash>") - second.find("<hash>"));
  EXPECT_NE(file_hash.find(R"(<md5 action="verified")"), std::string::npos) << file_hash;
  EXPECT_NE(file_hash.find(R"(<xxh128 action="verified")"), std::string::npos) << file_hash;
  EXPECT_EQ(file_hash.find(R"(action="original")"), std::string::npos) << file_hash;

  // Another card's marker left in the folder: the next free name.
  ASSERT_TRUE(write_offload_marker(root1, "fp-other"));
  auto third = run_offload(req, db, {}, nullptr);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->folder, std::string(kFolder) + "_2");
  // The foreign marker was put in D1 alone, yet D2 uses the _2 name as well: one folder name is
  // chosen for the whole run.
  EXPECT_EQ(read_file(d2 / "Feature" / "2024-05-01" / "A001_2" / kClip), clip_bytes);
}

// A conflict on one destination does not turn the run into an error. The call still returns a
// result, with all_ok false; D1 is finished with a history and no marker, while D2 keeps its
// marker and gets no history.
TEST_F(OffloadFixture, ADifferentFileOnOneDestinationFailsOnlyThere) {
  const fs::path root2 = d2 / "Feature" / "2024-05-01" / "A001";
  ASSERT_TRUE(write_offload_marker(root2, "fp-A001"));  // an earlier run of this card stopped here
  // 1000 bytes against the card's 307200. The marker written just before carries this card's
  // fingerprint, so the run stays in this folder and meets the file instead of choosing the next
  // free name.
  write_file(root2 / kClip, random_content(1000, 9));
  const auto req = request();
  auto r = run_offload(req, db, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->all_ok);
  EXPECT_EQ(r->failed_file_count, 1u);
  EXPECT_TRUE(r->destinations[0].ok);
  EXPECT_FALSE(r->destinations[1].ok);
  EXPECT_EQ(r->destinations[1].files_failed, 1u);
  ASSERT_EQ(r->failed_files.size(), 1u);
  EXPECT_EQ(r->failed_files[0].dest_root, root2.string());
  EXPECT_TRUE(r->failed_files[0].error.starts_with("A different file already exists at ")) << r->failed_files[0].error;
  EXPECT_TRUE(fs::exists(root2 / kMarkerFileName));
  EXPECT_FALSE(fs::exists(root2 / "ascmhl"));
  const fs::path root1 = d1 / "Feature" / "2024-05-01" / "A001";
  EXPECT_FALSE(fs::exists(root1 / kMarkerFileName));
  ASSERT_EQ(generations(root1).size(), 1u);
  EXPECT_TRUE(schema_valid(generations(root1)[0]));

  record(req, *r, "2024-05-01T10:00:00+00:00");
  const auto s = rows("SELECT status, error_count FROM ingest_sessions");
  EXPECT_EQ(s[0].text(0).value(), "failed");
  EXPECT_EQ(s[0].i64(1).value(), 1);
  // The file has one row for both destinations. Its dest_path names the first destination even
  // though the second failed; the error message starts with the root that did fail. copied_at
  // stays NULL although D1's copy is complete.
  const auto c = rows("SELECT status, dest_path, error_message, copied_at FROM ingest_clips");
  EXPECT_EQ(c[0].text(0).value(), "failed");
  EXPECT_EQ(c[0].text(1).value(), (root1 / kClip).string());
  EXPECT_TRUE(c[0].text(2).value().starts_with(root2.string() + ": A different file already exists"));
  EXPECT_TRUE(c[0].is_null(3));
  EXPECT_EQ(latest(), false);
}

// Each case ruins a valid request in its own way and must come back as an error that leaves the
// folder tree unchanged. The empty journal at the end shows that no copy or history step was even
// announced.
TEST_F(OffloadFixture, ChecksThatEndTheRunBeforeAnythingIsWritten) {
  // The messages name resolved paths, so the expected texts are built from the canonical temp
  // folder, which may differ from dir.path() where a link leads to it.
  const fs::path base = fs::canonical(dir.path());
  write_file(dir.path() / "empty-card" / ".DS_Store", "x");
  // An earlier copy of the card, offered as the card itself.
  const fs::path copy = d1 / "Feature" / "2024-05-01" / "A001";
  write_file(copy / kClip, clip_bytes);
  // Gives the copy a history with the card's own fingerprint. Without the overlap check, that
  // history would let the folder pass as this card's earlier offload.
  ASSERT_TRUE(mhl::write_ascmhl_generation(copy, {}, "transfer", {"0", {}, {}, "fp-A001", {}}));
  write_file(d2 / "A001" / kClip, clip_bytes);

  struct Case {
    const char* name;
    std::function<void(OffloadRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"no destination", [](OffloadRequest& r) { r.dest_dirs.clear(); }, "No destination directories specified"},
      {"same twice", [&](OffloadRequest& r) { r.dest_dirs = {(d1 / "new").string(), (d1 / "new").string() + "/"}; },
       "The same destination was added twice: " + (base / "D1" / "new").string()},
      {"outer first", [&](OffloadRequest& r) { r.dest_dirs = {(d1 / "x").string(), (d1 / "x" / "y").string()}; },
       fmt::format("Destinations must not be inside each other: {} and {}", (base / "D1" / "x").string(),
                   (base / "D1" / "x" / "y").string())},
      {"inner first", [&](OffloadRequest& r) { r.dest_dirs = {(d1 / "x" / "y").string(), (d1 / "x").string()}; },
       fmt::format("Destinations must not be inside each other: {} and {}", (base / "D1" / "x" / "y").string(),
                   (base / "D1" / "x").string())},
      {"nothing", [](OffloadRequest& r) { r.source_root.reset(); }, "Nothing to offload"},
      {"dest on card", [&](OffloadRequest& r) { r.dest_dirs = {(card / "out").string()}; },
       "Destination " + (base / "card" / "out").string() + " is on the card being offloaded"},
      {"empty card", [&](OffloadRequest& r) { r.source_root = (dir.path() / "empty-card").string(); },
       "The card contains no files to offload"},
      {"empty folder name",
       [](OffloadRequest& r) {
         r.layout = "{reel}";
         r.layout_context->card.clear();
       },
       "Destination layout resolved to an empty folder name"},
      {"copy onto itself",
       [&](OffloadRequest& r) {
         // The layout is applied before the overlap check: destination D1 resolves to
         // D1/Feature/2024-05-01/A001, which is exactly the source, and the message names that
         // resolved folder.
         r.source_root = copy.string();
         r.dest_dirs = {d1.string()};
       },
       "Destination " + (base / "D1" / kFolder).string() + " is on the card being offloaded"},
      {"card inside destination",
       [&](OffloadRequest& r) {
         // With no layout the destination root is D2 itself, and the source D2/A001 lies below it.
         // This is the reverse of the cases above, where the destination is on the card.
         r.source_root = (d2 / "A001").string();
         r.dest_dirs = {d2.string()};
         r.layout.reset();
       },
       "The card being offloaded lies inside destination " + (base / "D2").string()},
  };
  // Taken after all hand-made folders are in place and reused for every case, so a leftover from
  // one case would also show up in those after it.
  const auto before = tree(dir.path());
  for (const auto& c : cases) {
    auto req = request();
    c.change(req);
    auto r = run_offload(req, db, {}, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "Processing error: " + c.message) << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
  }
  EXPECT_TRUE(rows("SELECT id FROM operation_journal").empty());
}

TEST_F(OffloadFixture, CancelDuringTheThirdFile) {
  for (const char* name : {"CLIP/A001C002.mov", "CLIP/A001C003.mov"}) write_file(card / name, random_content(5000, 3));
  // An earlier clean session of the same card must not outlive the cancelled one.
  auto req = request();
  auto first = run_offload(req, db, {}, nullptr);
  ASSERT_TRUE(first) << first.error().message();
  record(req, *first, "2024-05-01T09:00:00+00:00");
  ASSERT_EQ(latest(), true);
  // The first run journaled A001C003.mov too. Without this, the query for that file's rows further
  // down would find four rows and not the two of the cancelled run.
  db->execute("DELETE FROM operation_journal").value();

  // New destinations, because D1 and D2 already hold the whole card and the run would find its
  // files there instead of copying them.
  req.dest_dirs = {(dir.path() / "E1").string(), (dir.path() / "E2").string()};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Each call outlasts the 250 ms interval, so every check emits and the flag is set
  // exactly when the third file comes up. The three small files share one batch: the first
  // two are written then, and are still read back and moved into place.
  int calls = 0;
  ProgressCallback progress = [&](const OffloadProgress& p) {
    ++calls;
    if (p.current_file == "CLIP/A001C003.mov") cancel->store(true);
    if (!cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(260));
  };
  // On cancellation the return value carries just the error; what was finished by then comes out
  // through this extra argument, from which the session is recorded below.
  std::optional<OffloadResult> partial;
  auto r = run_offload(req, db, progress, cancel, &partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Offload cancelled");
  EXPECT_TRUE(r.error().is_cancelled());
  for (const char* d : {"E1", "E2"}) {
    const fs::path root = dir.path() / d / kFolder;
    EXPECT_TRUE(fs::exists(root / "CLIP/A001C001.mov"));
    EXPECT_TRUE(fs::exists(root / "CLIP/A001C002.mov"));
    EXPECT_FALSE(fs::exists(root / "CLIP/A001C003.mov"));
    EXPECT_FALSE(any_part_file(root));
    // The marker without a history is the state of an unfinished folder.
    EXPECT_TRUE(fs::exists(root / kMarkerFileName));
    EXPECT_FALSE(fs::exists(root / "ascmhl"));
  }
  // The third file had been journaled for both destinations before the cancel took effect, so both
  // rows have to be closed with the reason and not left open.
  const auto third = rows("SELECT state FROM operation_journal WHERE source_path LIKE '%A001C003.mov'");
  ASSERT_EQ(third.size(), 2u);
  for (const auto& row : third) EXPECT_EQ(row.text(0).value(), "failed:cancelled");

  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->file_results.size(), 2u);
  EXPECT_FALSE(partial->all_ok);
  // An ended session is recorded from the partial result together with the error; here the error
  // is a cancellation and the status becomes "cancelled".
  auto recorded = db->with([&](db::Connection& c) {
    return record_ended_ingest_session(c, req, *partial, card_info(), "2024-05-01T10:00:00+00:00", r.error());
  });
  ASSERT_TRUE(recorded) << recorded.error().message();
  // Two sessions exist by now, and the one started at 10:00 sorts before the one from 09:00. The
  // same order decides the card's latest status below.
  const auto s = rows("SELECT status, total_clips FROM ingest_sessions ORDER BY started_at DESC LIMIT 1");
  EXPECT_EQ(s[0].text(0).value(), "cancelled");
  EXPECT_EQ(s[0].i64(1).value(), 0);  // files, none a clip the card's reader found
  EXPECT_EQ(rows("SELECT c.id FROM ingest_clips c JOIN ingest_sessions s ON s.id = c.session_id "
                 "WHERE s.status = 'cancelled'").size(), 2u);
  EXPECT_EQ(latest(), false);
}

// Without read-back all_ok can still be true, since the file arrived, but verified is false. The
// clip stays at "copied" with no verified_at, and the card's latest status is false until a later
// run has compared the copies.
TEST_F(OffloadFixture, UnverifiedCopyIsNeverReportedAsVerified) {
  auto req = request();
  req.verify = false;
  auto r = run_offload(req, db, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->all_ok);
  EXPECT_FALSE(r->verified);
  record(req, *r, "2024-05-01T10:00:00+00:00");
  const auto c = rows("SELECT status, copied_at IS NOT NULL, verified_at FROM ingest_clips");
  EXPECT_EQ(c[0].text(0).value(), "copied");
  EXPECT_EQ(c[0].i64(1).value(), 1);
  EXPECT_TRUE(c[0].is_null(2));
  // The source hashes are computed during the copy and stored even so. With nothing read back
  // there is no destination hash, so that column is NULL and not a repeat of the source's.
  for (const auto& s : rows("SELECT verified, dest_hash FROM clip_checksums")) {
    EXPECT_EQ(s.i64(0).value(), 0);
    EXPECT_TRUE(s.is_null(1));
  }
  EXPECT_EQ(latest(), false);  // the eject guard never calls this card safe

  // Offloaded again with read-back: the resumed copies are compared, so now it is clean.
  req.verify = true;
  record(req, run_offload(req, db, {}, nullptr).value(), "2024-05-01T11:00:00+00:00");
  EXPECT_EQ(latest(), true);
}

// Copying counts the source once and verifying counts every copy read back: one file of 307200
// bytes on two destinations gives 307200 bytes copied and 614400 to verify. The first and last
// reports name no file, so a display can show start and end.
TEST_F(OffloadFixture, ProgressStartsAndEndsAndCountsEveryByte) {
  std::vector<OffloadProgress> seen;
  auto r = run_offload(request(), db, [&](const OffloadProgress& p) { seen.push_back(p); }, nullptr);
  ASSERT_TRUE(r);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_FALSE(seen.front().current_file);
  EXPECT_EQ(seen.front().bytes_copied, 0u);
  EXPECT_EQ(seen.front().files_total, 1u);
  EXPECT_EQ(seen.front().verify_total, 2 * clip_bytes.size());
  EXPECT_FALSE(seen.back().current_file);
  EXPECT_EQ(seen.back().bytes_copied, clip_bytes.size());
  EXPECT_EQ(seen.back().bytes_verified, 2 * clip_bytes.size());
  EXPECT_EQ(seen.back().files_done, 1u);
}

// Explicit source files: refusals, algorithms, and the failed-file cap.
struct ExplicitFiles : OffloadFixture {};

TEST_F(ExplicitFiles, RefusedSourcesAndAlgorithms) {
  // These two names differ in case alone, and without a layout both would land directly in the
  // destination. The second is refused, as it would overwrite the first on a file system that
  // ignores case.
  write_file(dir.path() / "src" / "a" / "Clip.mov", "one");
  write_file(dir.path() / "src" / "b" / "clip.MOV", "two");
  fs::create_directories(dir.path() / "src" / "folder");
  OffloadRequest req;
  // The order matters to the checks below: failures are listed in request order, so the folder
  // comes first, then the colliding name, then the path that does not exist. The first file is
  // accepted and is the one the collision message names.
  req.source_files = {(dir.path() / "src/a/Clip.mov").string(), (dir.path() / "src/folder").string(),
                      (dir.path() / "src/b/clip.MOV").string(), (dir.path() / "src/missing").string()};
  req.dest_dirs = {d1.string(), d2.string()};
  req.hash_algorithms = {"sha256"};
  auto r = run_offload(req, db, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->all_ok);
  EXPECT_EQ(r->file_count, 1u);
  EXPECT_EQ(r->failed_file_count, 3u);
  ASSERT_EQ(r->failed_files.size(), 3u);
  EXPECT_EQ(r->failed_files[0].error, "not a regular file");
  EXPECT_EQ(r->failed_files[1].error,
            "destination name collides with " + req.source_files[0] + "; refusing to overwrite");
  EXPECT_TRUE(r->failed_files[2].error.starts_with("cannot read source: "));
  // These files were refused at the source, so no destination is to blame and dest_root is empty.
  // Each destination still counts all three as failed, since none of them reached it.
  for (const auto& f : r->failed_files) EXPECT_FALSE(f.dest_root);
  for (const auto& d : r->destinations) {
    EXPECT_EQ(d.files_failed, 3u);
    EXPECT_EQ(d.files_ok, 1u);
    EXPECT_FALSE(d.ok);
  }
  EXPECT_EQ(read_file(d1 / "Clip.mov"), "one");
  EXPECT_FALSE(fs::exists(d1 / "ascmhl"));  // no ASC MHL unless asked for explicit files
  ASSERT_EQ(r->file_results[0].hashes.size(), 2u);
  EXPECT_EQ(r->file_results[0].hashes[0].algorithm, base::HashAlgorithm::Sha256);
  EXPECT_EQ(r->file_results[0].hashes[1].algorithm, base::HashAlgorithm::Xxh128);

  // A file already inside a destination is not its own backup.
  OffloadRequest self;
  self.source_files = {(d1 / "Clip.mov").string()};
  self.dest_dirs = {d1.string()};
  // D1/Clip.mov was put there by the run above. For an explicit file this is a failure listed in
  // the result, while a card root that coincides with its destination ends the run with an error.
  auto refused = run_offload(self, db, {}, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->all_ok);
  EXPECT_EQ(refused->file_count, 0u);
  ASSERT_EQ(refused->failed_files.size(), 1u);
  EXPECT_EQ(refused->failed_files[0].error, "the source is its own destination in " + d1.string());
  EXPECT_FALSE(refused->destinations[0].ok);

  // xxh128 is present whatever is asked for: an empty list gives it alone, "SHA-256" in this
  // spelling adds nothing, unlike "sha256" above, and "MD5" with "xxhash" gives two entries with
  // xxh128 listed once.
  const std::pair<std::vector<std::string>, std::vector<base::HashAlgorithm>> algos[] = {
      {{}, {base::HashAlgorithm::Xxh128}},
      {{"SHA-256"}, {base::HashAlgorithm::Xxh128}},
      {{"MD5", "xxhash"}, {base::HashAlgorithm::Md5, base::HashAlgorithm::Xxh128}},
  };
  for (const auto& [names, want] : algos) {
    // A new folder for every pass, so that each run copies the file instead of meeting the copy of
    // the pass before.
    TempDir out;
    OffloadRequest one;
    one.source_files = {req.source_files[0]};
    one.dest_dirs = {out.path().string()};
    one.hash_algorithms = names;
    // The database may be null: the run then copies and hashes with no journal.
    auto res = run_offload(one, nullptr, {}, nullptr);
    ASSERT_TRUE(res);
    std::vector<base::HashAlgorithm> got;
    for (const auto& h : res->file_results[0].hashes) got.push_back(h.algorithm);
    EXPECT_EQ(got, want);
  }
}

TEST_F(ExplicitFiles, FailedFileListStopsNearTwoHundred) {
  OffloadRequest req;
  // One file more than the list keeps: with f000 to f200 refused, both counters reach 201 and the
  // list ends at 200 entries.
  for (int i = 0; i < 201; ++i) {
    const auto name = fmt::format("f{:03}.bin", i);
    write_file(dir.path() / "src" / name, "new");
    write_file(d2 / name, "older");  // refused before anything is written
    req.source_files.push_back((dir.path() / "src" / name).string());
  }
  req.dest_dirs = {d2.string()};
  auto r = run_offload(req, nullptr, {}, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failed_file_count, 201u);  // counted past the cap
  EXPECT_EQ(r->failed_files.size(), 200u);
  EXPECT_EQ(r->destinations[0].files_failed, 201u);
}

TEST(ContentFingerprintTest, DependsOnNamesSizesAndTimes) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const std::vector<model::CardFile> a = {{"/c/x", "x", {}, 3, t}};
  auto fp = content_fingerprint(a);
  EXPECT_TRUE(fp.starts_with("content-"));
  // The 8 characters of "content-" and 64 more after them.
  EXPECT_EQ(fp.size(), 8u + 64u);
  EXPECT_EQ(fp, content_fingerprint(a));
  // Each variant changes one thing against the first list: the relative name, the size, the time
  // by a second, or the time left out altogether.
  for (auto changed :
       {std::vector<model::CardFile>{{"/c/x", "y", {}, 3, t}}, std::vector<model::CardFile>{{"/c/x", "x", {}, 4, t}},
        std::vector<model::CardFile>{{"/c/x", "x", {}, 3, t + std::chrono::seconds(1)}},
        std::vector<model::CardFile>{{"/c/x", "x", {}, 3, std::nullopt}}})
    EXPECT_NE(content_fingerprint(changed), fp);
}

TEST_F(OffloadFixture, BlankFingerprintFallsBackToContentNotCardId) {
  // Two spaces count as no fingerprint. The value the run settled on can be read in the generation
  // behind "holvex-card:", and it has to be derived from the files, not borrowed from the card id.
  auto req = request("  ");
  auto r = run_offload(req, db, {}, nullptr);
  ASSERT_TRUE(r);
  const auto gen = read_file(generations(d1 / kFolder)[0]);
  EXPECT_NE(gen.find("holvex-card:content-"), std::string::npos);
  EXPECT_EQ(gen.find("holvex-card:card-A001"), std::string::npos);
}

// Every generation and the chain of a destination's history against the ASC's schemas.
void expect_history_valid(const fs::path& root) {
  SCOPED_TRACE(root.string());
  const auto gens = generations(root);
  // With no generation the loop below would pass without checking anything. A failed assertion
  // here leaves this helper only; the calling test goes on.
  ASSERT_FALSE(gens.empty());
  for (const auto& g : gens) EXPECT_EQ(test::schema_errors(g, "ASCMHL.xsd"), "") << g;
  EXPECT_EQ(test::schema_errors(root / "ascmhl" / "ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
}

// Every file below a folder with its bytes, to show a refused history was left as it was.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    // The link test has to come first, because is_regular_file follows links. Links are noted by
    // their target, files above 1 MiB by their size, and a FIFO just by its presence, since
    // opening one to read would block.
    if (e.is_symlink()) out[rel] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file() && e.file_size() <= 1024 * 1024) out[rel] = read_file(e.path());
    else out[rel] = e.is_regular_file() ? "large file of " + std::to_string(e.file_size()) : "not a file";
  }
  return out;
}

TEST_F(OffloadFixture, FifosSocketsAndDevicesOnTheCardAreSkippedAndTheOffloadCompletes) {
  test::LogCapture log("holvex_lib::offload::plan");
  int made = 0;
  for (auto kind : {test::SpecialFile::Fifo, test::SpecialFile::Socket, test::SpecialFile::CharDevice})
    if (test::make_special_file(card / "CLIP" / (std::string("z_") + test::special_file_kind(kind)), kind)) ++made;
  // A device node needs rights that a test run may lack, so two of the three kinds are enough. The
  // number made is kept, because the log must hold one line for each.
  ASSERT_GE(made, 2);
  auto r = run_offload(request(), db, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->all_ok);
  EXPECT_EQ(r->file_count, 1u);
  // Skipped special files are reported in the log alone. A warning in the result would count
  // against the card's status, as the damaged history tests show.
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(static_cast<int>(log.lines().size()), made);
  for (const auto& line : log.lines()) EXPECT_TRUE(line.starts_with("Offload: skipping ")) << line;
  for (const fs::path& d : {d1, d2}) {
    EXPECT_EQ(tree(d / kFolder / "CLIP"), (std::set<std::string>{"A001C001.mov"}));
    expect_history_valid(d / kFolder);
  }
}

// A history that is not whole is never extended: the new generation is not written, the
// history stays byte for byte as it was, and the result, the session and the eject guard
// all say the offload is not clean, whatever the chain names.
TEST_F(OffloadFixture, DamagedHistoriesAreNeverExtended) {
  // Directly below D1, because the loop removes the layout from the request and the destination
  // itself becomes the root.
  const fs::path history = d1 / "ascmhl";
  auto first_generation = [&] { return generations(d1).at(0); };
  // Finds the generation's name on disk and puts another in its place in the chain, so the
  // generation file must still exist when this is called.
  auto rewrite_chain_path = [&](const std::string& to) {
    auto chain = read_file(history / "ascmhl_chain.xml");
    const auto from = first_generation().filename().string();
    chain.replace(chain.find(from), from.size(), to);
    write_file(history / "ascmhl_chain.xml", chain);
  };
  struct Case {
    const char* name;
    std::function<bool()> damage;  // false: cannot be arranged here
    std::string reason;            // in the destination's error
  };
  const Case cases[] = {
      {"altered generation",
       [&] {
         auto text = read_file(first_generation());
         // "<process>transfer" and "<process>tampered" are both 17 characters long. The file keeps
         // its size, so the change shows only in its content.
         text.replace(text.find("<process>transfer"), 17, "<process>tampered");
         write_file(first_generation(), text);
         return true;
       },
       "was changed after it was written"},
      {"deleted generation", [&] { return fs::remove(first_generation()); }, "listed in the chain is missing"},
      {"deleted chain file", [&] { return fs::remove(history / "ascmhl_chain.xml"); },
       "ascmhl_chain.xml is missing beside the generation files"},
      {"chain names /dev/zero", [&] { rewrite_chain_path("/dev/zero"); return true; },
       "which is not a file name inside the ascmhl folder"},
      {"chain names a path outside the history", [&] { rewrite_chain_path("../../etc/hosts"); return true; },
       "which is not a file name inside the ascmhl folder"},
      {"chain names an absolute path",
       [&] { rewrite_chain_path((d2 / "ascmhl" / generations(d2).at(0).filename()).string()); return true; },
       "which is not a file name inside the ascmhl folder"},
      {"chain names a FIFO",
       [&] {
         rewrite_chain_path("fifo.mhl");
         // Where no FIFO can be made this returns false and the case is skipped; the chain already
         // changed is removed with D1 on the next pass.
         return test::make_special_file(history / "fifo.mhl", test::SpecialFile::Fifo);
       },
       "listed in the chain is not a regular file"},
      {"chain names a link to a device",
       [&] {
         rewrite_chain_path("zero.mhl");
         fs::create_symlink("/dev/zero", history / "zero.mhl");
         return true;
       },
       "listed in the chain is a link"},
      {"chain names a 300 MiB file",
       [&] {
         rewrite_chain_path("huge.mhl");
         // resize_file needs an existing file, so an empty one is made first. 300ull << 20 is
         // 314572800 bytes.
         std::ofstream(history / "huge.mhl").close();
         fs::resize_file(history / "huge.mhl", 300ull << 20);  // sparse: costs no disk
         return true;
       },
       "more than a hash list can be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both destinations start over for each case, so the damage is done to a history of exactly
    // one generation.
    fs::remove_all(d1);
    fs::remove_all(d2);
    auto req = request();
    req.layout.reset();  // the histories sit in the destinations themselves
    auto first = run_offload(req, db, {}, nullptr);
    ASSERT_TRUE(first && first->all_ok);
    if (!c.damage()) continue;
    // The order is fixed: damage first, then this snapshot, then the second run. Taken earlier, it
    // would differ by the damage itself.
    const auto before = contents(history);

    auto r = run_offload(req, db, {}, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->all_ok) << "every file arrived";
    const auto& dest = r->destinations[0];
    // ok speaks about the files, which were all found in place. That the history was refused shows
    // in the destination's error, in its empty mhl_path and in the warnings.
    EXPECT_TRUE(dest.ok);
    EXPECT_EQ(dest.files_resumed, 1u);
    EXPECT_FALSE(dest.mhl_path);
    ASSERT_TRUE(dest.error);
    EXPECT_TRUE(dest.error->starts_with("ASC MHL could not be written: MHL error: ASC MHL history is damaged, no "
                                        "generation written ("))
        << *dest.error;
    EXPECT_NE(dest.error->find(c.reason), std::string::npos) << *dest.error;
    ASSERT_EQ(r->warnings.size(), 1u);
    EXPECT_TRUE(r->warnings[0].starts_with(d1.string() + ": every file arrived, but no ASC MHL generation was written"))
        << r->warnings[0];
    EXPECT_EQ(contents(history), before) << "left byte for byte as it was";
    ASSERT_TRUE(r->destinations[1].mhl_path);  // the whole history beside it goes on
    expect_history_valid(d2);

    const auto json = serialize_offload_result(*r);
    EXPECT_EQ(json["warnings"], r->warnings);
    record(req, *r, "2024-05-02T10:00:00+00:00");
    const auto s = rows("SELECT status, warning_count FROM ingest_sessions ORDER BY started_at DESC LIMIT 1");
    // The session is "completed" because the files arrived; it is the warning count that makes the
    // latest status false.
    EXPECT_EQ(s[0].text(0).value(), "completed");
    EXPECT_EQ(s[0].i64(1).value(), 1);
    EXPECT_EQ(latest(), false) << "the eject guard asks to confirm";
    // Every case records its session with the same start time, so a row left here would tie with
    // the next one in the query above.
    db->execute("DELETE FROM ingest_sessions").value();
  }
}

// Choosing the folder reads only plain generation files of bounded size: a chain naming a
// device or a FIFO makes the folder another card's, never a read without end.
TEST_F(OffloadFixture, FolderChoiceNeverReadsWhatADamagedChainNames) {
  ASSERT_TRUE(run_offload(request(), db, {}, nullptr));
  const fs::path history = d1 / kFolder / "ascmhl";
  auto chain = read_file(history / "ascmhl_chain.xml");
  const auto name = generations(d1 / kFolder).at(0).filename().string();
  // Two kinds of damage in one chain: the first entry is renamed to a FIFO, and a second entry
  // naming /dev/zero is inserted before the closing tag. Opening the FIFO without a writer would
  // block and reading the device would not end, so the run coming back at all is part of the test.
  chain.replace(chain.find(name), name.size(), "fifo.mhl");
  chain.insert(chain.find("</ascmhldirectory>"),
               "  <hashlist sequencenr=\"2\">\n    <path>/dev/zero</path>\n    <c4>c4x</c4>\n  </hashlist>\n");
  write_file(history / "ascmhl_chain.xml", chain);
  ASSERT_TRUE(test::make_special_file(history / "fifo.mhl", test::SpecialFile::Fifo));
  auto r = run_offload(request(), db, {}, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->folder, std::string(kFolder) + "_2");
  EXPECT_TRUE(r->all_ok);
  ASSERT_EQ(r->warnings.size(), 1u);  // the folder is passed over, not in silence
  EXPECT_NE(r->warnings[0].find("is not a regular file"), std::string::npos) << r->warnings[0];
  expect_history_valid(d1 / (std::string(kFolder) + "_2"));
}

// A damaged history in the card's own folder cannot tell whether the folder holds this card:
// the card goes to the next free folder, and the result, its JSON, the ingest session and
// the eject guard all say which folder was passed over and why.
TEST_F(OffloadFixture, AFolderPassedOverForADamagedHistoryIsNamedWithTheReason) {
  const fs::path root1 = d1 / kFolder, history = root1 / "ascmhl";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string reason;
  } cases[] = {
      {"deleted generation", [&] { fs::remove(generations(root1).at(0)); }, "listed in the chain is missing"},
      {"deleted chain file", [&] { fs::remove(history / "ascmhl_chain.xml"); },
       "ascmhl_chain.xml is missing beside the generation files"},
      {"chain entry naming a path outside",
       [&] {
         auto chain = read_file(history / "ascmhl_chain.xml");
         const auto name = generations(root1).at(0).filename().string();
         // Unlike the tests where D1 itself is the root, the damage is in the folder the layout
         // picks, so a free name is available and the card can go elsewhere.
         chain.replace(chain.find(name), name.size(), "../x.mhl");
         write_file(history / "ascmhl_chain.xml", chain);
       },
       "which is not a file name inside the ascmhl folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d1);
    fs::remove_all(d2);
    // All cases use one start time, so the earlier case's row must be gone before the latest
    // session is read.
    db->execute("DELETE FROM ingest_sessions").value();
    ASSERT_TRUE(run_offload(request(), db, {}, nullptr).value().all_ok);
    c.damage();

    const auto req = request();
    auto r = run_offload(req, db, {}, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->folder, std::string(kFolder) + "_2") << "the folder choice stays";
    EXPECT_TRUE(r->all_ok);
    const auto& dest = r->destinations[0];
    ASSERT_TRUE(dest.passed_over);
    EXPECT_EQ(*dest.passed_over, root1.string());
    EXPECT_NE(dest.passed_over_reason.value_or("").find(c.reason), std::string::npos) << *dest.passed_over_reason;
    EXPECT_FALSE(r->destinations[1].passed_over) << "D2's folder was never looked at for this candidate";
    // One sentence is expected in two places: the warning puts the destination folder before it,
    // and the session's notes hold it without that prefix.
    const std::string said = "the folder " + root1.string() + " was passed over because its ASC MHL history is damaged (" +
                             *dest.passed_over_reason + "); the card was offloaded into " + dest.root + " instead";
    EXPECT_EQ(r->warnings, std::vector<std::string>{d1.string() + ": " + said});

    const auto json = serialize_offload_result(*r);
    EXPECT_EQ(json["destinations"][0]["passed_over"], root1.string());
    EXPECT_EQ(json["destinations"][0]["passed_over_reason"], *dest.passed_over_reason);
    // The key is left out, not written as null, for a destination where no folder was passed over.
    // This differs from mhl_path and error, which are null when empty.
    EXPECT_FALSE(json["destinations"][1].contains("passed_over"));
    EXPECT_EQ(json["warnings"], r->warnings);

    record(req, *r, "2024-05-02T10:00:00+00:00");
    const auto s = rows("SELECT status, warning_count, notes FROM ingest_sessions ORDER BY started_at DESC LIMIT 1");
    EXPECT_EQ(s[0].text(0).value(), "completed");
    EXPECT_EQ(s[0].i64(1).value(), 1);
    EXPECT_EQ(s[0].text(2).value(), said);
    EXPECT_EQ(latest(), false) << "the eject guard asks to confirm";
  }
}

// Names at the edges of what a file system and a hash list take: each is copied with its own
// bytes; the history names it exactly, or, where a hash list cannot carry the name, the run
// says why no generation was written and keeps the marker, so that the next run resumes in
// the same folder instead of taking it for a stranger's.
TEST_F(OffloadFixture, NamesAtTheLimitsAreCopiedAndTheHistoryNamesThemOrTheRunSaysWhy) {
  struct Case {
    const char* name;
    // The lengths and bytes are chosen with care. 251 + 4 is 255, the usual limit for a name; 239
    // + 4 is 243, which reaches 255 with the 12 characters of ".holvex-part". The two names that
    // are not UTF-8 differ in the bad byte alone, so putting a substitute character in its place
    // would make them the same.
    std::vector<std::string> files;  // below CLIP/
    std::string refusal;             // in the warning; empty: the history is written
  } cases[] = {
      {"a name of 255 bytes", {std::string(251, 'n') + ".mov", std::string(239, 'm') + ".mov"}, ""},
      {"names that are not UTF-8", {"bad\xff.mov", "bad\xfe.mov"}, "the file name is not valid UTF-8"},
      {"a name with a control character", {"bad\x01.mov"}, "character U+0001 cannot be written in XML"},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    // request() reads these members when it is called, so giving them new values is enough to move
    // a case to its own card and destinations. The database stays shared, hence the fingerprint
    // with the case number.
    card = dir.path() / ("card" + std::to_string(n));
    d1 = dir.path() / ("D1-" + std::to_string(n));
    d2 = dir.path() / ("D2-" + std::to_string(n));
    write_file(card / kClip, clip_bytes);
    for (std::size_t i = 0; i < c.files.size(); ++i) write_file(card / "CLIP" / c.files[i], random_content(100 + i, i));
    auto r = run_offload(request("fp-names-" + std::to_string(n)), db, {}, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->failed_file_count, 0u);
    for (const auto& dest : {d1, d2}) {
      const fs::path root = dest / kFolder;
      // random_content gives the same bytes again for the same arguments. The size 100 + i differs
      // from file to file, so two copies under swapped names would be noticed.
      for (std::size_t i = 0; i < c.files.size(); ++i)
        EXPECT_EQ(read_file(root / "CLIP" / c.files[i]), random_content(100 + i, i)) << "the copy has its own name";
      const auto gens = generations(root);
      if (c.refusal.empty()) {
        ASSERT_EQ(gens.size(), 1u);
        const std::string text = read_file(gens[0]);
        for (const auto& f : c.files) EXPECT_NE(text.find(">CLIP/" + f + "</path>"), std::string::npos) << f;
        EXPECT_FALSE(fs::exists(root / kMarkerFileName));
      } else {
        EXPECT_TRUE(gens.empty()) << "no generation naming other files";
        EXPECT_TRUE(fs::exists(root / kMarkerFileName)) << "the folder stays the card's";
      }
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(r->warnings.empty());
      continue;
    }
    // One warning for each destination: the files arrived on both, and both histories were refused
    // for the same name.
    ASSERT_EQ(r->warnings.size(), 2u);
    for (const auto& w : r->warnings) EXPECT_NE(w.find(c.refusal), std::string::npos) << w;
    for (const auto& d : r->destinations) EXPECT_NE(d.error.value_or("").find(c.refusal), std::string::npos);

    auto again = run_offload(request("fp-names-" + std::to_string(n)), db, {}, nullptr);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->folder, kFolder) << "resumed in the same folder";
    // The case's own files and the clip that is on every card: 2 + 1 = 3 for the names that are
    // not UTF-8, 1 + 1 = 2 for the control character.
    for (const auto& d : again->destinations) EXPECT_EQ(d.files_resumed, c.files.size() + 1);
  }
}

// Two names of one folder (a bind mount) are one destination, and one folder below the other
// through it lies inside; both are refused before anything is written.
TEST_F(OffloadFixture, OneFolderUnderTwoNamesIsOneDestination) {
  // A bind mount is no link, so resolving both paths still gives two different texts. The overlap
  // has to be found by looking at the folders themselves.
  const fs::path real = dir.path() / "real", bound = dir.path() / "bound";
  fs::create_directories(real / "sub");
  fs::create_directories(bound);
  // Mounting needs privileges, so the test is skipped where they are lacking. GTEST_SKIP returns
  // from the test, and the guard below is not yet set up.
  if (::mount(real.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  // Undoes the mount on every way out, including an assertion that returns early. As a local it is
  // destroyed before the fixture's temp folder, and MNT_DETACH lets go even if something still
  // uses the mount.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{bound};
  const fs::path base = fs::canonical(dir.path());
  struct Case {
    const char* name;
    std::vector<fs::path> dests;
    std::string message;
  } cases[] = {
      {"the folder itself", {real, bound}, "The same destination was added twice: " + (base / "real").string()},
      {"a folder not made yet", {bound / "new", real / "new"},
       "The same destination was added twice: " + (base / "bound" / "new").string()},
      {"one inside the other", {real, bound / "sub"},
       fmt::format("Destinations must not be inside each other: {} and {}", (base / "real").string(),
                   (base / "bound" / "sub").string())},
  };
  // Taken after the mount, so it lists the shared folder under both names; a folder created
  // through either of them would show.
  const auto before = tree(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request();
    req.dest_dirs.clear();
    for (const auto& d : c.dests) req.dest_dirs.push_back(d.string());
    auto r = run_offload(req, db, {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Processing error: " + c.message);
    EXPECT_EQ(tree(dir.path()), before);
    // The overlap check can also be called by itself and has to agree with the run, including for
    // folders that do not exist yet.
    EXPECT_TRUE(destinations_overlap(c.dests[0], c.dests[1]));
  }
}

}  // namespace
}  // namespace holvex::offload
