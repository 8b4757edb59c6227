/*
 * Declares the records for connectors, profiles, mappings, job results and external commands, with
 * the helpers that work beside them. A CommandSpec goes into run_external_command and a
 * CommandOutput comes back, while apply_transform_rules takes the transform names a mapping rule
 * can list. Helpers that touch files or programs return a Result, and the text helpers return
 * their value directly.
 */
#pragma once
// Stand-ins for the integration runtime's shared pieces until that layer is in this tree;
// removed when it is (the names and behaviour are the runtime's).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::enterprise {

struct MetadataMappingRule {
  std::string source_field;
  std::string target_field;
  // Order matters: apply_transform_rules knows "upper", "lower" and "trim", and applies them as
  // listed.
  std::vector<std::string> transforms;
  bool required = false;
  std::optional<std::string> default_value;
};

// `config` starts as an empty object, not null, so a member can be looked up before anything is
// set.
struct IntegrationConnectorConfig {
  std::optional<std::string> id;
  std::optional<std::string> site_id;
  std::string connector_key;
  std::string category = "editorial";
  std::string display_name;
  bool enabled = true;
  json config = json::object();
};

struct IntegrationProfileConfig {
  std::optional<std::string> id;
  std::optional<std::string> connector_id;
  std::optional<std::string> connector_key;
  std::string profile_type = "editorial";
  std::string name;
  json payload = json::object();
  std::int32_t version = 1;
  bool is_active = true;
};

struct IntegrationMappingConfig {
  std::optional<std::string> id;
  std::optional<std::string> connector_id;
  std::string name;
  std::vector<MetadataMappingRule> rules;
  std::vector<std::string> required_fields;
  json transform_rules = json::object();
};

// A result starts as a failure, so the code that fills it must set `success` itself.
struct ConnectorJobResult {
  bool success = false;
  std::string connector_key;
  std::string job_type;
  std::optional<std::string> output_path;
  std::optional<std::string> manifest_path;
  std::optional<std::string> checksum;
  std::optional<json> checksum_summary;
  std::optional<std::string> external_job_id;
  std::optional<std::string> external_asset_id;
  std::vector<std::string> diagnostics;
  json details = json::object();
};

// Program and arguments are kept apart, one string for each argument, and are handed on as a path
// and a list, not as one command line.
struct CommandSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// Both texts are already made valid UTF-8 and trimmed at both ends, so they are not the program's
// exact bytes.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  // None when the run gave a negative code; that must not be read as 0.
  std::optional<int> exit_code;
};

std::string escape_xml(std::string_view text);
json apply_transform_rules(const json& value, const std::vector<std::string>& transforms);
std::string sha256_hex(std::string_view bytes);
Result<std::string> hash_file_sha256(const std::filesystem::path& path);
// Writes the value indented by two spaces, in place of what the file held.
Result<void> serialize_json_payload(const std::filesystem::path& path, const json& value);
Result<CommandOutput> run_external_command(const CommandSpec& spec);
Result<std::filesystem::path> locate_command(std::string_view command);

}  // namespace holvex::enterprise
