#pragma once
// One read of a clip's media by the ffmpeg program, shared by the checks of a QC run: a
// demux-only pass (packets copied to the null muxer) when the run analyses no frames, or one
// decode pass that also carries the black and silence detection filters. It tells how far
// the media could be read against the length the container states, and which error lines
// the demuxer or decoder wrote.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "qc/records.hpp"

namespace holvex::qc {

struct MediaPassPlan {
  bool decode = false;
  bool video = true;  // false: "-vn"
  bool audio = true;  // false: "-an"
  std::string video_filter;  // empty: none
  std::string audio_filter;
};

struct MediaPass {
  bool decoded = false;
  int exit_code = 0;
  std::string log;                        // standard error, lossy UTF-8
  std::optional<double> container_secs;   // the length the container states
  std::optional<double> reached_secs;     // how far packets or decoded frames reached
  double frame_secs = 0.04;               // one video frame (the tolerance of the comparison)
  std::vector<std::string> damage;        // error lines past the decoder's start-up
  std::optional<std::string> partial;     // the demuxer's "partial file" line

  // The media ends before the container says it does.
  bool truncated() const;
  // "Decoded 3.24 s of 10.00 s" (or "Read …" for a demux-only pass).
  std::string coverage() const;
  // Why no measurement made on this pass can be trusted, or nothing.
  std::optional<std::string> failure() const;
};

// `ffmpeg -nostdin -nostats -loglevel level+info -progress pipe:1 -i FILE … -f null -`.
Result<MediaPass> run_media_pass(const std::string& file_path, const MediaPassPlan& plan);

// The passes of one QC run, each made at most once, on first use.
class MediaPasses {
public:
  MediaPasses(const QcProfile& profile, const json& clip) : profile_(profile), clip_(clip) {}
  // The decode pass with the run's detection filters.
  Result<const MediaPass*> frame_pass(const std::string& file_path);
  // Integrity's read: the decode pass when the run analyses frames, else a demux-only pass.
  Result<const MediaPass*> integrity_pass(const std::string& file_path);
  // The pass made so far in this run, if any.
  const MediaPass* made() const { return pass_ ? &*pass_ : nullptr; }

  // Filter texts of black and silence detection from their parameters.
  static std::string black_filter(const json& params);
  static std::string silence_filter(const json& params);

private:
  const QcCheckConfig* enabled(std::string_view check_id) const;
  bool analyses_frames() const;
  Result<const MediaPass*> make(const std::string& file_path, const MediaPassPlan& plan);

  const QcProfile& profile_;
  const json& clip_;
  std::optional<MediaPass> pass_;
  std::optional<AppError> error_;
};

// Split at line feeds, a carriage return before one dropped; a last unterminated line counts.
std::vector<std::string_view> split_lines(std::string_view text);
std::string last_line(std::string_view text);
// A path that neither program can take for an option ("-x") or a protocol ("concat:").
std::string media_argument(const std::string& file_path);
// The clip has audio: `audio_channels` is an integer other than 0.
bool has_audio(const json& clip);

// Seconds as "HH:MM:SS.cc".
std::string clock_text(double secs);

}  // namespace holvex::qc
