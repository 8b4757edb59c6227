/*
 * Tests how a finished offload is written to the database as a session with its clip and checksum
 * rows, and how the last outcome for a card is read back. The helpers outcome() and file() and the
 * fixture's result() build an OffloadResult by hand, so nothing is copied; record() stores it, and
 * rows() or latest() reads back what was stored. Each fixture test gets its own fixture, so it
 * starts from a new database. The last test needs no database and pins the JSON text of the three
 * record types.
 */
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "offload/session.hpp"
#include "support/temp_dir.hpp"

namespace holvex::offload {
namespace {

using S = CopyStatus;
using test::TempDir;

// The target path has a fixed tail whatever the file is, so different files expect the same
// dest_path: root "/d1/A001" gives "/d1/A001/CLIP/x".
DestinationOutcome outcome(const char* root, S status, bool verified, std::optional<std::string> error = {}) {
  return DestinationOutcome{root, std::string(root) + "/CLIP/x", std::move(error), verified, status};
}

// The source path is "/card/" plus rel, which lies under the fixture's source_root. The two
// default hashes lead to two checksum rows per file; an empty list models a source that could not
// be read.
FileCopyResult file(const char* rel, std::vector<DestinationOutcome> dests,
                    std::vector<base::FileHash> hashes = {{base::HashAlgorithm::Md5, "aa"},
                                                          {base::HashAlgorithm::Xxh128, "bb"}},
                    std::optional<std::string> error = {}) {
  return FileCopyResult{rel, std::string("/card/") + rel, std::move(hashes), std::move(dests), std::move(error), 10};
}

// dir is declared before db and so destroyed after it: the fixture lets go of the database before
// the TempDir holding its file ends.
struct SessionFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<db::Database> db = db::Database::open(dir.path() / "holvex.db").value();
  OffloadRequest req = [] {
    OffloadRequest r;
    r.source_root = "/card";
    return r;
  }();
  // The id must equal the one latest() asks for. The serial is left unset so that a null column
  // can be checked.
  IngestCardInfo card{"card-1", "A001", "ARRI", "ALEXA", std::nullopt, {}};

  // Both destinations are present whatever the files name. failed_file_count is 1 for a failing
  // result of any size; it is not counted from the files.
  OffloadResult result(std::vector<FileCopyResult> files, bool all_ok) {
    OffloadResult r;
    r.destinations = {DestinationResult{"/d1", "/d1/A001", {}, {}, 0, 0, 0, true},
                      DestinationResult{"/d2", "/d2/A001", {}, {}, 0, 0, 0, true}};
    // The size has to be read before the next line moves the vector away.
    r.file_count = files.size();
    r.file_results = std::move(files);
    r.all_ok = all_ok;
    r.failed_file_count = all_ok ? 0 : 1;
    return r;
  }
  // The start time is a parameter because it decides which session is the newest; tests that store
  // several sessions pass different times.
  Result<std::string> record(const OffloadResult& r, const char* started = "2024-05-01T10:00:00+00:00") {
    return db->with([&](db::Connection& c) { return record_ingest_session(c, req, r, card, started); });
  }
  std::vector<db::Row> rows(std::string_view sql) { return db->query(sql).value(); }
  // Three answers: true for a clean newest session, false for one with failures, no value when
  // there is no session or the query fails.
  std::optional<bool> latest() {
    return db->with([&](db::Connection& c) { return latest_offload_status(c, "card-1"); });
  }
};

// Each file is one case: A is verified at both roots, B fails at the second, C cannot be read at
// all, D lands on both but is verified at only one.
TEST_F(SessionFixture, ClipAndChecksumRowsFollowTheOutcomes) {
  model::ClipInfo clip;
  clip.id = "clip-uuid";
  // The same path that file() builds for CLIP/A.mov, so that file's row can carry the clip's id
  // and media details. The other three files have no clip.
  clip.file_path = "/card/CLIP/A.mov";
  clip.duration_frames = 48;
  clip.timecode_in = model::Timecode{1, 0, 0, 2, 25.0};
  clip.codec = "ProRes";
  clip.resolution = std::pair{3840u, 2160u};
  clip.fps = 25.0;
  card.clips.push_back(clip);
  const auto r = result(
      {
          file("CLIP/A.mov", {outcome("/d1/A001", S::Copied, true), outcome("/d2/A001", S::Resumed, true)}),
          file("CLIP/B.mov", {outcome("/d1/A001", S::Copied, true),
                              outcome("/d2/A001", S::Failed, false, "Verification failed: the copy does not match the source")}),
          file("CLIP/C.xml", {outcome("/d1/A001", S::Failed, false), outcome("/d2/A001", S::Failed, false)}, {},
               "Cannot open source"),
          file("CLIP/D.mov", {outcome("/d1/A001", S::Copied, false), outcome("/d2/A001", S::Copied, true)}),
      },
      false);
  const auto id = record(r).value();

  const auto s = rows("SELECT status, error_count, total_clips, dest_path, completed_at, camera_model, camera_serial "
                      "FROM ingest_sessions");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].text(0).value(), "failed");
  // This is the figure result() sets, although B and C both end up with a failed row.
  EXPECT_EQ(s[0].i64(1).value(), 1);
  EXPECT_EQ(s[0].i64(2).value(), 1);  // one clip among the four files
  EXPECT_EQ(s[0].text(3).value(), "/d1/A001\n/d2/A001");
  // The test does not supply the completion time, so only its UTC offset can be checked.
  EXPECT_TRUE(s[0].text(4).value().ends_with("+00:00"));
  EXPECT_EQ(s[0].text(5).value(), "ALEXA");
  EXPECT_TRUE(s[0].is_null(6));

  const auto c = rows(
      "SELECT clip_name, clip_id, status, dest_path, error_message, copied_at IS NOT NULL, verified_at IS NOT NULL, "
      "codec, resolution, fps, duration_frames, timecode_in, session_id FROM ingest_clips ORDER BY clip_name");
  ASSERT_EQ(c.size(), 4u);
  // The entries follow the query's ORDER BY clip_name, so want[i] belongs to c[i]. A failed row
  // still lists the destination that worked, and its error is prefixed with the root that failed,
  // while an error of the file itself has no prefix. D stays "copied" because one of its two
  // destinations is not verified.
  struct Want {
    const char* status;
    std::optional<std::string> dest_path, error;
    bool copied, verified;
  } want[] = {
      {"verified", "/d1/A001/CLIP/x\n/d2/A001/CLIP/x", {}, true, true},
      {"failed", "/d1/A001/CLIP/x", "/d2/A001: Verification failed: the copy does not match the source", false, false},
      {"failed", {}, "Cannot open source", false, false},
      {"copied", "/d1/A001/CLIP/x\n/d2/A001/CLIP/x", {}, true, false},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(c[i].text(0).value());
    EXPECT_EQ(c[i].text(2).value(), want[i].status);
    EXPECT_EQ(c[i].opt_text(3).value(), want[i].dest_path);
    EXPECT_EQ(c[i].opt_text(4).value(), want[i].error);
    EXPECT_EQ(c[i].i64(5).value(), want[i].copied);
    EXPECT_EQ(c[i].i64(6).value(), want[i].verified);
    EXPECT_EQ(c[i].text(12).value(), id);
  }
  EXPECT_EQ(c[0].text(1).value(), "clip-uuid");
  EXPECT_EQ(c[0].text(7).value(), "ProRes");
  EXPECT_EQ(c[0].text(8).value(), "3840x2160");
  EXPECT_EQ(c[0].f64(9).value(), 25.0);
  EXPECT_EQ(c[0].i64(10).value(), 48);
  EXPECT_EQ(c[0].text(11).value(), "01:00:00:02");
  EXPECT_EQ(c[2].text(1).value(), "CLIP/C.xml");  // no clip: its relative path
  // Column 10, the duration, is left out of this loop: without a clip it reads as 0, not null.
  for (int col : {7, 8, 9, 11}) EXPECT_TRUE(c[2].is_null(col));
  EXPECT_EQ(c[2].i64(10).value(), 0);

  const auto sums = rows(
      "SELECT c.clip_name, k.algorithm, k.source_hash, k.dest_hash, k.verified, k.mismatch, k.verified_at IS NOT NULL "
      "FROM clip_checksums k JOIN ingest_clips c ON c.id = k.ingest_clip_id ORDER BY c.clip_name, k.algorithm");
  // Two hashes each for A, B and D plus one placeholder for C make 2 + 2 + 1 + 2 = 7. "md5" sorts
  // before "xxh128", so A has rows 0 and 1, B 2 and 3, C 4, D 5 and 6.
  ASSERT_EQ(sums.size(), 7u);
  // outcome() passes no destination hash, so a verified copy is expected to repeat the source's
  // md5 value.
  EXPECT_EQ(sums[0].opt_text(3).value(), "aa");
  EXPECT_EQ(sums[0].i64(4).value(), 1);
  EXPECT_EQ(sums[2].i64(5).value(), 1);  // B: mismatch
  EXPECT_EQ(sums[2].i64(4).value(), 0);
  EXPECT_EQ(sums[4].text(0).value(), "CLIP/C.xml");  // placeholder
  EXPECT_EQ(sums[4].text(1).value(), "xxh128");
  EXPECT_EQ(sums[4].text(2).value(), "");
  EXPECT_TRUE(sums[4].is_null(3));
  EXPECT_EQ(sums[5].i64(4).value(), 0);  // D: never read back
  EXPECT_TRUE(sums[5].is_null(3));
  EXPECT_EQ(sums[5].i64(6).value(), 0);
}

TEST_F(SessionFixture, AFailedTransactionLeavesOnlyAFailedSessionRow) {
  // In SQLite, ABORT undoes only the refused insert and keeps earlier ones in the transaction, so
  // the rows of a and b vanish only if the recording code rolls back.
  db->exec_batch("CREATE TRIGGER no_third BEFORE INSERT ON ingest_clips WHEN NEW.clip_name = 'c' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END").value();
  const auto ok = [](const char* rel) {
    return file(rel, {outcome("/d1/A001", S::Copied, true), outcome("/d2/A001", S::Copied, true)});
  };
  ASSERT_TRUE(record(result({ok("a")}, true), "2024-05-01T09:00:00+00:00"));
  EXPECT_EQ(latest(), true);
  auto r = record(result({ok("a"), ok("b"), ok("c")}, true), "2024-05-01T10:00:00+00:00");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Database error: refused");
  const auto s = rows("SELECT status, id FROM ingest_sessions ORDER BY started_at");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].text(0).value(), "failed");
  // Neither a nor b may remain, though both were accepted before the trigger refused c.
  EXPECT_TRUE(rows("SELECT id FROM ingest_clips WHERE session_id = '" + s[1].text(1).value() + "'").empty());
  EXPECT_EQ(rows("SELECT id FROM clip_checksums").size(), 2u);  // only the first session's
  EXPECT_EQ(latest(), false);
}

TEST_F(SessionFixture, LatestStatusReadsTheNewestSession) {
  const auto clean = [&] { return result({file("a", {outcome("/d1/A001", S::Copied, true)})}, true); };
  EXPECT_EQ(latest(), std::nullopt);
  record(clean(), "2024-05-01T09:00:00+00:00").value();
  EXPECT_EQ(latest(), true);
  record(result({file("a", {outcome("/d1/A001", S::Failed, false, "x")})}, false), "2024-05-01T10:00:00+00:00").value();
  EXPECT_EQ(latest(), false);
  record(clean(), "2024-05-01T11:00:00.5+00:00").value();
  EXPECT_EQ(latest(), true);
  // The status column is untouched, so a non-zero error_count alone must turn the answer to false.
  db->execute("UPDATE ingest_sessions SET error_count = 2 WHERE started_at LIKE '2024-05-01T11%'").value();
  EXPECT_EQ(latest(), false);
  // ingest_sessions is kept, so the lost answer shows that the status query also needs at least
  // one of these two tables.
  db->execute("DROP TABLE clip_checksums").value();
  db->execute("DROP TABLE ingest_clips").value();
  EXPECT_EQ(latest(), std::nullopt);  // a failed query tells nothing
}

// Whole strings are compared, so a moved, added or renamed key fails here. Unset optional fields
// must appear as null, and unset plain ones as "", 0 or false.
TEST(IngestRecordJsonTest, EveryKeyInDeclaredOrderWithNulls) {
  IngestSession s;
  s.id = "s";
  s.total_bytes = 5;
  EXPECT_EQ(serialize_ingest_session(s),
            R"({"id":"s","card_id":"","card_name":"","card_format":"","camera_model":null,"camera_serial":null,)"
            R"("operator_name":"","started_at":"","completed_at":null,"status":"","source_path":"","dest_path":null,)"
            R"("total_bytes":5,"total_clips":0,"error_count":0,"warning_count":0,"notes":"","cloud_synced":false,)"
            R"("cloud_id":null,"org_id":null})");
  IngestClip c;
  c.fps = 23.976;
  EXPECT_EQ(serialize_ingest_clip(c),
            R"({"id":"","session_id":"","clip_id":"","clip_name":"","file_path":"","dest_path":null,)"
            R"("file_size_bytes":0,"codec":null,"resolution":null,"fps":23.976,"duration_frames":0,)"
            R"("timecode_in":null,"status":"","error_message":null,"copied_at":null,"verified_at":null})");
  ClipChecksum k{"k", "c", "md5", "aa", std::nullopt, true, std::nullopt, false};
  EXPECT_EQ(serialize_clip_checksum(k),
            R"({"id":"k","ingest_clip_id":"c","algorithm":"md5","source_hash":"aa","dest_hash":null,)"
            R"("verified":true,"verified_at":null,"mismatch":false})");
  // The list form holds the same text for each record, joined by a comma without spaces.
  EXPECT_EQ(to_json_text(checksum_records_to_json({k, k})), "[" + serialize_clip_checksum(k) + "," +
                                                                serialize_clip_checksum(k) + "]");
}

}  // namespace
}  // namespace holvex::offload
