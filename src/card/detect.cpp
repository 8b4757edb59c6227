/*
 * Decides which camera format a volume holds. detect_card_format tries folder signatures first and
 * bounded file searches after them, and the first match wins, so the order of its rules settles
 * layouts that fit several. identify_card_format turns to the plug-in registry when that yields
 * Unknown, while plugin_format_of_new_volume asks the registry without running the built-in rules.
 * infer_camera_log stands apart: it guesses a log encoding from substrings of the maker and codec
 * names.
 */
#include "card/detect.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "offload/card_probe.hpp"
#include "plugin/registry.hpp"

namespace holvex::card {

namespace fs = std::filesystem;

namespace {

bool is_a_file(const fs::path& p) { return base::path_exists(p) && !base::is_dir(p); }

// Looks at the direct subfolders of DCIM only, with names upper-cased, so 100canon and 100EOS5D
// both match.
bool dcim_has_canon_folder(const fs::path& dcim) {
  for (const auto& entry : base::list_dir(dcim)) {
    // With an error_code, an entry that cannot be examined answers false and is skipped instead of
    // throwing.
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;
    const std::string name = base::ascii_upper(base::path_to_utf8_lossy(entry.path().filename()));
    if (name.find("CANON") != std::string::npos || name.find("EOS") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool has_camera_folders(const fs::path& root) {
  return std::any_of(kCameraFolders.begin(), kCameraFolders.end(),
                     [&](std::string_view f) { return base::is_dir(root / std::string(f)); });
}

bool is_media_file(const fs::path& p) {
  const std::string ext = p.extension().string();
  // The extension includes its dot, so a size below 2 means no extension or a lone dot; at most 15
  // characters may follow the dot.
  if (ext.size() < 2 || ext.size() - 1 >= 16) return false;
  const std::string e = base::ascii_lower(std::string_view(ext).substr(1));
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), e) != kMediaExtensions.end();
}

bool is_arri_clip_mxf(const fs::path& p) {
  if (!is_a_file(p)) return false;
  const std::string ext = p.extension().string();
  if (ext.size() != 4 || base::ascii_lower(ext) != ".mxf") return false;
  const std::string stem = p.stem().string();
  if (!base::is_valid_utf8(stem) || stem.size() < 2) return false;
  if (stem[0] != 'A' || !std::isdigit(static_cast<unsigned char>(stem[1]))) return false;
  // Only the first capital C counts: A001C002 passes, as a digit follows it, while A001XCC01 fails
  // because its first C is followed by another C. The stem is case-sensitive, unlike the
  // extension, so a001c002.mxf fails too.
  const auto c = stem.find('C');
  return c != std::string::npos && c + 1 < stem.size() && std::isdigit(static_cast<unsigned char>(stem[c + 1]));
}

namespace {
// Detection counts the root as level 1 of its searches; the shared search counts it as 0.
bool find_within(const fs::path& root, unsigned levels, const std::function<bool(const fs::path&)>& pred) {
  // levels must be at least 1, since 0 would wrap around as unsigned; the calls below pass 2, 4 or
  // 6, which become 1, 3 or 5.
  return offload::find_file_bounded(root, levels - 1, pred);
}
}  // namespace

model::CardFormat detect_card_format(const fs::path& root) {
  using K = model::CardFormat::Kind;
  // An empty root would make every rule look in the working folder.
  if (root.empty()) return model::CardFormat::of(K::Unknown);
  if (base::is_dir(root / "XDROOT" / "Clip")) return model::CardFormat::of(K::SonyXdcamFam);
  if (base::is_dir(root / "BPAV" / "CLPR")) return model::CardFormat::of(K::SonyXdcamSam);
  if (base::is_dir(root / "CONTENTS" / "CLIP") && base::is_dir(root / "CONTENTS" / "VIDEO"))
    return model::CardFormat::of(K::PanasonicP2);
  if (base::is_dir(root / "CONTENTS" / "CLIPS001")) return model::CardFormat::of(K::CanonXf);
  if (base::is_dir(root / "DCIM") && dcim_has_canon_folder(root / "DCIM")) return model::CardFormat::of(K::CanonXf);
  if (base::is_dir(root / "ARRI")) return model::CardFormat::of(K::Arri);
  // A destination may hold copied camera files that the searches below would take for a card, so
  // it ends as Unknown here. The folder signatures above are tested earlier and still win.
  if (offload::is_offload_destination(root)) return model::CardFormat::of(K::Unknown);
  // The searches for one maker's files must precede the generic one, whose extension list also has
  // ari, mxf, r3d and braw; the other way round such cards would come out as Generic.
  if (find_within(root, 4, [](const fs::path& p) { return offload::has_extension("ari", p); }))
    return model::CardFormat::of(K::Arri);
  if (find_within(root, 4, is_arri_clip_mxf)) return model::CardFormat::of(K::Arri);
  if (find_within(root, 4, [](const fs::path& p) { return offload::has_extension("r3d", p); }))
    return model::CardFormat::of(K::Red);
  if (find_within(root, 4, [](const fs::path& p) { return offload::has_extension("braw", p); }))
    return model::CardFormat::of(K::Blackmagic);
  // A camera folder such as DCIM at the root widens the search from 2 levels to 6; without one,
  // media buried deep in an ordinary drive does not make it a card.
  if (find_within(root, has_camera_folders(root) ? 6 : 2, is_media_file)) return model::CardFormat::of(K::Generic);
  return model::CardFormat::of(K::Unknown);
}

// Unknown is returned as a success when neither the built-in rules nor a plug-in fits; the error
// is for disabled removable media.
Result<model::CardFormat> identify_card_format(std::string_view mount_point, plugin::PluginRegistry& registry,
                                               const base::RuntimeCapabilities& caps) {
  if (!caps.removable_media_enabled) return fail(AppError::AdminRequired(caps.disabled_message()));
  const fs::path root{std::string(mount_point)};
  auto format = detect_card_format(root);
  if (format.kind != model::CardFormat::Kind::Unknown) return format;
  if (auto id = registry.match_format(root)) return model::CardFormat::plugin(*id);
  return model::CardFormat::of(model::CardFormat::Kind::Unknown);
}

std::optional<std::string> plugin_format_of_new_volume(const fs::path& root, plugin::PluginRegistry& registry) {
  if (root.empty() || offload::is_offload_destination(root)) return std::nullopt;
  return registry.match_format(root, false);
}

std::optional<CameraLog> infer_camera_log(const std::optional<std::string>& maker,
                                          const std::optional<std::string>& codec) {
  using K = CameraLog::Kind;
  // A maker that matches decides alone, and one that matches nothing falls through to the codec.
  // Maker "Canon" with codec "XAVC" gives CanonLog3, while an unlisted maker with the same codec
  // gives SLog3.
  if (maker) {
    const std::string m = base::ascii_lower(*maker);
    if (m.find("sony") != std::string::npos) return CameraLog{K::SLog3, {}};
    if (m.find("panasonic") != std::string::npos) return CameraLog{K::VLog, {}};
    if (m.find("arri") != std::string::npos) return CameraLog{K::LogC, {}};
    if (m.find("red") != std::string::npos) return CameraLog{K::RedLog, {}};
    if (m.find("canon") != std::string::npos) return CameraLog{K::Named, "CanonLog3"};
    if (m.find("blackmagic") != std::string::npos || m.find("bmd") != std::string::npos)
      return CameraLog{K::Named, "BMDFilm"};
  }
  if (codec) {
    const std::string c = base::ascii_lower(*codec);
    if (c.find("xavc") != std::string::npos || c.find("xdcam") != std::string::npos) return CameraLog{K::SLog3, {}};
    if (c.find("avc-intra") != std::string::npos) return CameraLog{K::VLog, {}};
    if (c.find("braw") != std::string::npos) return CameraLog{K::Named, "BMDFilm"};
    if (c.find("cinema raw light") != std::string::npos || c.find("crm") != std::string::npos)
      return CameraLog{K::Named, "CanonLog3"};
  }
  return std::nullopt;
}

}  // namespace holvex::card
