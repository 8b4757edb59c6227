/*
 * Hands a set of source files to a configured archive command and records the outcome. The request
 * and settings are checked first, then a staging folder is made under the archive root, the
 * sources are hashed, and a manifest and a job document are written there. The command gets the
 * paths of both, and only an exit code of 0 leads on to the receipt and the result. The steps run
 * in one pass and the first failure ends them, so the receipt is written only for a command that
 * succeeded.
 */
#include "enterprise/builtins/transfer/lto.hpp"

#include <filesystem>
#include <system_error>

#include "base/deadlines.hpp"
#include "base/time.hpp"
#include "enterprise/builtins/common.hpp"
#include "enterprise/builtins/transfer/kit.hpp"
#include "enterprise/builtins/transfer/request.hpp"
#include "enterprise/builtins/transfer/settings.hpp"

namespace holvex::enterprise {

namespace {

constexpr std::string_view kKey = "archive.lto";
constexpr std::string_view kJobType = "lto_archive";

}  // namespace

Result<ConnectorJobResult> run_lto_archive_handoff(std::string_view connector_key, const json& payload,
                                                   const IntegrationConnectorConfig* connector,
                                                   const IntegrationProfileConfig* profile) {
  (void)connector_key;  // the hand-off always reports as "archive.lto"
  HOLVEX_TRY(const TransferJobRequest request, parse_transfer_job_request(payload));
  HOLVEX_TRY(const std::vector<std::string> sources, require_sources_or_assets(request));

  const ConnectorSettings settings(connector, profile);
  const auto handoff_command = settings.text("handoff_command");
  const auto archive_root = settings.text("archive_root");
  // Always set from here on, so default_package_label does not reach its own "Archive {{date}}"
  // default for this connector.
  const std::string label_template = settings.text("volume_label_template").value_or("HOLVEX-{{date}}");
  const bool verify_after_handoff = settings.boolean("verify_after_handoff").value_or(true);
  const std::string manifest_format = settings.text("manifest_format").value_or("json");
  // Checked before any folder is made, so an incomplete connector leaves nothing on disk.
  if (!handoff_command || !archive_root)
    return fail(AppError::Workflow("archive.lto requires handoff_command and archive_root"));

  std::error_code ec;
  const std::filesystem::path root(*archive_root);
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(AppError::Workflow("Failed to create archive root {}: {}", *archive_root, ec.message()));
  const std::filesystem::path staging = root / "staging" / staging_dir_name("archive", base::Clock::now());
  std::filesystem::create_directories(staging, ec);
  if (ec) return fail(AppError::Workflow("Failed to create LTO staging dir {}: {}", staging.string(), ec.message()));

  HOLVEX_TRY(const std::vector<json> entries, collect_file_manifest_entries(sources));
  // The entries go whole into the manifest; this shorter form, without `file_name` but with the
  // total size, goes into the result.
  const json summary = build_file_manifest(entries);
  const std::string label = default_package_label(request, kKey, label_template, LabelKind::Archive, sources);

  const auto manifest_path = staging / "archive_manifest.json";
  const auto job_path = staging / "archive_job.json";
  const auto receipt_path = staging / "archive_receipt.json";
  // Converted before anything is written: these texts go into the documents, the arguments and the
  // result, and a path that cannot be converted ends the job here.
  HOLVEX_TRY(const std::string manifest_text, path_to_utf8_string(manifest_path));
  HOLVEX_TRY(const std::string job_text, path_to_utf8_string(job_path));
  HOLVEX_TRY(const std::string receipt_text, path_to_utf8_string(receipt_path));

  json manifest = {{"archive_label", label},      {"archive_root", *archive_root},
                   {"connector_key", kKey},       {"created_at", base::now_utc_rfc3339()},
                   {"files", json(entries)},      {"job_type", kJobType},
                   {"metadata", request.metadata}};
  HOLVEX_TRY_VOID(serialize_json_payload(manifest_path, manifest));
  // `verify_after_handoff` reaches the command through this document alone; neither the arguments
  // nor the environment below repeat it.
  json job = {{"archive_label", label},          {"archive_root", *archive_root},
              {"manifest_format", manifest_format}, {"manifest_path", manifest_text},
              {"source_paths", json(sources)},   {"verify_after_handoff", verify_after_handoff}};
  HOLVEX_TRY_VOID(serialize_json_payload(job_path, job));

  HOLVEX_TRY(const std::filesystem::path program, locate_command(*handoff_command));
  CommandSpec spec;
  spec.program = program;
  spec.args = {"--job-spec",     job_text, "--manifest",       manifest_text,  "--archive-root",
               *archive_root,    "--volume-label", label,     "--manifest-format", manifest_format};
  spec.env = {{"HOLVEX_ARCHIVE_ROOT", *archive_root}, {"HOLVEX_VOLUME_LABEL", label}};
  spec.time_limit = base::deadlines::kHandOff;
  spec.what = "LTO hand-off";
  spec.deadline_name = "the hand-off deadline";
  spec.partial_outputs = {staging};
  HOLVEX_TRY(const CommandOutput out, run_external_command(spec));
  // A missing exit code also compares unequal to 0, so a command that ended without one fails here
  // and is reported as -1.
  if (out.exit_code != 0)
    return fail(AppError::Workflow("LTO handoff command failed with exit code {}: {}", out.exit_code.value_or(-1),
                                   out.stderr_text));

  // An id is optional: without one the receipt holds null and the hand-off still succeeds.
  const auto external_id = extract_external_job_id(out.stdout_text, out.stderr_text);
  json receipt = {{"archive_label", label},
                  {"archive_root", *archive_root},
                  {"completed_at", base::now_utc_rfc3339()},
                  {"connector_key", kKey},
                  {"external_job_id", external_id ? json(*external_id) : json(nullptr)},
                  {"status_code", 0},
                  {"stderr", out.stderr_text},
                  {"stdout", out.stdout_text}};
  HOLVEX_TRY_VOID(serialize_json_payload(receipt_path, receipt));
  // Hashes the manifest as it lies on disk after the command ran, so the checksum covers any
  // change made to it meanwhile. `summary` is passed as a copy because the details below use it
  // again.
  HOLVEX_TRY(ConnectorJobResult r,
             command_handoff_result(kKey, kJobType, out, external_id, manifest_path, manifest_text, summary));
  r.output_path = receipt_text;
  r.details = {{"archive_label", label},         {"archive_root", *archive_root}, {"manifest_path", manifest_text},
               {"job_spec_path", job_text},      {"receipt_path", receipt_text},  {"checksum_summary", summary}};
  return r;
}

}  // namespace holvex::enterprise
