/*
 * Turns a Blackmagic card into clip records, either one per .braw file or one per folder of DNG
 * frames. parse_blackmagic_card settles on a single layout, gathers paths through the listing
 * helpers and, for .braw, hands them to build_braw_clips. That function pairs each file with the
 * JSON sidecar beside it, which normalize_braw_sidecar reduces to typed fields plus a text map of
 * extended metadata. The helpers share no state, but clips keep the order of the paths they come
 * from, so sorting has to happen before clips are built.
 */
#include "parser/blackmagic.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "parser/common.hpp"
#include "parser/timecode.hpp"
#include "parser/walk.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

// Takes the shortest scientific form and moves the decimal point by hand: 1234.5 arrives as
// 1.2345e+03 and leaves as 1234.5. Infinities and NaN have no digits to move, so they go out as
// fmt spells them.
std::string number_text(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // Shortest digits that read back, then written out in plain positional form.
  char buf[64];
  // The buffer has room to spare: the longest shortest form of a double is 24 characters, made of
  // a sign, 17 digits, a point and an exponent such as e-308.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, p);
  const auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // std::stoi accepts the signed, zero-padded exponent as it stands, so "+03" gives 3 and "-02"
  // gives -2.
  const int exp = std::stoi(sci.substr(e + 1));
  bool neg = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    neg = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // value = 0.digits * 10^(exp+1)
  const int point = exp + 1;
  std::string out;
  // The point falls before the first digit. For 0.05 the digits are "5" and exp is -2, so point is
  // -1 and one zero goes in after "0.".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // A whole value: 5600 has digits "56" and point 4, so two zeros are appended and no fraction
    // is written.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 23.976 has digits "23976" and point 2, giving "23" and
    // "976".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // Negative zero arrives as "-0e+00"; dropping the sign makes it read the same as plain zero.
  if (out == "0") neg = false;
  return neg ? "-" + out : out;
}

namespace {

bool has_braw_extension(const fs::path& name) {
  auto ext = utf8_of(extension_of(name));
  return ext && ext->size() == 4 && base::ascii_lower(*ext) == "braw";
}

// Only numbers written as integers pass: 24 does, while 24.0, "24" and -1 give nothing. The
// unsigned case is taken first so that values above the signed 64-bit range are not forced through
// int64_t.
std::optional<std::uint64_t> non_negative_integer(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  const auto i = v.get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

}  // namespace

std::vector<fs::path> list_braw_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : card_files(folder)) {
    const fs::path name = entry.name();
    if (is_dot_name(name) || !has_braw_extension(name)) continue;
    out.push_back(entry.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each field is read on its own, and a missing member or one of the wrong JSON type leaves that
// field at its default, so a partial sidecar still yields what it has. Anything but an object
// gives all defaults: codec "BRAW", zero frames, no extended map.
BrawSidecarInfo normalize_braw_sidecar(const json& s) {
  BrawSidecarInfo info;
  if (!s.is_object()) return info;
  // Null means the member is absent. A member holding JSON null still gives a pointer, and the
  // type tests below turn it away. The pointers reach into `s` and are good only while it lives.
  auto m = [&](const char* key) -> const json* {
    auto it = s.find(key);
    return it == s.end() ? nullptr : &*it;
  };
  // The frame rate has to be read before the timecode, because parse_timecode needs it; a timecode
  // without a numeric fps is dropped.
  if (auto f = m("fps"); f && f->is_number()) info.fps = f->get<double>();
  if (auto t = m("timecode"); t && t->is_string() && info.fps)
    info.timecode = parse_timecode(t->get_ref<const std::string&>(), *info.fps);
  if (auto c = m("codec"); c && c->is_string()) info.codec = c->get<std::string>();
  // Width and height count only as a pair, so one bad side leaves the resolution unset.
  if (auto r = m("resolution"); r && r->is_object()) {
    auto w = r->find("width");
    auto h = r->find("height");
    if (w != r->end() && h != r->end())
      if (auto wv = non_negative_integer(*w))
        if (auto hv = non_negative_integer(*h)) info.resolution = std::pair{clamp_u32(*wv), clamp_u32(*hv)};
  }
  if (auto d = m("duration_frames"))
    if (auto dv = non_negative_integer(*d)) info.duration_frames = clamp_u32(*dv);
  // The first matching test wins, which is why the short patterns "p3" and "dci" come last. Text
  // that matches nothing leaves the color space unset, though the raw text is still kept under
  // "color_space" below.
  if (auto cs = m("colorSpace"); cs && cs->is_string()) {
    const auto l = base::lower_for_comparison(cs->get_ref<const std::string&>());
    if (contains(l, "wide gamut") || contains(l, "widegamut") || contains(l, "bmd"))
      info.color_space = model::ColorSpace::BMDWideGamut;
    else if (contains(l, "rec709") || contains(l, "rec.709") || contains(l, "rec 709"))
      info.color_space = model::ColorSpace::Rec709;
    else if (contains(l, "rec2020") || contains(l, "rec.2020") || contains(l, "rec 2020"))
      info.color_space = model::ColorSpace::Rec2020;
    else if (contains(l, "p3") || contains(l, "dci")) info.color_space = model::ColorSpace::DciP3;
  }
  // The first of the three members that exists is the one used, even when it is not a string; the
  // later ones are then not consulted.
  const json* gamma = m("gamma");
  if (!gamma) gamma = m("gammaMode");
  if (!gamma) gamma = m("dynamicRange");
  if (gamma && gamma->is_string()) {
    // Tells build_braw_clips that a transfer function was derived from text. Wording that names
    // neither video, rec709 nor hlg counts as film.
    info.has_transfer_text = true;
    const auto l = base::lower_for_comparison(gamma->get_ref<const std::string&>());
    if (contains(l, "video") || contains(l, "rec709")) info.transfer_function = model::TransferFunction::Rec709;
    else if (contains(l, "hlg")) info.transfer_function = model::TransferFunction::Hlg;
    else info.transfer_function = model::TransferFunction::BMDFilm;
  }

  enum class Kind { String, UInt, Number };
  // JSON member, the type it must have, and the key it is stored under. A value of another type is
  // skipped silently, so a take written as the number 3 is left out while "3" is kept.
  const std::tuple<const char*, Kind, const char*> table[] = {
      {"cameraType", Kind::String, "camera_type"},
      {"iso", Kind::UInt, "iso"},
      {"white_balance", Kind::UInt, "white_balance"},
      {"tint", Kind::Number, "tint"},
      {"shutter_speed", Kind::String, "shutter_speed"},
      {"shutter_angle", Kind::Number, "shutter_angle"},
      {"lens_model", Kind::String, "lens_model"},
      {"focal_length", Kind::Number, "focal_length"},
      {"aperture", Kind::Number, "aperture"},
      {"sensor_area", Kind::String, "sensor_area"},
      {"sensor_crop", Kind::Number, "sensor_crop"},
      {"dynamic_range", Kind::String, "dynamic_range"},
      {"codec_quality", Kind::String, "codec_quality"},
      {"audio_sample_rate", Kind::UInt, "audio_sample_rate"},
      {"audio_bit_depth", Kind::UInt, "audio_bit_depth"},
      {"lut_name", Kind::String, "lut_name"},
      {"project_name", Kind::String, "project_name"},
      {"reel_name", Kind::String, "reel_name"},
      {"scene", Kind::String, "scene"},
      {"take", Kind::String, "take"},
      {"slate", Kind::String, "slate"},
      {"colorSpace", Kind::String, "color_space"},
      {"fps", Kind::Number, "fps"},
  };
  std::map<std::string, std::string> ext;
  for (const auto& [member, kind, key] : table) {
    const json* v = m(member);
    if (!v) continue;
    switch (kind) {
      case Kind::String:
        if (v->is_string()) ext[key] = v->get<std::string>();
        break;
      case Kind::UInt:
        if (auto u = non_negative_integer(*v)) ext[key] = std::to_string(*u);
        break;
      case Kind::Number:
        if (v->is_number()) ext[key] = number_text(v->get<double>());
        break;
    }
  }
  // An empty map is left as nullopt, so callers can tell "no extended metadata" from a map with
  // entries.
  if (!ext.empty()) info.extended = std::move(ext);
  return info;
}

Result<std::vector<model::ClipInfo>> build_braw_clips(const fs::path& root, const std::vector<fs::path>& files,
                                                      std::vector<std::string>* warnings) {
  std::vector<model::ClipInfo> clips;
  for (const auto& file : files) {
    model::ClipInfo clip;
    clip.id = clip_id(root, file);
    auto stem = utf8_of(file.stem());
    clip.name = stem && !stem->empty() ? *stem : "unknown";
    clip.file_path = path_text(file);
    clip.file_size_bytes = file_size_or_zero(file);

    // Fresh defaults for each file keep one clip's sidecar values from carrying over to the next.
    BrawSidecarInfo info;
    fs::path sidecar = file;
    // Swaps only the extension, so A001.braw looks for A001.sidecar in the same folder.
    sidecar.replace_extension("sidecar");
    if (is_card_file(sidecar)) {
      auto text = read_utf8_file(sidecar);
      // The strict reader bounds how deep the text nests: arrays nested millions deep, under
      // the size bound, took hundreds of megabytes to build.
      auto value = text ? base::parse_json_text(*text, AppError::Kind::Io) : Result<base::ParsedJson>(fail(text.error()));
      // A sidecar that fails to read or parse costs the clip its metadata but not its place in the
      // list; without a `warnings` vector the failure goes unrecorded.
      if (value) info = normalize_braw_sidecar(value->value);
      else if (warnings)
        warnings->push_back(fmt::format("Sidecar {} not read: {}", path_text(sidecar.filename()),
                                        text ? "it is not JSON (" + value.error().detail() + ")"
                                             : text.error().message()));
    }
    clip.duration_frames = info.duration_frames;
    clip.timecode_in = info.timecode;
    clip.codec = info.codec;
    clip.resolution = info.resolution;
    clip.fps = info.fps;
    // With transfer text the color space may still be empty. With a color space alone, film is
    // assumed for the transfer function; with neither, color_info stays unset.
    if (info.has_transfer_text) clip.color_info = model::ColorInfo{info.color_space, info.transfer_function};
    else if (info.color_space) clip.color_info = model::ColorInfo{info.color_space, model::TransferFunction::BMDFilm};
    clip.extended_metadata = info.extended;
    // The ratio is derived here rather than read, so a clip whose sidecar gave a resolution but no
    // table entries needs its map created first.
    if (clip.resolution) {
      if (!clip.extended_metadata) clip.extended_metadata.emplace();
      (*clip.extended_metadata)["aspect_ratio"] = format_aspect_ratio(clip.resolution->first, clip.resolution->second);
    }
    clips.push_back(std::move(clip));
  }
  return clips;
}

// The order is whatever the listing gives; parse_blackmagic_card sorts the result wherever order
// matters.
std::vector<fs::path> list_subdirectories(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : card_subfolders(folder)) out.push_back(entry.path);
  return out;
}

std::vector<fs::path> filter_dir_entries_by_extension(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : card_files(folder)) {
    const fs::path name = entry.name();
    if (is_dot_name(name)) continue;  // "._X.DNG" companions are no frames
    auto ext = utf8_of(extension_of(name));
    if (ext && base::ascii_lower(*ext) == "dng") out.push_back(entry.path);
  }
  return out;
}

// Layouts are tried in a fixed order and the first hit wins: .braw files in subfolders of DCIM,
// then in the root, then in "Blackmagic RAW", and last a CinemaDNG folder. Clips from different
// layouts are not mixed.
Result<model::CardParseResult> parse_blackmagic_card(const fs::path& root) {
  model::CardParseResult result;
  const fs::path dcim = root / "DCIM";
  enum class Layout { None, Dcim, Files, Dng };
  Layout layout = Layout::None;
  std::vector<fs::path> files;

  if (card_subfolder(root, {"DCIM"})) {
    // This pass only asks whether some subfolder holds a .braw file and stops at the first; the
    // paths are gathered later. A DCIM without any falls through to the next layouts.
    for (const auto& sub : list_subdirectories(dcim))
      if (!list_braw_files(sub).empty()) {
        layout = Layout::Dcim;
        break;
      }
  }
  if (layout == Layout::None) {
    files = list_braw_files(root);
    if (!files.empty()) layout = Layout::Files;
  }
  if (layout == Layout::None && card_subfolder(root, {"Blackmagic RAW"})) {
    files = list_braw_files(root / "Blackmagic RAW");
    if (!files.empty()) layout = Layout::Files;
  }
  const fs::path dng_dir = root / "CinemaDNG";
  // The folder's presence is enough here, so a CinemaDNG folder without frames gives a successful
  // result with no clips.
  if (layout == Layout::None && card_subfolder(root, {"CinemaDNG"})) layout = Layout::Dng;
  if (layout == Layout::None)
    return fail(AppError::NotFound("No Blackmagic card structure found (no DCIM/*.braw, root .braw, or CinemaDNG)"));

  if (layout == Layout::Dcim) {
    // list_subdirectories returns a bare vector and cannot report an error, so this listing is
    // made for its Result alone: a failure ends the parse instead of passing for an empty folder.
    HOLVEX_TRY_VOID(list_card_subfolder(root, {"DCIM"}));
    auto subs = list_subdirectories(dcim);
    std::sort(subs.begin(), subs.end());
    files.clear();
    for (const auto& sub : subs) {
      auto more = list_braw_files(sub);
      files.insert(files.end(), more.begin(), more.end());
    }
  }
  if (layout == Layout::Dcim || layout == Layout::Files) {
    HOLVEX_TRY(result.clips, build_braw_clips(root, files, &result.warnings));
  } else {
    HOLVEX_TRY_VOID(list_card_subfolder(root, {"CinemaDNG"}));
    auto subs = list_subdirectories(dng_dir);
    std::sort(subs.begin(), subs.end());
    for (const auto& folder : subs) {
      auto frames = filter_dir_entries_by_extension(folder);
      if (frames.empty()) continue;
      // Must come before frames.front() is taken, since the first frame in path order supplies the
      // clip's id and file path.
      std::sort(frames.begin(), frames.end());
      // One frame per file, so a folder of 240 DNG files becomes one clip lasting 240 frames, with
      // the sizes of all frames summed below.
      const std::uint32_t count = clamp_u32(frames.size());
      std::uint64_t bytes = 0;
      for (const auto& frame : frames) bytes += file_size_or_zero(frame);
      const fs::path& primary = frames.front();
      model::ClipInfo clip;
      clip.id = clip_id(root, primary);
      clip.name = utf8_of(folder.filename()).value_or("unknown");
      clip.file_path = path_text(primary);
      clip.duration_frames = count;
      clip.codec = "CinemaDNG";
      clip.file_size_bytes = bytes;
      // Fixed values: the DNG files are listed and sized, but not opened for color data.
      clip.color_info = model::ColorInfo{model::ColorSpace::BMDWideGamut, model::TransferFunction::BMDFilm};
      result.clips.push_back(std::move(clip));
    }
  }
  // The first clip with a camera type names the camera for the whole card. DNG clips get no
  // extended metadata above, so that layout leaves the model unset.
  for (const auto& clip : result.clips)
    if (clip.extended_metadata)
      if (auto it = clip.extended_metadata->find("camera_type"); it != clip.extended_metadata->end()) {
        result.camera_model = it->second;
        break;
      }
  return result;
}

}  // namespace holvex::parser
