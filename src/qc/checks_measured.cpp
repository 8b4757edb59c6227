// The checks that measure the media: black frames and silence from the log lines of their
// detection filters in the run's one decode pass, judged by how many segments and how long,
// A/V sync by comparing where the decoded picture and sound end. No measurement passes on a
// file that could not be read or a decode that failed or ended early.
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qc/check_kinds.hpp"
#include "qc/values.hpp"

namespace holvex::qc {

namespace {

std::vector<std::string_view> lines_containing(std::string_view text, std::string_view marker) {
  std::vector<std::string_view> out;
  for (auto line : split_lines(text))
    if (line.find(marker) != std::string_view::npos) out.push_back(line);
  return out;
}

struct Segments {
  std::size_t count = 0;
  double total = 0;
  double longest = 0;
  std::optional<double> first_start;
};

// The number after `key` in a detection line ("black_duration:2", "silence_duration: 3").
std::optional<double> number_after(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + key.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), d, std::chars_format::general);
  if (ec != std::errc() || ptr == rest.data() || !std::isfinite(d)) return std::nullopt;
  return d;
}

Segments segments_of(const std::vector<std::string_view>& lines, std::string_view end_key,
                     std::string_view duration_key) {
  Segments out;
  for (auto line : lines) {
    const auto duration = number_after(line, duration_key);
    const auto end = number_after(line, end_key);
    if (!duration || !end) continue;
    ++out.count;
    out.total += *duration;
    out.longest = std::max(out.longest, *duration);
    const double start = *end - *duration;
    if (!out.first_start || start < *out.first_start) out.first_start = start;
  }
  return out;
}

// Judged by length when the profile gives the limits: more than `max_total_ratio` of the
// clip fails, one segment over `max_segment_secs` warns. Nothing when neither applies.
std::optional<QcCheckResult> judge_by_length(const QcCheck& check, const char* what, const Segments& seg,
                                             const json& params, const MediaPass& pass,
                                             const std::vector<std::string_view>& lines) {
  if (seg.count == 0) return std::nullopt;
  const auto ratio = number_member(params, "max_total_ratio");
  const auto longest = number_member(params, "max_segment_secs");
  const std::optional<double> clip = pass.container_secs ? pass.container_secs : pass.reached_secs;
  const double share = clip && *clip > 0 ? seg.total / *clip : 0;
  QcSeverity severity = QcSeverity::Pass;
  if (ratio && clip && *clip > 0 && share > *ratio) severity = QcSeverity::Fail;
  else if (longest && seg.longest > *longest) severity = QcSeverity::Warn;
  if (severity == QcSeverity::Pass) return std::nullopt;
  std::string message = fmt::format("{} for {:.1f} s from {} (longest {:.1f} s", what, seg.total,
                                    clock_text(seg.first_start.value_or(0)), seg.longest);
  if (clip && *clip > 0) message += fmt::format(", {:.0f} % of the clip", std::min(share, 1.0) * 100);
  message += ")";
  return check_result(check, severity, std::move(message), fmt::format("{}", fmt::join(lines, "\n")));
}

Result<const MediaPass*> measured_pass(MediaPasses& media, const std::string& file_path) {
  HOLVEX_TRY(const MediaPass* pass, media.pass(file_path));
  if (auto why = pass->failure()) return fail(AppError::Qc("Not measured, {}", *why));
  return pass;
}

class BlackFrameCheck final : public QcCheck {
public:
  std::string_view id() const override { return "black_frame"; }
  std::string_view name() const override { return "Black Frame Detection"; }
  Result<QcCheckResult> run(const json&, const std::string& file_path, const json& params,
                            MediaPasses& media) const override {
    const std::int64_t threshold = integer_member(params, "black_threshold_frames").value_or(3);
    HOLVEX_TRY(const MediaPass* pass, measured_pass(media, file_path));
    if (pass->video_not_decoded)
      return fail(AppError::Qc("Not measured, this ffmpeg has no decoder for the picture ({})",
                               pass->streams.video_codec));
    const auto found = lines_containing(pass->log, "[blackdetect");
    if (auto r = judge_by_length(*this, "Black", segments_of(found, "black_end:", "black_duration:"), params, *pass,
                                 found))
      return std::move(*r);
    const auto n = static_cast<std::int64_t>(found.size());
    if (n > threshold)
      return check_result(*this, QcSeverity::Warn,
                          fmt::format("{} black segments detected (threshold: {})", n, threshold),
                          fmt::format("{}", fmt::join(found, "\n")));
    if (n == 0) return check_result(*this, QcSeverity::Pass, "No black frames detected");
    return check_result(*this, QcSeverity::Pass, fmt::format("{} black segment(s) within threshold", n));
  }
};

class SilenceCheck final : public QcCheck {
public:
  std::string_view id() const override { return "silence"; }
  std::string_view name() const override { return "Silence Detection"; }
  Result<QcCheckResult> run(const json&, const std::string& file_path, const json& params,
                            MediaPasses& media) const override {
    // The file's own streams decide, not the catalogue's channel count (a sidecar can leave it out).
    HOLVEX_TRY(const MediaPass* pass, measured_pass(media, file_path));
    if (pass->streams.audio_streams == 0)
      return check_result(*this, QcSeverity::Pass, "No audio tracks \u2014 silence check skipped");
    const auto found = lines_containing(pass->log, "silence_end");
    if (auto r = judge_by_length(*this, "Silent", segments_of(found, "silence_end:", "silence_duration:"), params,
                                 *pass, found))
      return std::move(*r);
    const auto n = found.size();
    if (n >= 6)
      return check_result(*this, QcSeverity::Warn, fmt::format("{} silence segments detected", n),
                          fmt::format("{}", fmt::join(found, "\n")));
    if (n >= 1)
      return check_result(*this, QcSeverity::Pass,
                          fmt::format("{} brief silence segment(s) \u2014 within normal range", n));
    return check_result(*this, QcSeverity::Pass, "No silence detected");
  }
};

// Coded sound (AAC, AC-3 …) is cut into frames of a fixed length, the last one filled up: its
// decoded end can lie up to that frame's length past where the recording stopped. PCM ends
// on the sample.
bool pads_its_last_frame(const std::string& codec) { return !codec.empty() && !codec.starts_with("pcm_"); }

class AvSyncCheck final : public QcCheck {
public:
  std::string_view id() const override { return "av_sync"; }
  std::string_view name() const override { return "Audio/Video Sync"; }
  Result<QcCheckResult> run(const json&, const std::string& file_path, const json& params,
                            MediaPasses& media) const override {
    const double max_drift = number_member(params, "max_drift_ms").value_or(40.0);
    // Where picture and sound end in the decode: the container's stated lengths are estimates
    // (an MPEG-TS states the sound's from its bit rate).
    HOLVEX_TRY(const MediaPass* pass, measured_pass(media, file_path));
    if (pass->streams.audio_streams == 0)
      return check_result(*this, QcSeverity::Pass, "No audio tracks \u2014 A/V sync check skipped");
    if (pass->streams.video_streams == 0)
      return check_result(*this, QcSeverity::Pass, "No video track \u2014 A/V sync check skipped");
    if (!pass->video || !pass->audio)
      return check_result(*this, QcSeverity::Warn, "Cannot determine duration for A/V sync analysis");
    const double video = pass->video_end();
    const double audio = pass->audio->end;
    double gap = std::abs(video - audio);
    std::string details = fmt::format("Video: {:.3f}s, Audio: {:.3f}s", video, audio);
    if (audio > video && pads_its_last_frame(pass->streams.audio_codec)) {
      gap = std::max(0.0, gap - pass->audio->last_length);
      details += fmt::format(" (less the sound's last frame, {:.3f}s, which may be padding)", pass->audio->last_length);
    }
    const double drift = gap * 1000.0;
    if (drift > max_drift)
      return check_result(*this, QcSeverity::Fail,
                          fmt::format("A/V drift: {:.1f}ms exceeds {:.0f}ms threshold", drift, max_drift), details);
    if (drift > max_drift * 0.5)
      return check_result(*this, QcSeverity::Warn, fmt::format("A/V drift: {:.1f}ms approaching threshold", drift),
                          details);
    return check_result(*this, QcSeverity::Pass, "Audio/Video sync OK");
  }
};

}  // namespace

std::unique_ptr<QcCheck> make_av_sync_check() { return std::make_unique<AvSyncCheck>(); }
std::unique_ptr<QcCheck> make_black_frame_check() { return std::make_unique<BlackFrameCheck>(); }
std::unique_ptr<QcCheck> make_silence_check() { return std::make_unique<SilenceCheck>(); }

}  // namespace holvex::qc
