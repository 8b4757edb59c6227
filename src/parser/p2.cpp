/*
 * Builds clips by pairing each metadata file in the CLIP folder with the media file of the same
 * stem in the VIDEO folder. The card reader collects these pairs as entries, takes the camera's
 * details from them, then groups them by their global id and hands each group to parse_p2_clip.
 * That function adds up frames and bytes over the parts and takes everything else from the first
 * one. Trouble with a single clip becomes a warning; missing folders or a failed listing fail the
 * whole card.
 */
#include "parser/p2.hpp"

#include <algorithm>
#include <map>

#include "base/utf8.hpp"
#include "parser/common.hpp"
#include "parser/timecode.hpp"
#include "parser/walk.hpp"
#include "parser/xml.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

std::optional<std::string> p2_element_text(const pugi::xml_document& doc, std::string_view name) {
  return element_text_trimmed(first_element(doc, name));
}

std::optional<std::string> p2_element_text_within(const pugi::xml_node& element, std::string_view name) {
  if (!element) return std::nullopt;
  return element_text_trimmed(first_element(element, name));
}

namespace {

// Drops letters at the end of the rate, such as a scan mark: "59.94i" is read as 59.94. Text made
// of letters alone gives none.
std::optional<double> p2_frame_rate(std::string_view text) {
  auto t = trim(text);
  while (!t.empty() && ((t.back() >= 'A' && t.back() <= 'Z') || (t.back() >= 'a' && t.back() <= 'z'))) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return parse_f64(t);
}

// What one metadata file says about its part. Absent or unreadable values stay empty, except the
// duration, which falls back to 0 so that it can be summed.
struct PartValues {
  std::optional<std::string> name;
  std::uint32_t duration = 0;
  std::optional<std::string> codec;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
  std::optional<std::string> frame_rate_text;
  std::optional<double> fps;
  std::optional<model::Timecode> timecode;
  std::optional<std::uint8_t> audio_channels;
  std::optional<std::string> creation_date;
  std::optional<std::map<std::string, std::string>> extended;
  std::optional<model::ColorInfo> color;
};

PartValues read_part(const pugi::xml_document& doc) {
  PartValues v;
  v.name = p2_element_text(doc, "ClipName");
  v.duration = p2_element_text(doc, "Duration").and_then([](const std::string& s) { return parse_u32(s); }).value_or(0);
  if (auto video = first_element(doc, "Video")) {
    v.codec = p2_element_text_within(video, "Codec");
    // The size is set only when both numbers can be read; one alone is dropped.
    if (auto w = p2_element_text_within(video, "HorizontalPixels").and_then([](const std::string& s) { return parse_u32(s); }))
      if (auto h = p2_element_text_within(video, "VerticalPixels").and_then([](const std::string& s) { return parse_u32(s); }))
        v.resolution = std::pair{*w, *h};
    v.frame_rate_text = p2_element_text_within(video, "FrameRate");
    if (v.frame_rate_text) v.fps = p2_frame_rate(*v.frame_rate_text);
    // Frames in a timecode have a meaning only at a known rate, so without a readable FrameRate
    // the start timecode is left out.
    if (v.fps)
      if (auto tc = p2_element_text_within(video, "StartTimecode")) v.timecode = parse_timecode(*tc, *v.fps);
  }
  if (auto audio = first_element(doc, "Audio"))
    v.audio_channels =
        p2_element_text_within(audio, "NumberOfChannels").and_then([](const std::string& s) { return parse_u8(s); });
  v.creation_date = p2_element_text(doc, "CreationDate");

  std::map<std::string, std::string> ext;
  auto put = [&](const char* key, std::optional<std::string> value) {
    if (value) ext[key] = std::move(*value);
  };
  put("GlobalClipID", p2_element_text(doc, "GlobalClipID"));
  // May be an empty node; p2_element_text_within then gives none for each of the three names.
  const auto device = first_element(doc, "Device");
  for (const char* k : {"Manufacturer", "ModelName", "SerialNo"}) put(k, p2_element_text_within(device, k));
  for (const char* k : {"UserClipName", "Gain", "ISO", "WhiteBalance", "ShutterSpeed", "Gamma", "Gamut", "RecordingMode"})
    put(k, p2_element_text(doc, k));
  put("ColorSpaceMeta", p2_element_text(doc, "ColorSpace"));
  put("FrameRate", v.frame_rate_text);
  if (v.resolution) ext["aspect_ratio"] = format_aspect_ratio(v.resolution->first, v.resolution->second);

  // The contains test comes first because indexing a missing key would add an empty entry to the
  // map, and it would be stored with the clip.
  const auto gamma = ext.contains("Gamma") ? base::lower_for_comparison(ext["Gamma"]) : std::string();
  const auto gamut = ext.contains("Gamut") ? base::lower_for_comparison(ext["Gamut"]) : std::string();
  const bool vlog = contains(gamma, "v-log") || contains(gamma, "vlog");
  const bool vgamut = contains(gamut, "v-gamut") || contains(gamut, "vgamut");
  // Either mark is enough, and the other field stays unset: "V-Log" with an unknown gamut gives a
  // transfer function and no color space.
  if (vlog || vgamut) {
    model::ColorInfo ci;
    if (vgamut) ci.color_space = model::ColorSpace::VGamut;
    if (vlog) ci.transfer_function = model::TransferFunction::VLog;
    v.color = ci;
  }
  if (!ext.empty()) v.extended = std::move(ext);
  return v;
}

}  // namespace

// The order of the parts matters: the first one gives the clip its key, path, timecode and format,
// so a different leading part would make it a different clip to whatever is stored under the old
// key.
Result<model::ClipInfo> parse_p2_clip(const fs::path& root, const std::vector<P2ClipEntry>& parts) {
  if (parts.empty()) return fail(AppError::Internal("P2 clip without parts"));
  std::optional<PartValues> first;
  std::uint64_t duration = 0;
  std::uint64_t size = 0;
  for (const auto& part : parts) {
    pugi::xml_document doc;
    HOLVEX_TRY_VOID(parse_xml(doc, part.metadata_text));
    auto values = read_part(doc);
    // Summed in 64 bits and clamped at the end: two parts of 3,000,000,000 frames make
    // 6,000,000,000, which is kept as 4,294,967,295 and does not wrap.
    duration += values.duration;
    size += file_size_or_zero(part.media_path);
    if (!first) first = std::move(values);
  }
  const auto& lead = parts.front();
  model::ClipInfo clip;
  clip.id = clip_id(root, lead.media_path);
  // The name written in the metadata goes before the file's stem.
  clip.name = first->name.value_or(lead.clip_name);
  clip.file_path = path_text(lead.media_path);
  clip.duration_frames = clamp_u32(duration);
  clip.timecode_in = first->timecode;
  clip.codec = first->codec;
  clip.resolution = first->resolution;
  clip.fps = first->fps;
  clip.audio_channels = first->audio_channels;
  clip.created_at = first->creation_date;
  clip.file_size_bytes = size;
  clip.color_info = first->color;
  clip.extended_metadata = first->extended;
  // The reel is the card folder: the parent of CONTENTS.
  const fs::path card_folder = lead.media_path.parent_path().parent_path().parent_path();
  // The three parents of /media/CARD/CONTENTS/VIDEO/0001AB.MXF lead to /media/CARD, so the reel is
  // "CARD". A folder name that is empty or not valid UTF-8 gives no reel.
  if (auto reel = utf8_of(card_folder.filename()); reel && !reel->empty()) {
    if (!clip.extended_metadata) clip.extended_metadata.emplace();
    clip.extended_metadata->try_emplace("reel", *reel);
  }
  return clip;
}

Result<model::CardParseResult> parse_p2_card(const fs::path& root) {
  const fs::path video_dir = root / "CONTENTS" / "VIDEO";
  if (!card_subfolder(root, {"CONTENTS", "CLIP"}) || !card_subfolder(root, {"CONTENTS", "VIDEO"}))
    return fail(AppError::NotFound("No CONTENTS/CLIP or CONTENTS/VIDEO directory found"));

  HOLVEX_TRY(const auto listed, list_card_subfolder(root, {"CONTENTS", "CLIP"}));
  model::CardParseResult result;
  std::vector<P2ClipEntry> entries;
  // One entry per media file: names differing in case only (0001AB.XML, 0001AB.xml) would
  // count its frames and bytes twice. The listing is sorted, so the first is the same on
  // every read.
  std::map<fs::path, std::string> described;
  for (const auto& file : listed) {
    if (file.is_folder) continue;
    const fs::path name = file.name();
    if (is_dot_name(name)) continue;  // "._0001AB.XML" companions are no clips
    const auto ext = extension_of(name).native();
    if (ext != "XML" && ext != "xml") continue;
    auto clip_name = utf8_of(name.stem());
    if (!clip_name) continue;
    fs::path media;
    // The capital form is tried first and wins where a file system holds both.
    for (const char* suffix : {".MXF", ".mxf"}) {
      fs::path candidate = video_dir / (*clip_name + suffix);
      if (is_card_file(candidate)) {
        media = candidate;
        break;
      }
    }
    // Metadata without a media file is passed over without a warning.
    if (media.empty()) continue;
    const std::string file_name = path_text(name);
    if (auto [first, fresh] = described.try_emplace(media, file_name); !fresh) {
      result.warnings.push_back(fmt::format("Metadata file {} ignored: {} already describes {}", file_name,
                                            first->second, path_text(media.filename())));
      continue;
    }
    auto text = read_utf8_file(file.path);
    if (!text) {
      result.warnings.push_back(fmt::format("Skipping clip {}: cannot read {}: {}", *clip_name, file_name,
                                            text.error().message()));
      continue;
    }
    P2ClipEntry entry{*clip_name, media, std::move(*text), std::nullopt};
    pugi::xml_document doc;
    // A failed parse is not reported here. The entry stays without a global id, goes to the loose
    // ones, and parse_p2_clip meets the same error, which build turns into a single warning.
    if (parse_xml(doc, entry.metadata_text)) entry.global_clip_id = p2_element_text(doc, "GlobalClipID");
    entries.push_back(std::move(entry));
  }

  // Has to run before the grouping below, which moves the entries' contents away. The first entry
  // whose Device names a maker, model or serial number decides for the card, and later ones are
  // not consulted.
  for (const auto& e : entries) {
    pugi::xml_document doc;
    if (!parse_xml(doc, e.metadata_text)) continue;
    auto device = first_element(doc, "Device");
    if (!device) continue;
    auto maker = p2_element_text_within(device, "Manufacturer");
    auto model = p2_element_text_within(device, "ModelName");
    auto serial = p2_element_text_within(device, "SerialNo");
    std::optional<std::string> camera;
    // With only one of the two present, that one stands alone as the camera's name.
    if (maker && model) camera = *maker + " " + *model;
    else camera = maker ? maker : model;
    if (!camera && !serial) continue;
    result.camera_model = camera;
    result.camera_serial = serial;
    break;
  }

  std::map<std::string, std::vector<P2ClipEntry>> groups;
  std::vector<P2ClipEntry> loose;
  for (auto& e : entries) {
    // Only a shared global id joins parts; entries without one are never matched by name.
    if (e.global_clip_id) groups[*e.global_clip_id].push_back(std::move(e));
    else loose.push_back(std::move(e));
  }
  // Keeps a clip that fails from failing the card: the others are still returned, with a warning
  // under the leading part's name.
  auto build = [&](const std::vector<P2ClipEntry>& parts) {
    auto clip = parse_p2_clip(root, parts);
    if (clip) result.clips.push_back(std::move(*clip));
    else result.warnings.push_back(fmt::format("Skipping clip {}: {}", parts.front().clip_name, clip.error().message()));
  };
  for (auto& [_, parts] : groups) {
    // Puts the part with the lowest name in front, which makes it the leading one and so settles
    // the clip's key.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const P2ClipEntry& a, const P2ClipEntry& b) { return a.clip_name < b.clip_name; });
    build(parts);
  }
  for (auto& e : loose) build({e});
  // Needed because the groups arrive in the order of their global ids, with the loose clips after
  // them.
  sort_clips_by_name(result.clips);
  return result;
}

}  // namespace holvex::parser
