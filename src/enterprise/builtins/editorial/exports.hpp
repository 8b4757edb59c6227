#pragma once
// The editorial exports: the dispatch that writes one interchange file and its manifest,
// and the two exports it hands whole packages to (Op-Atom MXF through ffmpeg, AAF through
// the bridge script). Each runs to completion on the calling thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enterprise/builtins/editorial/package.hpp"
#include "enterprise/builtins/common.hpp"
#include "enterprise/records.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise::editorial {

// The six editorial keys but Op-Atom: reads the package, settles the format and settings,
// and writes "editorial_<ts>.<ext>" with "<file>.manifest.json" beside it, or hands the
// package to the AAF or Op-Atom export.
Result<ConnectorJobResult> run_editorial_export(std::string_view connector_key, const json& payload,
                                                const IntegrationConnectorConfig* connector,
                                                const IntegrationProfileConfig* profile,
                                                const IntegrationMappingConfig* mapping);

// Every asset as Op-Atom MXF files (a video file and one file per audio channel) in the
// shared-storage media tree or a dated folder, with "opatom_<ts>.manifest.json".
Result<ConnectorJobResult> execute_opatom_export(std::string_view connector_key, const json& payload,
                                                 const IntegrationConnectorConfig* connector,
                                                 const IntegrationProfileConfig* profile);

// The package as "aaf_spec_<ts>.json", turned into "editorial_<ts>.aaf" by the bridge script,
// with "editorial_<ts>.aaf.manifest.json".
Result<ConnectorJobResult> execute_aaf_export(std::string_view connector_key, const EditorialPackageRequest& request,
                                              const std::vector<ResolvedClipAsset>& assets,
                                              const std::filesystem::path& output_dir,
                                              const IntegrationConnectorConfig* connector);

// Whether the shipped AAF bridge can run with an interpreter: `python -c "import aaf2"`, asked
// once per interpreter in a run of the program (later callers wait for the first answer).
struct AafBridgeState {
  bool available = false;
  std::string reason;  // why not, for the user
};
AafBridgeState aaf_bridge_state(const std::string& python_command);
// The default interpreter's answer when it is known, without waiting; the first call starts
// the question on a thread of its own.
std::optional<AafBridgeState> aaf_bridge_state_if_known();
// The refusal of an AAF export that cannot run, before anything is written: "AAF export is
// unavailable: " and the reason. A bridge script of the connector's own is not asked.
Result<void> check_aaf_export_available(const IntegrationConnectorConfig* connector);

// The request's folder when not blank, else the connector's "output_dir" text, else ".".
std::string resolve_output_dir(const EditorialPackageRequest& request, const IntegrationConnectorConfig* connector);

}  // namespace holvex::enterprise::editorial
