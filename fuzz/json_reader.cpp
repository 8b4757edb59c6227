// The strict JSON reader: whole texts parsed, and read as a record that uses every kind of
// value the reader knows (optionals, sequences, maps, tuples, enumerations, nested records).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.hpp"
#include "scratch.hpp"

namespace holvex::fuzz_json {

enum class Tint { Warm, Cool };
inline const std::vector<std::string>& tint_names() {
  // Static, because json_enum hands out this vector's address, which has to outlive the call. The
  // strings must match those tint_from_name compares.
  static const std::vector<std::string> n{"Warm", "Cool"};
  return n;
}
// The match is exact and case-sensitive: "Warm" gives Tint::Warm, while "warm" gives nullopt.
inline std::optional<Tint> tint_from_name(std::string_view s) {
  if (s == "Warm") return Tint::Warm;
  if (s == "Cool") return Tint::Cool;
  return std::nullopt;
}
// The type_identity argument makes this namespace an associated one, so an unqualified json_enum
// call made elsewhere can find the overload by argument type.
inline auto json_enum(std::type_identity<Tint>) { return base::JsonEnumDesc<Tint>{&tint_names(), &tint_from_name}; }

struct Inner {
  std::string name;
  // An empty level stays distinct from 0; the type itself holds only 0 to 255.
  std::optional<std::uint8_t> level;
};
inline auto json_record(std::type_identity<Inner>) {
  return base::json_record_desc("Inner", base::json_field("name", &Inner::name), base::json_field("level", &Inner::level));
}

struct Outer {
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  double ratio = 0;
  bool on = false;
  std::vector<Inner> items;
  std::map<std::string, std::vector<std::optional<std::string>>> tags;
  std::optional<Tint> tint;
  std::pair<std::uint16_t, std::string> pair;
  json extra;
};
inline auto json_record(std::type_identity<Outer>) {
  auto r = base::json_record_desc(
      "Outer", base::json_field("count", &Outer::count), base::json_field_or_default("offset", &Outer::offset),
      base::json_field_or_default("ratio", &Outer::ratio), base::json_field_or_default("on", &Outer::on),
      base::json_field_or_default("items", &Outer::items), base::json_field_or_default("tags", &Outer::tags),
      base::json_field("tint", &Outer::tint), base::json_field_or_default("pair", &Outer::pair),
      base::json_field_or_default("extra", &Outer::extra));
  // Set on Outer alone; Inner's descriptor keeps whatever json_record_desc gives it.
  r.unknown = base::UnknownFields::Refuse;
  return r;
}

}  // namespace holvex::fuzz_json

// Read results are discarded, so refused input is an ordinary outcome and only a crash or an
// escaping exception fails a run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto text = fuzz::as_text(data, size);
  const base::JsonReadOptions plain{AppError::Kind::Plugin};
  const base::JsonReadOptions with_path{AppError::Kind::Plugin, true};
  (void)base::read_json_text<fuzz_json::Outer>(text, with_path);
  (void)base::read_json_text<std::vector<fuzz_json::Outer>>(text, plain);
  (void)base::read_json_text<json>(text, plain);
  // Outer is read from the whole parse result, the map from its value alone. The dump throws on a
  // string that is not valid UTF-8, and nothing here catches that.
  if (auto parsed = base::parse_json_text(text, AppError::Kind::Plugin)) {
    (void)base::read_json_value<fuzz_json::Outer>(*parsed, with_path);
    (void)base::read_json_value<std::map<std::string, json>>(parsed->value, plain);
    (void)parsed->value.dump();
  }
  return 0;
}
