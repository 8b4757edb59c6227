/*
 * Turns the card and clip records into JSON. Plain records go through their field tables, while a
 * card's format and status become a bare variant name unless the kind carries text of its own. The
 * timecode functions convert between timecodes and frame numbers, with drop-frame counting decided
 * in one place. The colour enums and their names are tied together by position alone.
 */
#include "model/records.hpp"

#include <algorithm>
#include <cmath>

namespace holvex::model {

ojson DriveInfo::to_json() const { return base::write_fields(*this); }

std::string CardFormat::variant_name() const {
  // With no default label, a compiler can warn when a new Kind lacks a case; the return after the
  // switch serves only values outside the enum.
  switch (kind) {
    case Kind::SonyXdcamFam: return "SonyXdcamFam";
    case Kind::SonyXdcamSam: return "SonyXdcamSam";
    case Kind::PanasonicP2: return "PanasonicP2";
    case Kind::CanonXf: return "CanonXf";
    case Kind::Arri: return "Arri";
    case Kind::Red: return "Red";
    case Kind::Blackmagic: return "Blackmagic";
    case Kind::Generic: return "Generic";
    case Kind::Plugin: return "Plugin";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Wording for people, which may differ from the variant name: Generic reads "Camera media".
std::string CardFormat::display_text() const {
  switch (kind) {
    case Kind::SonyXdcamFam: return "Sony XDCAM (FAM)";
    case Kind::SonyXdcamSam: return "Sony XDCAM (SAM)";
    case Kind::PanasonicP2: return "Panasonic P2";
    case Kind::CanonXf: return "Canon XF";
    case Kind::Arri: return "ARRI";
    case Kind::Red: return "RED";
    case Kind::Blackmagic: return "Blackmagic";
    case Kind::Generic: return "Camera media";
    case Kind::Plugin: return "Plugin (" + plugin_format + ")";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

ojson CardFormat::to_json() const {
  if (kind == Kind::Plugin) return ojson{{"Plugin", plugin_format}};
  return variant_name();
}

std::string CardStatus::variant_name() const {
  switch (kind) {
    case Kind::Detected: return "Detected";
    case Kind::Identified: return "Identified";
    case Kind::Loading: return "Loading";
    case Kind::Ready: return "Ready";
    case Kind::Verified: return "Verified";
    case Kind::SafeToEject: return "SafeToEject";
    case Kind::Ejecting: return "Ejecting";
    case Kind::Error: return "Error";
  }
  return "Error";
}

ojson CardStatus::to_json() const {
  // Only Error writes its message; text left in `message` under another kind does not reach the
  // JSON.
  if (kind == Kind::Error) return ojson{{"Error", message}};
  return variant_name();
}

ojson Timecode::to_json() const { return base::write_fields(*this); }

std::uint64_t timecode_frame_number(const Timecode& tc) {
  // Written as a negated comparison so that a NaN rate also gives 0. From 0.5 up the rate rounds
  // to at least 1.
  if (!(tc.fps >= 0.5)) return 0;
  const double whole = std::round(tc.fps);
  // The cap keeps a huge or infinite rate out of the cast, where a value beyond the integer's
  // range is undefined behaviour.
  const std::uint64_t r = whole >= 4294967295.0 ? 4294967295u : static_cast<std::uint64_t>(whole);
  const std::uint64_t minutes = tc.hours * 60u + tc.minutes;
  const std::uint64_t plain = (minutes * 60u + tc.seconds) * r + tc.frames;
  // At 29.97, r / 15 is 2 numbers a minute. For 00:10:00;00, plain is 18000 and skipped is 2 * (10
  // - 1) = 18, giving frame 17982.
  const std::uint64_t skipped = counts_drop_frame(tc) ? r / 15 * (minutes - minutes / 10) : 0;
  return plain > skipped ? plain - skipped : 0;
}

bool counts_drop_frame(const Timecode& tc) {
  // Only the 1000/1001 rates near 30 and 60 count drop frame.
  const double whole = std::round(tc.fps);
  // 29.97 rounds to 30 without being equal to it, so it qualifies; an exact 30.0 and 23.976 do
  // not, even when marked drop frame.
  return tc.drop_frame.value_or(false) && (whole == 30 || whole == 60) && tc.fps != whole;
}

Timecode drop_frame_timecode(std::uint64_t n, double fps) {
  // A rate that does not round to 60 is counted as 30, so callers must pass one that counts drop
  // frame.
  const std::uint64_t r = std::round(fps) == 60 ? 60 : 30;
  // At 30 these are 2 dropped numbers, 17982 frames in ten minutes and 1798 in a minute that
  // drops.
  const std::uint64_t drop = r / 15, per_ten = r * 600 - drop * 9, per_minute = r * 60 - drop;
  // The first minute of each ten drops nothing and is 2 frames longer, hence rest - drop. Frame
  // 1799 adds 0 and stays 00:00:59;29; frame 1800 adds 2 and becomes 00:01:00;02. The rest > drop
  // test stops the unsigned subtraction from wrapping.
  const std::uint64_t rest = n % per_ten;
  // The numbers drop frame skips are added back before the plain split.
  n += drop * 9 * (n / per_ten) + (rest > drop ? drop * ((rest - drop) / per_minute) : 0);
  const std::uint64_t seconds = n / r;
  Timecode tc;
  // Only the hours are capped; past 255 the other parts keep counting, so the frame number can no
  // longer be recovered.
  tc.hours = static_cast<std::uint8_t>(std::min<std::uint64_t>(seconds / 3600, 255));
  tc.minutes = static_cast<std::uint8_t>(seconds / 60 % 60);
  tc.seconds = static_cast<std::uint8_t>(seconds % 60);
  tc.frames = static_cast<std::uint8_t>(n % r);
  tc.fps = fps;
  tc.drop_frame = true;
  return tc;
}

// The order must match the ColorSpace enumerators: to_string indexes by value and
// color_space_from_name casts the position back.
const std::vector<std::string>& color_space_names() {
  static const std::vector<std::string> n = {"Rec709",           "Rec2020",     "DciP3",          "SGamut3",
                                             "SGamut3Cine",      "VGamut",      "AlexaWideGamut", "RedWideGamutRGB",
                                             "CanonCinemaGamut", "BMDWideGamut"};
  return n;
}

// Bound to the order of TransferFunction in the same way; add a new name and its enumerator at the
// same position.
const std::vector<std::string>& transfer_function_names() {
  static const std::vector<std::string> n = {"Rec709", "SLog3",  "VLog",      "LogC",    "RedLogFilm", "Pq",
                                             "Hlg",    "Linear", "CanonLog3", "Log3G10", "BMDFilm"};
  return n;
}

// The index is unchecked, so the value must be a declared enumerator.
std::string to_string(ColorSpace c) { return color_space_names()[static_cast<std::size_t>(c)]; }
std::string to_string(TransferFunction t) { return transfer_function_names()[static_cast<std::size_t>(t)]; }

// The match is exact, so "rec709" finds nothing.
std::optional<ColorSpace> color_space_from_name(std::string_view name) {
  const auto& n = color_space_names();
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i] == name) return static_cast<ColorSpace>(i);
  return std::nullopt;
}

// Looked up separately because "Rec709" names both a colour space and a transfer function.
std::optional<TransferFunction> transfer_function_from_name(std::string_view name) {
  const auto& n = transfer_function_names();
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i] == name) return static_cast<TransferFunction>(i);
  return std::nullopt;
}

ojson ColorInfo::to_json() const { return base::write_fields(*this); }

ojson ClipInfo::to_json() const { return base::write_fields(*this); }

ojson Card::to_json() const { return base::write_fields(*this); }

}  // namespace holvex::model
