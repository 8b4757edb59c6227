#include "enterprise/records.hpp"

namespace holvex::enterprise {

namespace {

constexpr base::JsonReadOptions kRead{AppError::Kind::Workflow, true};

template <class T>
Result<std::vector<T>> read_list(const json& value) {
  std::vector<T> out;
  auto one = [&](const json& v) -> Result<void> {
    auto r = base::read_json_value<T>(v, kRead);
    if (!r) return fail(AppError::Workflow("Failed to decode enterprise runtime state: {}", r.error().detail()));
    out.push_back(std::move(*r));
    return {};
  };
  if (value.is_array()) {
    out.reserve(value.size());
    for (const auto& e : value) HOLVEX_TRY_VOID(one(e));
  } else {
    HOLVEX_TRY_VOID(one(value));
  }
  return out;
}

}  // namespace

Result<IntegrationConnectorConfig> read_connector_config(const json& value) {
  return base::read_json_value<IntegrationConnectorConfig>(value, kRead);
}
Result<IntegrationProfileConfig> read_profile_config(const json& value) {
  return base::read_json_value<IntegrationProfileConfig>(value, kRead);
}
Result<IntegrationMappingConfig> read_mapping_config(const json& value) {
  return base::read_json_value<IntegrationMappingConfig>(value, kRead);
}
Result<MetadataMappingRule> read_mapping_rule(const json& value) {
  return base::read_json_value<MetadataMappingRule>(value, kRead);
}

Result<std::vector<IntegrationConnectorConfig>> read_connector_list(const json& value) {
  return read_list<IntegrationConnectorConfig>(value);
}
Result<std::vector<IntegrationProfileConfig>> read_profile_list(const json& value) {
  return read_list<IntegrationProfileConfig>(value);
}
Result<std::vector<IntegrationMappingConfig>> read_mapping_list(const json& value) {
  return read_list<IntegrationMappingConfig>(value);
}

}  // namespace holvex::enterprise
