#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "enterprise/builtins/editorial/timecode.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

struct EdlEvent {
  std::string clip_name;
  std::string source_file;
  std::string source_in;
  std::string source_out;
  const std::optional<std::string>* reel;
  std::int64_t length;  // frames on the record side
  std::int64_t rate;
};

// The first eight characters of the reel (whole UTF-8 sequences), "AX" when none.
std::string reel_text(const std::optional<std::string>& reel) {
  if (!reel || reel->empty()) return "AX";
  std::size_t end = 0;
  for (int n = 0; n < 8 && end < reel->size(); ++n) end += base::decode_utf8_at(*reel, end).length;
  return reel->substr(0, std::min(end, reel->size()));
}

std::int64_t to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(v);
}

const ResolvedClipAsset* find_source(const std::vector<ResolvedClipAsset>& assets, const EditorialSubclipRef& s) {
  for (const auto& a : assets)
    if (a.clip_id == s.source_clip_id && a.card_id == s.source_card_id) return &a;
  return nullptr;
}

// A subclip whose out lies before its in has no length to cut, and writes nothing.
std::optional<EdlEvent> subclip_event(const std::vector<ResolvedClipAsset>& assets, const EditorialSubclipRef& s) {
  const ResolvedClipAsset* a = find_source(assets, s);
  if (!a || s.mark_out < s.mark_in) return std::nullopt;
  const std::int64_t rate = whole_rate(a->frame_rate);
  return EdlEvent{s.subclip_id,
                  media_path(*a),
                  frames_to_timecode(to_i64(s.mark_in), rate),
                  frames_to_timecode(to_i64(s.mark_out), rate),
                  &a->reel_name,
                  to_i64(s.mark_out - s.mark_in),
                  rate};
}

// The asset's length: its frame count, else what its two timecodes span. A source out the
// asset does not give is its source in plus that length, so both sides of the event match.
EdlEvent asset_event(const ResolvedClipAsset& a) {
  const std::int64_t rate = whole_rate(a.frame_rate);
  const std::string source_in = a.timecode_in.value_or("01:00:00:00");
  std::int64_t length = 0;
  if (a.duration_frames && *a.duration_frames >= 0) {
    length = *a.duration_frames;
  } else if (a.timecode_out) {
    const auto in = timecode_to_frames(source_in, rate);
    const auto out = timecode_to_frames(*a.timecode_out, rate);
    std::int64_t span = 0;
    if (in && out && !__builtin_sub_overflow(*out, *in, &span) && span > 0) length = span;
  }
  std::string source_out;
  if (a.timecode_out) {
    source_out = *a.timecode_out;
  } else if (length == 0) {
    source_out = source_in;
  } else {
    const auto in = timecode_to_frames(source_in, rate);
    std::int64_t out = 0;
    source_out = in && !__builtin_add_overflow(*in, length, &out) ? frames_to_timecode(out, rate) : source_in;
  }
  return EdlEvent{a.clip_name, media_path(a), source_in, std::move(source_out), &a.reel_name, length, rate};
}

}  // namespace

std::string render_edl(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                       const EditorialProfileSettings& settings) {
  const std::string title = request.sequence_name.value_or(settings.sequence_name.value_or("Holvex Export"));
  std::vector<EdlEvent> events;
  if (settings.include_subclips && !request.subclips.empty()) {
    for (const auto& s : request.subclips)
      if (auto e = subclip_event(assets, s)) events.push_back(std::move(*e));
  } else {
    for (const auto& a : assets) events.push_back(asset_event(a));
  }

  std::string out = "TITLE: " + title + "\nFCM: NON-DROP FRAME\n";
  // One record timeline, at the rate of the first event, from one hour.
  const std::int64_t record_rate = events.empty() ? 25 : events.front().rate;
  std::int64_t record = 0;
  if (__builtin_mul_overflow(record_rate, 3600, &record)) record = kMaxI64;
  std::size_t number = 0;
  for (const auto& e : events) {
    std::int64_t record_out = 0;
    if (__builtin_add_overflow(record, e.length, &record_out)) record_out = kMaxI64;
    out +=
        fmt::format("{:03}  {} V     C        {} {} {} {}\n", ++number, reel_text(*e.reel), e.source_in, e.source_out,
                    frames_to_timecode(record, record_rate), frames_to_timecode(record_out, record_rate));
    out += "* FROM CLIP NAME: " + e.clip_name + "\n";
    out += "* SOURCE FILE: " + e.source_file + "\n";
    record = record_out;
  }
  return out;
}

}  // namespace holvex::enterprise::editorial
