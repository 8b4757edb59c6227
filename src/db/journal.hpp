#pragma once
// The operation journal: a file operation is entered as "started" before its first byte is
// written and closed when it ends, so that start-up can resolve what a crash interrupted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace holvex::db {
class Connection;
class Database;
}  // namespace holvex::db

namespace holvex::db {

struct JournalEntry {
  std::int64_t id = 0;
  std::string op_type;
  std::string state;
  std::optional<std::string> source_path;
  std::optional<std::string> dest_path;
  std::string created_at;
  std::optional<std::string> completed_at;
};

// Each call holds the database mutex for its one statement.
Result<std::int64_t> journal_begin(db::Database& db, std::string_view op_type, std::string_view source_path,
                                   std::string_view dest_path);
Result<void> journal_complete(db::Database& db, std::int64_t id);
// Stores "failed:" followed directly by the reason.
Result<void> journal_set_state(db::Database& db, std::int64_t id, std::string_view reason);
// The same statements on a connection the caller already holds, so that the rows of
// several destinations can share one transaction (one sync of the database instead of
// one per row).
Result<std::int64_t> journal_begin(db::Connection& c, std::string_view op_type, std::string_view source_path,
                                   std::string_view dest_path);
Result<void> journal_complete(db::Connection& c, std::int64_t id);
Result<void> journal_set_state(db::Connection& c, std::int64_t id, std::string_view reason);
// The entries still "started", oldest first.
Result<std::vector<JournalEntry>> journal_list_incomplete(db::Database& db);

}  // namespace holvex::db
