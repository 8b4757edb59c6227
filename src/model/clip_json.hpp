#pragma once
// Reading a JSON array of clip records (what card-format plug-ins hand back). Strict about
// names and types, lenient about unknown keys; the first fault ends the read with a message
// ending " at line L column C".
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json_reader.hpp"
#include "model/records.hpp"

namespace holvex::model {

// The readers of the clip records (the reader finds them through the argument type).
inline auto json_enum(std::type_identity<ColorSpace>) {
  return base::JsonEnumDesc<ColorSpace>{&color_space_names(), &color_space_from_name};
}

inline auto json_enum(std::type_identity<TransferFunction>) {
  return base::JsonEnumDesc<TransferFunction>{&transfer_function_names(), &transfer_function_from_name};
}

inline auto json_record(std::type_identity<Timecode>) {
  return base::json_record_desc("Timecode", base::json_field("hours", &Timecode::hours),
                                base::json_field("minutes", &Timecode::minutes),
                                base::json_field("seconds", &Timecode::seconds),
                                base::json_field("frames", &Timecode::frames), base::json_field("fps", &Timecode::fps),
                                base::json_field_or_default("drop_frame", &Timecode::drop_frame));
}

inline auto json_record(std::type_identity<ColorInfo>) {
  return base::json_record_desc("ColorInfo", base::json_field("color_space", &ColorInfo::color_space),
                                base::json_field("transfer_function", &ColorInfo::transfer_function));
}

inline auto json_record(std::type_identity<ClipInfo>) {
  return base::json_record_desc(
      "ClipInfo", base::json_field("id", &ClipInfo::id), base::json_field("name", &ClipInfo::name),
      base::json_field("file_path", &ClipInfo::file_path),
      base::json_field("duration_frames", &ClipInfo::duration_frames),
      base::json_field("timecode_in", &ClipInfo::timecode_in), base::json_field("codec", &ClipInfo::codec),
      base::json_field("resolution", &ClipInfo::resolution), base::json_field("fps", &ClipInfo::fps),
      base::json_field("audio_channels", &ClipInfo::audio_channels),
      base::json_field("created_at", &ClipInfo::created_at),
      base::json_field("thumbnail_path", &ClipInfo::thumbnail_path),
      base::json_field("file_size_bytes", &ClipInfo::file_size_bytes),
      base::json_field("color_info", &ClipInfo::color_info),
      base::json_field("extended_metadata", &ClipInfo::extended_metadata));
}

// A fault is a Plugin error whose detail is the reader's message.
Result<std::vector<ClipInfo>> parse_clip_list_json(std::string_view text);

}  // namespace holvex::model
