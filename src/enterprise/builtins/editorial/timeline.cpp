/*
 * Places a package's clips in time and cuts them into the events that exports list. time_package
 * runs first and gives each clip it keeps a clock, a start and a length; package_events then works
 * on that timeline. Nothing is copied from below: clips point into the assets vector and events
 * point into the timeline's clips, so both must outlive their users and stay unmoved. An item that
 * cannot be placed is left out with a diagnostic, whereas a subclip running past its clip fails
 * the whole call.
 */
#include "enterprise/builtins/editorial/timeline.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace holvex::enterprise::editorial {

// The callers here pass a length or a mark as b, which is not below 0, so their sums can only
// overflow upward.
std::int64_t add_frames(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

std::string TimedClip::end_timecode() const { return clock_timecode(add_frames(start, length), clock); }

PackageTimeline time_package(const std::vector<ResolvedClipAsset>& assets) {
  PackageTimeline out;
  // The clock sound without a rate of its own is counted on.
  std::optional<ClipClock> picture_clock;
  // A pass of its own, because a sound clip may stand before the picture clip whose clock it
  // borrows.
  for (const auto& a : assets)
    if (!picture_clock && has_picture(a) && a.frame_rate && *a.frame_rate > 0)
      picture_clock = clip_clock(a.frame_rate, a.timecode_in.value_or(a.timecode_out.value_or("")));
  for (const auto& a : assets) {
    TimedClip c;
    c.asset = &a;
    c.picture = has_picture(a);
    const bool own_rate = a.frame_rate && *a.frame_rate > 0;
    // Sound borrows the whole clock, drop-frame counting included, whatever separator its own
    // timecode has. With no picture clock to borrow, clip_clock falls back to 25.
    c.clock = !c.picture && !own_rate && picture_clock
                  ? *picture_clock
                  : clip_clock(a.frame_rate, a.timecode_in.value_or(a.timecode_out.value_or("")));
    // Empty both when the timecode is absent and when it does not read, so an unreadable start is
    // treated as a missing one.
    const auto in = a.timecode_in ? clock_frames(*a.timecode_in, c.clock) : std::nullopt;
    // The default follows the clock's counting: one hour is 90000 frames at 25 and 107892 at 29.97
    // drop frame.
    c.start = in ? *in : clock_frames(c.clock.drop ? "01:00:00;00" : "01:00:00:00", c.clock).value_or(0);
    if (a.duration_frames && *a.duration_frames > 0) {
      c.length = *a.duration_frames;
    } else if (in && a.timecode_out) {
      // The out timecode is exclusive: 01:00:00:00 to 01:00:10:00 at 25 spans 250 frames. A span
      // needs a start that was read, not the default one, and one that is zero, negative or
      // overflowing leaves length at 0 for the check below.
      const auto out_frames = clock_frames(*a.timecode_out, c.clock);
      std::int64_t span = 0;
      if (out_frames && !__builtin_sub_overflow(*out_frames, *in, &span) && span > 0) c.length = span;
    }
    if (c.length <= 0) {
      out.diagnostics.push_back("Clip \"" + line_text(a.clip_name) +
                                "\" left out: its length is unknown (no frame count, no out timecode)");
      ++out.left_out;
      continue;
    }
    // An absent channel count means one channel for sound and none for picture. An explicit 0 on a
    // sound clip is kept, and leaves it out below.
    c.audio_channels = a.audio_channels.value_or(c.picture ? 0 : 1);
    if (!c.picture && c.audio_channels == 0) {
      out.diagnostics.push_back("Clip \"" + line_text(a.clip_name) + "\" left out: it has neither picture nor sound");
      ++out.left_out;
      continue;
    }
    if (c.audio_channels > kMaxAudioChannels) {
      out.diagnostics.push_back("Clip \"" + line_text(a.clip_name) + "\": " + std::to_string(c.audio_channels) +
                                " audio channels given, the first " + std::to_string(kMaxAudioChannels) + " written");
      c.audio_channels = kMaxAudioChannels;
    }
    out.clips.push_back(c);
  }
  return out;
}

// Null also when time_package left the source clip out. The pointer is to an element of
// timeline.clips, which package_events needs to work out its index.
const TimedClip* subclip_source(const PackageTimeline& timeline, const EditorialSubclipRef& s) {
  for (const auto& c : timeline.clips)
    if (c.asset->clip_id == s.source_clip_id && c.asset->card_id == s.source_card_id) return &c;
  return nullptr;
}

Result<PackageEvents> package_events(const EditorialPackageRequest& request, const PackageTimeline& timeline,
                                     bool include_subclips) {
  PackageEvents out;
  // Decided by the request, not by which subclips survive: if all are left out, clips not marked
  // whole still give no event.
  const bool cut = include_subclips && !request.subclips.empty();
  // One list per clip, at the same index as timeline.clips, so that subclips can be emitted after
  // their clip whatever order the request has them in.
  std::vector<std::vector<const EditorialSubclipRef*>> parts(timeline.clips.size());
  if (cut)
    for (const auto& s : request.subclips) {
      // Told by the name the operator gave it, else by its id.
      const std::string label = line_text(s.name && !s.name->empty() ? *s.name : s.subclip_id);
      const TimedClip* c = subclip_source(timeline, s);
      if (!c) {
        out.diagnostics.push_back("Subclip \"" + label + "\" left out: no clip of known length in the package is its source");
        ++out.left_out;
        continue;
      }
      // Has to come before the length is taken, since the marks are unsigned and mark_out -
      // mark_in would wrap.
      if (s.mark_out <= s.mark_in) {
        out.diagnostics.push_back("Subclip \"" + label + "\" left out: its out point is not after its in point");
        ++out.left_out;
        continue;
      }
      // The out mark is exclusive, so it may equal the length: in a clip of 100 frames, 90 to 100
      // is accepted and 90 to 101 is refused. The cast holds because time_package keeps lengths of
      // at least 1.
      if (s.mark_out > static_cast<std::uint64_t>(c->length))
        return fail(AppError::Workflow("Subclip \"{}\" runs past the end of its clip \"{}\" (frames {} to {} of {})",
                                       label, line_text(c->asset->clip_name), s.mark_in, s.mark_out,
                                       c->length));
      parts[static_cast<std::size_t>(c - timeline.clips.data())].push_back(&s);
    }
  // For a clip starting at 90000, marks 25 and 75 give an event with source_in 90025 and length
  // 50.
  for (std::size_t i = 0; i < timeline.clips.size(); ++i) {
    const TimedClip& c = timeline.clips[i];
    if (!cut || c.asset->whole_clip.value_or(false)) out.events.push_back({&c, c.asset->clip_name, c.start, c.length});
    // Marks are below the clip's length, which is a signed count.
    for (const EditorialSubclipRef* s : parts[i])
      out.events.push_back({&c, s->name && !s->name->empty() ? *s->name : c.asset->clip_name,
                            add_frames(c.start, static_cast<std::int64_t>(s->mark_in)),
                            static_cast<std::int64_t>(s->mark_out - s->mark_in)});
  }
  return out;
}

std::optional<std::string> clip_reel(const ResolvedClipAsset& asset) {
  const std::string& name = asset.clip_name;
  auto digit = [&](std::size_t i) { return name[i] >= '0' && name[i] <= '9'; };
  const char first = name.empty() ? '\0' : name[0];
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  // The size test comes first so that digit(4) stays inside the name. "A001C003" passes; "C0001"
  // fails because its fifth character is a digit, and so keeps its own name as reel.
  const bool camera_name = name.size() >= 5 && letter && digit(1) && digit(2) && digit(3) && !digit(4);
  const bool given = asset.reel_name && !asset.reel_name->empty();
  if (camera_name && given) return asset.reel_name;
  if (!name.empty()) return name;
  // Reached only when the clip name is empty.
  if (given) return asset.reel_name;
  return std::nullopt;
}

std::string clock_name(const ClipClock& clock) { return rate_name(clock.rate) + (clock.drop ? " DF" : ""); }

std::optional<std::string> mixed_rates(const PackageTimeline& timeline, std::string_view what) {
  bool mixed = false;
  // Compares whole clocks, so 29.97 and 29.97 DF count as mixed. front() is evaluated inside the
  // loop, which an empty timeline never enters.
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
    // A step of length 0 still moves one byte on, or the loop would not end.
    const std::size_t length = step.length == 0 ? 1 : step.length;
    const char32_t c = step.code_point;
    // Covers both control ranges, delete and the Unicode line and paragraph separators. One
    // character gives one space whatever its byte length; bytes that do not decode are copied
    // unchanged.
    if (step.ok && (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029))
      out += ' ';
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  // Accepts both separators whatever the platform; a path that ends in one gives an empty name.
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace holvex::enterprise::editorial
