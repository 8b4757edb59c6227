#pragma once
// One read of a clip's media, shared by the checks of a QC run: ffprobe lists the file's
// streams (how many of each kind, how many frames the container states), then one decode
// by the ffmpeg program carries the black and silence detection filters where the run has
// them and writes each decoded frame's time stamps (the framecrc muxer, so the output side
// adds no time stamps of its own). It tells how far each stream could be decoded against
// the length and frame count the container states, and which complaints the demuxer and
// the decoders wrote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "qc/records.hpp"

namespace holvex::qc {

struct MediaPassPlan {
  bool video = true;  // decode the first video stream
  bool audio = true;  // decode the first audio stream
  bool copy_video = false;  // read the video's packets without decoding them (no decoder here)
  std::string video_filter;  // empty: none
  std::string audio_filter;
};

// What ffprobe tells of the file.
struct StreamSummary {
  bool readable = false;
  std::string unreadable_why;  // ffprobe's own words when it could not read the file
  std::size_t video_streams = 0;
  std::size_t audio_streams = 0;
  // Frames of the first video stream, where the container counts them, and its index.
  std::optional<std::uint64_t> stated_frames;
  std::int64_t video_index = -1;
  std::string video_codec;  // of the first video stream
  std::string audio_codec;  // of the first audio stream
};

// How far one decoded stream reached, in seconds on the pass's clock (the file's start is 0).
struct StreamReach {
  double first = 0;
  double end = 0;  // the last frame's time stamp plus its length
  std::uint64_t frames = 0;
  double last_length = 0;  // of the frame that ends last
  // Frames the time stamps leave room for between decoded frames (video only).
  std::uint64_t gap_frames = 0;
};

struct MediaPass {
  StreamSummary streams;
  int exit_code = 0;
  std::string log;                        // standard error, lossy UTF-8
  std::optional<double> container_secs;   // the length the container states
  std::optional<double> reached_secs;     // how far decoded frames reached
  double frame_secs = 0.04;               // one video frame (the tolerance of the comparison)
  // Error lines of the demuxer and the decoders past the decoder's start-up, and the
  // demuxer's warnings that it lost its place in the data.
  std::vector<std::string> damage;
  std::size_t demuxer_damage = 0;         // how many of them the demuxer wrote
  // Units the demuxer said it jumped over ("edit unit sync lost on stream 0, jumping from 125
  // to 128"), on the first video stream.
  std::uint64_t video_units_skipped = 0;
  std::optional<std::string> partial;     // the demuxer's "partial file" line
  std::optional<StreamReach> video;
  std::optional<StreamReach> audio;
  // The picture's packets were read, not decoded: this ffmpeg has no decoder for its codec
  // (camera raw formats).
  bool video_not_decoded = false;

  // The media ends before the container says it does.
  bool truncated() const;
  // Decoded video frames fewer than the container states: how many fewer.
  std::uint64_t missing_frames() const;
  // Where the picture ends: where its decode ends, and later by the frames the demuxer
  // jumped over without leaving a gap in the time stamps (MXF's numbers the frame after
  // damaged edit units as if they were not there).
  double video_end() const;
  // "Decoded 3.24 s of 10.00 s" ("Read …" where the picture was not decoded).
  std::string coverage() const;
  // Why no measurement made on this pass can be trusted, or nothing.
  std::optional<std::string> failure() const;
};

// `ffprobe -v error -show_entries … -of json FILE`.
Result<StreamSummary> summarise_streams(const std::string& file_path);
// `ffmpeg -nostdin -nostats -loglevel level+info -i FILE -map … -f framecrc LIST`, after the
// summary said the file can be read; LIST is a file in a scratch folder of the pass's own.
Result<MediaPass> run_media_pass(const std::string& file_path, StreamSummary streams, const MediaPassPlan& plan);

// The pass of one QC run, made at most once, on first use.
class MediaPasses {
public:
  explicit MediaPasses(const QcProfile& profile) : profile_(profile) {}
  // The decode with the run's detection filters.
  Result<const MediaPass*> pass(const std::string& file_path);
  // The pass made so far in this run, if any.
  const MediaPass* made() const { return pass_ ? &*pass_ : nullptr; }

  // Filter texts of black and silence detection from their parameters.
  static std::string black_filter(const json& params);
  static std::string silence_filter(const json& params);

private:
  const QcCheckConfig* enabled(std::string_view check_id) const;

  const QcProfile& profile_;
  std::optional<MediaPass> pass_;
  std::optional<AppError> error_;
};

// Split at line feeds, a carriage return before one dropped; a last unterminated line counts.
std::vector<std::string_view> split_lines(std::string_view text);
std::string last_line(std::string_view text);
// A path that neither program can take for an option ("-x") or a protocol ("concat:").
std::string media_argument(const std::string& file_path);

// Seconds as "HH:MM:SS.cc".
std::string clock_text(double secs);

}  // namespace holvex::qc
