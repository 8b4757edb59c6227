#pragma once
// The row side of a record's field table (base/fields.hpp): its table, its column list and
// its row reader. A record kept in a table names it beside its fields:
//
//   inline constexpr std::string_view db_table(std::type_identity<Lens>) { return "lenses"; }
//
// Columns are the fields in declared order (json_only fields left out), each column named as
// its field. `db::select_sql<Lens>()` is "SELECT name, focal_mm FROM lenses", and
// `db::read_row<Lens>(row)` reads one row of it through the strict accessors, so a value of
// the wrong type fails naming its column (unless the record says `db_rows_as_stored`, below).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "db/database.hpp"

namespace holvex::db {

template <class T>
concept TableRecord = requires {
  fields_of(std::type_identity<T>{});
  { db_table(std::type_identity<T>{}) } -> std::convertible_to<std::string_view>;
};

template <class T>
  requires TableRecord<T>
constexpr std::string_view table_name() {
  return db_table(std::type_identity<T>{});
}

// The member kinds a column holds, for the schema check: "TEXT", "INTEGER", "REAL".
struct ColumnDesc {
  std::string name;
  std::string sql_type;
  bool nullable = false;
};

namespace record_detail {

template <class M>
struct Column {
  static constexpr bool nullable = false;
  using V = M;
};
template <class M>
struct Column<std::optional<M>> {
  static constexpr bool nullable = true;
  using V = M;
};

template <class V>
constexpr std::string_view sql_type_of() {
  if constexpr (std::is_same_v<V, std::string>) return "TEXT";
  else if constexpr (std::is_integral_v<V>) return "INTEGER";
  else if constexpr (std::is_floating_point_v<V>) return "REAL";
  else static_assert(sizeof(V) == 0, "no column type for this member");
}

// Rows of a record that says `db_rows_as_stored` read as SQLite converts what they hold: a
// number in a text column as its text, a real in an integer column truncated, text that is no
// UTF-8 as it is (a JSON writer replaces what it cannot write). Tables whose rows were always
// read that way keep every stored row readable.
template <class T>
constexpr bool rows_as_stored() {
  if constexpr (requires { db_rows_as_stored(std::type_identity<T>{}); }) return db_rows_as_stored(std::type_identity<T>{});
  else return false;
}

template <class V>
Result<V> read_value_as_stored(const Row& r, std::size_t i) {
  if constexpr (std::is_same_v<V, std::string>) {
    return r.text(i);
  } else if constexpr (std::is_same_v<V, bool>) {
    return r.flag(i);
  } else if constexpr (std::is_integral_v<V>) {
    HOLVEX_TRY(const auto n, r.i64(i));
    if constexpr (std::is_unsigned_v<V>) {
      if (n < 0) return V{0};
      if (static_cast<std::uint64_t>(n) > std::numeric_limits<V>::max())
        return fail(AppError::Database("{} holds {}, out of range", r.describe_column(i), n));
    } else if constexpr (sizeof(V) < sizeof(std::int64_t)) {
      if (n < std::numeric_limits<V>::min() || n > std::numeric_limits<V>::max())
        return fail(AppError::Database("{} holds {}, out of range", r.describe_column(i), n));
    }
    return static_cast<V>(n);
  } else if constexpr (std::is_floating_point_v<V>) {
    return r.f64(i);
  } else {
    static_assert(sizeof(V) == 0, "no row reader for this member");
  }
}

template <class V, bool AsStored = false>
Result<V> read_value(const Row& r, std::size_t i) {
  if constexpr (AsStored) {
    return read_value_as_stored<V>(r, i);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return r.strict_text(i);
  } else if constexpr (std::is_same_v<V, bool>) {
    HOLVEX_TRY(const auto n, r.strict_i32(i));
    return n != 0;
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return r.strict_i32(i);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return r.strict_i64(i);
  } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
    // Counts and marks are stored signed; a negative one reads as 0.
    HOLVEX_TRY(const auto n, r.strict_i64(i));
    if (n < 0) return V{0};
    if (static_cast<std::uint64_t>(n) > std::numeric_limits<V>::max())
      return fail(AppError::Database("column {} holds {}, out of range", i, n));
    return static_cast<V>(n);
  } else if constexpr (std::is_floating_point_v<V>) {
    return r.strict_f64(i);
  } else {
    static_assert(sizeof(V) == 0, "no row reader for this member");
  }
}

template <bool AsStored, class M>
Result<void> read_member(const Row& r, std::size_t i, M& out) {
  using C = Column<M>;
  if constexpr (C::nullable) {
    if (i < r.size() && r.is_null(i)) {
      out.reset();
      return {};
    }
    HOLVEX_TRY(auto v, (read_value<typename C::V, AsStored>(r, i)));
    out = std::move(v);
  } else {
    HOLVEX_TRY(out, (read_value<M, AsStored>(r, i)));
  }
  return {};
}

}  // namespace record_detail

// The record's columns in declared order.
template <class T>
  requires TableRecord<T>
std::vector<ColumnDesc> columns() {
  std::vector<ColumnDesc> out;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.json_only) return;
              using M = std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>;
              using C = record_detail::Column<M>;
              out.push_back({std::string(f.name), std::string(record_detail::sql_type_of<typename C::V>()),
                             C::nullable});
            }(),
            ...);
      },
      base::field_table<T>().list);
  return out;
}

// "id, name, created_at".
template <class T>
  requires TableRecord<T>
std::string column_list() {
  std::string out;
  for (const auto& c : columns<T>()) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// "SELECT <columns> FROM <table>".
template <class T>
  requires TableRecord<T>
std::string select_sql() {
  return "SELECT " + column_list<T>() + " FROM " + std::string(table_name<T>());
}

// "INSERT INTO <table> (<columns>) VALUES (?1, ..., ?N)", bound by params_of(record); `verb`
// may name a conflict rule ("INSERT OR IGNORE").
template <class T>
requires TableRecord<T> std::string insert_sql(std::string_view verb = "INSERT") {
  std::string marks;
  const std::size_t n = columns<T>().size();
  for (std::size_t i = 1; i <= n; ++i) marks += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return std::string(verb) + " INTO " + std::string(table_name<T>()) + " (" + column_list<T>() + ") VALUES (" + marks +
         ")";
}

// The record's column values in column order.
template <class T>
  requires TableRecord<T>
std::vector<Param> params_of(const T& v) {
  std::vector<Param> out;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!f.json_only) out.emplace_back(v.*(f.member));
            }(),
            ...);
      },
      base::field_table<T>().list);
  return out;
}

// One row of select_sql<T>() (the columns in that order) as a T.
template <class T>
  requires TableRecord<T>
Result<T> read_row(const Row& r) {
  T out{};
  std::size_t i = 0;
  Result<void> status;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!status || f.json_only) return;
              status = record_detail::read_member<record_detail::rows_as_stored<T>()>(r, i++, out.*(f.member));
            }(),
            ...);
      },
      base::field_table<T>().list);
  if (!status) return fail(status.error());
  return out;
}

template <class T>
  requires TableRecord<T>
Result<std::vector<T>> read_rows(const std::vector<Row>& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    HOLVEX_TRY(auto v, read_row<T>(r));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace holvex::db
