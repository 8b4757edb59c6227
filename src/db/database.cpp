/*
 * Runs SQL on one SQLite connection and returns results as C++ values that own their data, with
 * SQL failures carried in Result. A Database call takes the mutex and lends out a Connection,
 * which prepares a Statement or finds it in the cache, binds the parameters, steps it and copies
 * each row into a Row. Rows therefore stay valid after the statement is reset or finalised and
 * after the mutex is released. The cached statements belong to the Database and must be finalised
 * before its handle closes. Opening applies the settings first, then the migrations, and only then
 * creates the Database object.
 */
#include "db/database.hpp"

#include <sqlite3.h>

#include <limits>

#include "base/utf8.hpp"
#include "db/migrations.hpp"

namespace holvex::db {

namespace {

// The database is the journal of record for the copies. synchronous=FULL: in WAL mode every
// commit flushes the log before it returns, so a transaction the program went on from is on
// the storage. A power cut can lose only the transaction being committed: the copy engine
// marks a copy complete only after its rename and folder are flushed, so a lost completion
// leaves its row "started", and the next run reads the copy back before counting it
// verified; never the other way round. NORMAL would keep that order too, but could also
// take back an ingest session the user was already told about, which the eject guard reads.
constexpr const char* kSettings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;";

// SQLite keeps only the message of the latest call on a connection, so this must run before any
// other call on it. A null handle is what SQLite leaves when it could not allocate the connection.
AppError db_error(sqlite3* db) {
  return AppError::Database(db ? sqlite3_errmsg(db) : "out of memory");
}

AppError column_error(std::size_t i, const char* want) {
  return AppError::Database("column {} is not {}", i, want);
}

}  // namespace

// ---- Row ----

const Value& Row::at(std::size_t i) const {
  // Static, so that a reference to it can be returned for an index past the end of the row.
  static const Value kNull = nullptr;
  return i < values_.size() ? values_[i] : kNull;
}

// Also true for an index past the end, because at() answers NULL there. Callers that must tell a
// missing column from a NULL check the size first.
bool Row::is_null(std::size_t i) const { return std::holds_alternative<std::nullptr_t>(at(i)); }

Result<std::optional<std::string>> Row::opt_text(std::size_t i) const {
  if (i >= values_.size()) return fail(AppError::Database("column index {} out of range", i));
  const Value& v = values_[i];
  if (std::holds_alternative<std::nullptr_t>(v)) return std::optional<std::string>();
  if (auto* s = std::get_if<std::string>(&v)) return std::optional<std::string>(*s);
  // Numbers become their decimal text, so the integer 42 reads as "42". Blob bytes further down
  // are taken as they are, with no check that they form valid text.
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::optional<std::string>(std::to_string(*n));
  if (auto* d = std::get_if<double>(&v)) return std::optional<std::string>(fmt::format("{}", *d));
  const auto& b = std::get<Blob>(v);
  return std::optional<std::string>(std::string(b.begin(), b.end()));
}

Result<std::string> Row::text(std::size_t i) const {
  HOLVEX_TRY(auto o, opt_text(i));
  if (!o) return fail(column_error(i, "text"));
  return *o;
}

Result<std::optional<std::int64_t>> Row::opt_i64(std::size_t i) const {
  if (i >= values_.size()) return fail(AppError::Database("column index {} out of range", i));
  const Value& v = values_[i];
  if (std::holds_alternative<std::nullptr_t>(v)) return std::optional<std::int64_t>();
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::optional<std::int64_t>(*n);
  // The cast drops the fraction: 3.9 gives 3 and -3.9 gives -3. Text is not parsed, so a stored
  // "12" is an error here.
  if (auto* d = std::get_if<double>(&v)) return std::optional<std::int64_t>(static_cast<std::int64_t>(*d));
  return fail(column_error(i, "an integer"));
}

Result<std::int64_t> Row::i64(std::size_t i) const {
  HOLVEX_TRY(auto o, opt_i64(i));
  if (!o) return fail(column_error(i, "an integer"));
  return *o;
}

Result<std::optional<double>> Row::opt_f64(std::size_t i) const {
  if (i >= values_.size()) return fail(AppError::Database("column index {} out of range", i));
  const Value& v = values_[i];
  if (std::holds_alternative<std::nullptr_t>(v)) return std::optional<double>();
  if (auto* d = std::get_if<double>(&v)) return std::optional<double>(*d);
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::optional<double>(static_cast<double>(*n));
  return fail(column_error(i, "a number"));
}

Result<double> Row::f64(std::size_t i) const {
  HOLVEX_TRY(auto o, opt_f64(i));
  if (!o) return fail(column_error(i, "a number"));
  return *o;
}

Result<bool> Row::flag(std::size_t i) const {
  HOLVEX_TRY(auto n, i64(i));
  // Any non-zero integer counts as true, so 2 does as well. A real is truncated by i64 first, so
  // 0.5 reads as false, and NULL is an error.
  return n != 0;
}

std::string Row::describe_column(std::size_t i) const {
  // Rows built without column origins still get a usable name, the bare index.
  if (!columns_ || i >= columns_->size()) return fmt::format("column {}", i);
  const ColumnOrigin& c = (*columns_)[i];
  if (c.table.empty()) return fmt::format("column {} ({})", i, c.name);
  return fmt::format("{}: column {} ({})", c.table, i, c.name);
}

AppError Row::wrong_type(std::size_t i, std::string_view wanted) const {
  // Indexed by the variant's index(), so the order must follow the alternatives of Value: null,
  // integer, double, string, Blob. Reordering either one alone would make the messages name the
  // wrong type.
  static constexpr std::string_view kHeld[] = {"NULL", "an integer", "a real", "text", "a blob"};
  if (i >= values_.size()) return AppError::Database("{} holds nothing, expected {}", describe_column(i), wanted);
  const std::string_view found = kHeld[values_[i].index()];
  // Text found where text was wanted means the type was right, so the only reason left for
  // strict_text to fail is the encoding.
  if (found == "text" && wanted == "text")
    return AppError::Database("{} holds invalid UTF-8 text", describe_column(i));
  return AppError::Database("{} holds {}, expected {}", describe_column(i), found, wanted);
}

Result<std::string> Row::strict_text(std::size_t i) const {
  // An index past the end gives the shared NULL, which is not a string, so it falls through to
  // wrong_type and is reported as holding nothing.
  if (const auto* s = std::get_if<std::string>(&at(i)); s && base::is_valid_utf8(*s)) return *s;
  return fail(wrong_type(i, "text"));
}

Result<std::optional<std::string>> Row::strict_opt_text(std::size_t i) const {
  // The size check must come with is_null, which is true past the end as well. Without it a column
  // missing from the query would pass for a stored NULL.
  if (i < values_.size() && is_null(i)) return std::optional<std::string>();
  HOLVEX_TRY(auto s, strict_text(i));
  return std::optional<std::string>(std::move(s));
}

Result<std::int64_t> Row::strict_i64(std::size_t i) const {
  if (const auto* n = std::get_if<std::int64_t>(&at(i))) return *n;
  return fail(wrong_type(i, "an integer"));
}

Result<std::optional<std::int64_t>> Row::strict_opt_i64(std::size_t i) const {
  if (i < values_.size() && is_null(i)) return std::optional<std::int64_t>();
  HOLVEX_TRY(auto n, strict_i64(i));
  return std::optional<std::int64_t>(n);
}

Result<std::int32_t> Row::strict_i32(std::size_t i) const {
  HOLVEX_TRY(auto n, strict_i64(i));
  // The range is checked on the 64-bit value before narrowing: 2147483647 passes, while 2147483648
  // is an error and does not wrap to a negative number.
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return fail(AppError::Database("{} holds {}, out of the 32-bit range", describe_column(i), n));
  return static_cast<std::int32_t>(n);
}

Result<std::optional<std::int32_t>> Row::strict_opt_i32(std::size_t i) const {
  if (i < values_.size() && is_null(i)) return std::optional<std::int32_t>();
  HOLVEX_TRY(auto n, strict_i32(i));
  return std::optional<std::int32_t>(n);
}

Result<double> Row::strict_f64(std::size_t i) const {
  if (i < values_.size()) {
    if (const auto* d = std::get_if<double>(&values_[i])) return *d;
    // Integers are exact as doubles up to 2^53; larger ones may be rounded.
    if (const auto* n = std::get_if<std::int64_t>(&values_[i])) return static_cast<double>(*n);
  }
  return fail(wrong_type(i, "a number"));
}

Result<std::optional<double>> Row::strict_opt_f64(std::size_t i) const {
  if (i < values_.size() && is_null(i)) return std::optional<double>();
  HOLVEX_TRY(auto d, strict_f64(i));
  return std::optional<double>(d);
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is finalised before its pointer is overwritten, or it would leak.
    // The self-assignment test keeps this from destroying the very statement being moved.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    // Leaves the source without a statement, so its destructor finalises nothing and each handle
    // has one owner.
    stmt_ = std::exchange(o.stmt_, nullptr);
    columns_ = std::move(o.columns_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(int index, const Param& p) {
  if (!stmt_) return fail(AppError::Database("statement not prepared"));
  int rc = SQLITE_OK;
  // SQLITE_TRANSIENT makes SQLite copy text and blobs during the call, so the Param may be gone by
  // the time the statement is stepped.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) rc = sqlite3_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<T, std::int64_t>) rc = sqlite3_bind_int64(stmt_, index, v);
        else if constexpr (std::is_same_v<T, double>) rc = sqlite3_bind_double(stmt_, index, v);
        else if constexpr (std::is_same_v<T, std::string>)
          rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else if (v.empty()) rc = sqlite3_bind_zeroblob(stmt_, index, 0);  // a null pointer would bind NULL
        else rc = sqlite3_bind_blob64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT);
      },
      p.v);
  // An index with no placeholder in the SQL is an error from SQLite, so passing too many
  // parameters fails. Passing too few does not: placeholders left unbound read as NULL.
  if (rc != SQLITE_OK) return fail(db_error(db_));
  return {};
}

Result<void> Statement::bind_all(Params params) {
  // SQLite numbers parameters from 1, unlike result columns, which start at 0.
  int i = 1;
  for (const auto& p : params) HOLVEX_TRY_VOID(bind(i++, p));
  return {};
}

Result<void> Statement::bind_all(const std::vector<Param>& params) {
  int i = 1;
  for (const auto& p : params) HOLVEX_TRY_VOID(bind(i++, p));
  return {};
}

Result<bool> Statement::step() {
  if (!stmt_) return fail(AppError::Database("statement not prepared"));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken at once, before the reset or finalise that follows can change it.
  return fail(db_error(db_));
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

// Valid only after step() has returned true. The values are copied because SQLite's text and blob
// pointers last only until the next step, reset or finalise.
Row Statement::row() const {
  std::vector<Value> values;
  const int n = column_count();
  values.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i))); break;
      case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt_, i)); break;
      case SQLITE_TEXT: {
        // The text is fetched before its length, since the fetch may convert the value and change
        // its byte count. Using the length keeps any zero bytes inside the text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        const int len = sqlite3_column_bytes(stmt_, i);
        values.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(len)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        const int len = sqlite3_column_bytes(stmt_, i);
        // SQLite answers a null pointer for a blob of length zero; it becomes an empty Blob, which
        // stays distinct from NULL.
        values.emplace_back(p ? Blob(p, p + len) : Blob());
        break;
      }
      default: values.emplace_back(nullptr); break;
    }
  }
  // Built once and then shared by each Row of this statement, so a thousand rows hold one list of
  // names. The shared pointer lets rows outlive the statement.
  if (!columns_) {
    auto columns = std::make_shared<std::vector<ColumnOrigin>>();
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      // Null for an expression such as count(*), which is stored as an empty table name.
      const char* table = sqlite3_column_table_name(stmt_, i);
      columns->push_back({name ? name : "", table ? table : ""});
    }
    columns_ = std::move(columns);
  }
  return Row(std::move(values), columns_);
}

Result<void> Statement::reset() {
  if (!stmt_) return fail(AppError::Database("statement not prepared"));
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the old bindings. Clearing them stops a value from one run reaching the
  // next and frees the copies SQLite made.
  sqlite3_clear_bindings(stmt_);
  return {};
}

// ---- Connection ----

AppError Connection::last_error() const { return db_error(db_); }

Result<void> Connection::exec_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  // The batch stops at its first failing statement. Those before it keep their effect unless a
  // surrounding transaction is rolled back.
  if (rc != SQLITE_OK) {
    // Copied before sqlite3_free releases SQLite's own buffer.
    std::string detail = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(AppError::Database(std::move(detail)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(db_error(db_));
  }
  // Blank or comment-only SQL prepares without an error but yields no statement.
  if (!stmt) return fail(AppError::Database("empty statement"));
  return Statement(db_, stmt);
}

namespace {
// A template so that the initializer-list and vector overloads share one body; bind_all picks the
// matching form. The loop steps to the end because a statement with RETURNING produces rows before
// it is done.
template <class P>
Result<int> execute_impl(Connection& c, std::string_view sql, const P& params) {
  HOLVEX_TRY(auto st, c.prepare(sql));
  HOLVEX_TRY_VOID(st.bind_all(params));
  while (true) {
    HOLVEX_TRY(bool more, st.step());
    if (!more) break;
  }
  // SQLite updates this count only for INSERT, UPDATE and DELETE; after another kind of statement
  // it is still the count of an earlier one.
  return c.changes();
}

// The rows of a bound statement, stepped to its end.
template <class P>
Result<std::vector<Row>> bound_rows(Statement& st, const P& params) {
  // The statement must be new or reset, since SQLite refuses to bind to one that is still being
  // stepped.
  HOLVEX_TRY_VOID(st.bind_all(params));
  std::vector<Row> rows;
  while (true) {
    HOLVEX_TRY(bool more, st.step());
    if (!more) break;
    rows.push_back(st.row());
  }
  return rows;
}

template <class P>
Result<std::vector<Row>> query_impl(Connection& c, std::string_view sql, const P& params) {
  HOLVEX_TRY(auto st, c.prepare(sql));
  return bound_rows(st, params);
}
}  // namespace

Result<int> Connection::execute(std::string_view sql, Params params) { return execute_impl(*this, sql, params); }
Result<int> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
  return execute_impl(*this, sql, params);
}
Result<std::vector<Row>> Connection::query(std::string_view sql, Params params) { return query_impl(*this, sql, params); }
Result<std::vector<Row>> Connection::query(std::string_view sql, const std::vector<Param>& params) {
  return query_impl(*this, sql, params);
}

Result<std::optional<Row>> Connection::query_opt(std::string_view sql, Params params) {
  HOLVEX_TRY(auto st, prepare(sql));
  HOLVEX_TRY_VOID(st.bind_all(params));
  // Steps once only, so further rows are neither read nor reported. The statement is finalised on
  // return, and the Row keeps its own copy.
  HOLVEX_TRY(bool has, st.step());
  if (!has) return std::optional<Row>();
  return std::optional<Row>(st.row());
}

namespace {
// Runs a cached statement and leaves it reset for its next use, whatever the outcome.
template <class F>
auto run_cached(Connection& c, StatementCache* cache, std::string_view sql, F&& body)
    -> decltype(body(std::declval<Statement&>())) {
  // Without a cache the statement lives for this call only, so there is nothing to reset.
  if (!cache) {
    HOLVEX_TRY(auto st, c.prepare(sql));
    return body(st);
  }
  // The map's transparent comparison looks up the string_view directly; a string is built only
  // when a new entry is stored. The key is the exact text, so SQL differing by one space is a
  // separate entry.
  auto it = cache->find(sql);
  if (it == cache->end()) {
    // A failed prepare returns before anything is stored, so the cache never holds an empty
    // statement.
    HOLVEX_TRY(auto st, c.prepare(sql));
    it = cache->emplace(std::string(sql), std::move(st)).first;
  }
  Statement& st = it->second;
  // The result must be complete before the reset below, which invalidates the current row. The
  // body copies its rows, so they survive it.
  auto out = body(st);
  // reset() answers the last step's error again, which `out` already carries.
  (void)st.reset();
  return out;
}
}  // namespace

Result<std::vector<Row>> Connection::query_cached(std::string_view sql, Params params) {
  return run_cached(*this, cache_, sql, [&](Statement& st) { return bound_rows(st, params); });
}

Result<std::vector<Row>> Connection::query_cached(std::string_view sql, const std::vector<Param>& params) {
  return run_cached(*this, cache_, sql, [&](Statement& st) -> Result<std::vector<Row>> {
    HOLVEX_TRY_VOID(st.bind_all(params));
    std::vector<Row> rows;
    while (true) {
      HOLVEX_TRY(bool more, st.step());
      if (!more) break;
      rows.push_back(st.row());
    }
    return rows;
  });
}

Result<std::optional<Row>> Connection::query_opt_cached(std::string_view sql, Params params) {
  return run_cached(*this, cache_, sql, [&](Statement& st) -> Result<std::optional<Row>> {
    HOLVEX_TRY_VOID(st.bind_all(params));
    // Stopping at the first row leaves the statement active; the reset in run_cached ends it, so
    // it does not keep a read open on the database.
    HOLVEX_TRY(bool has, st.step());
    if (!has) return std::optional<Row>();
    return std::optional<Row>(st.row());
  });
}

Result<int> Connection::execute_cached(std::string_view sql, Params params) {
  return run_cached(*this, cache_, sql, [&](Statement& st) -> Result<int> {
    HOLVEX_TRY_VOID(st.bind_all(params));
    while (true) {
      HOLVEX_TRY(bool more, st.step());
      if (!more) break;
    }
    // Read before run_cached resets the statement; the reset leaves the count unchanged.
    return changes();
  });
}

Result<Row> Connection::query_one(std::string_view sql, Params params) {
  HOLVEX_TRY(auto r, query_opt(sql, params));
  if (!r) return fail(AppError::Database("Query returned no rows"));
  return std::move(*r);
}

std::int64_t Connection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
// SQLite turns autocommit off between BEGIN and the COMMIT or ROLLBACK that ends it.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_quietly() {
  // Some errors, such as a full disk, can make SQLite roll back by itself. The test avoids a
  // second ROLLBACK, which would fail with no transaction open.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Database ----

Result<std::shared_ptr<Database>> Database::open_impl(const std::filesystem::path& path, bool migrate) {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own lock on the connection, so the Database mutex is what keeps
  // threads apart. With the URI flag, a path that begins with "file:" is read as a URI.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails. Its message is read before the close,
    // and closing a null handle does nothing.
    AppError e = raw ? db_error(raw) : AppError::Database(sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return fail(std::move(e));
  }
  // Has no statement cache, so statements prepared during the migrations are not kept and cannot
  // hold the handle open if it is closed below.
  Connection c(raw);
  if (auto s = c.exec_batch(kSettings); !s) {
    sqlite3_close_v2(raw);
    return fail(s.error());
  }
  if (migrate) {
    if (auto m = run_migrations(c); !m) {
      // A failed migration may leave its transaction open; it is undone before the handle closes.
      c.rollback_quietly();
      sqlite3_close_v2(raw);
      return fail(m.error());
    }
  }
  // The constructor is private, so std::make_shared could not call it. From here the Database owns
  // the handle and closes it.
  return std::shared_ptr<Database>(new Database(raw, path));
}

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) { return open_impl(path, true); }
Result<std::shared_ptr<Database>> Database::open_unmigrated(const std::filesystem::path& path) {
  return open_impl(path, false);
}

Database::~Database() {
  // Members are destroyed after this body runs, so without the clear the statements would be
  // finalised after the close call, and SQLite would keep the connection alive until then.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Database::exec_batch(std::string_view sql) {
  return with([&](Connection& c) { return c.exec_batch(sql); });
}
Result<int> Database::execute(std::string_view sql, Params params) {
  return with([&](Connection& c) { return c.execute(sql, params); });
}
Result<std::vector<Row>> Database::query(std::string_view sql, Params params) {
  return with([&](Connection& c) { return c.query(sql, params); });
}
Result<Row> Database::query_one(std::string_view sql, Params params) {
  return with([&](Connection& c) { return c.query_one(sql, params); });
}
Result<std::optional<Row>> Database::query_opt(std::string_view sql, Params params) {
  return with([&](Connection& c) { return c.query_opt(sql, params); });
}
Result<std::int64_t> Database::insert(std::string_view sql, Params params) {
  return with([&](Connection& c) -> Result<std::int64_t> {
    HOLVEX_TRY_VOID(c.execute(sql, params));
    // The id belongs to the connection, not to the statement, so another thread's insert could
    // replace it if the mutex were released first. An insert that adds no row, as with ON CONFLICT
    // DO NOTHING, leaves the id of an earlier one.
    return c.last_insert_id();
  });
}

}  // namespace holvex::db
