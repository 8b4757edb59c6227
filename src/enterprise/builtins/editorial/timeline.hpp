#pragma once
// The package's clips as every writer places them: one clock, start and length per clip,
// derived once so that every format agrees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "enterprise/builtins/editorial/package.hpp"
#include "enterprise/builtins/editorial/timecode.hpp"

namespace holvex::enterprise::editorial {

// More channels than any camera records are a fault of the package, not tracks to write.
inline constexpr std::uint32_t kMaxAudioChannels = 64;

struct TimedClip {
  const ResolvedClipAsset* asset = nullptr;
  ClipClock clock;
  std::int64_t start = 0;   // the first frame's timecode as a count on the clock
  std::int64_t length = 0;  // frames, at least 1
  std::uint32_t audio_channels = 0;
  bool picture = true;  // false: sound only

  std::string start_timecode() const { return clock_timecode(start, clock); }
  // The timecode after the last frame (an exclusive out).
  std::string end_timecode() const;
};

struct PackageTimeline {
  std::vector<TimedClip> clips;          // the clips of known length, in package order
  std::vector<std::string> diagnostics;  // one per clip left out
  std::size_t left_out = 0;              // the clips left out
};

// A clip's length is its frame count when above 0, else what its two timecodes span; a clip
// with neither is left out and named in the diagnostics. Without a start timecode a clip
// starts at 01:00:00:00. Audio channels above kMaxAudioChannels are cut to it, and said.
// A sound-only clip without a rate is counted on the clock of the package's first clip
// with picture (sound has no frames of its own), and has at least one channel; one that
// says it has none is left out.
PackageTimeline time_package(const std::vector<ResolvedClipAsset>& assets);

// The placed clip a subclip is cut from (the first whose card and clip ids match), if any.
const TimedClip* subclip_source(const PackageTimeline& timeline, const EditorialSubclipRef& subclip);

// One item of the package's timeline: a whole clip, or a subclip cut from one.
struct PackageEvent {
  const TimedClip* clip = nullptr;
  std::string name;            // the clip's, or the subclip's (its clip's when it has none)
  std::int64_t source_in = 0;  // on the clip's clock
  std::int64_t length = 0;     // in the clip's frames
};
struct PackageEvents {
  std::vector<PackageEvent> events;
  std::vector<std::string> diagnostics;  // one per subclip left out
  std::size_t left_out = 0;              // the subclips left out
};
// The events in package order, each clip followed by its subclips in request order. With
// subclips included and present, a clip is an event of its own only when marked whole;
// else every clip is. Refused when a subclip runs past the end of its clip.
Result<PackageEvents> package_events(const EditorialPackageRequest& request, const PackageTimeline& timeline,
                                     bool include_subclips);

// The reel the exports give a clip: where its name is a camera's (a letter, three digits
// and a non-digit, as A001C003), the reel given with it; else, and when none is given,
// the clip's own name, which tells apart the clips of a card whose timecodes overlap
// (C0001, C0002). None when there is neither.
std::optional<std::string> clip_reel(const ResolvedClipAsset& asset);

// A refusal when the clips do not share one exact rate and counting: "<what> needs one
// frame rate; the clips have several: A (25), B (23.976)". None when they do.
std::optional<std::string> mixed_rates(const PackageTimeline& timeline, std::string_view what);

// The clock's name: "25", "23.976", "29.97 DF".
std::string clock_name(const ClipClock& clock);

// Text for a line-based format: control characters become spaces, so a name cannot add
// lines or cells.
std::string line_text(std::string_view text);

// a + b, saturated at the largest count.
std::int64_t add_frames(std::int64_t a, std::int64_t b);

// The file name of a media path (after the last "/" or "\").
std::string file_name_of(std::string_view path);

}  // namespace holvex::enterprise::editorial
