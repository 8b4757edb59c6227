/*
 * Records file operations as rows of operation_journal and moves them from 'started' to a closing
 * state. The Connection overloads hold the SQL; the Database overloads borrow a connection through
 * db.with and delegate to them. The id returned by a begin is the handle for the later close, and
 * a row that was never closed is what the listing finds.
 */
#include "db/journal.hpp"

#include "db/database.hpp"

namespace holvex::db {

// The statements come from the connection's cache: a batch of copies runs them once per
// file and destination, and each is prepared once instead of every time.

Result<std::int64_t> journal_begin(db::Connection& c, std::string_view op_type, std::string_view source_path,
                                   std::string_view dest_path) {
  HOLVEX_TRY_VOID(
      c.execute_cached("INSERT INTO operation_journal (op_type, state, source_path, dest_path, created_at)\n"
                       "VALUES (?1, 'started', ?2, ?3, datetime('now'))",
                       {op_type, source_path, dest_path}));
  // The id is that of the connection's latest insert, so it must be read before another insert on
  // c; the Database overload does both inside one db.with.
  return c.last_insert_id();
}

Result<void> journal_complete(db::Connection& c, std::int64_t id) {
  HOLVEX_TRY_VOID(
      c.execute_cached("UPDATE operation_journal SET state = 'completed', completed_at = datetime('now')\n"
                       "WHERE id = ?1",
                       {id}));
  return {};
}

Result<std::int64_t> journal_begin(db::Database& db, std::string_view op_type, std::string_view source_path,
                                   std::string_view dest_path) {
  return db.with([&](db::Connection& c) { return journal_begin(c, op_type, source_path, dest_path); });
}

Result<void> journal_complete(db::Database& db, std::int64_t id) {
  return db.with([&](db::Connection& c) { return journal_complete(c, id); });
}

Result<void> journal_set_state(db::Connection& c, std::int64_t id, std::string_view reason) {
  HOLVEX_TRY_VOID(
      c.execute_cached("UPDATE operation_journal SET state = ?1, completed_at = datetime('now')\n"
                       "WHERE id = ?2",
                       {"failed:" + std::string(reason), id}));
  return {};
}

Result<void> journal_set_state(db::Database& db, std::int64_t id, std::string_view reason) {
  return db.with([&](db::Connection& c) { return journal_set_state(c, id, reason); });
}

Result<std::vector<JournalEntry>> journal_list_incomplete(db::Database& db) {
  // Both closing updates change state, so completed and "failed:" rows drop out here. The column
  // order must match the indexes read below.
  HOLVEX_TRY(auto rows, db.query("SELECT id, op_type, state, source_path, dest_path, created_at, completed_at\n"
                                 "FROM operation_journal WHERE state = 'started' ORDER BY id ASC"));
  std::vector<JournalEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    JournalEntry e;
    HOLVEX_TRY(e.id, r.i64(0));
    HOLVEX_TRY(e.op_type, r.text(1));
    HOLVEX_TRY(e.state, r.text(2));
    // The table lets both paths be NULL, so they are read as optionals.
    HOLVEX_TRY(e.source_path, r.opt_text(3));
    HOLVEX_TRY(e.dest_path, r.opt_text(4));
    HOLVEX_TRY(e.created_at, r.text(5));
    HOLVEX_TRY(e.completed_at, r.opt_text(6));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace holvex::db
