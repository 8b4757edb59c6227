#include "bridge/convert.hpp"

#include "base/json_messages.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace holvex::bridge {

namespace {

std::shared_ptr<const TypeDesc> parse_type(std::string_view& t) {
  auto trim = [](std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  };
  trim(t);
  std::size_t n = 0;
  while (n < t.size() && (std::isalnum(static_cast<unsigned char>(t[n])) || t[n] == '_')) ++n;
  if (n == 0) throw std::invalid_argument("bad type text");
  std::string head(t.substr(0, n));
  t.remove_prefix(n);
  auto d = std::make_shared<TypeDesc>();
  if (head == "Vec" || head == "Option" || head == "Pair") {
    if (t.empty() || t.front() != '<') throw std::invalid_argument("expected <");
    t.remove_prefix(1);
    d->elem = parse_type(t);
    trim(t);
    if (t.empty() || t.front() != '>') throw std::invalid_argument("expected >");
    t.remove_prefix(1);
    d->kind = head == "Vec" ? TypeDesc::Kind::List : head == "Pair" ? TypeDesc::Kind::Pair : TypeDesc::Kind::Optional;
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
  d->name = head;
  // Records and enumerations are told apart when the value is converted.
  d->kind = TypeDesc::Kind::Record;
  return d;
}

std::expected<json, std::string> convert_unsigned(const json& v, std::uint64_t max, std::string_view word) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, word));
    return v;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, word));
    if (static_cast<std::uint64_t>(n) > max)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, word));
    return json(static_cast<std::uint64_t>(n));
  }
  return std::unexpected(base::invalid_type(v, word));
}

std::expected<json, std::string> convert_signed(const json& v, std::int64_t min, std::int64_t max,
                                                std::string_view word) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max))
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, word));
    return json(static_cast<std::int64_t>(n));
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, word));
    return v;
  }
  return std::unexpected(base::invalid_type(v, word));
}

std::expected<json, std::string> convert_record(const RecordSchema& r, const json& v) {
  if (r.opaque) {
    if (v.is_object() || v.is_array()) return v;
    return std::unexpected(base::invalid_type(v, "struct " + r.name));
  }
  json out = json::object();
  if (v.is_object()) {
    // Keys are visited in the map's own (sorted) order, as the reader does; unknown keys skip.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (const auto& f : r.fields) {
        if (f.key != it.key()) continue;
        auto c = convert_value(*f.desc, it.value());
        if (!c) return std::unexpected(c.error());
        out[f.key] = std::move(*c);
      }
    }
    for (const auto& f : r.fields) {
      if (out.contains(f.key)) continue;
      if (f.desc->kind == TypeDesc::Kind::Optional) {
        out[f.key] = nullptr;
        continue;
      }
      return std::unexpected(fmt::format("missing field `{}`", f.key));
    }
    return out;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
      if (i >= n)
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} elements", i, r.name, r.fields.size()));
      auto c = convert_value(*r.fields[i].desc, v[i]);
      if (!c) return std::unexpected(c.error());
      out[r.fields[i].key] = std::move(*c);
    }
    if (n > r.fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
    return out;
  }
  return std::unexpected(base::invalid_type(v, "struct " + r.name));
}

std::expected<json, std::string> convert_enum(const EnumSchema& e, const json& v) {
  auto match = [&](const std::string& name) -> std::expected<json, std::string> {
    for (const auto& var : e.variants)
      if (var == name) return json(name);
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, base::expected_variants(e.variants)));
  };
  if (v.is_string()) return match(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    auto it = v.begin();
    auto m = match(it.key());
    if (!m) return m;
    if (!it.value().is_null()) return std::unexpected(base::invalid_type(it.value(), "unit variant"));
    return m;
  }
  return std::unexpected(base::invalid_type(v, "string or map"));
}

std::expected<json, std::string> convert_elements(const TypeDesc& elem, const json& array) {
  json out = json::array();
  for (const auto& e : array) {
    auto c = convert_value(elem, e);
    if (!c) return c;
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

std::shared_ptr<const TypeDesc> TypeDesc::parse(std::string_view text) {
  std::string_view t = text;
  auto d = parse_type(t);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  if (!t.empty()) throw std::invalid_argument("trailing text in type");
  return d;
}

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
  for (auto& [k, t] : fields) r.fields.push_back({k, t, TypeDesc::parse(t)});
  records_[name] = std::move(r);
}

void TypeRegistry::add_opaque_record(std::string name) {
  RecordSchema r;
  r.name = name;
  r.opaque = true;
  records_.emplace(name, std::move(r));
}

void TypeRegistry::add_enum(std::string name, std::vector<std::string> variants) {
  enums_[name] = EnumSchema{name, std::move(variants)};
}

const RecordSchema* TypeRegistry::record(std::string_view name) const {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

const EnumSchema* TypeRegistry::enumeration(std::string_view name) const {
  auto it = enums_.find(name);
  return it == enums_.end() ? nullptr : &it->second;
}

std::expected<json, std::string> convert_value(const TypeDesc& t, const json& v) {
  using K = TypeDesc::Kind;
  switch (t.kind) {
    case K::String:
      if (v.is_string()) return v;
      return std::unexpected(base::invalid_type(v, "a string"));
    case K::Bool:
      if (v.is_boolean()) return v;
      return std::unexpected(base::invalid_type(v, "a boolean"));
    case K::U8: return convert_unsigned(v, 255, "u8");
    case K::U16: return convert_unsigned(v, 65535, "u16");
    case K::U32: return convert_unsigned(v, 4294967295ULL, "u32");
    case K::U64: return convert_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
    case K::Usize: return convert_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
    case K::I32:
      return convert_signed(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                            "i32");
    case K::I64:
      return convert_signed(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                            "i64");
    case K::F64:
      if (v.is_number()) return json(v.get<double>());
      return std::unexpected(base::invalid_type(v, "f64"));
    case K::Json: return v;
    case K::Optional:
      if (v.is_null()) return json(nullptr);
      return convert_value(*t.elem, v);
    case K::List:
      if (!v.is_array()) return std::unexpected(base::invalid_type(v, "a sequence"));
      return convert_elements(*t.elem, v);
    case K::Pair:
      if (!v.is_array()) return std::unexpected(base::invalid_type(v, "a tuple of size 2"));
      if (v.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
      return convert_elements(*t.elem, v);
    case K::Record:
    case K::Enum: {
      const auto& reg = TypeRegistry::instance();
      if (const auto* r = reg.record(t.name)) return convert_record(*r, v);
      if (const auto* e = reg.enumeration(t.name)) return convert_enum(*e, v);
      return std::unexpected(fmt::format("unknown argument type {}", t.name));
    }
  }
  return std::unexpected("unsupported type");
}

}  // namespace holvex::bridge
