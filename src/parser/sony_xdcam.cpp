/*
 * Reads a card in one of two layouts and turns each group of spans into one clip record. In
 * XDROOT/Clip a media file is paired with a metadata file beside it; in BPAV/CLPR each folder
 * holds such a pair. Both branches fill one list of spans, which is then grouped by base name and
 * ordered by part number. Frames and bytes are summed over a group, while rate, timecode,
 * resolution and the rest come from its first span. Metadata that cannot be read becomes a
 * warning, not a failure of the card.
 */
#include "parser/sony_xdcam.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/utf8.hpp"
#include "parser/common.hpp"
#include "parser/timecode.hpp"
#include "parser/walk.hpp"
#include "parser/xml.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

// Only "C" and six digits split: "C001203" gives base "C0012" and part 3. A plain "C0012" has no
// part but the same base text, so both end up in one clip.
SonyClipName split_sony_clip_name(std::string_view name) {
  if (name.size() == 7 && name[0] == 'C' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return SonyClipName{std::string(name.substr(0, 5)),
                        static_cast<std::uint32_t>((name[5] - '0') * 10 + (name[6] - '0'))};
  return SonyClipName{std::string(name), std::nullopt};
}

// Tries the separated form first, then eight hex digits as four bytes. "12345601" reads as frames
// 12, seconds 34, minutes 56, hours 1, which is 01:56:34:12.
std::optional<model::Timecode> parse_ltc_value(std::string_view value, double fps) {
  if (auto tc = parse_timecode(value, fps)) return tc;
  if (value.size() != 8) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const std::uint8_t masks[4] = {0x3F, 0x7F, 0x7F, 0x3F};  // frames, seconds, minutes, hours
  std::uint8_t v[4];
  bool drop = false;
  for (int i = 0; i < 4; ++i) {
    const int hi = nibble(value[2 * i]);
    const int lo = nibble(value[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The frames byte carries the drop-frame flag of the timecode word.
    if (i == 0) drop = (hi << 4 | lo) & 0x40;
    // The mask strips the flag bits before the two decimal digits are read: a frames byte of 0x52
    // has the 0x40 flag set and leaves 0x12, frame 12. A digit above 9 rejects the whole value.
    const int byte = ((hi << 4) | lo) & masks[i];
    if ((byte >> 4) > 9 || (byte & 0xF) > 9) return std::nullopt;
    v[i] = static_cast<std::uint8_t>((byte >> 4) * 10 + (byte & 0xF));
  }
  // The bytes arrive frames first and Timecode takes hours first, hence the reversed order.
  model::Timecode tc{v[3], v[2], v[1], v[0], fps, std::nullopt};
  if (drop) tc.drop_frame = true;
  // The flag is meaningless at a rate that counts no drop frame.
  if (drop && !model::counts_drop_frame(tc)) tc.drop_frame.reset();
  return tc;
}

// Fails when the file cannot be read or parsed; a missing or malformed value just leaves its field
// empty, or 0 for the duration. Elements are looked up in the kSonyNrtNamespace namespace.
Result<NrtClipMetadata> read_nrt_metadata(const fs::path& file) {
  auto text = read_utf8_file(file);
  if (!text) return fail(AppError::Io("Failed to read metadata {}: {}", path_text(file), text.error().detail()));
  pugi::xml_document doc;
  HOLVEX_TRY_VOID(parse_xml(doc, *text));
  auto el = [&](std::string_view name) { return first_element_ns(doc, kSonyNrtNamespace, name); };
  NrtClipMetadata md;
  md.duration_frames =
      plain_attribute(el("Duration"), "value").and_then([](const std::string& v) { return parse_u32(v); }).value_or(0);
  const auto table = el("LtcChangeTable");
  md.fps = plain_attribute(table, "tcFps").and_then([](const std::string& v) { return parse_f64(v); });
  if (table && md.fps) {
    for (auto child = table.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element || local_name(child.name()) != "LtcChange" ||
          namespace_uri(child) != kSonyNrtNamespace)
        continue;
      // The loop ends after the first matching LtcChange, whether or not its value parses, so a
      // later change never supplies the start timecode.
      if (auto value = plain_attribute(child, "value")) md.timecode_in = parse_ltc_value(*value, *md.fps);
      break;
    }
  }
  const auto layout = el("VideoLayout");
  auto w = plain_attribute(layout, "pixel").and_then([](const std::string& v) { return parse_u32(v); });
  auto h = plain_attribute(layout, "numOfVerticalLine").and_then([](const std::string& v) { return parse_u32(v); });
  if (w && h) md.resolution = std::pair{*w, *h};
  md.codec = plain_attribute(el("VideoFrame"), "videoCodec");
  md.audio_channels =
      plain_attribute(el("AudioLayout"), "numOfChannel").and_then([](const std::string& v) { return parse_u8(v); });
  md.created_at = plain_attribute(el("CreationDate"), "value");
  return md;
}

namespace {

// One media file with its metadata file. `clip_name` is the base that groups spans; an empty
// `span` counts as 0 and so sorts ahead of part 1.
struct SpanFile {
  std::string clip_name;
  fs::path media_path;
  fs::path metadata_path;
  std::optional<std::uint32_t> span;
};

// Best effort: a missing, unreadable or unparseable MEDIAPRO.XML leaves the camera fields empty
// and the card is still read. The model is maker and name joined by a space, or whichever of the
// two is present.
void read_camera_identity(const fs::path& root, model::CardParseResult& result) {
  if (!is_card_file(root / "MEDIAPRO.XML")) return;
  auto text = read_utf8_file(root / "MEDIAPRO.XML");
  if (!text) return;
  pugi::xml_document doc;
  if (!parse_xml(doc, *text)) return;
  auto rec = first_element(doc, "Recorder");
  if (!rec) return;
  auto maker = plain_attribute(rec, "manufacturer");
  auto model = plain_attribute(rec, "modelName");
  if (maker && model) result.camera_model = *maker + " " + *model;
  else result.camera_model = maker ? maker : model;
  result.camera_serial = plain_attribute(rec, "serialNo");
}

}  // namespace

Result<model::CardParseResult> parse_sony_xdcam_card(const fs::path& root) {
  const fs::path clip_dir = root / "XDROOT" / "Clip";
  // XDROOT/Clip wins when both layouts are present. The choice steers the listing and the branch
  // taken for each entry.
  const bool xdroot = card_subfolder(root, {"XDROOT", "Clip"}).has_value();
  if (!xdroot && !card_subfolder(root, {"BPAV", "CLPR"}))
    return fail(AppError::NotFound("No XDROOT/Clip or BPAV/CLPR directory found"));

  model::CardParseResult result;
  read_camera_identity(root, result);

  HOLVEX_TRY(const auto entries,
             xdroot ? list_card_subfolder(root, {"XDROOT", "Clip"}) : list_card_subfolder(root, {"BPAV", "CLPR"}));
  std::vector<SpanFile> spans;
  // One span per metadata file: media names differing in letter case only (C0001.MXF,
  // C0001.mxf) would count its frames twice. The listing is sorted, so the first is the same
  // on every read.
  std::map<fs::path, fs::path> described;
  for (const auto& entry : entries) {
    const fs::path name = entry.name();
    if (is_dot_name(name)) continue;
    if (xdroot) {
      if (entry.is_folder) continue;
      const auto ext = extension_of(name).native();
      if (ext != "MXF" && ext != "mxf") continue;
      auto stem = utf8_of(name.stem());
      if (!stem) continue;
      auto split = split_sony_clip_name(*stem);
      // The metadata name is the full stem, part digits included, plus a suffix: "C001203.MXF"
      // looks for "C001203M01.XML". Media without one gives no span.
      fs::path metadata;
      for (const char* suffix : {"M01.XML", "m01.XML", "M01.xml", "m01.xml"})
        if (is_card_file(clip_dir / (*stem + suffix))) {
          metadata = clip_dir / (*stem + suffix);
          break;
        }
      if (metadata.empty()) continue;
      // try_emplace keeps the earlier media path when the metadata file is already taken, so the
      // warning can name the file that stays.
      if (auto [first, fresh] = described.try_emplace(metadata, entry.path); !fresh) {
        result.warnings.push_back(fmt::format("Media file {} ignored: {} already describes {}", path_text(name),
                                              path_text(metadata.filename()), path_text(first->second.filename())));
        continue;
      }
      spans.push_back(SpanFile{split.base, entry.path, metadata, split.part});
    } else {
      if (!entry.is_folder) continue;
      auto folder_name = utf8_of(name);
      if (!folder_name) continue;
      auto split = split_sony_clip_name(*folder_name);
      fs::path media;
      // One MXF file per folder is used, the first in listing order; its name need not match the
      // folder, but the metadata file's must.
      for (const auto& inner : card_files(entry.path)) {
        const fs::path n = inner.name();
        if (is_dot_name(n)) continue;
        auto ext = utf8_of(extension_of(n));
        if (ext && base::lower_for_comparison(*ext) == "mxf") {
          media = inner.path;
          break;
        }
      }
      fs::path metadata;
      for (const char* suffix : {"M01.XML", "m01.XML"})
        if (is_card_file(entry.path / (*folder_name + suffix))) {
          metadata = entry.path / (*folder_name + suffix);
          break;
        }
      if (media.empty() || metadata.empty()) continue;
      spans.push_back(SpanFile{split.base, media, metadata, split.part});
    }
  }

  std::map<std::string, std::vector<SpanFile>> groups;
  for (auto& s : spans) groups[s.clip_name].push_back(std::move(s));
  for (auto& [name, files] : groups) {
    std::stable_sort(files.begin(), files.end(),
                     [](const SpanFile& a, const SpanFile& b) { return a.span.value_or(0) < b.span.value_or(0); });
    std::optional<NrtClipMetadata> primary;
    bool primary_unreadable = false;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto md = read_nrt_metadata(files[i].metadata_path);
      if (!md) {
        result.warnings.push_back(fmt::format("Failed to parse metadata for clip {}, span {}: {}", name,
                                              files[i].span.value_or(0), md.error().message()));
        if (i == 0) primary_unreadable = true;
      } else {
        frames += md->duration_frames;
        if (i == 0) primary = std::move(*md);
      }
      // Bytes are counted even for a span whose metadata failed, since its media file still
      // belongs to the clip.
      bytes += file_size_or_zero(files[i].media_path);
    }
    // A clip is dropped only if its first span is unreadable and no other gave frames. If a second
    // span reports 500 frames, the clip stays with 500 frames but without rate, timecode or the
    // other primary fields.
    if (primary_unreadable && frames == 0) {
      result.warnings.push_back(fmt::format("Skipping clip {} due to unreadable primary metadata", name));
      continue;
    }
    model::ClipInfo clip;
    clip.id = clip_id(root, files.front().media_path);
    clip.name = name;
    clip.file_path = path_text(files.front().media_path);
    clip.duration_frames = clamp_u32(frames);
    clip.file_size_bytes = bytes;
    if (primary) {
      clip.timecode_in = primary->timecode_in;
      clip.fps = primary->fps;
      clip.resolution = primary->resolution;
      clip.codec = primary->codec;
      clip.audio_channels = primary->audio_channels;
      clip.created_at = primary->created_at;
    }
    std::map<std::string, std::string> ext;
    if (clip.resolution) ext["aspect_ratio"] = format_aspect_ratio(clip.resolution->first, clip.resolution->second);
    if (auto reel = reel_of(name)) ext["reel"] = *reel;
    if (!ext.empty()) clip.extended_metadata = std::move(ext);
    result.clips.push_back(std::move(clip));
  }
  return result;
}

}  // namespace holvex::parser
