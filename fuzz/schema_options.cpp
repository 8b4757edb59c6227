// A metadata schema's option list as a stored row, a restored database or a portal deployment
// holds it, and a clip's value checked against it under every field type. Input: the options
// text, then "\n--\n", then the value.
#include <cstdlib>

#include "base/json.hpp"
#include "metadata/schema.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto [options_text, value] = fuzz::split_once(fuzz::as_text(data, size), "\n--\n");
  const auto options = metadata::parse_field_options(std::string(options_text));
  // A list read is a list of strings that is written and read again unchanged.
  if (options) {
    auto again = metadata::parse_string_array(to_json_text(json(*options)));
    if (!again || *again != *options) std::abort();
  }
  metadata::SchemaField field;
  field.id = "f1";
  field.name = "Scene";
  field.options = options;
  for (auto type : {metadata::FieldType::Text, metadata::FieldType::Dropdown, metadata::FieldType::MultiSelect,
                    metadata::FieldType::Date, metadata::FieldType::Number}) {
    field.field_type = type;
    for (bool required : {false, true}) {
      field.required = required;
      const auto errors = metadata::check_field_value(field, std::string(value));
      for (const auto& e : errors)
        if (e.field_id != "f1" || e.message.empty()) std::abort();
      // A value that is one of the options is always valid for a dropdown.
      if (type == metadata::FieldType::Dropdown && options && !value.empty())
        for (const auto& o : *options)
          if (o == value && !errors.empty()) std::abort();
    }
  }
  (void)metadata::field_type_from_text(value);
  return 0;
}
