#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "enterprise/builtins/editorial/timecode.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
// CMX 3600 numbers events with three digits.
constexpr std::size_t kMaxEvents = 999;

struct EdlEvent {
  std::string clip_name;
  std::string source_file;
  const TimedClip* clip;
  std::int64_t source_in;  // on the clip's clock
  std::int64_t length;
};

// The reel in its 8 columns: control characters and blanks become "_", the first eight
// characters (whole UTF-8 sequences) kept, padded with spaces; "AX" when none.
std::string reel_text(const std::optional<std::string>& reel) {
  std::string clean = reel ? line_text(*reel) : std::string();
  std::replace(clean.begin(), clean.end(), ' ', '_');
  if (clean.empty()) clean = "AX";
  std::size_t end = 0;
  int n = 0;
  for (; n < 8 && end < clean.size(); ++n) end += base::decode_utf8_at(clean, end).length;
  std::string out = clean.substr(0, std::min(end, clean.size()));
  out.append(static_cast<std::size_t>(8 - n), ' ');
  return out;
}

// The channel field: picture, with one or two audio channels (CMX 3600 carries two).
std::string channel_text(std::uint32_t audio_channels) {
  if (audio_channels == 0) return "V    ";
  if (audio_channels == 1) return "A/V  ";
  return "AA/V ";
}

std::int64_t to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(v);
}


}  // namespace

Result<RenderedExport> render_edl(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                  const EditorialProfileSettings& settings) {
  const std::string title = line_text(request.sequence_name.value_or(settings.sequence_name.value_or("Holvex Export")));
  RenderedExport result;
  const PackageTimeline timeline = time_package(assets);
  result.diagnostics = timeline.diagnostics;
  std::vector<EdlEvent> events;
  if (settings.include_subclips && !request.subclips.empty()) {
    for (const auto& s : request.subclips) {
      const TimedClip* c = subclip_source(timeline, s);
      if (!c) {
        result.diagnostics.push_back("Subclip \"" + line_text(s.subclip_id) +
                                     "\" left out: no clip of known length in the package is its source");
        continue;
      }
      if (s.mark_out <= s.mark_in) {
        result.diagnostics.push_back("Subclip \"" + line_text(s.subclip_id) +
                                     "\" left out: its out point is not after its in point");
        continue;
      }
      if (s.mark_out > static_cast<std::uint64_t>(c->length))
        return fail(AppError::Workflow("Subclip \"{}\" runs past the end of its clip \"{}\" (frames {} to {} of {})",
                                       line_text(s.subclip_id), line_text(c->asset->clip_name), s.mark_in, s.mark_out,
                                       c->length));
      events.push_back({s.subclip_id, media_path(*c->asset), c, add_frames(c->start, to_i64(s.mark_in)),
                        to_i64(s.mark_out - s.mark_in)});
    }
  } else {
    for (const auto& c : timeline.clips) events.push_back({c.asset->clip_name, media_path(*c.asset), &c, c.start, c.length});
  }

  // One list runs at one rate: a source length in other frames than the record's breaks it.
  PackageTimeline used;
  for (const auto& e : events) used.clips.push_back(*e.clip);
  if (auto refusal = mixed_rates(used, "The EDL")) return fail(AppError::Workflow("{}", *refusal));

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
      const EdlEvent& e = events[i];
      const std::int64_t record_out = add_frames(record, e.length);
      doc.text += fmt::format("{:03}  {} {} C        {} {} {} {}\n", i - first + 1, reel_text(e.clip->asset->reel_name),
                              channel_text(e.clip->audio_channels), clock_timecode(e.source_in, clock),
                              clock_timecode(add_frames(e.source_in, e.length), clock), clock_timecode(record, clock),
                              clock_timecode(record_out, clock));
      doc.text += "* FROM CLIP NAME: " + line_text(e.clip_name) + "\n";
      doc.text += "* SOURCE FILE: " + line_text(e.source_file) + "\n";
      record = record_out;
    }
    result.documents.push_back(std::move(doc));
  }
  if (parts > 1)
    result.diagnostics.push_back(fmt::format("{} events split into {} lists of at most {}", events.size(), parts, kMaxEvents));
  result.asset_count = timeline.clips.size();
  return result;
}

}  // namespace holvex::enterprise::editorial
