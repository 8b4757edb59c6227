#pragma once
// The integration runtime's three tables: the runtime-state store of deployed settings
// (encrypted at rest under the field key), the log of delivery attempts and the latest
// health outcome per connector. Each call is one statement on a connection whose
// Database mutex the caller holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "crypto/field.hpp"
#include "db/database.hpp"
#include "enterprise/library_records.hpp"

namespace holvex::enterprise {

// No row, or a failing statement, gives nothing. A stored "enc:v1:" text is decrypted when
// a key is given (its error returned unchanged); a text that is not JSON is "parse runtime
// state failed: " (database kind).
Result<std::optional<json>> load_enterprise_runtime_state(db::Connection& c, std::string_view key,
                                                          const crypto::FieldKey* field_key);

// Upserts the value as compact JSON, encrypted when a key is given.
Result<void> save_enterprise_runtime_state(db::Connection& c, std::string_view key, const json& value,
                                           const crypto::FieldKey* field_key);

// Upserts the connector's latest health (the latency is not kept).
Result<void> save_adapter_health(db::Connection& c, std::string_view adapter_key,
                                 const IntegrationHealthResult& result);

// Inserts one attempt row with a fresh UUID; `result` as compact JSON, NULL when absent.
Result<void> record_delivery_attempt(db::Connection& c, const std::optional<std::string>& job_id,
                                     std::string_view connector_key, std::string_view job_type, std::string_view status,
                                     const std::vector<std::string>& diagnostics, const std::optional<json>& result);

}  // namespace holvex::enterprise
