#pragma once
// The strict JSON reader: records, sequences, maps, tuples, enums and optionals, read from
// text (faults placed "at line L column C") or from a parsed value, with one description of
// a value that does not fit ("invalid type: string \"x\", expected u32").
//
// Declaring the reader of a record: beside the struct, in its namespace,
//
//   inline auto json_record(std::type_identity<Lens>) {
//     auto r = base::json_record_desc("Lens",
//         base::json_field("name", &Lens::name),               // must be there
//         base::json_field("focal_mm", &Lens::focal_mm),       // std::optional: may be missing
//         base::json_field_or_default("tags", &Lens::tags));   // may be missing, even in array form
//     r.unknown = base::UnknownFields::Refuse;                 // unknown keys: ignored unless so
//     return r;
//   }
//
// and of an enumeration (a name, or {"Name": null}):
//
//   inline auto json_enum(std::type_identity<Mount>) {
//     return base::JsonEnumDesc<Mount>{&mount_names(), &mount_from_name};
//   }
//
// Then `base::read_json_text<std::vector<Lens>>(text, {AppError::Kind::Plugin})` reads a
// whole text, and `base::read_json_value<Lens>(value, {AppError::Kind::Plugin})` a parsed
// value. A record is accepted as an object (keys as declared, each at most once) or as an
// array of its fields in declared order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::base {

// ---- Faults ----

struct JsonError {
  std::string message;  // "missing field `name`"
  std::string path;     // the field being read, "mhl_files[0].file_count"; empty at the top
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
  // The message, after "path: " when asked and there is one, before " at line L column C"
  // when placed.
  std::string text(bool with_path = false) const;
  // A fault of a reader's own, not tied to a place in the input.
  static JsonError of(std::string message) {
    JsonError e;
    e.message = std::move(message);
    return e;
  }
};
template <class T>
using JsonResult = std::expected<T, JsonError>;

// How a value that does not fit is named: "null", "boolean `true`", "integer `3`",
// "floating point `1.5`", "string \"x\"" (JSON-quoted), "sequence", "map".
std::string describe_json_value(const json& v);
// "invalid type: integer `3`, expected a string".
std::string invalid_type_text(const json& found, std::string_view expected);
// A fault of settings a person wrote (a workflow step's, an output profile's) in their words:
// "“container” is missing", "“width” is the text "wide" where a whole number is wanted",
// "“wav” is not one of Wav24, Bwf24". A fault of another shape comes back as it was.
std::string settings_fault_words(std::string_view fault);

// ---- Sources ----

// A small non-owning callable reference (the reader's callbacks never outlive a call).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
  void* obj_;
  R (*call_)(void*, A...);
};

// Whether a record's field may be missing: never, when the object lacks it (an optional),
// or always (it keeps its initial value).
enum class Presence : std::uint8_t { Required, Optional, Defaulted };
// Ignore reads an unknown key's value like any other (its containers count towards the
// nesting limit); Skip only checks that it is well-formed, at any depth; Refuse fails.
enum class UnknownFields : std::uint8_t { Ignore, Skip, Refuse };

struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::span<const Presence> presence;
  UnknownFields unknown = UnknownFields::Ignore;
};

// Where values come from: the text reader or a parsed value. Each call reads one value.
class JsonSource {
public:
  virtual ~JsonSource() = default;

  // Takes a null if one is next; false (nothing taken) otherwise.
  virtual JsonResult<bool> null() = 0;
  virtual JsonResult<std::string> string() = 0;
  virtual JsonResult<bool> boolean() = 0;
  // `word` names the type in faults: "u8", "u32", "usize".
  virtual JsonResult<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view word) = 0;
  virtual JsonResult<std::int64_t> signed_int(std::int64_t min, std::int64_t max, std::string_view word) = 0;
  virtual JsonResult<double> float64() = 0;
  // Any value as it stands.
  virtual JsonResult<json> value() = 0;
  virtual JsonResult<void> sequence(FnRef<JsonResult<void>()> element) = 0;
  // An array of exactly `size` elements.
  virtual JsonResult<void> tuple(std::size_t size, FnRef<JsonResult<void>(std::size_t)> element) = 0;
  virtual JsonResult<void> map(FnRef<JsonResult<void>(const std::string& key)> entry) = 0;
  // Calls `field(k)` for each field present, then checks what is missing.
  virtual JsonResult<void> record(const RecordShape& shape, FnRef<JsonResult<void>(std::size_t)> field) = 0;
  // The index of the variant named.
  virtual JsonResult<std::size_t> variant(const std::vector<std::string>& names) = 0;
  // A fault about a value just taken with value().
  virtual JsonError invalid_type(const json& found, std::string_view expected) = 0;

protected:
  // Faults name the field being read when the caller wants it.
  explicit JsonSource(bool track_path) : track_path_(track_path) {}
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop();
  JsonError fault(std::string message) const;

private:
  bool track_path_;
  std::vector<std::size_t> marks_;
  std::string path_;
};

// ---- Declarations ----

template <class T, class M>
struct JsonField {
  std::string_view key;
  M T::* member;
  Presence presence;
};

template <class M>
inline constexpr bool kIsOptional = false;
template <class M>
inline constexpr bool kIsOptional<std::optional<M>> = true;

template <class T, class M>
constexpr JsonField<T, M> json_field(std::string_view key, M T::* member) {
  return {key, member, kIsOptional<M> ? Presence::Optional : Presence::Required};
}
template <class T, class M>
constexpr JsonField<T, M> json_field_or_default(std::string_view key, M T::* member) {
  return {key, member, Presence::Defaulted};
}

template <class T, class... Fields>
struct JsonRecordDesc {
  std::string_view name;
  std::tuple<Fields...> fields;
  UnknownFields unknown = UnknownFields::Ignore;
  // The value fields start from (a default-constructed T when not given).
  T (*initial)() = nullptr;
};

template <class T, class... M>
JsonRecordDesc<T, JsonField<T, M>...> json_record_desc(std::string_view name, JsonField<T, M>... fields) {
  return {name, std::tuple<JsonField<T, M>...>(fields...)};
}

template <class E>
struct JsonEnumDesc {
  const std::vector<std::string>* names;
  std::optional<E> (*from_name)(std::string_view);
};

namespace json_detail {

template <class T>
concept Record = requires { json_record(std::type_identity<T>{}); };
template <class T>
concept Enum = requires { json_enum(std::type_identity<T>{}); };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class I>
constexpr std::string_view int_word() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

}  // namespace json_detail

// Reads one value of type T into `out`.
template <class T>
JsonResult<void> read_into(JsonSource& s, T& out);

namespace json_detail {

template <class T, class Desc, std::size_t... I>
JsonResult<void> read_record(JsonSource& s, const Desc& desc, T& out, std::index_sequence<I...>) {
  static constexpr std::size_t N = sizeof...(I);
  const std::array<std::string_view, N> keys{std::get<I>(desc.fields).key...};
  const std::array<Presence, N> presence{std::get<I>(desc.fields).presence...};
  const RecordShape shape{desc.name, keys, presence, desc.unknown};
  return s.record(shape, [&](std::size_t k) -> JsonResult<void> {
    JsonResult<void> r;
    ((k == I ? (r = read_into(s, out.*(std::get<I>(desc.fields).member)), 0) : 0), ...);
    return r;
  });
}

}  // namespace json_detail

template <class T>
JsonResult<void> read_into(JsonSource& s, T& out) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, bool>) {
    HOLVEX_TRY(out, s.boolean());
  } else if constexpr (std::is_same_v<T, std::string>) {
    HOLVEX_TRY(out, s.string());
  } else if constexpr (std::is_same_v<T, json>) {
    HOLVEX_TRY(out, s.value());
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    HOLVEX_TRY(auto v, s.unsigned_int(std::numeric_limits<T>::max(), int_word<T>()));
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    HOLVEX_TRY(auto v, s.signed_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_word<T>()));
    out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    HOLVEX_TRY(out, s.float64());
  } else if constexpr (std::is_same_v<T, float>) {
    HOLVEX_TRY(const double v, s.float64());
    out = static_cast<float>(v);
  } else if constexpr (kIsOptional<T>) {
    HOLVEX_TRY(const bool is_null, s.null());
    if (is_null) {
      out.reset();
    } else {
      typename T::value_type v{};
      HOLVEX_TRY_VOID(read_into(s, v));
      out = std::move(v);
    }
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    return s.sequence([&]() -> JsonResult<void> {
      typename T::value_type v{};
      HOLVEX_TRY_VOID(read_into(s, v));
      out.push_back(std::move(v));
      return {};
    });
  } else if constexpr (IsStringMap<T>::value) {
    out.clear();
    return s.map([&](const std::string& key) -> JsonResult<void> {
      typename T::mapped_type v{};
      HOLVEX_TRY_VOID(read_into(s, v));
      out[key] = std::move(v);
      return {};
    });
  } else if constexpr (IsPair<T>::value) {
    return s.tuple(2, [&](std::size_t k) { return k == 0 ? read_into(s, out.first) : read_into(s, out.second); });
  } else if constexpr (Enum<T>) {
    static const auto desc = json_enum(std::type_identity<T>{});
    HOLVEX_TRY(const std::size_t k, s.variant(*desc.names));
    const auto v = desc.from_name((*desc.names)[k]);
    if (v) out = *v;
  } else if constexpr (Record<T>) {
    static const auto desc = json_record(std::type_identity<T>{});
    if (desc.initial) out = desc.initial();
    return read_record(s, desc, out,
                       std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(desc.fields)>>>{});
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type: declare json_record or json_enum");
  }
  return {};
}

// ---- Reading ----

struct JsonReadOptions {
  AppError::Kind kind;     // the kind of the AppError a fault becomes
  bool with_path = false;  // the fault names the field ("mhl_files[0].file_count: ...")
};

// A value parsed from text, with the keys its objects gave more than once (a parsed value
// keeps the last). Reading it as a record refuses a repeated field; anywhere else the last
// value counts. Move-only: the notes point into the value.
struct ParsedJson {
  json value;
  std::unordered_map<const void*, std::vector<std::string>> repeated;

  ParsedJson() = default;
  ParsedJson(ParsedJson&&) = default;
  ParsedJson& operator=(ParsedJson&&) = default;
  ParsedJson(const ParsedJson&) = delete;
  ParsedJson& operator=(const ParsedJson&) = delete;
};

// The whole text as one value; a fault is "parse error: <what> at line L column C".
Result<ParsedJson> parse_json_text(std::string_view text, AppError::Kind kind);

// The text's one JSON value, or nothing when it holds none (malformed, more than one value,
// or nested deeper than parse_json_text takes): for outside texts that count only as JSON.
std::optional<json> json_value_or_none(std::string_view text);

// Refuses a text whose arrays and objects nest deeper than parse_json_text takes, with the
// reader's own fault, whatever else the text holds; any other text passes unread. For texts
// kept to be read later (a job's payload): nothing too deep to read is ever stored.
Result<void> refuse_deep_json_text(std::string_view text, AppError::Kind kind);

namespace json_detail {
using Body = FnRef<JsonResult<void>(JsonSource&)>;
// Runs `body` on a source over the text, then refuses anything but white space after it.
JsonResult<void> read_text(std::string_view text, bool track_path, Body body);
JsonResult<void> read_value(const json& value, const ParsedJson* parsed, bool track_path, Body body);
}  // namespace json_detail

// Reads the whole text as a T, faults placed in the text.
template <class T>
Result<T> read_json_text(std::string_view text, JsonReadOptions o) {
  T out{};
  auto r = json_detail::read_text(text, o.with_path, [&](JsonSource& s) { return read_into(s, out); });
  if (!r) return fail(AppError(o.kind, r.error().text(o.with_path)));
  return out;
}

// Reads a parsed value as a T; faults carry no position.
template <class T>
Result<T> read_json_value(const json& value, JsonReadOptions o) {
  T out{};
  auto r = json_detail::read_value(value, nullptr, o.with_path, [&](JsonSource& s) { return read_into(s, out); });
  if (!r) return fail(AppError(o.kind, r.error().text(o.with_path)));
  return out;
}
template <class T>
Result<T> read_json_value(const ParsedJson& parsed, JsonReadOptions o) {
  T out{};
  auto r =
      json_detail::read_value(parsed.value, &parsed, o.with_path, [&](JsonSource& s) { return read_into(s, out); });
  if (!r) return fail(AppError(o.kind, r.error().text(o.with_path)));
  return out;
}

// A value source for readers that walk a parsed value by hand (the bridge's argument types).
JsonResult<void> with_json_value_source(const json& value, json_detail::Body body);

}  // namespace holvex::base
