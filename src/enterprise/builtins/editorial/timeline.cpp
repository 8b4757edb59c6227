#include "enterprise/builtins/editorial/timeline.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace holvex::enterprise::editorial {

std::int64_t add_frames(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

std::string TimedClip::end_timecode() const { return clock_timecode(add_frames(start, length), clock); }

PackageTimeline time_package(const std::vector<ResolvedClipAsset>& assets) {
  PackageTimeline out;
  for (const auto& a : assets) {
    TimedClip c;
    c.asset = &a;
    c.clock = clip_clock(a.frame_rate, a.timecode_in.value_or(a.timecode_out.value_or("")));
    const auto in = a.timecode_in ? clock_frames(*a.timecode_in, c.clock) : std::nullopt;
    c.start = in ? *in : clock_frames(c.clock.drop ? "01:00:00;00" : "01:00:00:00", c.clock).value_or(0);
    if (a.duration_frames && *a.duration_frames > 0) {
      c.length = *a.duration_frames;
    } else if (in && a.timecode_out) {
      const auto out_frames = clock_frames(*a.timecode_out, c.clock);
      std::int64_t span = 0;
      if (out_frames && !__builtin_sub_overflow(*out_frames, *in, &span) && span > 0) c.length = span;
    }
    if (c.length <= 0) {
      out.diagnostics.push_back("Clip \"" + line_text(a.clip_name) +
                                "\" left out: its length is unknown (no frame count, no out timecode)");
      continue;
    }
    c.audio_channels = a.audio_channels.value_or(0);
    if (c.audio_channels > kMaxAudioChannels) {
      out.diagnostics.push_back("Clip \"" + line_text(a.clip_name) + "\": " + std::to_string(c.audio_channels) +
                                " audio channels given, the first " + std::to_string(kMaxAudioChannels) + " written");
      c.audio_channels = kMaxAudioChannels;
    }
    out.clips.push_back(c);
  }
  return out;
}

const TimedClip* subclip_source(const PackageTimeline& timeline, const EditorialSubclipRef& s) {
  for (const auto& c : timeline.clips)
    if (c.asset->clip_id == s.source_clip_id && c.asset->card_id == s.source_card_id) return &c;
  return nullptr;
}

std::string clock_name(const ClipClock& clock) { return rate_name(clock.rate) + (clock.drop ? " DF" : ""); }

std::optional<std::string> mixed_rates(const PackageTimeline& timeline, std::string_view what) {
  bool mixed = false;
  for (const auto& c : timeline.clips) mixed = mixed || !(c.clock == timeline.clips.front().clock);
  if (!mixed) return std::nullopt;
  std::string text = std::string(what) + " needs one frame rate; the clips have several: ";
  for (std::size_t i = 0; i < timeline.clips.size(); ++i) {
    if (i) text += ", ";
    text += line_text(timeline.clips[i].asset->clip_name) + " (" + clock_name(timeline.clips[i].clock) + ")";
  }
  return text;
}

std::string line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Step step = base::decode_utf8_at(text, i);
    const std::size_t length = step.length == 0 ? 1 : step.length;
    const char32_t c = step.code_point;
    if (step.ok && (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029))
      out += ' ';
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace holvex::enterprise::editorial
