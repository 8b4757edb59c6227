#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "enterprise/builtins/editorial/timecode.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

namespace {

// CMX 3600 numbers events with three digits.
constexpr std::size_t kMaxEvents = 999;
// Picture, audio 1 and 2 in the channel field, 3 and 4 on the line under it.
constexpr std::uint32_t kEdlChannels = 4;

// The reel in its 8 columns: at most 8 ASCII letters, digits and "_" (any other character
// becomes "_"), padded with spaces; "AX" when there is none. The exact name is in the
// clip-name comment.
std::string reel_text(const std::optional<std::string>& reel) {
  std::string out;
  const std::string text = reel.value_or("");
  for (std::size_t i = 0; i < text.size() && out.size() < 8;) {
    const base::Utf8Step step = base::decode_utf8_at(text, i);
    const char c = text[i];
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += kept ? c : '_';
    i += step.length == 0 ? 1 : step.length;
  }
  if (out.empty()) out = "AX";
  out.append(8 - out.size(), ' ');
  return out;
}

// The channel field in its 5 columns: V picture; A, AA sound 1, 1 and 2; B picture and
// sound 1; AA/V picture with sound 1 and 2.
std::string channel_text(bool picture, std::uint32_t audio_channels) {
  std::string code;
  if (audio_channels == 0) code = "V";
  else if (!picture) code = audio_channels == 1 ? "A" : "AA";
  else code = audio_channels == 1 ? "B" : "AA/V";
  code.append(5 - code.size(), ' ');
  return code;
}

// The line under the event for sound 3 and 4: "AUD 3", "AUD 3 4"; none below three.
std::string audio_line(std::uint32_t audio_channels) {
  if (audio_channels < 3) return "";
  return audio_channels == 3 ? "AUD 3\n" : "AUD 3 4\n";
}

}  // namespace

Result<RenderedExport> render_edl(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                  const EditorialProfileSettings& settings) {
  const std::string title = line_text(request.sequence_name.value_or(settings.sequence_name.value_or("Holvex Export")));
  RenderedExport result;
  const PackageTimeline timeline = time_package(assets);
  result.diagnostics = timeline.diagnostics;
  HOLVEX_TRY(PackageEvents cut, package_events(request, timeline, settings.include_subclips));
  const std::vector<PackageEvent>& events = cut.events;
  for (auto& d : cut.diagnostics) result.diagnostics.push_back(std::move(d));

  // One list runs at one rate: a source length in other frames than the record's breaks it.
  PackageTimeline used;
  for (const auto& e : events) used.clips.push_back(*e.clip);
  if (auto refusal = mixed_rates(used, "The EDL")) return fail(AppError::Workflow("{}", *refusal));
  // Each clip named once whose sound the list cannot carry whole.
  std::vector<const TimedClip*> told;
  for (const auto& e : events)
    if (e.clip->audio_channels > kEdlChannels && std::find(told.begin(), told.end(), e.clip) == told.end()) {
      told.push_back(e.clip);
      const std::uint32_t n = e.clip->audio_channels;
      const std::string which = n == kEdlChannels + 1 ? fmt::format("audio channel {}", n)
                                                      : fmt::format("audio channels {} to {}", kEdlChannels + 1, n);
      result.diagnostics.push_back(fmt::format("Clip \"{}\": {} left out: an EDL carries {}",
                                               line_text(e.clip->asset->clip_name), which, kEdlChannels));
    }

  const ClipClock clock = events.empty() ? ClipClock{} : events.front().clip->clock;
  const std::string fcm = clock.drop ? "FCM: DROP FRAME\n" : "FCM: NON-DROP FRAME\n";
  const std::size_t parts = events.empty() ? 1 : (events.size() + kMaxEvents - 1) / kMaxEvents;
  for (std::size_t part = 0; part < parts; ++part) {
    RenderedDocument doc;
    if (parts > 1) doc.suffix = fmt::format("_part{}", part + 1);
    doc.text = "TITLE: " + title + (parts > 1 ? fmt::format(" ({} of {})", part + 1, parts) : "") + "\n" + fcm;
    std::int64_t record = clock_frames(clock.drop ? "01:00:00;00" : "01:00:00:00", clock).value_or(0);
    const std::size_t first = part * kMaxEvents, last = std::min(events.size(), first + kMaxEvents);
    for (std::size_t i = first; i < last; ++i) {
      const PackageEvent& e = events[i];
      const TimedClip& c = *e.clip;
      const std::int64_t record_out = add_frames(record, e.length);
      doc.text += fmt::format("{:03}  {} {} C        {} {} {} {}\n", i - first + 1, reel_text(clip_reel(*c.asset)),
                              channel_text(c.picture, c.audio_channels), clock_timecode(e.source_in, clock),
                              clock_timecode(add_frames(e.source_in, e.length), clock), clock_timecode(record, clock),
                              clock_timecode(record_out, clock));
      doc.text += audio_line(c.audio_channels);
      doc.text += "* FROM CLIP NAME: " + line_text(e.name) + "\n";
      doc.text += "* SOURCE FILE: " + line_text(media_path(*c.asset)) + "\n";
      record = record_out;
    }
    result.documents.push_back(std::move(doc));
  }
  if (parts > 1)
    result.diagnostics.push_back(fmt::format("{} events split into {} lists of at most {}", events.size(), parts, kMaxEvents));
  result.asset_count = events.size();
  result.left_out = timeline.left_out + cut.left_out;
  return result;
}

}  // namespace holvex::enterprise::editorial
