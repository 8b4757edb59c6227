/*
 * Turns the JSON of deployed integration records into typed values in three ways: reading one
 * record, reading a whole value as a list, or finding the first record whose id or key matches.
 * Lists and lookups share one step that puts a common prefix before the reader's message, while
 * the single-record readers pass the reader's error on as it is. A separate check only tells
 * whether a value reads, and answers with a shortened message instead of a record. Nothing here
 * keeps state between calls.
 */
#include "enterprise/records.hpp"

#include "base/utf8.hpp"

namespace holvex::enterprise {

namespace {

constexpr base::JsonReadOptions kRead{AppError::Kind::Workflow, true};

template <class T>
Result<T> read_deployed(const json& v) {
  auto r = base::read_json_value<T>(v, kRead);
  if (!r) return fail(AppError::Workflow("Failed to decode enterprise runtime state: {}", r.error().detail()));
  return r;
}

// An outer array is always taken as the list itself, so a record in its array form needs another
// array around it: ["a", "s", "k"] is read as separate records starting with "a", [["a", "s",
// "k"]] as one. An empty array gives an empty list.
template <class T>
Result<std::vector<T>> read_list(const json& value) {
  std::vector<T> out;
  if (value.is_array()) {
    out.reserve(value.size());
    for (const auto& e : value) {
      HOLVEX_TRY(auto r, read_deployed<T>(e));
      out.push_back(std::move(r));
    }
  } else {
    HOLVEX_TRY(auto r, read_deployed<T>(value));
    out.push_back(std::move(r));
  }
  return out;
}

// Where a record keeps the field a lookup compares: its name, its place in the array form,
// and what a record without it holds (nothing for an optional field).
struct KeyField {
  std::string_view name;
  std::size_t index;
  std::optional<std::string_view> missing;
};

// The field as text, or nothing when it is absent or no text (such a record cannot match).
std::optional<std::string> key_text(const json& record, const KeyField& field) {
  const json* v = nullptr;
  if (record.is_object()) {
    if (auto it = record.find(field.name); it != record.end()) v = &*it;
  } else if (record.is_array()) {
    if (field.index < record.size()) v = &record[field.index];
  } else {
    return std::nullopt;
  }
  // Absent differs from null here: a connector without the key counts as "" and is found by an
  // empty key, while one whose `connector_key` is null goes on to the text check and matches
  // nothing.
  if (!v) return field.missing ? std::optional<std::string>(*field.missing) : std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

template <class T>
Result<std::optional<T>> find_record(const json& value, const KeyField& field, std::string_view wanted) {
  auto take = [&](const json& record) -> Result<std::optional<T>> {
    HOLVEX_TRY(auto r, read_deployed<T>(record));
    return std::optional<T>(std::move(r));
  };
  if (value.is_array()) {
    // An empty optional equals no string_view, not even an empty one, so a record without usable
    // text is passed over whatever `wanted` is. The first match decides: if it cannot be read, its
    // error is returned and later duplicates are not tried.
    for (const auto& e : value)
      if (key_text(e, field) == wanted) return take(e);
    return std::optional<T>();
  }
  if (!value.is_object()) return take(value);  // fails: a scalar is no record
  if (key_text(value, field) == wanted) return take(value);
  return std::optional<T>();
}

// The indexes must follow the field order given in json_record: `connector_key` comes after `id`
// and `site_id`, hence 2. Reordering the fields there without changing these would make lookups in
// array-form records compare the wrong element.
constexpr KeyField kIdField{"id", 0, std::nullopt};
constexpr KeyField kConnectorKeyField{"connector_key", 2, ""};

// The reader quotes a wrongly typed text whole; what goes back to the portal stays short.
constexpr std::size_t kMaxReasonBytes = 500;

// The limit covers the kept text and the ellipsis comes on top: 500 bytes pass unchanged, 501 are
// cut and marked.
std::string bounded(const std::string& reason) {
  if (reason.size() <= kMaxReasonBytes) return reason;
  return std::string(base::utf8_prefix(reason, kMaxReasonBytes)) + "…";
}

// Reads an array as one vector, not element by element as read_list does, so the reader knows the
// position and can name it in its message. The records themselves are dropped; nullopt means that
// everything was read.
template <class T>
std::optional<std::string> unreadable(const json& value) {
  if (value.is_array()) {
    auto r = base::read_json_value<std::vector<T>>(value, kRead);
    if (!r) return bounded(r.error().detail());
  } else if (auto r = base::read_json_value<T>(value, kRead); !r) {
    return bounded(r.error().detail());
  }
  return std::nullopt;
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

namespace holvex::enterprise {

Result<std::optional<IntegrationConnectorConfig>> find_connector_by_id(const json& value, std::string_view id) {
  return find_record<IntegrationConnectorConfig>(value, kIdField, id);
}
Result<std::optional<IntegrationConnectorConfig>> find_connector_by_key(const json& value, std::string_view key) {
  return find_record<IntegrationConnectorConfig>(value, kConnectorKeyField, key);
}
Result<std::optional<IntegrationProfileConfig>> find_profile(const json& value, std::string_view id) {
  return find_record<IntegrationProfileConfig>(value, kIdField, id);
}
Result<std::optional<IntegrationMappingConfig>> find_mapping(const json& value, std::string_view id) {
  return find_record<IntegrationMappingConfig>(value, kIdField, id);
}

// All three profile types hold the same record. A new deployment type that carries records needs
// its own branch here, otherwise its values pass without being read.
std::optional<std::string> unreadable_deployed_records(std::string_view deployment_type, const json& value) {
  if (deployment_type == "integration_connectors") return unreadable<IntegrationConnectorConfig>(value);
  if (deployment_type == "integration_profiles" || deployment_type == "editorial_profiles" ||
      deployment_type == "broadcast_profiles")
    return unreadable<IntegrationProfileConfig>(value);
  if (deployment_type == "integration_mappings") return unreadable<IntegrationMappingConfig>(value);
  return std::nullopt;
}

}  // namespace holvex::enterprise
