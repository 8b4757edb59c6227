#include "group/timecode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace holvex::group {

namespace {

std::uint32_t base_rate(double fps) {
  if (std::isnan(fps)) return 0;
  const double r = std::round(fps);
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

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
  // Unsigned 32-bit arithmetic that wraps, as the frame count of a timecode does.
  const std::uint32_t seconds = std::uint32_t{tc.hours} * 3600u + std::uint32_t{tc.minutes} * 60u + tc.seconds;
  const std::uint32_t frames = seconds * base_rate(tc.fps) + tc.frames;
  ClipTimeRange r;
  r.clip_ref = {card_id, clip.id};
  r.start_seconds = static_cast<double>(frames) / fps;
  r.end_seconds = r.start_seconds + static_cast<double>(clip.duration_frames) / fps;
  return r;
}

std::vector<MulticamGroup> find_multicam_groups(std::vector<ClipTimeRange> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const ClipTimeRange& a, const ClipTimeRange& b) { return a.start_seconds < b.start_seconds; });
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
