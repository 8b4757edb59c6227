#pragma once
// Recognising a mounted volume as a camera card of a format, from its folder layout and,
// failing that, from the kinds of files it holds; and guessing a camera's log encoding.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/capabilities.hpp"
#include "base/error.hpp"
#include "model/records.hpp"

namespace holvex::plugin {
class PluginRegistry;
}

namespace holvex::card {

inline constexpr std::array<std::string_view, 6> kCameraFolders = {"DCIM", "PRIVATE", "AVCHD", "CLIP", "M4ROOT", "MISC"};
inline constexpr std::array<std::string_view, 17> kMediaExtensions = {
    "mov", "mp4", "mxf", "mts", "m2ts", "avi", "insv", "360", "r3d", "braw", "crm", "nev", "ari", "arx", "dng", "wav", "mkv"};

// The built-in signatures only; never fails, never yields Plugin.
model::CardFormat detect_card_format(const std::filesystem::path& root);
bool has_camera_folders(const std::filesystem::path& root);
bool is_media_file(const std::filesystem::path& p);
bool is_arri_clip_mxf(const std::filesystem::path& p);

// The body of identify_card: built-in signatures, then the loaded plug-ins' declarations.
Result<model::CardFormat> identify_card_format(std::string_view mount_point, plugin::PluginRegistry& registry,
                                               const base::RuntimeCapabilities& caps);

// What the drive watcher takes a newly mounted volume that no built-in signature fits for:
// the first plug-in format that requires something of the volume, never for an offload
// destination (a plug-in format that fits every drive would write-protect the station's own
// disks and start automatic workflows on them).
std::optional<std::string> plugin_format_of_new_volume(const std::filesystem::path& root,
                                                       plugin::PluginRegistry& registry);

struct CameraLog {
  enum class Kind { SLog3, VLog, LogC, RedLog, Named };
  Kind kind = Kind::SLog3;
  std::string name;  // for Named
  bool operator==(const CameraLog&) const = default;
};

std::optional<CameraLog> infer_camera_log(const std::optional<std::string>& maker,
                                          const std::optional<std::string>& codec);

}  // namespace holvex::card
