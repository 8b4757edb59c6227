#pragma once
// What a form offers of the deployed integration records: each record a user can name by
// id, with the name it is shown by. Settings (and so any secret a connector's carry) stay
// out.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/fields.hpp"

namespace holvex::enterprise {

struct DeployedRecordName {
  std::string id;
  std::string name;                          // empty when the record has none
  std::optional<std::string> connector_key;  // a connector's or a profile's key
  std::optional<std::string> connector_id;   // the connector a profile or mapping belongs to
};

struct DeployedRecords {
  std::vector<DeployedRecordName> connectors;
  std::vector<DeployedRecordName> profiles;
  std::vector<DeployedRecordName> mappings;
  // One line per deployed record that cannot be read (it is left out of its list).
  std::vector<std::string> problems;
};

inline constexpr auto fields_of(std::type_identity<DeployedRecordName>) {
  using R = DeployedRecordName;
  return base::fields<R>("DeployedRecordName", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("connector_key", &R::connector_key),
                         base::field("connector_id", &R::connector_id));
}

inline constexpr auto fields_of(std::type_identity<DeployedRecords>) {
  using R = DeployedRecords;
  return base::fields<R>("DeployedRecords", base::field("connectors", &R::connectors),
                         base::field("profiles", &R::profiles), base::field("mappings", &R::mappings),
                         base::field("problems", &R::problems));
}

}  // namespace holvex::enterprise
