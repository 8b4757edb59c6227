#pragma once
// The settings of an editorial export: its format, the editorial settings a profile holds
// and the Resolve settings a connector holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace holvex::enterprise::editorial {

enum class EditorialExportFormat { Edl, Ale, Fcpxml, PremiereXml, Aaf, OpAtomMxf, Resolve };

// "edl", "ale", "fcpxml", "premiere_xml", "aaf", "op_atom_mxf", "resolve".
std::string_view format_name(EditorialExportFormat f);
const std::vector<std::string>& format_names();
std::optional<EditorialExportFormat> format_from_name(std::string_view name);

inline auto json_enum(std::type_identity<EditorialExportFormat>) {
  return base::JsonEnumDesc<EditorialExportFormat>{&format_names(), &format_from_name};
}

// A format name, or an object with that one member whose value is null.
Result<EditorialExportFormat> deserialize_editorial_export_format(const json& value);

struct EditorialProfileSettings {
  EditorialExportFormat format = EditorialExportFormat::Edl;
  bool include_subclips = true;
  bool fallback_to_source = true;
  bool use_relink_outputs = true;  // kept; nothing acts on it
  std::optional<std::string> sequence_name;
};

inline auto json_record(std::type_identity<EditorialProfileSettings>) {
  using R = EditorialProfileSettings;
  return base::json_record_desc("EditorialProfileSettings", base::json_field_or_default("format", &R::format),
                                base::json_field_or_default("include_subclips", &R::include_subclips),
                                base::json_field_or_default("fallback_to_source", &R::fallback_to_source),
                                base::json_field_or_default("use_relink_outputs", &R::use_relink_outputs),
                                base::json_field_or_default("sequence_name", &R::sequence_name));
}

struct ResolveProfileSettings {
  bool include_lut_references = false;
  std::optional<std::string> lut_base_path;
  std::optional<std::string> color_space;
  std::optional<std::string> project_name;
};

inline auto json_record(std::type_identity<ResolveProfileSettings>) {
  using R = ResolveProfileSettings;
  return base::json_record_desc("ResolveProfileSettings",
                                base::json_field_or_default("include_lut_references", &R::include_lut_references),
                                base::json_field_or_default("lut_base_path", &R::lut_base_path),
                                base::json_field_or_default("color_space", &R::color_space),
                                base::json_field_or_default("project_name", &R::project_name));
}

Result<EditorialProfileSettings> parse_editorial_profile(const json& value);
Result<ResolveProfileSettings> parse_resolve_profile(const json& value);
// A connector's `config` as Resolve settings; all defaults when there is none or it does
// not read.
ResolveProfileSettings read_resolve_profile_settings(const json* connector_config);

// The format a request's `profile` hint names, compared exactly.
std::optional<EditorialExportFormat> format_from_profile_hint(std::string_view profile);
// The format of a connector key; "edl" for every key but the six other editorial keys.
EditorialExportFormat format_from_connector_key(std::string_view connector_key);
// The export file's extension ("edl", "ale", "fcpxml", "xml"); empty for the two formats
// handed to their own exports.
std::string_view format_extension(EditorialExportFormat f);

}  // namespace holvex::enterprise::editorial
