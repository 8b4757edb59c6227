/*
 * Exercises the operation journal against a database file in a temporary directory, with a new
 * fixture, and so a new file, for each test. Rows are begun through journal_begin and closed
 * through journal_complete or journal_set_state, then read back by state_of or
 * journal_list_incomplete. Raw SQL makes the situations those calls do not, such as a deleted row
 * or one without paths.
 */
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/journal.hpp"
#include "support/temp_dir.hpp"

namespace holvex::db {
namespace {

struct JournalTest : ::testing::Test {
  // Must stay above db: its path is used to open the database, and reverse destruction releases db
  // first.
  test::TempDir dir;
  std::shared_ptr<db::Database> db = *db::Database::open(dir.path() / "holvex.db");

  // Needs an existing id, since the row is dereferenced unchecked; an empty second value means
  // completed_at is NULL.
  std::pair<std::string, std::optional<std::string>> state_of(std::int64_t id) {
    auto r = *db->query_one("SELECT state, completed_at FROM operation_journal WHERE id = ?1", {id});
    return {*r.text(0), *r.opt_text(1)};
  }
};

TEST_F(JournalTest, IdsIncreaseAndAreNeverReused) {
  auto a = db::journal_begin(*db, "copy_temp", "/card/a", "/dst/a.holvex-part");
  auto b = db::journal_begin(*db, "copy_temp", "/card/b", "/dst/b.holvex-part");
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  // Deleting the highest id is the telling case: a plain SQLite rowid would hand that same number
  // out again.
  ASSERT_TRUE(db->execute("DELETE FROM operation_journal WHERE id = ?1", {*b}));
  auto c = db::journal_begin(*db, "copy_temp", "/card/c", "/dst/c.holvex-part");
  ASSERT_TRUE(c);
  EXPECT_GT(*c, *b);
}

TEST_F(JournalTest, ClosingSetsStateAndTime) {
  const auto a = *db::journal_begin(*db, "copy_temp", "/s", "/d.holvex-part");
  const auto b = *db::journal_begin(*db, "copy_temp", "/s", "/d.holvex-part");
  EXPECT_EQ(state_of(a).first, "started");
  EXPECT_FALSE(state_of(a).second);

  ASSERT_TRUE(db::journal_set_state(*db, a, "interrupted; temp file removed"));
  EXPECT_EQ(state_of(a).first, "failed:interrupted; temp file removed");
  EXPECT_TRUE(state_of(a).second);

  ASSERT_TRUE(db::journal_complete(*db, b));
  // A marker no clock produces makes the second stamp visible even when both calls fall within the
  // same moment.
  ASSERT_TRUE(db->execute("UPDATE operation_journal SET completed_at = 'old' WHERE id = ?1", {b}));
  ASSERT_TRUE(db::journal_complete(*db, b));
  EXPECT_EQ(state_of(b).first, "completed");
  EXPECT_NE(state_of(b).second, "old") << "completing again stamps the time again";

  EXPECT_TRUE(db::journal_complete(*db, 999999)) << "an unknown id is no error";
  EXPECT_TRUE(db::journal_set_state(*db, 999999, "x"));
}

TEST_F(JournalTest, ListsOnlyStartedRowsOldestFirst) {
  auto empty = db::journal_list_incomplete(*db);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const auto done = *db::journal_begin(*db, "copy_temp", "/s1", "/d1");
  const auto first = *db::journal_begin(*db, "hash_and_copy", "/s2", "/d2");
  const auto failed = *db::journal_begin(*db, "copy_temp", "/s3", "/d3");
  // Gives only op_type, so the listing must cope with NULL paths and a state filled in by the
  // table's default.
  ASSERT_TRUE(db->execute("INSERT INTO operation_journal (op_type) VALUES ('other')"));
  ASSERT_TRUE(db::journal_complete(*db, done));
  ASSERT_TRUE(db::journal_set_state(*db, failed, "boom"));

  auto list = db::journal_list_incomplete(*db);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first);
  EXPECT_EQ((*list)[0].op_type, "hash_and_copy");
  EXPECT_EQ((*list)[0].source_path, "/s2");
  EXPECT_EQ((*list)[0].dest_path, "/d2");
  EXPECT_EQ((*list)[0].created_at.size(), 19u);
  EXPECT_EQ((*list)[1].op_type, "other");
  EXPECT_FALSE((*list)[1].source_path);
  EXPECT_FALSE((*list)[1].dest_path);
  EXPECT_FALSE((*list)[1].completed_at);
}

}  // namespace
}  // namespace holvex::db
