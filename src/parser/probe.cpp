/*
 * Runs the ffprobe program on a media file and reduces its JSON report to the few facts a clip
 * needs. probe_media starts the process and reduce_probe_report reads the text, so the latter also
 * works on a report obtained elsewhere. Within it the frame rate comes first, because both the
 * frame count and the timecode depend on it. The JSON helpers take and return pointers that may be
 * null, so lookups can be chained, and a missing or mistyped field leaves just its own value
 * empty.
 */
#include "parser/probe.hpp"

#include <algorithm>
#include <cmath>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "parser/common.hpp"
#include "parser/timecode.hpp"
#include "platform/process.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;
using model::ColorSpace;
using model::TransferFunction;

std::optional<MediaProbe> probe_media(const fs::path& file) {
  return probe_media(file, ProbeRunner{platform::ffprobe_program()});
}

std::optional<MediaProbe> probe_media(const fs::path& file, const ProbeRunner& runner) {
  // An absolute path cannot be taken for an option ("-x") or a protocol ("concat:").
  std::error_code ec;
  const fs::path target = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  auto out = platform::run_process(
      runner.program, {"-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", target.string()},
      platform::ProcessOptions{runner.time_limit});
  // Output from a run that failed or was cut off by the time limit may be incomplete, so none of
  // it is used.
  if (!out || out->timed_out || out->exit_code != 0) return std::nullopt;
  return reduce_probe_report(out->stdout_text);
}

// Takes a fraction or a plain number: "30000/1001" gives about 29.97 and "25" gives 25. The "0/0"
// of a stream without a rate gives none, not a division by zero.
std::optional<double> parse_frame_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return parse_f64(text);
  auto num = parse_f64(text.substr(0, slash));
  auto den = parse_f64(text.substr(slash + 1));
  if (!num || !den || *den == 0.0) return std::nullopt;
  return *num / *den;
}

namespace {

// Returns the first stream of the type in report order, as a pointer into the given array, which
// must outlive it.
const json* stream_of_type(const json& streams, std::string_view type) {
  if (!streams.is_array()) return nullptr;
  for (const auto& s : streams) {
    if (!s.is_object()) continue;
    auto it = s.find("codec_type");
    if (it != s.end() && it->is_string() && it->get_ref<const std::string&>() == type) return &s;
  }
  return nullptr;
}

// Accepts a null or non-object parent and answers null, which is what lets calls be nested without
// checks between them.
const json* member(const json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json* obj, const char* key) {
  auto m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::uint64_t> non_negative_integer(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // A signed value is read as such first, because a negative one cast directly would turn into a
  // huge count.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// Rounds to the nearest frame and clamps to 32 bits. The checks come before the cast because
// converting a NaN or an out-of-range double to an integer is undefined.
std::uint32_t saturating_frames(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  const double r = std::round(x);
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

const json* find_video_stream(const json& streams) { return stream_of_type(streams, "video"); }
const json* find_audio_stream(const json& streams) { return stream_of_type(streams, "audio"); }

std::optional<model::ColorInfo> probe_color_info(const json* video) {
  if (!video) return std::nullopt;
  const std::string transfer = string_member(video, "color_transfer").value_or("");
  const std::string primaries = string_member(video, "color_primaries").value_or("");
  std::optional<TransferFunction> tf;
  if (contains(transfer, "arib-std-b67")) tf = TransferFunction::Hlg;
  else if (contains(transfer, "smpte2084")) tf = TransferFunction::Pq;
  else if (contains(transfer, "bt709")) tf = TransferFunction::Rec709;
  std::optional<ColorSpace> cs;
  if (contains(primaries, "bt2020")) cs = ColorSpace::Rec2020;
  else if (contains(primaries, "bt709")) cs = ColorSpace::Rec709;
  if (auto codec = string_member(video, "codec_name")) {
    const auto lc = base::ascii_lower(*codec);
    if (contains(lc, "rawvideo") || contains(lc, "crm")) {
      // Raw video without a known transfer gets this fixed pair, even if its primaries were
      // recognised; with a known transfer the reported values stand.
      if (!tf) return model::ColorInfo{ColorSpace::CanonCinemaGamut, TransferFunction::CanonLog3};
      return model::ColorInfo{cs, tf};
    }
  }
  if (!tf && !cs) return std::nullopt;
  return model::ColorInfo{cs, tf};
}

// The first value found for a key stays, since emplace does not overwrite. The container is
// visited first, so its tags go before those of the picture stream.
std::optional<std::map<std::string, std::string>> probe_extended_tags(const json* video, const json* container) {
  std::map<std::string, std::string> out;
  auto visit = [&](const json* owner) {
    auto tags = member(owner, "tags");
    if (!tags || !tags->is_object()) return;
    // holvex::json keeps object members in ascending byte order of their names.
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      if (!it->is_string()) continue;
      const auto name = base::ascii_lower(it.key());
      const char* key = nullptr;
      // The first match in this chain decides, so a name holding both "shutter" and "lens" counts
      // as shutter. Plain "iso" must be the whole name, as those letters also occur inside other
      // words.
      if (contains(name, "com.canon.iso") || name == "iso") key = "iso_gain";
      else if (contains(name, "white_balance") || contains(name, "whitebalance")) key = "white_balance";
      else if (contains(name, "shutter")) key = "shutter";
      else if (contains(name, "lens")) key = "lens_model";
      else if (contains(name, "focal_length") || contains(name, "focallength")) key = "focal_length";
      else if (contains(name, "aperture") || contains(name, "fnumber")) key = "aperture";
      else if (contains(name, "gps")) key = "gps";
      if (key) out.emplace(key, it->get<std::string>());
    }
  };
  visit(container);
  visit(video);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<MediaProbe> reduce_probe_report(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  // Text that is no JSON becomes a null value here, which the object check below turns away. The
  // stream pointers taken later point into this report, so it has to live to the end of the
  // function.
  const json report = base::json_value_or_none(text).value_or(json());
  if (!report.is_object()) return std::nullopt;
  auto streams_it = report.find("streams");
  if (streams_it == report.end() || !streams_it->is_array()) return std::nullopt;
  const json& streams = *streams_it;
  const json* video = find_video_stream(streams);
  const json* audio = find_audio_stream(streams);
  const json* container = member(&report, "format");

  MediaProbe p;
  // A file without a picture still gives a result, but with no rate it gets neither a frame count
  // nor a timecode.
  if (video) {
    p.codec = string_member(video, "codec_name");
    auto w = non_negative_integer(member(video, "width"));
    auto h = non_negative_integer(member(video, "height"));
    if (w && h) p.resolution = std::pair{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
    if (auto r = string_member(video, "r_frame_rate")) p.fps = parse_frame_rate(*r);
  }
  // The picture's own duration goes before the file's, which can be longer because of its sound.
  const json* duration = member(video, "duration");
  if (!duration) duration = member(container, "duration");
  if (duration && duration->is_string() && p.fps) {
    // "10.010000" seconds at 30000/1001 make 300 frames; rounding absorbs the small error of the
    // product.
    if (auto secs = parse_f64(duration->get_ref<const std::string&>())) p.duration_frames = saturating_frames(*secs * *p.fps);
  }
  if (auto ch = non_negative_integer(member(audio, "channels"))) p.audio_channels = static_cast<std::uint8_t>(*ch);
  // A camera writes each channel as a stream of its own (an XDCAM MXF, eight mono streams):
  // the clip has the channels of all its sound streams.
  std::uint64_t more = 0;
  // The first sound stream is already counted, so it is skipped by its address, which works
  // because audio points into this same array. Eight mono streams give 1 + 7 = 8.
  for (const auto& s : streams)
    if (&s != audio && string_member(&s, "codec_type") == "audio")
      if (auto ch = non_negative_integer(member(&s, "channels"))) more += std::min<std::uint64_t>(*ch, 255);
  if (more > 0)
    p.audio_channels = static_cast<std::uint8_t>(std::min<std::uint64_t>(p.audio_channels.value_or(0) + more, 255));

  const json* tags = member(container, "tags");
  const json* tc = member(tags, "timecode");
  if (!tc) tc = member(tags, "TIMECODE");
  // QuickTime and MP4 keep the timecode with the picture or its timecode track, not the file.
  if (!tc) tc = member(member(video, "tags"), "timecode");
  // Last resort: the first data stream that carries a timecode tag ends the search.
  if (!tc)
    for (const auto& s : streams)
      if (string_member(&s, "codec_type") == "data")
        if ((tc = member(member(&s, "tags"), "timecode"))) break;
  if (tc && tc->is_string() && p.fps) p.timecode = parse_timecode(tc->get_ref<const std::string&>(), *p.fps);
  const json* created = member(tags, "creation_time");
  if (!created) created = member(tags, "date");
  if (created && created->is_string()) p.created_at = created->get<std::string>();

  p.color_info = probe_color_info(video);
  p.extended_metadata = probe_extended_tags(video, container);
  return p;
}

}  // namespace holvex::parser
