/*
 * Hands a file transfer to an external bridge command and turns its outcome into a connector
 * result. The payload supplies the sources, label and metadata; the connector and profile supply
 * the host, account and limits. A JSON manifest and a plain file list are written to a staging
 * folder before the command starts, because its arguments name both files. The command then runs
 * under a deadline, and a result is built only when it exits with code 0.
 */
#include "enterprise/builtins/transfer/aspera.hpp"

#include <fcntl.h>

#include <cstdlib>

#include "base/deadlines.hpp"
#include "base/io.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"
#include "enterprise/builtins/transfer/kit.hpp"
#include "enterprise/builtins/transfer/request.hpp"
#include "enterprise/builtins/transfer/settings.hpp"

namespace holvex::enterprise {

namespace {

constexpr std::string_view kKey = "transfer.aspera";
constexpr std::string_view kJobType = "aspera_transfer";

// The value of the station's variable of that name, when it is set and valid text. Read at
// the run and handed only to the bridge's environment.
std::optional<std::string> station_secret(const std::string& name) {
  // Unset and not valid UTF-8 look the same to the caller: the bridge then gets the reference
  // without a value.
  const char* value = std::getenv(name.c_str());
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Creates the file or replaces what it held. The error is the system's own, so the caller adds the
// path when wording it.
std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(base::last_os_error());
  return base::write_all(fd.get(), text.data(), text.size());
}

}  // namespace

// Missing sources, command path, host, username or remote path are refused before the staging
// folder is made. Failures of the manifest, the list, the command lookup or the run come after
// that.
Result<ConnectorJobResult> run_aspera_transfer(std::string_view connector_key, const json& payload,
                                               const IntegrationConnectorConfig* connector,
                                               const IntegrationProfileConfig* profile) {
  (void)connector_key;  // the transfer always reports as "transfer.aspera"
  HOLVEX_TRY(const TransferJobRequest request, parse_transfer_job_request(payload));
  HOLVEX_TRY(const std::vector<std::string> sources, require_sources_or_assets(request));

  const ConnectorSettings settings(connector, profile);
  const auto command_path = settings.text("command_path");
  // An absent setting becomes an empty text, so one check below refuses both an absent and an
  // empty one.
  const std::string host = settings.text("host").value_or("");
  const std::string username = settings.text("username").value_or("");
  const std::string remote_path = settings.text("remote_path").value_or("");
  const auto port = static_cast<std::uint16_t>(settings.unsigned_int("port").value_or(33001));
  const auto rate_limit = settings.unsigned_int("rate_limit_mbps");
  const auto ssh_key_ref = settings.text("ssh_key_secret_ref");
  const auto password_ref = settings.text("password_secret_ref");
  const bool create_remote_dir = settings.boolean("create_remote_dir").value_or(true);
  if (!command_path) return fail(AppError::Workflow("transfer.aspera requires command_path"));
  if (host.empty() || username.empty() || remote_path.empty())
    return fail(AppError::Workflow("transfer.aspera requires host, username, and remote_path"));

  HOLVEX_TRY(const std::filesystem::path staging, create_staging_dir(kJobType));
  // The entries go into the manifest file; the summary built from them goes into the result.
  HOLVEX_TRY(const std::vector<json> entries, collect_file_manifest_entries(sources));
  const json summary = build_file_manifest(entries);
  const std::string label = default_package_label(request, kKey, "Aspera {{date}}", LabelKind::Package, sources);
  // For example, username "ops", host "h1" and remote path "/in" give "ops@h1:/in". The bridge
  // gets this joined form in its environment and the separate parts as arguments.
  const std::string remote_target = username + "@" + host + ":" + remote_path;

  const auto manifest_path = staging / "aspera_manifest.json";
  const auto list_path = staging / "aspera_files.txt";
  // Both paths are turned into text before either file is written, so one that cannot be ends the
  // run here.
  HOLVEX_TRY(const std::string manifest_text, path_to_utf8_string(manifest_path));
  HOLVEX_TRY(const std::string list_text, path_to_utf8_string(list_path));
  const json manifest = {{"connector_key", kKey},     {"created_at", base::now_utc_rfc3339()},
                         {"files", json(entries)},    {"job_type", kJobType},
                         {"metadata", request.metadata}, {"package_label", label},
                         {"port", port},              {"remote_target", remote_target}};
  HOLVEX_TRY_VOID(serialize_json_payload(manifest_path, manifest));
  std::string list;
  // A newline goes between names and not after the last: "/a" and "/b" make two lines, the second
  // without a line end.
  for (std::size_t i = 0; i < sources.size(); ++i) list += (i ? "\n" : "") + sources[i];
  if (auto w = write_text_file(list_path, list); !w)
    return fail(AppError::Workflow("Failed to write Aspera file list {}: {}", list_text, w.error().message()));

  CommandSpec spec;
  // Key and password are left out of the arguments, which other processes on the machine may be
  // able to list; they go through the environment below.
  spec.args = {"--manifest", manifest_text, "--file-list", list_text, "--host",         host,
               "--username", username,      "--remote-path", remote_path, "--port", std::to_string(port),
               "--label",    label};
  // Without a configured limit the option is left out altogether, not sent as zero.
  if (rate_limit) {
    spec.args.push_back("--rate-limit-mbps");
    spec.args.push_back(std::to_string(static_cast<std::uint32_t>(*rate_limit)));
  }
  if (create_remote_dir) spec.args.push_back("--create-remote-dir");
  spec.env = {{"HOLVEX_TRANSFER_LABEL", label}, {"HOLVEX_REMOTE_TARGET", remote_target}};
  // The reference is passed even when the station has no such variable, and the run goes on. With
  // the reference "MY_KEY", the bridge sees that name in HOLVEX_ASPERA_SSH_KEY_REF and the value
  // of MY_KEY, if there is one, in ASPERA_SSH_KEY.
  if (ssh_key_ref) {
    spec.env.emplace_back("HOLVEX_ASPERA_SSH_KEY_REF", *ssh_key_ref);
    if (auto v = station_secret(*ssh_key_ref)) spec.env.emplace_back("ASPERA_SSH_KEY", std::move(*v));
  }
  // Independent of the key above: with both configured, both are passed on.
  if (password_ref) {
    spec.env.emplace_back("HOLVEX_ASPERA_PASSWORD_REF", *password_ref);
    if (auto v = station_secret(*password_ref)) spec.env.emplace_back("ASPERA_SCP_PASS", std::move(*v));
  }
  HOLVEX_TRY(spec.program, locate_command(*command_path));
  spec.time_limit = base::deadlines::kHandOff;
  spec.what = "Aspera transfer";
  spec.deadline_name = "the hand-off deadline";
  spec.partial_outputs = {staging};
  HOLVEX_TRY(const CommandOutput out, run_external_command(spec));
  // An absent exit code also compares unequal to 0, so it counts as a failure and is worded as -1.
  if (out.exit_code != 0)
    return fail(AppError::Workflow("Aspera bridge command failed with exit code {}: {}", out.exit_code.value_or(-1),
                                   out.stderr_text));
  const auto external_id = extract_external_job_id(out.stdout_text, out.stderr_text);
  HOLVEX_TRY(ConnectorJobResult r,
             command_handoff_result(kKey, kJobType, out, external_id, manifest_path, manifest_text, summary));
  // Set after the shared helper has built the result, so these values replace any it put in the
  // same fields. The output is the remote target, not the staging folder.
  r.output_path = remote_target;
  // The status code can be a constant because any other exit code has already returned above.
  r.details = {{"package_label", label},   {"remote_target", remote_target}, {"manifest_path", manifest_text},
               {"stdout", out.stdout_text}, {"stderr", out.stderr_text},     {"status_code", 0},
               {"checksum_summary", summary}};
  return r;
}

}  // namespace holvex::enterprise
