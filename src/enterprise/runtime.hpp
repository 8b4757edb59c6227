#pragma once
// The integration runtime service: the database, the registry of integration libraries and
// built-in capabilities, and the field key. No lock spans an operation: the registry guards
// its own lists and serialises calls into libraries, the Database its statements, so an
// action's child program, transfer or copy holds neither, and the capability list, health
// checks and validation never wait for a running action.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "enterprise/deployed.hpp"
#include "enterprise/library_records.hpp"
#include "enterprise/registry.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

struct EnterpriseRuntime {
  static constexpr const char* service_name = "EnterpriseRuntime";

  EnterpriseRuntime(std::shared_ptr<db::Database> database, IntegrationRegistry reg,
                    std::shared_ptr<const crypto::FieldKey> key)
      : db(std::move(database)), registry(std::move(reg)), field_key(std::move(key)) {}

  std::shared_ptr<db::Database> db;
  IntegrationRegistry registry;
  std::shared_ptr<const crypto::FieldKey> field_key;  // null: values stored as they are
};

// The deployed-state keys an action reads.
inline constexpr std::string_view kConnectorsKey = "deployment:integration_connectors";
inline constexpr std::string_view kProfilesKey = "deployment:integration_profiles";
inline constexpr std::string_view kEditorialProfilesKey = "deployment:editorial_profiles";
inline constexpr std::string_view kBroadcastProfilesKey = "deployment:broadcast_profiles";
inline constexpr std::string_view kMappingsKey = "deployment:integration_mappings";

// The six job types that run integration actions.
inline constexpr std::string_view kIntegrationJobTypes[] = {"editorial_export", "mam_publish",  "broadcast_dispatch",
                                                            "lto_archive",      "aspera_transfer", "masv_transfer"};

// The connector key an action uses when neither the payload nor a connector names one.
std::string_view default_connector_key(std::string_view action);

// Runs one action: picks the deployed connector, profile and mapping the payload names
// (reading only those records, so an unreadable record fails only the action that names it), runs the built-in adapter or the
// library and records the attempt. An adapter's or library's error is returned unchanged
// and records nothing.
Result<ConnectorJobResult> execute_connector_action(EnterpriseRuntime& runtime, std::string_view action,
                                                    const json& payload, const std::optional<std::string>& job_id);

// The deployed connectors, profiles and mappings by id and name, in deployed order (profiles
// from the older keys while the newer one is absent, as an action reads them). A record
// without an id cannot be named and is left out; one that cannot be read is left out with a
// line in `problems`, so one bad record hides no other.
Result<DeployedRecords> list_deployed_records(EnterpriseRuntime& runtime);

// The command's form: payload text parsed, "connector_key" set in an object payload; every error wrapped as "Integration execute failed: " + its display.
Result<ConnectorJobResult> execute_integration_action(EnterpriseRuntime& runtime, std::string_view connector_key,
                                                      std::string_view action, std::string_view payload_json);

}  // namespace holvex::enterprise
