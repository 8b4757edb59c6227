#pragma once
// A mounted camera card and the clips on it, with their JSON forms.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::model {

struct DriveInfo {
  std::string name;
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool is_removable = false;
  // Set while the volume does not answer (a stalled file system): the deadline it was given,
  // in ms. Its sizes are then unknown (0), and it is offered for nothing until it answers.
  std::optional<std::uint64_t> not_answering_ms;

  ojson to_json() const;
};

// The front end names the drive of a card "CardDrive" (its "DriveInfo" is the looser list
// entry of get_drives).
inline constexpr auto fields_of(std::type_identity<DriveInfo>) {
  using R = DriveInfo;
  return base::fields<R>("CardDrive", base::field("name", &R::name), base::field("mount_point", &R::mount_point),
                         base::field("total_bytes", &R::total_bytes),
                         base::field("available_bytes", &R::available_bytes),
                         base::field("is_removable", &R::is_removable),
                         base::omitted_when_empty("not_answering_ms", &R::not_answering_ms));
}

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
// A variant name, or {"Plugin": id}.
inline constexpr std::string_view ts_type(std::type_identity<CardFormat>) { return "string | { Plugin: string }"; }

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
// A variant name, or {"Error": message}.
inline constexpr std::string_view ts_type(std::type_identity<CardStatus>) { return "string | { Error: string }"; }

struct Timecode {
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint8_t frames = 0;
  double fps = 0.0;
  // True for drop-frame counting (the ";" form); absent means non-drop, as records stored
  // before it was kept read.
  std::optional<bool> drop_frame;

  ojson to_json() const;
  bool operator==(const Timecode&) const = default;
};

// Frames from 00:00:00:00 to the timecode at its rate rounded to a whole number (0 without a
// rate above 0.5); drop-frame counting skips 2 numbers a minute (4 at 59.94) but every tenth.
std::uint64_t timecode_frame_number(const Timecode& tc);
// Whether the timecode counts drop frame: marked so, at a 1000/1001 rate near 30 or 60.
bool counts_drop_frame(const Timecode& tc);
// The drop-frame timecode of a frame number at such a rate (hours not reduced to a day,
// kept within 255).
Timecode drop_frame_timecode(std::uint64_t frame_number, double fps);

inline constexpr auto fields_of(std::type_identity<Timecode>) {
  using R = Timecode;
  return base::fields<R>("Timecode", base::field("hours", &R::hours), base::field("minutes", &R::minutes),
                         base::field("seconds", &R::seconds), base::field("frames", &R::frames),
                         base::field("fps", &R::fps), base::omitted_when_empty("drop_frame", &R::drop_frame));
}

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
inline ojson field_json(ColorSpace c) { return to_string(c); }
inline ojson field_json(TransferFunction t) { return to_string(t); }
inline constexpr std::string_view ts_type(std::type_identity<ColorSpace>) { return "string"; }
inline constexpr std::string_view ts_type(std::type_identity<TransferFunction>) { return "string"; }

struct ColorInfo {
  std::optional<ColorSpace> color_space;
  std::optional<TransferFunction> transfer_function;

  ojson to_json() const;
  bool operator==(const ColorInfo&) const = default;
};

inline constexpr auto fields_of(std::type_identity<ColorInfo>) {
  using R = ColorInfo;
  return base::fields<R>("ColorInfo", base::field("color_space", &R::color_space),
                         base::field("transfer_function", &R::transfer_function));
}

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

inline constexpr auto fields_of(std::type_identity<ClipInfo>) {
  using R = ClipInfo;
  return base::fields<R>(
      "ClipInfo", base::field("id", &R::id), base::field("name", &R::name), base::field("file_path", &R::file_path),
      base::field("duration_frames", &R::duration_frames), base::field("timecode_in", &R::timecode_in),
      base::field("codec", &R::codec), base::field("resolution", &R::resolution), base::field("fps", &R::fps),
      base::field("audio_channels", &R::audio_channels), base::field("created_at", &R::created_at),
      base::field("thumbnail_path", &R::thumbnail_path), base::field("file_size_bytes", &R::file_size_bytes),
      base::field("color_info", &R::color_info), base::field("extended_metadata", &R::extended_metadata));
}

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

inline constexpr auto fields_of(std::type_identity<Card>) {
  using R = Card;
  return base::fields<R>("Card", base::field("id", &R::id), base::field("fingerprint", &R::fingerprint),
                         base::field("drive", &R::drive), base::field("format", &R::format),
                         base::field("status", &R::status), base::field("camera_model", &R::camera_model),
                         base::field("camera_serial", &R::camera_serial), base::field("clips", &R::clips),
                         base::field("write_protected", &R::write_protected),
                         base::field("has_active_ingest", &R::has_active_ingest));
}

// What every camera metadata parser and plug-in parse gives clip loading.
struct CardParseResult {
  std::vector<ClipInfo> clips;
  std::vector<std::string> warnings;
  std::optional<std::string> camera_model;
  std::optional<std::string> camera_serial;
};

}  // namespace holvex::model
