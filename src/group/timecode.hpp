#pragma once
// Multicam proposals: clips of several cards placed on one time line by their start
// timecode, rate and length; every run of overlapping clips that spans two or more cards is
// proposed as a group. Nothing is stored: an accepted proposal becomes a clip group.
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "model/clip_ref.hpp"
#include "model/records.hpp"

namespace holvex::group {

inline constexpr double kDaySeconds = 86400;

struct ClipTimeRange {
  model::ClipRef clip_ref;
  double start_seconds = 0;  // within the day of timecode
  double end_seconds = 0;
  double day_seconds = kDaySeconds;  // a day of timecode at the clip's rates
};

struct MulticamGroup {
  std::string name;  // "Group N"
  std::vector<model::ClipRef> clip_refs;  // in order of start
  double overlap_seconds = 0;  // the stretch every member covers, 0 when none

  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<MulticamGroup>) {
  using R = MulticamGroup;
  return base::fields<R>("MulticamGroup", base::field("name", &R::name), base::field("clip_refs", &R::clip_refs),
                         base::field("overlap_seconds", &R::overlap_seconds));
}

// None for a clip without a start timecode or without a frame rate above 0. The start is the
// timecode's frame count (drop frame counted as such) at the clip's rate.
std::optional<ClipTimeRange> clip_time_range(const std::string& card_id, const model::ClipInfo& clip);

// Runs of overlapping ranges, a run across midnight included.
std::vector<MulticamGroup> find_multicam_groups(std::vector<ClipTimeRange> ranges);

}  // namespace holvex::group
