#pragma once
// What a card-format plug-in's library hands back as JSON text: its manifest (who it is and
// the card formats it recognises) and the result of parsing one card. Both are read by the
// strict reader: exact member names, unknown members skipped with their values, a repeated,
// missing or mistyped member refusing the whole text, and each record also accepted as an
// array of its members in declared order.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json_reader.hpp"
#include "model/records.hpp"

namespace holvex::plugin {

struct FormatDetection {
  std::vector<std::string> required_dirs;    // relative to the card root, all must exist
  std::vector<std::string> required_files;   // the same, for files
  std::vector<std::string> file_extensions;  // without the dot; empty: no condition
};

struct PluginFormatDecl {
  std::string id;
  std::string display_name;
  FormatDetection detection;
};

struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::string sdk_version;  // carried, compared with nothing
  std::vector<PluginFormatDecl> formats;
  std::optional<std::string> signature;  // carried; trust rests on the detached signature file
};

// One card parse as the library answers it.
struct FfiParseResult {
  bool success = false;
  std::optional<std::string> clips_json;  // a JSON text holding an array of clips
  std::optional<std::string> error;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
};

inline auto json_record(std::type_identity<FormatDetection>) {
  return base::json_record_desc("FormatDetection", base::json_field("required_dirs", &FormatDetection::required_dirs),
                                base::json_field("required_files", &FormatDetection::required_files),
                                base::json_field("file_extensions", &FormatDetection::file_extensions));
}

inline auto json_record(std::type_identity<PluginFormatDecl>) {
  return base::json_record_desc("PluginFormatDecl", base::json_field("id", &PluginFormatDecl::id),
                                base::json_field("display_name", &PluginFormatDecl::display_name),
                                base::json_field("detection", &PluginFormatDecl::detection));
}

inline auto json_record(std::type_identity<PluginManifest>) {
  using R = PluginManifest;
  return base::json_record_desc(
      "PluginManifest", base::json_field("name", &R::name), base::json_field("version", &R::version),
      base::json_field("description", &R::description), base::json_field("author", &R::author),
      base::json_field("sdk_version", &R::sdk_version), base::json_field("formats", &R::formats),
      // May also be left off the end of the array form.
      base::json_field_or_default("signature", &R::signature));
}

inline auto json_record(std::type_identity<FfiParseResult>) {
  using R = FfiParseResult;
  return base::json_record_desc("FfiParseResult", base::json_field("success", &R::success),
                                base::json_field("clips_json", &R::clips_json), base::json_field("error", &R::error),
                                base::json_field("camera_model", &R::camera_model),
                                base::json_field("camera_serial", &R::camera_serial));
}

// A fault is a Plugin error whose detail is the reader's description of the first fault,
// placed " at line L column C".
Result<PluginManifest> read_plugin_manifest(std::string_view text);

// The card's clips and camera facts, or the Plugin error: "Invalid parse result: " + the
// fault, the plug-in's own `error` text when it reports failure, or "Invalid clips JSON: " +
// the fault within the clip list.
Result<model::CardParseResult> read_plugin_parse_result(std::string_view text);

}  // namespace holvex::plugin
