#include "group/timecode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace holvex::group {

namespace {

struct Cluster {
  std::vector<ClipTimeRange> members;
  double latest_end = 0;
};

}  // namespace

ojson MulticamGroup::to_json() const { return base::write_fields(*this); }

std::optional<ClipTimeRange> clip_time_range(const std::string& card_id, const model::ClipInfo& clip) {
  if (!clip.timecode_in || !clip.fps || !(*clip.fps > 0)) return std::nullopt;
  const auto& tc = *clip.timecode_in;
  const double fps = *clip.fps;
  // The one count of a timecode's frames (drop frame included); a day of timecode at the
  // same rate folds hours past 23 back into the day.
  model::Timecode midnight = tc;
  midnight.hours = 24;
  midnight.minutes = midnight.seconds = midnight.frames = 0;
  const std::uint64_t day_frames = model::timecode_frame_number(midnight);
  std::uint64_t frames = model::timecode_frame_number(tc);
  if (day_frames > 0) frames %= day_frames;
  ClipTimeRange r;
  r.clip_ref = {card_id, clip.id};
  r.start_seconds = static_cast<double>(frames) / fps;
  r.end_seconds = r.start_seconds + static_cast<double>(clip.duration_frames) / fps;
  r.day_seconds = day_frames > 0 ? static_cast<double>(day_frames) / fps : kDaySeconds;
  return r;
}

namespace {

// Timecode runs round the clock: a shoot across midnight is one stretch of time. The time
// line is cut at the longest stretch no clip covers, which is midnight itself unless the
// clips lie round it; the clips before the cut are moved a day on.
void start_after_longest_gap(std::vector<ClipTimeRange>& sorted) {
  if (sorted.size() < 2) return;
  double covered_to = sorted.front().end_seconds;
  double longest = 0;
  std::size_t cut = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (const double gap = sorted[i].start_seconds - covered_to; gap > longest) {
      longest = gap;
      cut = i;
    }
    covered_to = std::max(covered_to, sorted[i].end_seconds);
  }
  const double round_midnight = sorted.front().start_seconds + sorted.front().day_seconds - covered_to;
  if (cut == 0 || !(longest > round_midnight)) return;
  for (std::size_t i = 0; i < cut; ++i) {
    sorted[i].start_seconds += sorted[i].day_seconds;
    sorted[i].end_seconds += sorted[i].day_seconds;
  }
  std::rotate(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(cut), sorted.end());
}

}  // namespace

std::vector<MulticamGroup> find_multicam_groups(std::vector<ClipTimeRange> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const ClipTimeRange& a, const ClipTimeRange& b) { return a.start_seconds < b.start_seconds; });
  start_after_longest_gap(ranges);
  std::vector<Cluster> clusters;
  for (auto& r : ranges) {
    auto joined = std::find_if(clusters.begin(), clusters.end(),
                               [&](const Cluster& c) { return c.latest_end > r.start_seconds; });
    if (joined == clusters.end()) {
      clusters.push_back(Cluster{{r}, r.end_seconds});
      continue;
    }
    joined->latest_end = std::max(joined->latest_end, r.end_seconds);
    joined->members.push_back(std::move(r));
  }
  std::vector<MulticamGroup> out;
  for (const auto& c : clusters) {
    if (c.members.size() < 2) continue;
    const auto& first_card = c.members.front().clip_ref.card_id;
    if (std::all_of(c.members.begin(), c.members.end(),
                    [&](const ClipTimeRange& m) { return m.clip_ref.card_id == first_card; }))
      continue;
    MulticamGroup g;
    g.name = "Group " + std::to_string(out.size() + 1);
    double min_end = std::numeric_limits<double>::infinity();
    double max_start = -std::numeric_limits<double>::infinity();
    for (const auto& m : c.members) {
      g.clip_refs.push_back(m.clip_ref);
      min_end = std::min(min_end, m.end_seconds);
      max_start = std::max(max_start, m.start_seconds);
    }
    const double overlap = min_end - max_start;
    g.overlap_seconds = overlap > 0 ? overlap : 0;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace holvex::group
