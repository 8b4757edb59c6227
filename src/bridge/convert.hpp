#pragma once
// Conversion of JSON argument values to declared types, with the reader's messages
// ("invalid type: null, expected a string", "invalid value: integer `300`, expected u8", ...).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::bridge {

struct TypeDesc {
  // Default<T>: a record field that may be left out (its owner fills in the value) but is
  // never null.
  enum class Kind {
    String, Bool, U8, U16, U32, I32, I64, U64, Usize, F64, Json, List, Optional, Default, Pair, Record, Enum
  };
  Kind kind = Kind::Json;
  std::string name;                      // record or enumeration name
  std::shared_ptr<const TypeDesc> elem;  // List / Optional / Default / Pair (two of elem)

  // "Vec<Option<string>>", "Pair<u32>" and the like.
  static std::shared_ptr<const TypeDesc> parse(std::string_view text);
  std::string to_string() const;
};

struct RecordField {
  std::string key;
  std::string type;  // type text, parsed on registration
  std::shared_ptr<const TypeDesc> desc;
};

// A record accepted as an object (keys as declared) or as an array in declaration order.
struct RecordSchema {
  std::string name;
  std::vector<RecordField> fields;
  // Records whose owners have not declared their fields accept any object or array.
  bool opaque = false;
};

struct EnumSchema {
  std::string name;
  std::vector<std::string> variants;
};

// The record and enumeration shapes that command arguments use.
class TypeRegistry {
public:
  static TypeRegistry& instance();
  void add_record(std::string name, std::vector<std::pair<std::string, std::string>> fields);
  void add_opaque_record(std::string name);
  void add_enum(std::string name, std::vector<std::string> variants);
  const RecordSchema* record(std::string_view name) const;
  const EnumSchema* enumeration(std::string_view name) const;

private:
  TypeRegistry();
  std::map<std::string, RecordSchema, std::less<>> records_;
  std::map<std::string, EnumSchema, std::less<>> enums_;
};

// Converts `v` to `t` with the strict JSON reader; on success the normalised value (records
// as objects, absent optionals as null); on failure an error whose detail is the reader's
// message.
Result<json> convert_value(const TypeDesc& t, const json& v);

}  // namespace holvex::bridge
