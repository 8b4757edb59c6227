#pragma once
// The deployed integration records: connectors, profiles and metadata mappings. They are
// only read (from the runtime-state store), never written back. Each is read from a JSON
// object (unknown members ignored, missing ones at their defaults) or from an array of its
// fields in declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace holvex::enterprise {

struct IntegrationConnectorConfig {
  std::optional<std::string> id;
  std::optional<std::string> site_id;
  std::string connector_key;
  std::string category = "editorial";
  std::string display_name;
  bool enabled = true;
  json config = json::object();  // a null stays null
};

struct IntegrationProfileConfig {
  std::optional<std::string> id;
  std::optional<std::string> connector_id;
  std::optional<std::string> connector_key;
  std::string profile_type = "editorial";
  std::string name;
  json payload = json::object();
  std::int32_t version = 1;
  bool is_active = true;
};

struct MetadataMappingRule {
  std::string source_field;  // "."-separated member names
  std::string target_field;
  std::vector<std::string> transforms;
  bool required = false;  // kept, not acted on
  std::optional<std::string> default_value;
};

struct IntegrationMappingConfig {
  std::optional<std::string> id;
  std::optional<std::string> connector_id;
  std::string name;
  std::vector<MetadataMappingRule> rules;
  std::vector<std::string> required_fields;
  json transform_rules = json::object();
};

inline auto json_record(std::type_identity<IntegrationConnectorConfig>) {
  using C = IntegrationConnectorConfig;
  return base::json_record_desc("IntegrationConnectorConfig", base::json_field_or_default("id", &C::id),
                                base::json_field_or_default("site_id", &C::site_id),
                                base::json_field_or_default("connector_key", &C::connector_key),
                                base::json_field_or_default("category", &C::category),
                                base::json_field_or_default("display_name", &C::display_name),
                                base::json_field_or_default("enabled", &C::enabled),
                                base::json_field_or_default("config", &C::config));
}

inline auto json_record(std::type_identity<IntegrationProfileConfig>) {
  using P = IntegrationProfileConfig;
  return base::json_record_desc(
      "IntegrationProfileConfig", base::json_field_or_default("id", &P::id),
      base::json_field_or_default("connector_id", &P::connector_id),
      base::json_field_or_default("connector_key", &P::connector_key),
      base::json_field_or_default("profile_type", &P::profile_type), base::json_field_or_default("name", &P::name),
      base::json_field_or_default("payload", &P::payload), base::json_field_or_default("version", &P::version),
      base::json_field_or_default("is_active", &P::is_active));
}

inline auto json_record(std::type_identity<MetadataMappingRule>) {
  using R = MetadataMappingRule;
  return base::json_record_desc("MetadataMappingRule", base::json_field_or_default("source_field", &R::source_field),
                                base::json_field_or_default("target_field", &R::target_field),
                                base::json_field_or_default("transforms", &R::transforms),
                                base::json_field_or_default("required", &R::required),
                                base::json_field_or_default("default_value", &R::default_value));
}

inline auto json_record(std::type_identity<IntegrationMappingConfig>) {
  using M = IntegrationMappingConfig;
  return base::json_record_desc("IntegrationMappingConfig", base::json_field_or_default("id", &M::id),
                                base::json_field_or_default("connector_id", &M::connector_id),
                                base::json_field_or_default("name", &M::name),
                                base::json_field_or_default("rules", &M::rules),
                                base::json_field_or_default("required_fields", &M::required_fields),
                                base::json_field_or_default("transform_rules", &M::transform_rules));
}

// One record from a JSON value; the error (workflow kind) is the reader's description.
Result<IntegrationConnectorConfig> read_connector_config(const json& value);
Result<IntegrationProfileConfig> read_profile_config(const json& value);
Result<IntegrationMappingConfig> read_mapping_config(const json& value);
Result<MetadataMappingRule> read_mapping_rule(const json& value);

// A deployed value as a list: an array gives one record per element (the first unreadable
// element fails the whole list), any other value is read as one record. The error is
// "Failed to decode enterprise runtime state: " and the reader's message.
Result<std::vector<IntegrationConnectorConfig>> read_connector_list(const json& value);
Result<std::vector<IntegrationProfileConfig>> read_profile_list(const json& value);
Result<std::vector<IntegrationMappingConfig>> read_mapping_list(const json& value);

// The first record of a deployed value whose identifying field (the member of an object, or
// the element at the field's place in the array form) is the given text, read in full; none
// when no record has it. Only that record is read, so a record that cannot be read fails
// only the action that names it, with the error of the list readers. A value that is
// neither an array nor an object is no record at all and fails the same way.
Result<std::optional<IntegrationConnectorConfig>> find_connector_by_id(const json& value, std::string_view id);
// A record without `connector_key` has the empty key.
Result<std::optional<IntegrationConnectorConfig>> find_connector_by_key(const json& value, std::string_view key);
Result<std::optional<IntegrationProfileConfig>> find_profile(const json& value, std::string_view id);
Result<std::optional<IntegrationMappingConfig>> find_mapping(const json& value, std::string_view id);

// Whether every record of a value deployed as `deployment_type` reads; the reader's message
// (naming the element, "[1].connector_key: ...") when one does not. Types that hold no such
// records always pass.
std::optional<std::string> unreadable_deployed_records(std::string_view deployment_type, const json& value);

}  // namespace holvex::enterprise
