/*
 * Routes a job to one adapter by comparing the connector key with fixed strings, and hands back
 * that adapter's result. The editorial and asset-management adapters also receive the mapping; the
 * others are called without it.
 */
#include "enterprise/builtins/dispatch.hpp"

#include <algorithm>

#include "enterprise/builtins/editorial/editorial.hpp"
#include "enterprise/builtins/storage.hpp"
#include "enterprise/builtins/transfer/aspera.hpp"
#include "enterprise/builtins/transfer/bxf.hpp"
#include "enterprise/builtins/transfer/lto.hpp"
#include "enterprise/builtins/transfer/mam.hpp"
#include "enterprise/builtins/transfer/masv.hpp"

namespace holvex::enterprise {

bool is_builtin_connector(std::string_view key) {
  return std::find(kBuiltinConnectorKeys.begin(), kBuiltinConnectorKeys.end(), key) != kBuiltinConnectorKeys.end();
}

Result<ConnectorJobResult> execute_builtin(std::string_view job_type, std::string_view key, const json& payload,
                                           const IntegrationConnectorConfig* connector,
                                           const IntegrationProfileConfig* profile,
                                           const IntegrationMappingConfig* mapping) {
  // The prefix alone would let an unknown key such as "editorial.foo" through; the table check
  // sends it on to the last error.
  if (key.starts_with("editorial.") && is_builtin_connector(key))
    return run_editorial_export(key, payload, connector, profile, mapping);
  if (key == "storage.smb_unc" || key == "storage.nfs") return deliver_to_storage(job_type, key, payload, connector);
  if (key == "archive.lto") return run_lto_archive_handoff(key, payload, connector, profile);
  if (key == "transfer.masv") return run_masv_transfer(key, payload, connector, profile);
  if (key == "transfer.aspera") return run_aspera_transfer(key, payload, connector, profile);
  if (key == "broadcast.bxf") return dispatch_bxf(key, payload, connector, profile);
  // Two keys share this adapter, told apart by the last argument.
  if (key == "mam.mediacentral")
    return publish_to_mam(job_type, key, payload, connector, profile, mapping, "mediacentral");
  if (key == "broadcast.vantage") return publish_to_mam(job_type, key, payload, connector, profile, mapping, "vantage");
  // This key is in the table, so is_builtin_connector accepts it although no job can run through
  // here.
  if (key == "broadcast.mos")
    return fail(
        AppError::Workflow("MOS protocol uses persistent connections; use MosService API instead of execute_builtin"));
  // A key added to the table without a branch above also ends here, unless it starts with
  // "editorial.".
  return fail(AppError::Workflow("unsupported builtin connector: {}", key));
}

}  // namespace holvex::enterprise
