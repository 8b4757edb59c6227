#pragma once
// The one result of every integration action, whatever ran it. Its JSON form (eleven
// members in this order, absent values as null) is an integration job's result text and
// the reply of execute_integration_action.
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::enterprise {

struct ConnectorJobResult {
  bool success = false;
  std::string connector_key;
  std::string job_type;
  std::optional<std::string> output_path;
  std::optional<std::string> manifest_path;
  std::optional<std::string> checksum;  // lower-case hex SHA-256 where an adapter gives one
  std::optional<json> checksum_summary;
  std::optional<std::string> external_job_id;
  std::optional<std::string> external_asset_id;
  std::vector<std::string> diagnostics;
  json details = json::object();
};

inline constexpr auto fields_of(std::type_identity<ConnectorJobResult>) {
  using R = ConnectorJobResult;
  return base::fields<R>("ConnectorJobResult", base::field("success", &R::success),
                         base::field("connector_key", &R::connector_key), base::field("job_type", &R::job_type),
                         base::field("output_path", &R::output_path), base::field("manifest_path", &R::manifest_path),
                         base::field("checksum", &R::checksum), base::field("checksum_summary", &R::checksum_summary),
                         base::field("external_job_id", &R::external_job_id),
                         base::field("external_asset_id", &R::external_asset_id),
                         base::field("diagnostics", &R::diagnostics), base::field("details", &R::details));
}

inline ojson to_json(const ConnectorJobResult& r) { return base::write_fields(r); }

}  // namespace holvex::enterprise
