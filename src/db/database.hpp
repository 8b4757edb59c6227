#pragma once
// The one SQLite connection of the process, behind one mutex.
//
// `Database` methods take the mutex for one statement each. To run several statements
// under one hold (a transaction, or a read followed by a write) use `with(fn)` or
// `transaction(fn)`: `fn` receives the locked `Connection` and must only use that, never
// the `Database` again (the mutex is not recursive).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace holvex::db {

using Blob = std::vector<std::uint8_t>;
// One column value as SQLite holds it.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// A bound parameter; converts from the usual C++ values (optional<T> binds NULL when empty).
struct Param {
  Value v;
  Param(std::nullptr_t) : v(nullptr) {}
  Param(std::nullopt_t) : v(nullptr) {}
  Param(const char* s) : v(s ? Value(std::string(s)) : Value(nullptr)) {}
  Param(std::string s) : v(std::move(s)) {}
  Param(std::string_view s) : v(std::string(s)) {}
  Param(Blob b) : v(std::move(b)) {}
  Param(bool b) : v(std::int64_t{b ? 1 : 0}) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Param(T i) : v(static_cast<std::int64_t>(i)) {}
  Param(double d) : v(d) {}
  Param(float d) : v(static_cast<double>(d)) {}
  template <class T>
  Param(const std::optional<T>& o) : v(o ? Param(*o).v : Value(nullptr)) {}
};
using Params = std::initializer_list<Param>;

// Where a result column comes from: its name in the select list and, for a plain column,
// its table (empty for an expression).
struct ColumnOrigin {
  std::string name;
  std::string table;
};

// One result row. The plain accessors convert as SQLite would; the strict ones, for rows
// read into records, want the stored type itself (an integer is accepted for a real) and
// valid UTF-8 text, and their faults name the column: "jobs: column 3 (priority) holds
// text, expected an integer". Reading a column that does not exist is an
// AppError::Database, never undefined behaviour.
class Row {
public:
  Row() = default;
  explicit Row(std::vector<Value> values, std::shared_ptr<const std::vector<ColumnOrigin>> columns = nullptr)
      : values_(std::move(values)), columns_(std::move(columns)) {}

  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const;
  bool is_null(std::size_t i) const;

  Result<std::string> text(std::size_t i) const;               // NULL is an error
  Result<std::optional<std::string>> opt_text(std::size_t i) const;
  Result<std::int64_t> i64(std::size_t i) const;                // NULL is an error
  Result<std::optional<std::int64_t>> opt_i64(std::size_t i) const;
  Result<double> f64(std::size_t i) const;
  Result<std::optional<double>> opt_f64(std::size_t i) const;
  Result<bool> flag(std::size_t i) const;                       // integer 0/1

  Result<std::string> strict_text(std::size_t i) const;
  Result<std::optional<std::string>> strict_opt_text(std::size_t i) const;
  Result<std::int64_t> strict_i64(std::size_t i) const;
  Result<std::optional<std::int64_t>> strict_opt_i64(std::size_t i) const;
  Result<std::int32_t> strict_i32(std::size_t i) const;
  Result<std::optional<std::int32_t>> strict_opt_i32(std::size_t i) const;
  Result<double> strict_f64(std::size_t i) const;
  Result<std::optional<double>> strict_opt_f64(std::size_t i) const;

  const std::vector<Value>& values() const { return values_; }
  // "jobs: column 3 (priority)", "column 3" when the origin is unknown.
  std::string describe_column(std::size_t i) const;

private:
  AppError wrong_type(std::size_t i, std::string_view wanted) const;

  std::vector<Value> values_;
  std::shared_ptr<const std::vector<ColumnOrigin>> columns_;
};

// A prepared statement (finalised when destroyed). Parameters are positional, from 1.
class Statement {
public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), columns_(std::move(o.columns_)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, const Param& p);
  Result<void> bind_all(Params params);
  Result<void> bind_all(const std::vector<Param>& params);
  // Advances to the next row: true when a row is available, false when done.
  Result<bool> step();
  // The current row's values.
  Row row() const;
  int column_count() const;
  Result<void> reset();

private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable std::shared_ptr<const std::vector<ColumnOrigin>> columns_;  // read with the first row
};

// Statements kept prepared for the life of the connection, by their text.
using StatementCache = std::map<std::string, Statement, std::less<>>;

// The connection while the caller holds the Database mutex.
class Connection {
public:
  explicit Connection(sqlite3* db, StatementCache* cache = nullptr) : db_(db), cache_(cache) {}

  // Runs a batch of statements without parameters (PRAGMAs, scripts).
  Result<void> exec_batch(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Runs one statement and answers the number of rows it changed.
  Result<int> execute(std::string_view sql, Params params = {});
  Result<int> execute(std::string_view sql, const std::vector<Param>& params);
  Result<std::vector<Row>> query(std::string_view sql, Params params = {});
  Result<std::vector<Row>> query(std::string_view sql, const std::vector<Param>& params);
  // Exactly one row is wanted: none is "Query returned no rows".
  Result<Row> query_one(std::string_view sql, Params params = {});
  // The first row, or nothing.
  Result<std::optional<Row>> query_opt(std::string_view sql, Params params = {});
  // As query and query_opt, with the statement taken from the connection's cache (prepared
  // on first use); a connection without a cache prepares it each time.
  Result<std::vector<Row>> query_cached(std::string_view sql, Params params = {});
  Result<std::vector<Row>> query_cached(std::string_view sql, const std::vector<Param>& params);
  Result<std::optional<Row>> query_opt_cached(std::string_view sql, Params params = {});
  // As execute, with the statement from the cache: for the statements run once per file.
  Result<int> execute_cached(std::string_view sql, Params params = {});

  std::int64_t last_insert_id() const;
  int changes() const;
  bool in_transaction() const;

  // BEGIN DEFERRED, fn, COMMIT; an error from fn (or from COMMIT) rolls back.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    if (auto b = exec_batch("BEGIN DEFERRED"); !b) return std::unexpected(b.error());
    auto r = fn(*this);
    if (!r) {
      rollback_quietly();
      return r;
    }
    if (auto c = exec_batch("COMMIT"); !c) {
      rollback_quietly();
      return std::unexpected(c.error());
    }
    return r;
  }
  void rollback_quietly();

  sqlite3* raw() const { return db_; }
  AppError last_error() const;

private:
  sqlite3* db_;
  StatementCache* cache_;
};

class Database {
public:
  static constexpr const char* service_name = "Database";

  // Opens (creating when missing), applies the connection settings and brings the schema
  // to the current version.
  static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path);
  // Opens with the connection settings only, no migrations (tests that build old files).
  static Result<std::shared_ptr<Database>> open_unmigrated(const std::filesystem::path& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs fn(Connection&) under the mutex.
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    std::lock_guard lock(mu_);
    Connection c(db_, &cache_);
    return fn(c);
  }
  // Runs fn(Connection&) in one BEGIN DEFERRED transaction under the mutex.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    std::lock_guard lock(mu_);
    Connection c(db_, &cache_);
    return c.transaction(std::forward<F>(fn));
  }

  // One statement each, under the mutex.
  Result<void> exec_batch(std::string_view sql);
  Result<int> execute(std::string_view sql, Params params = {});
  Result<std::vector<Row>> query(std::string_view sql, Params params = {});
  Result<Row> query_one(std::string_view sql, Params params = {});
  Result<std::optional<Row>> query_opt(std::string_view sql, Params params = {});
  // Runs an insert and answers the new row's id (read before the mutex is released).
  Result<std::int64_t> insert(std::string_view sql, Params params = {});

private:
  Database(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
  static Result<std::shared_ptr<Database>> open_impl(const std::filesystem::path& path, bool migrate);

  std::mutex mu_;
  sqlite3* db_;
  std::filesystem::path path_;
  StatementCache cache_;  // finalised before the connection closes
};

}  // namespace holvex::db
