#include "enterprise/capabilities.hpp"

#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/registry.hpp"

namespace holvex::enterprise {

IntegrationCapability builtin_capability(std::string id, std::string category, std::vector<std::string> actions) {
  return IntegrationCapability{std::move(id), std::move(category), std::move(actions)};
}

std::vector<IntegrationCapability> builtin_capabilities() {
  std::vector<IntegrationCapability> out;
  for (const char* key : {"editorial.edl", "editorial.ale", "editorial.fcpxml", "editorial.premiere_xml", "editorial.aaf",
                          "editorial.opatom_mxf", "editorial.resolve"})
    out.push_back(builtin_capability(key, "editorial", {"editorial_export"}));
  out.push_back(builtin_capability("mam.mediacentral", "mam", {"mam_publish"}));
  out.push_back(builtin_capability("storage.smb_unc", "storage", {"file_delivery"}));
  out.push_back(builtin_capability("storage.nfs", "storage", {"file_delivery"}));
  out.push_back(builtin_capability("transfer.aspera", "transfer", {"aspera_transfer"}));
  out.push_back(builtin_capability("transfer.masv", "transfer", {"masv_transfer"}));
  out.push_back(builtin_capability("archive.lto", "archive", {"lto_archive"}));
  out.push_back(builtin_capability("broadcast.vantage", "broadcast", {"broadcast_dispatch"}));
  out.push_back(builtin_capability("broadcast.bxf", "broadcast", {"broadcast_dispatch"}));
  out.push_back(builtin_capability("broadcast.mos", "broadcast", {"mos_connect", "mos_send_object"}));
  return out;
}

IntegrationRegistry register_builtin_capabilities() {
  // The AAF bridge's module is asked now, on a thread of its own, so the capability list
  // knows the answer by the time a screen asks.
  (void)editorial::aaf_bridge_state_if_known();
  return IntegrationRegistry(builtin_capabilities());
}

std::vector<IntegrationCapability> collect_integration_capabilities(const IntegrationRegistry& registry) {
  std::vector<IntegrationCapability> out = registry.builtins();
  for (const auto& [name, plugin] : registry.libraries())
    for (const auto& cap : plugin->manifest.capabilities) out.push_back(cap);
  return out;
}

}  // namespace holvex::enterprise
