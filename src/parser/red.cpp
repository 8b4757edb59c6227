/*
 * Turns the .R3D files of a card into clip records. The walk notes one record per segment file,
 * splitting a three-digit number off its name and finding the RMD sidecar beside it. Segments
 * sharing a name and a folder then become one clip, ordered by number and without duplicates. Size
 * is summed over the segments, while rate, timecode, resolution and colour come from the first
 * segment's sidecar and later sidecars add only frames. An unreadable sidecar costs the clip
 * metadata, not its place in the result.
 */
#include "parser/red.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "parser/common.hpp"
#include "parser/timecode.hpp"
#include "parser/walk.hpp"
#include "parser/xml.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

// Every level appends to the same `out`, so it ends up in walk order. Depth 0 marks the card root,
// where the listing leaves out an entry called "ascmhl"; deeper ones are listed.
Result<void> find_r3d_segments(const fs::path& folder, std::uint32_t depth, std::vector<R3dSegment>& out) {
  for (const auto& entry : card_folder_entries(folder, depth == 0)) {
    const fs::path name = entry.name();
    if (is_dot_name(name)) continue;
    if (entry.is_folder) {
      // It never fails: a folder that cannot be listed adds nothing.
      if (depth < 4) (void)find_r3d_segments(entry.path, depth + 1, out);
      continue;
    }
    auto ext = utf8_of(extension_of(name));
    if (!ext || base::ascii_lower(*ext) != "r3d") continue;
    auto stem = utf8_of(name.stem());
    if (!stem) continue;
    R3dSegment seg;
    seg.path = entry.path;
    seg.name = *stem;
    // Only a last "_" followed by exactly three digits is a segment number: "A001_C002_001" gives
    // name "A001_C002" and segment 1. Any other stem stays whole with segment 0. Three digits end
    // at 999, so stoul below cannot throw.
    const auto us = stem->rfind('_');
    if (us != std::string::npos && stem->size() - us - 1 == 3 &&
        std::all_of(stem->begin() + static_cast<std::ptrdiff_t>(us) + 1, stem->end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      seg.name = stem->substr(0, us);
      seg.segment = static_cast<std::uint32_t>(std::stoul(stem->substr(us + 1)));
    }
    // The sidecar is looked up under the full stem, number included, so each segment finds its
    // own: "A001_C002_001.R3D" goes with "A001_C002_001.RMD". The first spelling that is a regular
    // file wins.
    for (const char* suffix : {".RMD", ".rmd", ".Rmd"}) {
      fs::path candidate = folder / (name.stem().native() + suffix);
      if (is_card_file(candidate)) {
        seg.rmd_path = candidate;
        break;
      }
    }
    out.push_back(std::move(seg));
  }
  return {};
}

std::optional<std::string> rmd_element_text(const pugi::xml_document& doc, std::string_view name) {
  return element_text_trimmed(first_element(doc, name));
}

// Fails when the file cannot be read or parsed. A frame count that is absent or not a number
// becomes 0, so it adds nothing to a clip's total.
Result<RedMetadata> read_rmd(const fs::path& rmd_path) {
  auto text = read_utf8_file(rmd_path);
  if (!text) return fail(AppError::Io("Failed to read RMD {}: {}", path_text(rmd_path), text.error().detail()));
  pugi::xml_document doc;
  HOLVEX_TRY_VOID(parse_xml(doc, *text));
  RedMetadata md;
  auto t = [&](const char* n) { return rmd_element_text(doc, n); };
  md.fps = t("fps").and_then([](const std::string& v) { return parse_f64(v); });
  md.total_frames = t("total_frames").and_then([](const std::string& v) { return parse_u32(v); }).value_or(0);
  md.camera_model = t("camera_model");
  md.camera_serial = t("camera_serial");
  md.resolution = t("resolution");
  md.timecode = t("timecode");
  md.color_space = t("color_space");
  md.gamma_curve = t("gamma_curve");
  md.iso = t("iso");
  md.white_balance = t("white_balance");
  md.tint = t("tint");
  md.exposure_compensation = t("exposure_compensation");
  md.shutter_speed = t("shutter_speed");
  md.shutter_angle = t("shutter_angle");
  md.lens_model = t("lens_model");
  md.focal_length = t("focal_length");
  md.aperture = t("aperture");
  md.focus_distance = t("focus_distance");
  md.firmware_version = t("firmware_version");
  md.camera_pin = t("camera_pin");
  md.sensor_mode = t("sensor_mode");
  md.compression_ratio = t("compression_ratio");
  md.compression_quality = t("compression_quality");
  md.edge_timecode = t("edge_timecode");
  return md;
}

// Rate, frames, resolution, timecode, camera model and serial are left out because they have
// fields of their own. The colour texts stay in, so their wording survives even when red_color
// recognises neither.
std::map<std::string, std::string> red_extended_metadata(const RedMetadata& md) {
  std::map<std::string, std::string> out;
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"iso", &md.iso},
      {"white_balance", &md.white_balance},
      {"tint", &md.tint},
      {"exposure_compensation", &md.exposure_compensation},
      {"shutter_speed", &md.shutter_speed},
      {"shutter_angle", &md.shutter_angle},
      {"lens_model", &md.lens_model},
      {"focal_length", &md.focal_length},
      {"aperture", &md.aperture},
      {"focus_distance", &md.focus_distance},
      {"firmware_version", &md.firmware_version},
      {"camera_pin", &md.camera_pin},
      {"sensor_mode", &md.sensor_mode},
      {"compression_ratio", &md.compression_ratio},
      {"compression_quality", &md.compression_quality},
      {"edge_timecode", &md.edge_timecode},
      {"color_space", &md.color_space},
      {"gamma_curve", &md.gamma_curve},
  };
  for (const auto& [key, value] : fields)
    if (*value) out[key] = **value;
  return out;
}

namespace {

// Takes exactly one lower-case "x": "8192x4320" gives 8192 and 4320, while "8192x4320x2" or a side
// that parse_u32 rejects gives none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> red_resolution(const std::string& text) {
  const auto x = text.find('x');
  if (x == std::string::npos || text.find('x', x + 1) != std::string::npos) return std::nullopt;
  auto w = parse_u32(trim(std::string_view(text).substr(0, x)));
  auto h = parse_u32(trim(std::string_view(text).substr(x + 1)));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

// Looks for known names inside the lower-cased text, so "REDWideGamutRGB" matches "redwidegamut".
// The first match in each chain wins. One recognised half is enough for a result; the other stays
// empty.
std::optional<model::ColorInfo> red_color(const RedMetadata& md) {
  std::optional<model::ColorSpace> cs;
  if (md.color_space) {
    const auto s = base::lower_for_comparison(*md.color_space);
    if (contains(s, "redwidegamut")) cs = model::ColorSpace::RedWideGamutRGB;
    else if (contains(s, "rec709") || contains(s, "rec.709")) cs = model::ColorSpace::Rec709;
    else if (contains(s, "rec2020") || contains(s, "rec.2020")) cs = model::ColorSpace::Rec2020;
    else if (contains(s, "dcip3") || contains(s, "dci-p3")) cs = model::ColorSpace::DciP3;
  }
  std::optional<model::TransferFunction> tf;
  if (md.gamma_curve) {
    const auto g = base::lower_for_comparison(*md.gamma_curve);
    if (contains(g, "log3g10")) tf = model::TransferFunction::Log3G10;
    else if (contains(g, "redlogfilm")) tf = model::TransferFunction::RedLogFilm;
    else if (contains(g, "rec709") || contains(g, "rec.709")) tf = model::TransferFunction::Rec709;
  }
  if (!cs && !tf) return std::nullopt;
  return model::ColorInfo{cs, tf};
}

}  // namespace

Result<model::CardParseResult> parse_red_card(const fs::path& root) {
  std::vector<R3dSegment> segments;
  (void)find_r3d_segments(root, 0, segments);  // never fails; no segment is answered below
  if (segments.empty()) return fail(AppError::NotFound("No .R3D files found on card"));
  return red_clips_from_segments(root, std::move(segments));
}

model::CardParseResult red_clips_from_segments(const fs::path& root, std::vector<R3dSegment> segments) {
  // A clip is its segments in one folder: a copy of a clip folder elsewhere on the card is a
  // clip of its own, never more frames and bytes of the first.
  std::map<std::pair<std::string, fs::path>, std::vector<R3dSegment>> clips;
  for (auto& s : segments) clips[{s.name, s.path.parent_path()}].push_back(std::move(s));

  model::CardParseResult result;
  for (auto& [key, spans] : clips) {
    const std::string& name = key.first;
    // Numeric order puts the lowest segment first, and that one supplies the clip's path, id and
    // metadata. The sort must be stable: equal numbers keep walk order, which decides the
    // duplicate kept below.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const R3dSegment& a, const R3dSegment& b) { return a.segment < b.segment; });
    // One file per segment: names differing in letter case only (_001.R3D, _001.r3d) would
    // count the segment's frames twice. The walk sorts by name, so the first is the same on
    // every read.
    for (std::size_t i = 1; i < spans.size();) {
      if (spans[i].segment != spans[i - 1].segment) {
        ++i;
        continue;
      }
      // The warning is built before the erase, while spans[i] is still the duplicate. `i` then
      // stays put, since the next segment moves into that slot: 1, 1, 1, 2 is reduced to 1, 2.
      result.warnings.push_back(fmt::format("Segment file {} ignored: {} is already segment {} of clip {}",
                                            path_text(spans[i].path.filename()),
                                            path_text(spans[i - 1].path.filename()), spans[i].segment, name));
      spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(i));
    }
    const R3dSegment& first = spans.front();
    model::ClipInfo clip;
    clip.id = clip_id(root, first.path);
    clip.name = name;
    clip.file_path = path_text(first.path);
    clip.codec = "REDCODE RAW";
    for (const auto& s : spans) clip.file_size_bytes += file_size_or_zero(s.path);
    clip.created_at = file_creation_time_utc(first.path);

    std::optional<RedMetadata> md;
    if (first.rmd_path)
      if (auto r = read_rmd(*first.rmd_path)) md = std::move(*r);
    // Without a readable sidecar for the first segment, the clip keeps just what the files
    // themselves give, and the later sidecars are not opened.
    if (md) {
      // Added up in 64 bits and clamped once at the end. Sidecars with 1000 and 500 frames give
      // 1500; a later segment whose sidecar is missing or unreadable adds nothing.
      std::uint64_t frames = md->total_frames;
      for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].rmd_path)
          if (auto r = read_rmd(*spans[i].rmd_path)) frames += r->total_frames;
      clip.duration_frames = clamp_u32(frames);
      clip.fps = md->fps;
      // parse_timecode needs the rate to build its result, so a timecode without fps is dropped.
      if (md->timecode && md->fps) clip.timecode_in = parse_timecode(*md->timecode, *md->fps);
      if (md->resolution) clip.resolution = red_resolution(*md->resolution);
      clip.color_info = red_color(*md);
      auto ext = red_extended_metadata(*md);
      if (clip.resolution) ext["aspect_ratio"] = format_aspect_ratio(clip.resolution->first, clip.resolution->second);
      if (!ext.empty()) clip.extended_metadata = std::move(ext);
      // Model and serial are filled separately, each from the first clip in map order that has
      // one; later clips do not replace them.
      if (!result.camera_model && md->camera_model) result.camera_model = md->camera_model;
      if (!result.camera_serial && md->camera_serial) result.camera_serial = md->camera_serial;
    }
    result.clips.push_back(std::move(clip));
  }
  return result;
}

}  // namespace holvex::parser
