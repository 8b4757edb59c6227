/*
 * Reads Canon cards of two kinds: XF cards, where clip folders pair an MXF file with an XML
 * description, and EOS cards, where media files lie in DCIM subfolders. parse_canon_card tries XF
 * first and turns to EOS only when CONTENTS/CLIPS001 is absent. XF metadata comes from the XML
 * through read_xf_xml, while EOS metadata comes from probing each file with the given runner. Both
 * paths build the same clip records and sort them by name at the end.
 */
#include "parser/canon.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/utf8.hpp"
#include "parser/common.hpp"
#include "parser/timecode.hpp"
#include "parser/walk.hpp"
#include "parser/xml.hpp"
#include "platform/process.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

// Looks at one element only: if the first match lacks the attribute, later elements of that name
// are not tried.
std::optional<std::string> find_element_attribute(const pugi::xml_document& doc, std::string_view element,
                                                  std::string_view attribute) {
  return plain_attribute(first_element(doc, element), attribute);
}

// Matches on fragments after case folding, so "BT709" and "Rec709 Gamma" both give Rec709. Unknown
// text gives nullopt, which read_xf_xml treats the same as a missing element.
std::optional<model::TransferFunction> canon_transfer_function(std::string_view gamma_text) {
  const auto g = base::lower_for_comparison(gamma_text);
  if (contains(g, "canon log 3") || contains(g, "canonlog3") || contains(g, "canon log") || contains(g, "canonlog"))
    return model::TransferFunction::CanonLog3;
  if (contains(g, "rec709") || contains(g, "bt709")) return model::TransferFunction::Rec709;
  if (contains(g, "hlg")) return model::TransferFunction::Hlg;
  if (contains(g, "pq")) return model::TransferFunction::Pq;
  return std::nullopt;
}

namespace {

// Unknown gamut text gives nullopt, and read_xf_xml may then infer the gamut from the gamma.
std::optional<model::ColorSpace> canon_color_space(std::string_view gamut_text) {
  const auto g = base::lower_for_comparison(gamut_text);
  if (contains(g, "cinema gamut") || contains(g, "cinemagamut")) return model::ColorSpace::CanonCinemaGamut;
  if (contains(g, "rec709") || contains(g, "bt709")) return model::ColorSpace::Rec709;
  if (contains(g, "rec2020") || contains(g, "bt2020")) return model::ColorSpace::Rec2020;
  if (contains(g, "dci-p3") || contains(g, "dcip3")) return model::ColorSpace::DciP3;
  return std::nullopt;
}

// "value" of whichever of the two elements comes first in the document, else its text.
std::optional<std::string> first_of_two(const pugi::xml_document& doc, std::string_view a, std::string_view b) {
  pugi::xml_node found;
  // Walks the tree in document order without recursion, so deep nesting does not use up the call
  // stack. Searching for `a` and then for `b` would not do, because the earlier element has to win
  // whichever name it has.
  pugi::xml_node cur = doc.first_child();
  while (cur) {
    if (cur.type() == pugi::node_element) {
      const auto n = local_name(cur.name());
      if (n == a || n == b) {
        found = cur;
        break;
      }
    }
    // Go down first; at a leaf, climb until some ancestor has a next sibling. Climbing past the
    // document node leaves `cur` null, which ends the walk.
    if (cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur && !cur.next_sibling()) cur = cur.parent();
    if (cur) cur = cur.next_sibling();
  }
  if (!found) return std::nullopt;
  if (auto v = plain_attribute(found, "value")) return v;
  return element_text(found);
}

// Fills what the XML offers and leaves the rest unset, apart from the duration, which falls back
// to 0 when missing or not a number. `model` and `serial` go back to the caller because they
// belong to the card, not the clip.
void read_xf_xml(const pugi::xml_document& doc, model::ClipInfo& clip, std::map<std::string, std::string>& ext,
                 std::optional<std::string>& model, std::optional<std::string>& serial) {
  auto attr = [&](std::string_view e, std::string_view a) { return find_element_attribute(doc, e, a); };
  auto u32 = [](const std::string& v) { return parse_u32(v); };
  clip.duration_frames = attr("Duration", "value").and_then(u32).value_or(0);
  clip.fps = attr("LtcChangeTable", "tcFps").and_then([](const std::string& v) { return parse_f64(v); });
  // The timecode can only be parsed against a frame rate, so without tcFps it stays unset. The
  // first LtcChange child decides: the loop stops there even if it has no value.
  if (clip.fps) {
    const auto table = first_element(doc, "LtcChangeTable");
    for (auto child = table.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element && local_name(child.name()) == "LtcChange") {
        if (auto v = plain_attribute(child, "value")) clip.timecode_in = parse_timecode(*v, *clip.fps);
        break;
      }
  }
  auto w = attr("VideoLayout", "pixel").and_then(u32);
  auto h = attr("VideoLayout", "numOfVerticalLine").and_then(u32);
  // Both sides are required; half a resolution is not stored.
  if (w && h) clip.resolution = std::pair{*w, *h};
  clip.codec = attr("VideoFrame", "videoCodec");
  clip.audio_channels = attr("AudioLayout", "numOfChannel").and_then([](const std::string& v) { return parse_u8(v); });
  clip.created_at = attr("CreationDate", "value");
  // The fallback works per attribute, so the model may come from Device while the serial number
  // comes from Recorder.
  model = attr("Device", "modelName").or_else([&] { return attr("Recorder", "modelName"); });
  serial = attr("Device", "serialNo").or_else([&] { return attr("Recorder", "serialNo"); });

  const auto gamma = first_of_two(doc, "Gamma", "TransferCharacteristic");
  const auto gamut = first_of_two(doc, "Gamut", "ColorPrimaries");
  std::optional<model::TransferFunction> tf = gamma ? canon_transfer_function(*gamma) : std::nullopt;
  std::optional<model::ColorSpace> cs = gamut ? canon_color_space(*gamut) : std::nullopt;
  // One recognized half is enough to set color_info. Canon Log 3 without a recognized gamut is
  // completed with Cinema Gamut, but a gamut alone does not imply a transfer function.
  if (tf || cs) {
    if (!cs && tf == model::TransferFunction::CanonLog3) cs = model::ColorSpace::CanonCinemaGamut;
    clip.color_info = model::ColorInfo{cs, tf};
  }

  // Absent values create no key, so the presence of a key means the XML carried it.
  auto put = [&](const char* key, std::optional<std::string> v) {
    if (v) ext[key] = std::move(*v);
  };
  put("iso_gain", attr("CaptureGainDb", "value"));
  put("white_balance", attr("WhiteBalance", "value"));
  // Speed is preferred to angle, and both go under the same key as the XML wrote them.
  put("shutter", attr("ShutterSpeed", "value").or_else([&] { return attr("ShutterAngle", "value"); }));
  put("lens_model", attr("LensModel", "value").or_else([&] { return attr("Lens", "model"); }));
  put("focal_length", attr("FocalLength", "value"));
  put("aperture", attr("Aperture", "value").or_else([&] { return attr("IrisRing", "value"); }));
  put("nd_filter", attr("NdFilter", "value"));
  put("shooting_mode", attr("ShootingMode", "value"));
  auto lat = attr("Gps", "latitude");
  auto lon = attr("Gps", "longitude");
  // Stored only when both coordinates exist, as "latitude,longitude" in the XML's own text.
  if (lat && lon) ext["gps"] = *lat + "," + *lon;
  put("user_clip_name", attr("UserClipName", "value"));
  put("scene", attr("Scene", "value"));
  put("take", attr("Take", "value"));
}

}  // namespace

// File names are built from the folder name: folder A001C001 is expected to hold A001C001.MXF and,
// for metadata, A001C001M01.XML. A folder without its media file is skipped without a warning,
// whereas a failure to list CLIPS001 itself is returned as an error.
Result<CanonXfScan> parse_canon_xf_clips(const fs::path& root) {
  HOLVEX_TRY(const auto entries, list_card_subfolder(root, {"CONTENTS", "CLIPS001"}));
  CanonXfScan scan;
  for (const auto& entry : entries) {
    if (!entry.is_folder) continue;
    const fs::path& folder = entry.path;
    if (is_dot_name(folder.filename())) continue;  // "._X" companions and hidden folders
    auto name = utf8_of(folder.filename());
    if (!name) continue;
    fs::path media;
    // The spellings are tried one by one because a case-sensitive volume tells .MXF from .mxf.
    for (const char* suffix : {".MXF", ".mxf"})
      if (is_card_file(folder / (*name + suffix))) {
        media = folder / (*name + suffix);
        break;
      }
    if (media.empty()) continue;
    fs::path metadata;
    for (const char* suffix : {"M01.XML", "M01.xml", "m01.XML", "m01.xml"})
      if (is_card_file(folder / (*name + suffix))) {
        metadata = folder / (*name + suffix);
        break;
      }
    model::ClipInfo clip;
    clip.id = clip_id(root, media);
    clip.name = *name;
    clip.file_path = path_text(media);
    clip.file_size_bytes = file_size_or_zero(media);
    std::map<std::string, std::string> ext;
    if (!metadata.empty())
      if (auto text = read_utf8_file(metadata)) {
        pugi::xml_document doc;
        if (parse_xml(doc, *text)) {
          std::optional<std::string> model, serial;
          read_xf_xml(doc, clip, ext, model, serial);
          // The first clip to supply a value settles it for the card. This follows listing order,
          // since sorting comes after the loop.
          if (!scan.camera_model && model) scan.camera_model = model;
          if (!scan.camera_serial && serial) scan.camera_serial = serial;
        }
      }
    // Has to follow the XML step, which is where the resolution comes from.
    if (clip.resolution) ext["aspect_ratio"] = format_aspect_ratio(clip.resolution->first, clip.resolution->second);
    if (auto reel = reel_of(*name)) ext["reel"] = *reel;
    if (!ext.empty()) clip.extended_metadata = std::move(ext);
    scan.clips.push_back(std::move(clip));
  }
  sort_clips_by_name(scan.clips);
  return scan;
}

namespace {

// Case-sensitive, unlike is_eos_dcim_folder, and takes any prefix that brings the name to
// `min_len`.
bool ends_with_canon(const std::string& name, std::size_t min_len) {
  return name.size() >= min_len && name.ends_with("CANON");
}

// A folder that cannot be listed is an error for the caller to handle, but a file that cannot be
// probed still becomes a clip.
Result<std::vector<model::ClipInfo>> read_eos_folder(const fs::path& root, const fs::path& folder,
                                                     const ProbeRunner& runner) {
  HOLVEX_TRY(const auto entries, list_card_folder(folder));
  std::vector<model::ClipInfo> clips;
  for (const auto& entry : entries) {
    if (entry.is_folder) continue;
    const fs::path& file = entry.path;
    const fs::path name = file.filename();
    if (is_dot_name(name)) continue;  // "._MVI_0001.MP4" companions are no clips
    auto ext = utf8_of(extension_of(name));
    if (!ext) continue;
    const auto lext = base::ascii_lower(*ext);
    // `lext` is already lower case, so these tests cover MP4 and Mp4 as well.
    if (lext != "mp4" && lext != "crm" && lext != "mov") continue;
    auto stem = utf8_of(name.stem());
    if (!stem) continue;

    model::ClipInfo clip;
    clip.id = clip_id(root, file);
    clip.name = *stem;
    clip.file_path = path_text(file);
    clip.file_size_bytes = entry.size;
    if (auto p = probe_media(file, runner)) {
      clip.duration_frames = p->duration_frames;
      clip.timecode_in = p->timecode;
      clip.codec = p->codec;
      clip.resolution = p->resolution;
      clip.fps = p->fps;
      clip.audio_channels = p->audio_channels;
      clip.created_at = p->created_at;
      clip.color_info = p->color_info;
      auto ext_map = p->extended_metadata.value_or(std::map<std::string, std::string>{});
      if (clip.resolution) ext_map["aspect_ratio"] = format_aspect_ratio(clip.resolution->first, clip.resolution->second);
      // try_emplace keeps a reel the probe already reported; the one derived from the file name
      // only fills the gap.
      if (auto reel = reel_of(*stem)) ext_map.try_emplace("reel", *reel);
      clip.extended_metadata = std::move(ext_map);
    } else {
      // Without a probe result the extension stands in for the codec, so clip.mov gets "MOV", and
      // the creation time comes from the file system. Frame rate, resolution and timecode stay
      // unset.
      std::string upper = lext;
      for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      clip.codec = upper;
      clip.created_at = file_creation_time_utc(file);
      if (auto reel = reel_of(*stem)) clip.extended_metadata = std::map<std::string, std::string>{{"reel", *reel}};
    }
    clips.push_back(std::move(clip));
  }
  return clips;
}

}  // namespace

// Accepts three digits followed by five ASCII letters or digits that spell CANON or begin with
// EOS, in any case: 100CANON, 101canon and 100EOSR5 pass, 100MEDIA does not. The length test comes
// first because the iterator arithmetic below needs at least three characters.
bool is_eos_dcim_folder(std::string_view name) {
  if (name.size() != 8) return false;
  if (!std::all_of(name.begin(), name.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // The cast is required: std::isalnum is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  if (!std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
    return false;
  const std::string tail = base::ascii_upper(name.substr(3));
  return tail == "CANON" || tail.starts_with("EOS");
}

Result<model::CardParseResult> parse_canon_card(const fs::path& root) {
  // Uses the platform's ffprobe program; the overload below lets the caller supply another runner.
  return parse_canon_card(root, ProbeRunner{platform::ffprobe_program()});
}

Result<model::CardParseResult> parse_canon_card(const fs::path& root, const ProbeRunner& runner) {
  // An existing CLIPS001 folder settles the matter: its errors are returned as they are and DCIM
  // is not looked at. The runner goes unused on this path.
  if (card_subfolder(root, {"CONTENTS", "CLIPS001"})) {
    HOLVEX_TRY(auto scan, parse_canon_xf_clips(root));
    model::CardParseResult result;
    result.clips = std::move(scan.clips);
    result.camera_model = std::move(scan.camera_model);
    result.camera_serial = std::move(scan.camera_serial);
    return result;
  }
  const auto dcim = card_subfolder(root, {"DCIM"});
  bool eos = false;
  if (dcim) {
    for (const auto& entry : card_subfolders(*dcim)) {
      auto name = utf8_of(entry.name());
      // Recognizing the card takes a name of at least 7 characters, while the gathering pass below
      // accepts 5. A folder named just CANON therefore does not identify the card, but is read
      // once another folder has.
      if (name && (ends_with_canon(*name, 7) || is_eos_dcim_folder(*name))) {
        eos = true;
        break;
      }
    }
  }
  if (!eos) return fail(AppError::NotFound("No Canon XF (CONTENTS/CLIPS001) or EOS (DCIM) directory found"));

  std::vector<fs::path> folders;
  // DCIM is listed again through the call that returns a Result, so a listing error is reported
  // here instead of showing up as missing folders.
  HOLVEX_TRY(const auto dcim_entries, list_card_subfolder(root, {"DCIM"}));
  for (const auto& entry : dcim_entries) {
    auto name = utf8_of(entry.name());
    if (name && (ends_with_canon(*name, 5) || is_eos_dcim_folder(*name)) && entry.is_folder) folders.push_back(entry.path);
  }

  model::CardParseResult result;
  for (const auto& folder : folders) {
    auto clips = read_eos_folder(root, folder, runner);
    // One unreadable folder becomes a warning and the others are still read, so the result may
    // hold warnings and no clips.
    if (!clips) {
      result.warnings.push_back(fmt::format("Failed to read clips from {}: {}", path_text(folder.filename()),
                                            clips.error().message()));
      continue;
    }
    for (auto& c : *clips) result.clips.push_back(std::move(c));
  }
  // Clips were appended folder by folder, so only a sort over the whole list puts them in name
  // order across folders.
  sort_clips_by_name(result.clips);
  return result;
}

}  // namespace holvex::parser
