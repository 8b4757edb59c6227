#pragma once
// A record's fields declared once, beside the struct, in its namespace:
//
//   inline constexpr auto fields_of(std::type_identity<Lens>) {
//     return base::fields<Lens>("Lens",
//         base::field("name", &Lens::name),
//         base::field("focal_mm", &Lens::focal_mm));
//   }
//
// From that table come the record's JSON writer (`base::write_fields(lens)`, keys in declared
// order, absent optionals as null, doubles through json_number; `row_only_field` members left
// out), its TypeScript interface (`base::ts_interface<Lens>()`) and, in db/record.hpp, its row
// reader and column list.
// A member type the table cannot write by itself (an enumeration, a variant) is written by
// its own `to_json()` or a `field_json(value)` beside it, and named to TypeScript by a
// `ts_type(std::type_identity<T>)` beside it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace holvex::base {

template <class T, class M>
struct Field {
  std::string_view name;
  M T::* member;
  // A field written to JSON but kept in no column (a value the row reader does not fill).
  bool json_only = false;
  // An optional member left out of the JSON object while empty (instead of written as null).
  bool omit_empty = false;
  // A field kept in its column but never written to JSON (a value only the store uses).
  bool row_only = false;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::* member) {
  return {name, member, false};
}
template <class T, class M>
constexpr Field<T, M> json_only_field(std::string_view name, M T::* member) {
  return {name, member, true};
}
// An optional member that only some payloads carry: absent from the object while empty.
template <class T, class M>
constexpr Field<T, std::optional<M>> omitted_when_empty(std::string_view name, std::optional<M> T::* member) {
  return {name, member, true, true};
}
template <class T, class M>
constexpr Field<T, M> row_only_field(std::string_view name, M T::* member) {
  return {name, member, false, false, true};
}

template <class T, class... F>
struct FieldTable {
  std::string_view name;  // the record's name in TypeScript
  std::tuple<F...> list;
  static constexpr std::size_t size = sizeof...(F);
};

template <class T, class... M>
constexpr FieldTable<T, Field<T, M>...> fields(std::string_view name, Field<T, M>... f) {
  return {name, std::tuple<Field<T, M>...>(f...)};
}

namespace fields_detail {

template <class T>
concept HasFields = requires { fields_of(std::type_identity<T>{}); };
template <class T>
concept HasToJson = requires(const T& v) {
  { v.to_json() } -> std::convertible_to<ojson>;
};
template <class T>
concept HasTsType = requires { ts_type(std::type_identity<T>{}); };

template <class T>
struct Kind {
  static constexpr int v = 0;
};
template <class T>
struct Kind<std::optional<T>> {
  static constexpr int v = 1;
  using E = T;
};
template <class T>
struct Kind<std::vector<T>> {
  static constexpr int v = 2;
  using E = T;
};
template <class T, std::size_t N>
struct Kind<std::array<T, N>> {
  static constexpr int v = 2;
  using E = T;
};
template <class T>
struct Kind<std::map<std::string, T>> {
  static constexpr int v = 3;
  using E = T;
};
template <class A, class B>
struct Kind<std::pair<A, B>> {
  static constexpr int v = 4;
};

}  // namespace fields_detail

template <class T>
  requires fields_detail::HasFields<T>
constexpr auto field_table() {
  return fields_of(std::type_identity<T>{});
}

template <class T>
ojson write_field_value(const T& v);

// The record as a JSON object, keys in declared order.
template <class T>
  requires fields_detail::HasFields<T>
ojson write_fields(const T& v) {
  ojson o = ojson::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.row_only) return;
              if constexpr (fields_detail::Kind<std::remove_cvref_t<decltype(v.*(f.member))>>::v == 1)
                if (f.omit_empty && !(v.*(f.member))) return;
              o[std::string(f.name)] = write_field_value(v.*(f.member));
            }(),
            ...);
      },
      field_table<T>().list);
  return o;
}

template <class T>
ojson write_field_value(const T& v) {
  using K = fields_detail::Kind<T>;
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return ojson(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return json_number(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return ojson(v);
  } else if constexpr (std::is_same_v<T, ojson>) {
    return v;
  } else if constexpr (std::is_same_v<T, json>) {
    return to_ordered(v);
  } else if constexpr (K::v == 1) {
    return v ? write_field_value(*v) : ojson(nullptr);
  } else if constexpr (K::v == 2) {
    ojson a = ojson::array();
    for (const auto& e : v) a.push_back(write_field_value(e));
    return a;
  } else if constexpr (K::v == 3) {
    ojson m = ojson::object();
    for (const auto& [k, e] : v) m[k] = write_field_value(e);
    return m;
  } else if constexpr (K::v == 4) {
    return ojson::array({write_field_value(v.first), write_field_value(v.second)});
  } else if constexpr (fields_detail::HasFields<T>) {
    return write_fields(v);
  } else if constexpr (requires { field_json(v); }) {
    return field_json(v);
  } else if constexpr (fields_detail::HasToJson<T>) {
    return v.to_json();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this member: declare fields_of or to_json");
  }
}

// ---- TypeScript ----

// The TypeScript type of a member: "string", "number", "boolean", "T | null", "T[]",
// "Record<string, T>", "[A, B]", "unknown", a record's or a declared type's name.
template <class T>
std::string ts_type_of() {
  using K = fields_detail::Kind<T>;
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, ojson>) {
    return "unknown";
  } else if constexpr (K::v == 1) {
    return ts_type_of<typename K::E>() + " | null";
  } else if constexpr (K::v == 2) {
    std::string e = ts_type_of<typename K::E>();
    if (e.find(' ') != std::string::npos) e = "(" + e + ")";
    return e + "[]";
  } else if constexpr (K::v == 3) {
    return "Record<string, " + ts_type_of<typename K::E>() + ">";
  } else if constexpr (K::v == 4) {
    return "[" + ts_type_of<typename T::first_type>() + ", " + ts_type_of<typename T::second_type>() + "]";
  } else if constexpr (fields_detail::HasTsType<T>) {
    return std::string(ts_type(std::type_identity<T>{}));
  } else if constexpr (fields_detail::HasFields<T>) {
    return std::string(field_table<T>().name);
  } else {
    static_assert(sizeof(T) == 0, "no TypeScript name for this member: declare ts_type");
  }
}

// "export interface Name {\n  key: type;\n}\n".
template <class T>
  requires fields_detail::HasFields<T>
std::string ts_interface() {
  constexpr auto table = field_table<T>();
  std::string out = "export interface " + std::string(table.name) + " {\n";
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.row_only) return;
              using M = std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>;
              if constexpr (fields_detail::Kind<M>::v == 1) {
                if (f.omit_empty) {
                  out += "  " + std::string(f.name) + "?: " + ts_type_of<typename fields_detail::Kind<M>::E>() + ";\n";
                  return;
                }
              }
              out += "  " + std::string(f.name) + ": " + ts_type_of<M>() + ";\n";
            }(),
            ...);
      },
      table.list);
  return out + "}\n";
}

}  // namespace holvex::base
