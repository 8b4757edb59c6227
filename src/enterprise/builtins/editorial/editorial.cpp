/*
 * Sends an editorial job to its export by connector key. The Op-Atom key goes straight to its own
 * export, so the general dispatch does not read the payload or create a folder first; all other
 * keys pass on with every argument unchanged.
 */
#include "enterprise/builtins/editorial/editorial.hpp"

#include "enterprise/builtins/editorial/exports.hpp"

namespace holvex::enterprise {

Result<ConnectorJobResult> run_editorial_export(std::string_view connector_key, const json& payload,
                                                const IntegrationConnectorConfig* connector,
                                                const IntegrationProfileConfig* profile,
                                                const IntegrationMappingConfig* mapping) {
  // Op-Atom writes media, not an interchange file: it takes no mapping.
  if (connector_key == "editorial.opatom_mxf")
    return editorial::execute_opatom_export(connector_key, payload, connector, profile);
  return editorial::run_editorial_export(connector_key, payload, connector, profile, mapping);
}

}  // namespace holvex::enterprise
