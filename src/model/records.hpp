#pragma once
// A mounted camera card and the clips on it, with their JSON forms.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace holvex::model {

struct DriveInfo {
  std::string name;
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool is_removable = false;

  ojson to_json() const;
};

struct CardFormat {
  enum class Kind { SonyXdcamFam, SonyXdcamSam, PanasonicP2, CanonXf, Arri, Red, Blackmagic, Generic, Plugin, Unknown };
  Kind kind = Kind::Unknown;
  std::string plugin_format;  // for Plugin only

  static CardFormat of(Kind k) { return CardFormat{k, {}}; }
  static CardFormat plugin(std::string id) { return CardFormat{Kind::Plugin, std::move(id)}; }

  std::string variant_name() const;  // "SonyXdcamFam", ..., "Plugin"
  std::string display_text() const;  // "Sony XDCAM (FAM)", "Camera media", "Plugin (X)"
  ojson to_json() const;
  bool operator==(const CardFormat&) const = default;
};

struct CardStatus {
  enum class Kind { Detected, Identified, Loading, Ready, Verified, SafeToEject, Ejecting, Error };
  Kind kind = Kind::Detected;
  std::string message;  // for Error only

  static CardStatus of(Kind k) { return CardStatus{k, {}}; }
  static CardStatus error(std::string m) { return CardStatus{Kind::Error, std::move(m)}; }
  std::string variant_name() const;
  ojson to_json() const;
  bool operator==(const CardStatus&) const = default;
};

struct Timecode {
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint8_t frames = 0;
  double fps = 0.0;

  ojson to_json() const;
  bool operator==(const Timecode&) const = default;
};

enum class ColorSpace {
  Rec709,
  Rec2020,
  DciP3,
  SGamut3,
  SGamut3Cine,
  VGamut,
  AlexaWideGamut,
  RedWideGamutRGB,
  CanonCinemaGamut,
  BMDWideGamut
};
enum class TransferFunction { Rec709, SLog3, VLog, LogC, RedLogFilm, Pq, Hlg, Linear, CanonLog3, Log3G10, BMDFilm };

const std::vector<std::string>& color_space_names();
const std::vector<std::string>& transfer_function_names();
std::string to_string(ColorSpace c);
std::string to_string(TransferFunction t);
std::optional<ColorSpace> color_space_from_name(std::string_view name);
std::optional<TransferFunction> transfer_function_from_name(std::string_view name);

struct ColorInfo {
  std::optional<ColorSpace> color_space;
  std::optional<TransferFunction> transfer_function;

  ojson to_json() const;
  bool operator==(const ColorInfo&) const = default;
};

struct ClipInfo {
  std::string id;
  std::string name;
  std::string file_path;
  std::uint32_t duration_frames = 0;
  std::optional<Timecode> timecode_in;
  std::optional<std::string> codec;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
  std::optional<double> fps;
  std::optional<std::uint8_t> audio_channels;
  std::optional<std::string> created_at;
  std::optional<std::string> thumbnail_path;
  std::uint64_t file_size_bytes = 0;
  std::optional<ColorInfo> color_info;
  std::optional<std::map<std::string, std::string>> extended_metadata;

  ojson to_json() const;
  bool operator==(const ClipInfo&) const = default;
};

struct Card {
  std::string id;
  std::string fingerprint;
  DriveInfo drive;
  CardFormat format;
  CardStatus status;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
  std::vector<ClipInfo> clips;
  bool write_protected = false;
  bool has_active_ingest = false;

  ojson to_json() const;
};

// What every camera metadata parser and plug-in parse gives clip loading.
struct CardParseResult {
  std::vector<ClipInfo> clips;
  std::vector<std::string> warnings;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
};

}  // namespace holvex::model
