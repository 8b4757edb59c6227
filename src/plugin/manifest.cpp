/*
 * Turns a plug-in's JSON text into records, reporting faults as Plugin errors. A parse result
 * takes two passes: the outer record first, then the clip list it carries as a string.
 */
#include "plugin/manifest.hpp"

#include "model/clip_json.hpp"

namespace holvex::plugin {

Result<PluginManifest> read_plugin_manifest(std::string_view text) {
  return base::read_json_text<PluginManifest>(text, {AppError::Kind::Plugin});
}

Result<model::CardParseResult> read_plugin_parse_result(std::string_view text) {
  auto read = base::read_json_text<FfiParseResult>(text, {AppError::Kind::Plugin});
  if (!read) return fail(AppError::Plugin("Invalid parse result: {}", read.error().detail()));
  FfiParseResult& r = *read;
  // A failure says only what the plug-in said; nothing else of the result is looked at.
  if (!r.success) return fail(AppError::Plugin(r.error.value_or("")));
  model::CardParseResult out;
  // A successful result without clips_json is not an error: out.clips stays as
  // default-constructed, and the camera facts are still passed on.
  if (r.clips_json) {
    auto clips = model::parse_clip_list_json(*r.clips_json);
    if (!clips) return fail(AppError::Plugin("Invalid clips JSON: {}", clips.error().detail()));
    out.clips = std::move(*clips);
  }
  out.camera_model = std::move(r.camera_model);
  out.camera_serial = std::move(r.camera_serial);
  return out;
}

}  // namespace holvex::plugin
