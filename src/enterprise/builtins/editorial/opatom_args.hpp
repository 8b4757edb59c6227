#pragma once
// The settings of the Op-Atom MXF export and the ffprobe and ffmpeg command lines it runs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "enterprise/builtins/editorial/package.hpp"
#include "enterprise/builtins/editorial/timecode.hpp"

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

// ffprobe's question, answered as JSON: each stream's kind, channels, rate, length and
// timecode, and the file's timecode.
std::vector<std::string> opatom_probe_args(const std::string& media);

// What the probe tells of a source.
struct OpAtomSource {
  bool picture = false;                  // a video stream that is no cover image
  std::vector<unsigned> stream_channels;  // each audio stream's channel count (1 when not said)
  std::optional<RationalRate> rate;       // the picture's
  std::optional<std::int64_t> frames;     // the picture's length
  std::optional<std::string> timecode;    // the picture's, its timecode track's, or the file's
};
// None when the answer is not ffprobe's JSON.
std::optional<OpAtomSource> read_opatom_probe(const std::string& stdout_text);

// How every track file of one clip is stamped and cut, so that sound and picture line up:
// the clip's start timecode, its own rate, and the picture's length in frames.
struct OpAtomTiming {
  std::optional<std::string> timecode;  // "HH:MM:SS:FF", ";" before the frames for drop frame
  RationalRate rate{25, 1};
  std::optional<std::int64_t> frames;
};
// The package's word first (its timecode, rate and length), then the probe's; sound without
// a rate of its own takes `package_rate`. A timecode that does not read at the rate is none.
OpAtomTiming opatom_timing(const ResolvedClipAsset& asset, const std::optional<OpAtomSource>& source,
                           const std::optional<RationalRate>& package_rate);

// Whether the settings read_opatom_settings takes give "video_copy" themselves.
bool sets_video_copy(const json* profile_payload, const json* connector_config);

// The last `count` lines of a program's error output that are not blank, joined by spaces.
std::string last_error_lines(const std::string& stderr_text, std::size_t count);

// Picture as Op-Atom: the stream copied, or with `video_copy` false made DNxHR HQ, stamped
// with the clip's timecode.
std::vector<std::string> opatom_video_args(const std::string& media, const OpAtomProfileSettings& settings,
                                           const OpAtomTiming& timing, const std::filesystem::path& output);

// One audio file to make: the muxer takes single-channel 48 kHz audio only, so each channel
// of each stream is a file of its own, numbered A1, A2 ... across the streams. Each carries
// the clip's timecode, is counted in the clip's frames, and lasts as long as the picture
// (cut, or filled with silence).
struct OpAtomAudioFile {
  std::filesystem::path output;
  std::vector<std::string> args;
  std::optional<unsigned> channel;  // the file's number; none for the one file of a clip
};
std::vector<OpAtomAudioFile> opatom_audio_files(const std::string& media, const OpAtomProfileSettings& settings,
                                                const std::vector<unsigned>& stream_channels,
                                                const OpAtomTiming& timing, const std::filesystem::path& folder,
                                                const std::string& stem);
// The names of a clip's files for a stem: "{stem}.V1.mxf" when it has picture, and each
// audio file.
std::filesystem::path opatom_video_path(const std::filesystem::path& folder, const std::string& stem);
std::vector<std::filesystem::path> opatom_clip_paths(const OpAtomProfileSettings& settings, bool picture,
                                                     const std::vector<unsigned>& stream_channels,
                                                     const std::filesystem::path& folder, const std::string& stem);

}  // namespace holvex::enterprise::editorial
