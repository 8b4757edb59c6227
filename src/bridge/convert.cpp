/*
 * Parses type texts such as "Vec<u8>" into TypeDesc trees and converts JSON values against them.
 * TypeDesc::parse builds a tree, and the registry maps a name to a schema whose record fields hold
 * such trees. convert_value opens a reader over the JSON value; convert then walks tree and reader
 * together, calling itself for elements and convert_record for records. Names are looked up during
 * conversion, not parsing, so a record's field may name a type registered later, or the record
 * itself.
 */
#include "bridge/convert.hpp"

#include "base/json_reader.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace holvex::bridge {

namespace {

// Recursive descent that consumes its text from the front of `t`, so the caller goes on where it
// stopped. For "Vec<Option<u8>>" the outer call takes "Vec<", the inner one "Option<u8>", and the
// last ">" is left for the outer call. Spaces may precede a name or ">", but not "<".
std::shared_ptr<const TypeDesc> parse_type(std::string_view& t) {
  auto trim = [](std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  };
  trim(t);
  std::size_t n = 0;
  while (n < t.size() && (std::isalnum(static_cast<unsigned char>(t[n])) || t[n] == '_')) ++n;
  // Also catches a missing element type: for "Vec<>" the inner call starts at ">" and finds no
  // name.
  if (n == 0) throw std::invalid_argument("bad type text");
  std::string head(t.substr(0, n));
  t.remove_prefix(n);
  auto d = std::make_shared<TypeDesc>();
  if (head == "Vec" || head == "Option" || head == "Default" || head == "Pair") {
    if (t.empty() || t.front() != '<') throw std::invalid_argument("expected <");
    t.remove_prefix(1);
    d->elem = parse_type(t);
    trim(t);
    if (t.empty() || t.front() != '>') throw std::invalid_argument("expected >");
    t.remove_prefix(1);
    d->kind = head == "Vec"       ? TypeDesc::Kind::List
              : head == "Pair"    ? TypeDesc::Kind::Pair
              : head == "Default" ? TypeDesc::Kind::Default
                                  : TypeDesc::Kind::Optional;
    return d;
  }
  static const std::map<std::string, TypeDesc::Kind, std::less<>> kPrims = {
      {"string", TypeDesc::Kind::String}, {"bool", TypeDesc::Kind::Bool}, {"u8", TypeDesc::Kind::U8},
      {"u16", TypeDesc::Kind::U16},       {"u32", TypeDesc::Kind::U32},   {"i32", TypeDesc::Kind::I32},
      {"i64", TypeDesc::Kind::I64},       {"u64", TypeDesc::Kind::U64},   {"usize", TypeDesc::Kind::Usize},
      {"f64", TypeDesc::Kind::F64},       {"json", TypeDesc::Kind::Json},
  };
  if (auto it = kPrims.find(head); it != kPrims.end()) {
    d->kind = it->second;
    return d;
  }
  // A misspelt primitive such as "strng" lands here too; it parses, and fails only when a value is
  // converted and the registry does not know the name.
  d->name = head;
  // Records and enumerations are told apart when the value is converted.
  d->kind = TypeDesc::Kind::Record;
  return d;
}

using base::JsonResult;
using base::JsonSource;

JsonResult<json> convert(JsonSource& s, const TypeDesc& t);

JsonResult<json> convert_record(JsonSource& s, const RecordSchema& r) {
  // With no declared fields, the value is passed on whole and only its outer shape is checked.
  if (r.opaque) {
    HOLVEX_TRY(json v, s.value());
    if (v.is_object() || v.is_array()) return v;
    return std::unexpected(s.invalid_type(v, "struct " + r.name));
  }
  // `keys` and `presence` stay parallel to r.fields, because the reader hands back a position that
  // indexes the fields. The views in `keys` point into the schema's own strings.
  std::vector<std::string_view> keys;
  std::vector<base::Presence> presence;
  json out = json::object();
  for (const auto& f : r.fields) {
    keys.push_back(f.key);
    // Only the outermost kind decides. With fields a: Option<u8> and b: Default<u8>, an empty
    // object gives {"a": null}: b stays out, so its owner can tell that it was omitted.
    const bool optional = f.desc->kind == TypeDesc::Kind::Optional;
    const bool defaulted = f.desc->kind == TypeDesc::Kind::Default;
    presence.push_back(optional ? base::Presence::Optional
                       : defaulted ? base::Presence::Defaulted
                                   : base::Presence::Required);
    // An absent optional reads as null.
    if (optional) out[f.key] = nullptr;
  }
  const base::RecordShape shape{r.name, keys, presence};
  HOLVEX_TRY_VOID(s.record(shape, [&](std::size_t k) -> JsonResult<void> {
    HOLVEX_TRY(out[r.fields[k].key], convert(s, *r.fields[k].desc));
    return {};
  }));
  return out;
}

JsonResult<json> convert(JsonSource& s, const TypeDesc& t) {
  using K = TypeDesc::Kind;
  // Lifts a reader result of some value type to JsonResult<json>, passing an error through
  // unchanged.
  auto as_json = [](auto r) -> JsonResult<json> {
    if (!r) return std::unexpected(std::move(r).error());
    return json(*r);
  };
  switch (t.kind) {
    case K::String: return as_json(s.string());
    case K::Bool: return as_json(s.boolean());
    case K::U8: return as_json(s.unsigned_int(255, "u8"));
    case K::U16: return as_json(s.unsigned_int(65535, "u16"));
    case K::U32: return as_json(s.unsigned_int(4294967295ULL, "u32"));
    case K::U64: return as_json(s.unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64"));
    // Takes the full 64-bit range whatever the platform's own size type; only the name given to
    // the reader differs from u64.
    case K::Usize: return as_json(s.unsigned_int(std::numeric_limits<std::uint64_t>::max(), "usize"));
    case K::I32:
      return as_json(
          s.signed_int(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"));
    case K::I64:
      return as_json(
          s.signed_int(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64"));
    case K::F64: return as_json(s.float64());
    case K::Json: return s.value();
    case K::Optional: {
      // Relies on null() leaving a non-null value unread, since the element conversion then reads
      // from the same place.
      HOLVEX_TRY(const bool is_null, s.null());
      if (is_null) return json(nullptr);
      return convert(s, *t.elem);
    }
    // Being left out is settled by the enclosing record; a value that is present must satisfy the
    // element type, so null passes only if that type takes it.
    case K::Default: return convert(s, *t.elem);
    case K::List:
    // Both kinds yield an array. Pair fixes the length at two with one element type, so Pair<u32>
    // turns [1, 2] into [1, 2].
    case K::Pair: {
      json out = json::array();
      auto element = [&]() -> JsonResult<void> {
        HOLVEX_TRY(json e, convert(s, *t.elem));
        out.push_back(std::move(e));
        return {};
      };
      if (t.kind == K::List) HOLVEX_TRY_VOID(s.sequence(element));
      else HOLVEX_TRY_VOID(s.tuple(2, [&](std::size_t) { return element(); }));
      return out;
    }
    case K::Record:
    case K::Enum: {
      // parse never produces Enum, so both kinds go through the same lookup; a name registered as
      // both is read as a record.
      const auto& reg = TypeRegistry::instance();
      if (const auto* r = reg.record(t.name)) return convert_record(s, *r);
      if (const auto* e = reg.enumeration(t.name)) {
        // The reader gives the variant's index, and the converted value is that variant's name as
        // a string.
        HOLVEX_TRY(const std::size_t k, s.variant(e->variants));
        return json(e->variants[k]);
      }
      return std::unexpected(base::JsonError::of(fmt::format("unknown argument type {}", t.name)));
    }
  }
  return std::unexpected(base::JsonError::of("unsupported type"));
}

}  // namespace

// The whole text must be one type: spaces may follow it, but anything else, as in "u8>", throws
// std::invalid_argument.
std::shared_ptr<const TypeDesc> TypeDesc::parse(std::string_view text) {
  std::string_view t = text;
  auto d = parse_type(t);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  if (!t.empty()) throw std::invalid_argument("trailing text in type");
  return d;
}

// Gives the text form that parse reads back, without optional spaces: "Vec< u8 >" comes out as
// "Vec<u8>". The wrapper kinds need a non-null `elem`.
std::string TypeDesc::to_string() const {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::U8: return "u8";
    case Kind::U16: return "u16";
    case Kind::U32: return "u32";
    case Kind::I32: return "i32";
    case Kind::I64: return "i64";
    case Kind::U64: return "u64";
    case Kind::Usize: return "usize";
    case Kind::F64: return "f64";
    case Kind::Json: return "json";
    case Kind::List: return "Vec<" + elem->to_string() + ">";
    case Kind::Optional: return "Option<" + elem->to_string() + ">";
    case Kind::Default: return "Default<" + elem->to_string() + ">";
    case Kind::Pair: return "Pair<" + elem->to_string() + ">";
    case Kind::Record:
    case Kind::Enum: return name;
  }
  return "?";
}

TypeRegistry& TypeRegistry::instance() {
  static TypeRegistry reg;
  return reg;
}

TypeRegistry::TypeRegistry() = default;

void TypeRegistry::add_record(std::string name, std::vector<std::pair<std::string, std::string>> fields) {
  RecordSchema r;
  r.name = name;
  // Parsing here makes a malformed type text throw at registration, before the map is touched.
  for (auto& [k, t] : fields) r.fields.push_back({k, t, TypeDesc::parse(t)});
  // Replaces an earlier schema of that name, including an opaque one.
  records_[name] = std::move(r);
}

void TypeRegistry::add_opaque_record(std::string name) {
  RecordSchema r;
  r.name = name;
  r.opaque = true;
  // Unlike add_record, emplace keeps an existing entry, so fields already declared are not lost
  // whichever registration comes first.
  records_.emplace(name, std::move(r));
}

void TypeRegistry::add_enum(std::string name, std::vector<std::string> variants) {
  enums_[name] = EnumSchema{name, std::move(variants)};
}

// The pointer refers to the map's own entry, which stays in place as other names are added; null
// means the name is not registered.
const RecordSchema* TypeRegistry::record(std::string_view name) const {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

const EnumSchema* TypeRegistry::enumeration(std::string_view name) const {
  auto it = enums_.find(name);
  return it == enums_.end() ? nullptr : &it->second;
}

Result<json> convert_value(const TypeDesc& t, const json& v) {
  json out;
  // The lambda returns no value of its own, so the converted JSON leaves through the captured
  // `out`, which is returned only if the reader reports success.
  auto r = base::with_json_value_source(v, [&](JsonSource& s) -> JsonResult<void> {
    HOLVEX_TRY(out, convert(s, t));
    return {};
  });
  if (!r) return fail(AppError::Internal(r.error().text()));
  return out;
}

}  // namespace holvex::bridge
