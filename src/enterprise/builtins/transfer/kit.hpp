#pragma once
// What the package adapters (LTO hand-off, Aspera, MASV) share: the staging folder, labels
// from templates, the file entries with size and SHA-256, the checksum summary, the external
// job id in a bridge command's output and the diagnostics lines of an ended command.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "enterprise/builtins/transfer/request.hpp"
#include "enterprise/result.hpp"

namespace holvex::enterprise {

// "<prefix>-<UTC %Y%m%dT%H%M%SZ>-<uuid v4>" under the temporary folder's "holvex-enterprise".
Result<std::filesystem::path> create_staging_dir(std::string_view prefix);
// The same name under `parent` (the LTO hand-off stages under its archive root).
std::string staging_dir_name(std::string_view prefix, base::Clock::time_point now);

enum class LabelKind { Archive, Package };

// The request's label of the kind when it is not blank (as written, never expanded), else
// the template expanded, else the kind's default template.
std::string default_package_label(const TransferJobRequest& request, std::string_view connector_key,
                                  const std::optional<std::string>& label_template, LabelKind kind,
                                  const std::vector<std::string>& sources);

// Replaces "{{date}}", "{{timestamp}}", "{{connector}}", "{{file_count}}" and
// "{{first_file_stem}}" in that order; other double-brace texts stay.
std::string expand_label_template(std::string_view label_template, std::string_view connector_key,
                                  const std::vector<std::string>& sources);
std::string expand_label_template(std::string_view label_template, std::string_view connector_key,
                                  const std::vector<std::string>& sources, base::Clock::time_point now);

// One entry per path, in order: `path`, `file_name`, `size_bytes`, `sha256`. Every file is
// read once in full.
Result<std::vector<json>> collect_file_manifest_entries(const std::vector<std::string>& sources);

// `files` (`path`, `sha256`, `size_bytes` of each entry) and `total_bytes`.
json build_file_manifest(const std::vector<json>& entries);

// The id in a command's output (standard output first, then standard error): a JSON object's
// `external_job_id`, `job_id` or `id` text, else the rest of the first line holding one of
// the keys `external_job_id`, `job_id`, `package_id`, `archive_id` with "=" or ":".
std::optional<std::string> extract_external_job_id(std::string_view stdout_text, std::string_view stderr_text);

// "<name> exit code <n>" (-1 without a code), then up to five "stdout: " lines and up to five
// "stderr: " lines.
std::vector<std::string> command_diagnostics(std::string_view name, std::optional<int> exit_code,
                                             std::string_view stdout_text, std::string_view stderr_text);

struct CommandOutput;

// The success of a hand-off its command carried out: the command's id as both external ids,
// its diagnostics, the manifest's SHA-256; the caller adds the output path and details.
Result<ConnectorJobResult> command_handoff_result(std::string_view key, std::string_view job_type,
                                                  const CommandOutput& out, std::optional<std::string> external_id,
                                                  const std::filesystem::path& manifest_path,
                                                  std::string manifest_text, json checksum_summary);

// The text split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string> split_output_lines(std::string_view text);

}  // namespace holvex::enterprise
