#pragma once
// The settings of the AAF export, the spec file the bridge script reads and its command line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "enterprise/builtins/editorial/package.hpp"

namespace holvex::enterprise::editorial {

struct AafProfileSettings {
  std::optional<std::string> python_command;      // "python3" when absent
  std::optional<std::string> bridge_script_path;  // the shipped script when absent
  std::string mob_kind = "composition";
  bool include_timecodes = true;
  bool include_metadata = true;
};

inline auto json_record(std::type_identity<AafProfileSettings>) {
  using R = AafProfileSettings;
  return base::json_record_desc("AafProfileSettings", base::json_field_or_default("python_command", &R::python_command),
                                base::json_field_or_default("bridge_script_path", &R::bridge_script_path),
                                base::json_field_or_default("mob_kind", &R::mob_kind),
                                base::json_field_or_default("include_timecodes", &R::include_timecodes),
                                base::json_field_or_default("include_metadata", &R::include_metadata));
}

// From the connector's config; all defaults without one or when it does not read.
AafProfileSettings read_aaf_settings(const json* connector_config);

// One row per asset: name, media path, reel and mob kind, then the timecodes, rate and length
// and the metadata as the settings ask.
json collect_aaf_clip_rows(const std::vector<ResolvedClipAsset>& assets, const AafProfileSettings& settings);

// {card_id, created_at, mobs, title}.
json aaf_spec(const EditorialPackageRequest& request, json rows, const std::string& created_at);

// The script the program ships: resources/scripts/holvex-aaf-bridge.py beside the executable
// (beside the working folder when the executable's cannot be told).
std::filesystem::path shipped_aaf_bridge_script();

// script, "--spec", spec, "--output", output.
std::vector<std::string> aaf_bridge_args(const std::string& script, const std::filesystem::path& spec,
                                         const std::filesystem::path& output);

// The first five lines of the script's standard error, joined by line feeds.
std::string first_lines(const std::string& text, std::size_t count, std::string_view joiner);

}  // namespace holvex::enterprise::editorial
