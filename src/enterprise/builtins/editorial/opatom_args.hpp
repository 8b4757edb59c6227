#pragma once
// The settings of the Op-Atom MXF export and the ffprobe and ffmpeg command lines it runs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace holvex::enterprise::editorial {

struct OpAtomProfileSettings {
  std::optional<std::string> ffmpeg_command;   // "ffmpeg" when absent
  std::optional<std::string> ffprobe_command;  // "ffprobe" when absent
  std::string audio_codec = "pcm_s24le";
  bool video_copy = true;
  bool separate_channels = true;
  bool generate_aaf = false;  // kept; nothing acts on it
  bool nexis_directory_layout = true;
};

inline auto json_record(std::type_identity<OpAtomProfileSettings>) {
  using R = OpAtomProfileSettings;
  return base::json_record_desc("OpAtomProfileSettings",
                                base::json_field_or_default("ffmpeg_command", &R::ffmpeg_command),
                                base::json_field_or_default("ffprobe_command", &R::ffprobe_command),
                                base::json_field_or_default("audio_codec", &R::audio_codec),
                                base::json_field_or_default("video_copy", &R::video_copy),
                                base::json_field_or_default("separate_channels", &R::separate_channels),
                                base::json_field_or_default("generate_aaf", &R::generate_aaf),
                                base::json_field_or_default("nexis_directory_layout", &R::nexis_directory_layout));
}

// From the profile's payload when there is a profile, else the connector's config; all
// defaults when neither is given or the value does not read.
OpAtomProfileSettings read_opatom_settings(const json* profile_payload, const json* connector_config);

// ffprobe's question: one line per audio stream, giving its channel count.
std::vector<std::string> opatom_probe_args(const std::string& media);
// The channel count of each audio stream from ffprobe's answer: one per line that is not
// blank; a line that gives no count above 0 counts as one channel.
std::vector<unsigned> parse_probe_channels(const std::string& stdout_text);

// Whether the settings read_opatom_settings takes give "video_copy" themselves.
bool sets_video_copy(const json* profile_payload, const json* connector_config);

// The last `count` lines of a program's error output that are not blank, joined by spaces.
std::string last_error_lines(const std::string& stderr_text, std::size_t count);

// Picture as Op-Atom: the stream copied, or with `video_copy` false made DNxHR HQ.
std::vector<std::string> opatom_video_args(const std::string& media, const OpAtomProfileSettings& settings,
                                           const std::filesystem::path& output);

// One audio file to make: the muxer takes single-channel 48 kHz audio only, so each channel
// of each stream is a file of its own, numbered A1, A2 ... across the streams.
struct OpAtomAudioFile {
  std::filesystem::path output;
  std::vector<std::string> args;
  std::optional<unsigned> channel;  // the file's number; none for the one file of a clip
};
std::vector<OpAtomAudioFile> opatom_audio_files(const std::string& media, const OpAtomProfileSettings& settings,
                                                const std::vector<unsigned>& stream_channels,
                                                const std::filesystem::path& folder, const std::string& stem);
// The names of a clip's files for a stem: "{stem}.V1.mxf" and each audio file.
std::filesystem::path opatom_video_path(const std::filesystem::path& folder, const std::string& stem);
std::vector<std::filesystem::path> opatom_clip_paths(const OpAtomProfileSettings& settings,
                                                     const std::vector<unsigned>& stream_channels,
                                                     const std::filesystem::path& folder, const std::string& stem);

}  // namespace holvex::enterprise::editorial
