// Every record kept in a table against the table the migrations make: a column renamed,
// retyped, dropped or added on one side only fails here instead of failing a read later.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cloud/db.hpp"
#include "cloud/records.hpp"
#include "db/database.hpp"
#include "db/record.hpp"
#include "job_queue/records.hpp"
#include "metadata/relink.hpp"
#include "metadata/schema.hpp"
#include "offload/session.hpp"
#include "portal_sync/deployments.hpp"
#include "portal_sync/outbox.hpp"
#include "processing/logos.hpp"
#include "qc/records.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/ingest_lock.hpp"
#include "report/generate.hpp"
#include "report/templates_store.hpp"
#include "subclip/registry.hpp"
#include "support/temp_dir.hpp"
#include "workflow/db.hpp"

namespace holvex::db {
namespace {

// What drift needs to know of one table column; the name is kept beside it, as the first half of
// the pair table_info returns.
struct TableColumn {
  std::string type;
  bool not_null = false;
  bool key = false;  // part of the primary key, which the rows always give
};

// PRAGMA table_info, in table order.
std::vector<std::pair<std::string, TableColumn>> table_info(Database& db, std::string_view table) {
  auto rows = db.query("PRAGMA table_info(" + std::string(table) + ")");
  // EXPECT, not ASSERT, because a fatal assertion can only return from a void function. After a
  // failure the empty result goes back to drift, which then reports the table as absent.
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::pair<std::string, TableColumn>> out;
  if (!rows) return out;
  // Fields 1, 2, 3 and 5 are the name, declared type, NOT NULL flag and key position. The key
  // position counts from 1 and is 0 outside the key, so any nonzero value marks a key column.
  for (const auto& r : *rows) out.push_back({*r.text(1), {*r.text(2), *r.i64(3) != 0, *r.i64(5) != 0}});
  return out;
}

// A record's description with its C++ type erased, so that records of different types fit in one
// list and a test can write one by hand.
struct RecordColumns {
  std::string record;
  std::string table;
  std::vector<ColumnDesc> columns;
};

template <class T>
RecordColumns of() {
  return {std::string(base::field_table<T>().name), std::string(table_name<T>()), columns<T>()};
}

// Kept by hand: a record is compared with its table only if it is listed here. The order affects
// nothing but the order of the reports.
std::vector<RecordColumns> table_records() {
  return {
      of<job_queue::Job>(),
      of<job_queue::OutputProfile>(),
      of<subclip::Subclip>(),
      of<offload::IngestSession>(),
      of<offload::IngestClip>(),
      of<offload::ClipChecksum>(),
      of<qc::QcResultRow>(),
      of<report::Report>(),
      of<report::ReportTemplate>(),
      of<workflow::Workflow>(),
      of<workflow::WorkflowStep>(),
      of<workflow::WorkflowExecution>(),
      of<workflow::StepExecution>(),
      of<workflow::NotificationChannel>(),
      of<metadata::MetadataSchema>(),
      of<metadata::ClipFieldValue>(),
      of<metadata::ProxyRelink>(),
      of<cloud::CloudProvider>(),
      of<cloud::CloudUpload>(),
      of<cloud::StoredCheckpoint>(),
      of<cloud::OfflineQueueItem>(),
      of<cloud::BucketWatch>(),
      of<render_farm::IngestLock>(),
      of<render_farm::LanInstance>(),
      of<processing::WatermarkLogo>(),
      of<portal_sync::OutboxRow>(),
      of<portal_sync::DeploymentState>(),
      of<portal_sync::PortalWorkflowDeployment>(),
  };
}

// The record's columns are the table's, in table order, each of the declared type; a member
// that cannot be empty sits on a column that cannot hold NULL (or on the primary key).
std::vector<std::string> drift(Database& db, const RecordColumns& rec) {
  // Faults are gathered instead of stopping at the first, so one run shows the whole difference:
  // first by record column, then the table's leftover columns.
  std::vector<std::string> faults;
  const auto info = table_info(db, rec.table);
  // Returning here gives one clear fault instead of a "no such column" for every member.
  if (info.empty()) {
    faults.push_back(rec.record + ": table " + rec.table + " does not exist");
    return faults;
  }
  // The map serves lookup by name, while info keeps the table order that the position check needs.
  std::map<std::string, TableColumn> by_name(info.begin(), info.end());
  for (std::size_t i = 0; i < rec.columns.size(); ++i) {
    const auto& c = rec.columns[i];
    auto it = by_name.find(c.name);
    if (it == by_name.end()) {
      faults.push_back(rec.record + "." + c.name + ": no such column in " + rec.table);
      // With no table column to compare, the type, NULL and position checks are skipped, so a
      // missing column counts once.
      continue;
    }
    // Types are compared as exact text, so INT and INTEGER would differ even though SQLite treats
    // them alike.
    if (it->second.type != c.sql_type)
      faults.push_back(rec.record + "." + c.name + ": column is " + it->second.type + ", member wants " + c.sql_type);
    // The key is tested apart because table_info reports a key column as nullable unless NOT NULL
    // is spelled out. The opposite case, an optional member on a NOT NULL column, is accepted.
    if (!c.nullable && !it->second.not_null && !it->second.key)
      faults.push_back(rec.record + "." + c.name + ": column may hold NULL, member may not");
    // The bound matters when the record has more columns than the table. One column inserted early
    // shifts the later ones, so a single change can report several positions.
    if (i < info.size() && info[i].first != c.name)
      faults.push_back(rec.record + "." + c.name + ": column " + std::to_string(i) + " of " + rec.table + " is " +
                       info[i].first);
  }
  // The loop above starts from the record and cannot notice columns that only the table has; this
  // one goes the other way.
  for (const auto& [name, col] : info) {
    bool declared = false;
    for (const auto& c : rec.columns) declared = declared || c.name == name;
    if (!declared) faults.push_back(rec.record + ": column " + rec.table + "." + name + " is not in the record");
  }
  return faults;
}

TEST(RecordSchemaTest, EveryTableRecordMatchesTheMigratedTable) {
  test::TempDir dir;
  auto db = Database::open(dir.path() / "holvex.db");
  ASSERT_TRUE(db) << db.error().message();
  for (const auto& rec : table_records()) {
    SCOPED_TRACE(rec.record);
    // Comparing with an empty vector, rather than asking for empty(), makes a failure print the
    // fault texts.
    EXPECT_EQ(drift(**db, rec), std::vector<std::string>{});
  }
}

// The check itself sees each kind of drift.
TEST(RecordSchemaTest, DriftIsNamed) {
  test::TempDir dir;
  auto db = Database::open_unmigrated(dir.path() / "scratch.db");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->exec_batch("CREATE TABLE t (id TEXT NOT NULL, n INTEGER, extra TEXT)"));
  // Against t, id agrees; n differs in type and may hold NULL, giving two faults; gone is absent,
  // giving one; and extra is left undeclared, giving the fourth. The expected list follows that
  // order.
  RecordColumns rec{"R", "t", {{"id", "TEXT", false}, {"n", "REAL", false}, {"gone", "TEXT", true}}};
  EXPECT_EQ(drift(**db, rec), (std::vector<std::string>{
                                  "R.n: column is INTEGER, member wants REAL",
                                  "R.n: column may hold NULL, member may not",
                                  "R.gone: no such column in t",
                                  "R: column t.extra is not in the record",
                              }));
  RecordColumns missing{"R", "nowhere", {{"id", "TEXT", false}}};
  EXPECT_EQ(drift(**db, missing), std::vector<std::string>{"R: table nowhere does not exist"});
}

// What the table says of a record: columns, select and insert statements, and a row read
// back naming the column of a wrong value.
TEST(RecordSchemaTest, RowSideComesFromTheFieldTable) {
  // The statements are spelled out in full, so a change in the order or names of the fields shows
  // up here.
  EXPECT_EQ(select_sql<subclip::Subclip>(),
            "SELECT id, source_clip_id, source_card_id, name, mark_in, mark_out, created_at FROM subclips");
  EXPECT_EQ(insert_sql<subclip::Subclip>(),
            "INSERT INTO subclips (id, source_clip_id, source_card_id, name, mark_in, mark_out, created_at) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  test::TempDir dir;
  auto db = Database::open(dir.path() / "holvex.db");
  ASSERT_TRUE(db) << db.error().message();
  subclip::Subclip s{"s1", "clip", "card", "Take", 10, 20, "2026-01-01T00:00:00Z"};
  // The values must come in the same field order as the placeholders ?1 to ?7.
  ASSERT_TRUE((*db)->with([&](Connection& c) { return c.execute(insert_sql<subclip::Subclip>(), params_of(s)); }));
  auto row = (*db)->query_one(select_sql<subclip::Subclip>());
  ASSERT_TRUE(row);
  auto back = read_row<subclip::Subclip>(*row);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // SQLite keeps text that it cannot convert even in an INTEGER column, so the update succeeds and
  // the wrong type comes to light only in read_row.
  ASSERT_TRUE((*db)->execute("UPDATE subclips SET mark_in = 'x'"));
  auto bad = read_row<subclip::Subclip>(*(*db)->query_one(select_sql<subclip::Subclip>()));
  ASSERT_FALSE(bad);
  // Columns count from 0 in the message: id is 0, name is 3 and mark_in is 4.
  EXPECT_EQ(bad.error().message(), "Database error: subclips: column 4 (mark_in) holds text, expected an integer");
}

}  // namespace
}  // namespace holvex::db
