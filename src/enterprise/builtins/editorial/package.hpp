#pragma once
// The package of clips an editorial export receives, and the assets every writer works from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace holvex::enterprise::editorial {

// One clip of the package, resolved to its media files.
struct ResolvedClipAsset {
  std::string card_id;
  std::string clip_id;
  std::string clip_name;
  std::string source_path;
  std::optional<std::string> output_path;  // a derived file preferred over the source
  std::optional<std::string> reel_name;
  std::optional<std::string> timecode_in;  // "HH:MM:SS:FF", ";" before the frames for drop frame
  std::optional<std::string> timecode_out;
  std::optional<double> frame_rate;
  std::optional<std::int64_t> duration_frames;
  json metadata;  // null unless given
  std::optional<std::uint32_t> audio_channels;  // none: picture only
  // Whether the media has picture; none: it has unless its file is a sound file by name.
  std::optional<bool> has_video;
  // Among subclips: true, the clip is an event of its own beside them; false, only their
  // source. None: an event only when there are no subclips to list.
  std::optional<bool> whole_clip;
};

// A part of one package clip, counted in frames from the clip's first frame.
struct EditorialSubclipRef {
  std::string subclip_id;
  std::string source_clip_id;
  std::string source_card_id;
  std::uint64_t mark_in = 0;
  std::uint64_t mark_out = 0;
  std::optional<std::string> name;  // what the operator called it; none: its clip's name
};

struct EditorialPackageRequest {
  std::optional<std::string> connector_id;
  std::optional<std::string> connector_key;
  std::optional<std::string> profile_id;
  std::optional<std::string> mapping_id;
  std::string card_id;
  std::vector<std::string> clip_ids;
  std::vector<ResolvedClipAsset> assets;
  std::vector<EditorialSubclipRef> subclips;
  std::string profile;  // a format hint ("edl", "davinci" ...)
  std::string output_dir;
  std::optional<std::string> sequence_name;
  json metadata;  // its "source_paths" array lists media files
  // Op-Atom picture copied or transcoded, when no profile or connector says.
  std::optional<bool> video_copy;
};

inline auto json_record(std::type_identity<ResolvedClipAsset>) {
  using R = ResolvedClipAsset;
  return base::json_record_desc("ResolvedClipAsset", base::json_field_or_default("card_id", &R::card_id),
                                base::json_field_or_default("clip_id", &R::clip_id),
                                base::json_field_or_default("clip_name", &R::clip_name),
                                base::json_field_or_default("source_path", &R::source_path),
                                base::json_field_or_default("output_path", &R::output_path),
                                base::json_field_or_default("reel_name", &R::reel_name),
                                base::json_field_or_default("timecode_in", &R::timecode_in),
                                base::json_field_or_default("timecode_out", &R::timecode_out),
                                base::json_field_or_default("frame_rate", &R::frame_rate),
                                base::json_field_or_default("duration_frames", &R::duration_frames),
                                base::json_field_or_default("metadata", &R::metadata),
                                base::json_field_or_default("audio_channels", &R::audio_channels),
                                base::json_field_or_default("has_video", &R::has_video),
                                base::json_field_or_default("whole_clip", &R::whole_clip));
}

inline auto json_record(std::type_identity<EditorialSubclipRef>) {
  using R = EditorialSubclipRef;
  return base::json_record_desc("EditorialSubclipRef", base::json_field_or_default("subclip_id", &R::subclip_id),
                                base::json_field_or_default("source_clip_id", &R::source_clip_id),
                                base::json_field_or_default("source_card_id", &R::source_card_id),
                                base::json_field_or_default("mark_in", &R::mark_in),
                                base::json_field_or_default("mark_out", &R::mark_out),
                                base::json_field_or_default("name", &R::name));
}

inline auto json_record(std::type_identity<EditorialPackageRequest>) {
  using R = EditorialPackageRequest;
  return base::json_record_desc(
      "EditorialPackageRequest", base::json_field_or_default("connector_id", &R::connector_id),
      base::json_field_or_default("connector_key", &R::connector_key),
      base::json_field_or_default("profile_id", &R::profile_id),
      base::json_field_or_default("mapping_id", &R::mapping_id), base::json_field_or_default("card_id", &R::card_id),
      base::json_field_or_default("clip_ids", &R::clip_ids), base::json_field_or_default("assets", &R::assets),
      base::json_field_or_default("subclips", &R::subclips), base::json_field_or_default("profile", &R::profile),
      base::json_field_or_default("output_dir", &R::output_dir),
      base::json_field_or_default("sequence_name", &R::sequence_name),
      base::json_field_or_default("metadata", &R::metadata),
      base::json_field_or_default("video_copy", &R::video_copy));
}

// The payload as a request, in object or array form; a field of the wrong type anywhere is
// refused with the reader's message (Workflow kind).
Result<EditorialPackageRequest> read_editorial_package_request(const json& payload);

// The export's refusal of a payload that is not a package: "invalid editorial payload: " and
// the reader's message. An export never goes on with an empty package in its place.
Result<EditorialPackageRequest> read_editorial_payload(const json& payload);

// The given assets; else one per text of metadata.source_paths; else, when allowed, one per
// clip id; else "editorial export requires assets or metadata.source_paths".
Result<std::vector<ResolvedClipAsset>> collect_editorial_assets(const EditorialPackageRequest& request,
                                                                bool allow_clip_id_fallback);

// `output_path` when it is not blank after trimming (used untrimmed), else `source_path`.
const std::string& media_path(const ResolvedClipAsset& asset);

// Whether the asset has picture: its `has_video`, else whether its media file is not a
// sound file by its extension (.wav, .aif ...).
bool has_picture(const ResolvedClipAsset& asset);

// The file name's last component without its final extension; "clip" when there is none.
std::string path_stem(std::string_view path);

}  // namespace holvex::enterprise::editorial
