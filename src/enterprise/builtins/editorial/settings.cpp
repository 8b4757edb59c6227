/*
 * Translates editorial export formats between enum values and the texts that stand for them, and
 * reads the JSON settings that carry them. Names go both ways through kNames, which also feeds the
 * header's JSON enum descriptor, while profile hints and connector keys have tables of their own
 * with other spellings. Lookups compare whole strings, case included. The JSON readers return a
 * Result, except the connector one for Resolve, which turns a failure into defaults.
 */
#include "enterprise/builtins/editorial/settings.hpp"

#include <array>
#include <utility>

namespace holvex::enterprise::editorial {

namespace {

constexpr base::JsonReadOptions kReadOptions{AppError::Kind::Workflow, true};

// A format needs a row here to be written and read by name: without one, format_name would call it
// "edl" and format_from_name could not return it.
constexpr std::array<std::pair<EditorialExportFormat, std::string_view>, 7> kNames{{
    {EditorialExportFormat::Edl, "edl"},
    {EditorialExportFormat::Ale, "ale"},
    {EditorialExportFormat::Fcpxml, "fcpxml"},
    {EditorialExportFormat::PremiereXml, "premiere_xml"},
    {EditorialExportFormat::Aaf, "aaf"},
    {EditorialExportFormat::OpAtomMxf, "op_atom_mxf"},
    {EditorialExportFormat::Resolve, "resolve"},
}};

}  // namespace

std::string_view format_name(EditorialExportFormat f) {
  for (const auto& [format, name] : kNames)
    if (format == f) return name;
  return "edl";
}

// Built on the first call and kept for the rest of the program, because json_enum passes on the
// address of this vector.
const std::vector<std::string>& format_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : kNames) out.emplace_back(entry.second);
    return out;
  }();
  return names;
}

std::optional<EditorialExportFormat> format_from_name(std::string_view name) {
  for (const auto& [format, n] : kNames)
    if (n == name) return format;
  return std::nullopt;
}

Result<EditorialExportFormat> deserialize_editorial_export_format(const json& value) {
  return base::read_json_value<EditorialExportFormat>(value, kReadOptions);
}

Result<EditorialProfileSettings> parse_editorial_profile(const json& value) {
  return base::read_json_value<EditorialProfileSettings>(value, kReadOptions);
}

Result<ResolveProfileSettings> parse_resolve_profile(const json& value) {
  return base::read_json_value<ResolveProfileSettings>(value, kReadOptions);
}

ResolveProfileSettings read_resolve_profile_settings(const json* connector_config) {
  if (!connector_config) return {};
  // An error is dropped here along with whatever did read; a caller that has to report it uses
  // parse_resolve_profile.
  auto settings = parse_resolve_profile(*connector_config);
  return settings ? *settings : ResolveProfileSettings{};
}

// Takes aliases that format_from_name does not: "davinci" gives Resolve here and nothing there.
std::optional<EditorialExportFormat> format_from_profile_hint(std::string_view profile) {
  using F = EditorialExportFormat;
  static constexpr std::array<std::pair<std::string_view, F>, 12> kHints{{
      {"edl", F::Edl},
      {"ale", F::Ale},
      {"aaf", F::Aaf},
      {"fcpxml", F::Fcpxml},
      {"premiere", F::PremiereXml},
      {"premiere_xml", F::PremiereXml},
      {"resolve", F::Resolve},
      {"davinci", F::Resolve},
      {"davinci_resolve", F::Resolve},
      {"opatom", F::OpAtomMxf},
      {"op_atom", F::OpAtomMxf},
      {"opatom_mxf", F::OpAtomMxf},
  }};
  for (const auto& [hint, format] : kHints)
    if (hint == profile) return format;
  return std::nullopt;
}

EditorialExportFormat format_from_connector_key(std::string_view connector_key) {
  using F = EditorialExportFormat;
  // EDL has no row because the fallback yields it, so the result cannot tell an EDL key from an
  // unknown one.
  static constexpr std::array<std::pair<std::string_view, F>, 6> kKeys{{
      {"editorial.ale", F::Ale},
      {"editorial.aaf", F::Aaf},
      {"editorial.fcpxml", F::Fcpxml},
      {"editorial.premiere_xml", F::PremiereXml},
      {"editorial.resolve", F::Resolve},
      {"editorial.opatom_mxf", F::OpAtomMxf},
  }};
  for (const auto& [key, format] : kKeys)
    if (key == connector_key) return format;
  return F::Edl;
}

std::string_view format_extension(EditorialExportFormat f) {
  // Without a default label, a compiler that checks enum switches can point out a format added
  // without a case.
  switch (f) {
    case EditorialExportFormat::Edl: return "edl";
    case EditorialExportFormat::Ale: return "ale";
    case EditorialExportFormat::Fcpxml:
    case EditorialExportFormat::Resolve: return "fcpxml";
    case EditorialExportFormat::PremiereXml: return "xml";
    case EditorialExportFormat::Aaf:
    case EditorialExportFormat::OpAtomMxf: return "";
  }
  return "";
}

}  // namespace holvex::enterprise::editorial
