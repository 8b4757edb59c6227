#include <system_error>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "enterprise/builtins/editorial/aaf_spec.hpp"
#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/builtins/editorial/file_names.hpp"

namespace holvex::enterprise::editorial {

namespace fs = std::filesystem;

Result<ConnectorJobResult> execute_aaf_export(std::string_view connector_key, const EditorialPackageRequest& request,
                                              const std::vector<ResolvedClipAsset>& assets, const fs::path& output_dir,
                                              const IntegrationConnectorConfig* connector) {
  const AafProfileSettings settings = read_aaf_settings(connector ? &connector->config : nullptr);
  const std::string stamp = base::format_utc(base::Clock::now(), "%Y%m%dT%H%M%SZ");
  // The spec, the AAF file and its manifest keep one name, and none replaces an earlier one.
  auto names = [&](std::string_view suffix) {
    const std::string tail = stamp + std::string(suffix);
    return std::vector<fs::path>{output_dir / ("aaf_spec_" + tail + ".json"),
                                 output_dir / ("editorial_" + tail + ".aaf"),
                                 output_dir / ("editorial_" + tail + ".aaf.manifest.json")};
  };
  const auto paths = names(free_suffix(names));
  const fs::path& spec_path = paths[0];
  const fs::path& aaf_path = paths[1];
  const fs::path& manifest_path = paths[2];

  const json spec = aaf_spec(request, collect_aaf_clip_rows(assets, settings), base::now_utc_rfc3339());
  HOLVEX_TRY_VOID(serialize_json_payload(spec_path, spec));

  const std::string script = settings.bridge_script_path ? *settings.bridge_script_path
                                                         : base::path_to_utf8_lossy(shipped_aaf_bridge_script());
  HOLVEX_TRY(const fs::path python, locate_command(settings.python_command.value_or("python3")));
  HOLVEX_TRY(const CommandOutput out, run_external_command({python, aaf_bridge_args(script, spec_path, aaf_path), {}}));
  if (out.exit_code != 0)
    return fail(AppError::Workflow("AAF bridge failed (exit {}): {}", out.exit_code.value_or(-1),
                                   first_lines(out.stderr_text, 5, "\n")));

  HOLVEX_TRY(const std::string digest, hash_file_sha256(aaf_path));
  std::error_code ec;
  const auto size = fs::file_size(aaf_path, ec);
  const std::string aaf_text = base::path_to_utf8_lossy(aaf_path);
  const json manifest{{"asset_count", assets.size()},
                      {"checksum_sha256", digest},
                      {"connector_key", std::string(connector_key)},
                      {"created_at", base::now_utc_rfc3339()},
                      {"format", "aaf"},
                      {"job_type", "editorial_export"},
                      {"output_file", aaf_text},
                      {"size_bytes", ec ? 0 : size}};
  HOLVEX_TRY_VOID(serialize_json_payload(manifest_path, manifest));

  ConnectorJobResult result;
  result.success = true;
  result.connector_key = std::string(connector_key);
  result.job_type = "editorial_export";
  result.output_path = aaf_text;
  result.manifest_path = base::path_to_utf8_lossy(manifest_path);
  result.checksum = digest;
  result.diagnostics.push_back("AAF generated via pyaaf2 bridge");
  result.details = json{{"bridge", "pyaaf2"}, {"format", "aaf"}};
  return result;
}

}  // namespace holvex::enterprise::editorial
