/*
 * Builds the argument lists for ffprobe and ffmpeg, reads ffprobe's JSON answer and works out the
 * names of a clip's Op-Atom files; it starts no program itself. The probe answer becomes an
 * OpAtomSource, which is weighed against the package's data to give one OpAtomTiming. Picture and
 * sound arguments take their timecode from that same timing, and the sound also its edit rate and
 * length, which keeps a clip's files in step. The clip's path list and the sound file builder must
 * agree on names and counts, because the caller checks the first for free names and then writes
 * the second.
 */
#include "enterprise/builtins/editorial/opatom_args.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"
#include "base/util.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr base::JsonReadOptions kReadOptions{AppError::Kind::Workflow};

// Only ffmpeg's errors on its error output, so a failure's reason is its last lines, not the
// version banner.
std::vector<std::string> quiet_head(const std::string& media, const char* no_stream) {
  // What callers append comes after "-i", where ffmpeg reads it as options of the output. "-y"
  // keeps ffmpeg from asking about an output file that already exists.
  return {"-hide_banner", "-v", "error", "-y", "-i", media, no_stream};
}
std::vector<std::string> audio_head(const std::string& media) { return quiet_head(media, "-vn"); }

void append_timecode(std::vector<std::string>& args, const OpAtomTiming& timing) {
  // Without a usable timecode the option is left out altogether, not given an empty value.
  if (timing.timecode) args.insert(args.end(), {"-timecode", *timing.timecode});
}

// The sound's filter: the channel taken out (when `pan`), then silence after the end, which
// the cut at the picture's length ends.
void append_tail(std::vector<std::string>& args, const OpAtomProfileSettings& settings, const OpAtomTiming& timing,
                 const std::string& pan, const std::filesystem::path& output) {
  // The parts form one filter chain: channel 1 of a stereo stream with a known length gives
  // "pan=mono|c0=c1,apad", a mono stream just "apad", and with neither part there is no "-af".
  std::string filter = pan;
  if (timing.frames) filter += (filter.empty() ? "" : ",") + std::string("apad");
  if (!filter.empty()) args.insert(args.end(), {"-af", filter});
  args.insert(args.end(), {"-c:a", settings.audio_codec, "-ar", "48000"});
  append_timecode(args, timing);
  args.insert(args.end(), {"-mxf_audio_edit_rate", fmt::format("{}/{}", timing.rate.numerator, timing.rate.denominator)});
  // Goes together with "apad" above, under the same condition: the padding is endless, so without
  // this cut ffmpeg would not stop.
  if (timing.frames) {
    // The picture's length in seconds; the muxer ends the sound on a whole frame of the rate.
    const double seconds = static_cast<double>(*timing.frames) * static_cast<double>(timing.rate.denominator) /
                           static_cast<double>(timing.rate.numerator);
    // 100 frames at 30000/1001 are 100 * 1001 / 30000 = 3.336667 seconds.
    args.insert(args.end(), {"-t", fmt::format("{:.6f}", seconds)});
  }
  // The output path must stay last, since ffmpeg applies options to the output file that follows
  // them.
  args.insert(args.end(), {"-f", "mxf_opatom", output.string()});
}

// ffprobe's JSON answer, as much of it as the export reads.
struct ProbeStream {
  // Rate, frame count and duration are text because ffprobe prints them as JSON strings;
  // read_opatom_probe turns them into numbers.
  std::string codec_type;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> r_frame_rate;
  std::optional<std::string> nb_frames;
  std::optional<std::string> duration;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::int64_t> disposition;
};
struct ProbeFormat {
  std::map<std::string, std::string> tags;
};
struct ProbeReport {
  std::vector<ProbeStream> streams;
  ProbeFormat format;
};

// These overloads are chosen by the type_identity argument, one per record type. The fields are
// read as optional because ffprobe leaves out what a stream lacks, such as channels on a picture
// stream.
auto json_record(std::type_identity<ProbeStream>) {
  using R = ProbeStream;
  return base::json_record_desc("ProbeStream", base::json_field_or_default("codec_type", &R::codec_type),
                                base::json_field_or_default("channels", &R::channels),
                                base::json_field_or_default("r_frame_rate", &R::r_frame_rate),
                                base::json_field_or_default("nb_frames", &R::nb_frames),
                                base::json_field_or_default("duration", &R::duration),
                                base::json_field_or_default("tags", &R::tags),
                                base::json_field_or_default("disposition", &R::disposition));
}
auto json_record(std::type_identity<ProbeFormat>) {
  return base::json_record_desc("ProbeFormat", base::json_field_or_default("tags", &ProbeFormat::tags));
}
auto json_record(std::type_identity<ProbeReport>) {
  return base::json_record_desc("ProbeReport", base::json_field_or_default("streams", &ProbeReport::streams),
                                base::json_field_or_default("format", &ProbeReport::format));
}

// "30000/1001" as an exact rate; none unless both are above 0.
std::optional<RationalRate> parse_rate(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto n = base::parse_u32(text.substr(0, slash)), d = base::parse_u32(text.substr(slash + 1));
  // ffprobe writes "0/0" for a stream without a rate. Later steps divide by both parts, so neither
  // may be 0.
  if (!n || !d || *n == 0 || *d == 0) return std::nullopt;
  return RationalRate{*n, *d};
}

// Points into the map, so the result is good only while the probe report lives.
const std::string* tag(const std::map<std::string, std::string>& tags, const char* key) {
  const auto it = tags.find(key);
  return it == tags.end() ? nullptr : &it->second;
}

// A timecode text as ffmpeg takes it at the rate: whole parts, frames below the rate, under
// 24 hours, ";" only where drop frame counts. None for any other text.
std::optional<std::string> stamp_at(const std::string& text, const RationalRate& rate) {
  ClipClock clock;
  clock.rate = rate;
  // The whole number of frames that a timecode second counts: 30000/1001 is 29.97 and gives 30. It
  // is held at 1 or more for very low rates.
  clock.fps = std::max<std::int64_t>(1, std::llround(static_cast<double>(rate.numerator) / rate.denominator));
  // Drop frame needs both the rate and a ";" in the text; a ";" at 25 frames per second still
  // counts as non-drop.
  clock.drop = (rate == RationalRate{30000, 1001} || rate == RationalRate{60000, 1001}) &&
               text.find(';') != std::string::npos;
  const auto frames = clock_frames(text, clock);
  // The frame count of a full day at the same clock, which is the first value too large: the last
  // usable timecode is one frame earlier.
  const auto day = clock_frames(clock.drop ? "24:00:00;00" : "24:00:00:00", clock);
  if (!frames || !day || *frames < 0 || *frames >= *day) return std::nullopt;
  // The text must say what it counts: its parts in range, not carried over.
  const std::string stamp = clock_timecode(*frames, clock);
  // Separators are made equal on both copies first, so that only the digits decide; the returned
  // stamp keeps its own.
  std::string plain = text, again = stamp;
  for (auto* t : {&plain, &again})
    for (char& c : *t)
      if (c == ';') c = ':';
  if (plain != again) return std::nullopt;
  return stamp;
}

// Must give the number of files that opatom_audio_files makes. Streams of 2 and 1 channels give 3
// files when separated and 1 otherwise.
std::size_t audio_file_count(const OpAtomProfileSettings& settings, const std::vector<unsigned>& stream_channels) {
  if (stream_channels.empty()) return 0;
  if (!settings.separate_channels) return 1;
  std::size_t n = 0;
  for (const unsigned c : stream_channels) n += c;
  return n;
}

}  // namespace

OpAtomProfileSettings read_opatom_settings(const json* profile_payload, const json* connector_config) {
  // The two are not merged: once there is a profile payload, the connector's config is not looked
  // at, even for keys the profile lacks.
  const json* value = profile_payload ? profile_payload : connector_config;
  if (!value) return {};
  auto settings = base::read_json_value<OpAtomProfileSettings>(*value, kReadOptions);
  // Settings that cannot be read give the defaults as a whole and not an error.
  return settings ? *settings : OpAtomProfileSettings{};
}

// The entries asked for are the fields of ProbeStream and ProbeFormat. A field added there must be
// asked for here too, or it stays empty.
std::vector<std::string> opatom_probe_args(const std::string& media) {
  return {"-v", "quiet", "-show_entries",
          "stream=codec_type,channels,r_frame_rate,nb_frames,duration:stream_tags=timecode:stream_disposition="
          "attached_pic:format_tags=timecode",
          "-of", "json", media};
}

std::optional<OpAtomSource> read_opatom_probe(const std::string& stdout_text) {
  const auto report = base::read_json_text<ProbeReport>(stdout_text, kReadOptions);
  if (!report) return std::nullopt;
  OpAtomSource out;
  const ProbeStream* picture = nullptr;
  const std::string* track_timecode = nullptr;
  for (const auto& st : report->streams) {
    // A stream without a channel count is taken as mono and not skipped: an entry's position is
    // the stream's number in "0:a:N", so leaving one out would shift those after it.
    if (st.codec_type == "audio") out.stream_channels.push_back(st.channels && *st.channels > 0 ? *st.channels : 1);
    const auto cover = st.disposition.find("attached_pic");
    // Cover art in a sound file also shows up as a video stream. The first one not marked as an
    // attached picture is the clip's picture.
    if (st.codec_type == "video" && !picture && (cover == st.disposition.end() || cover->second == 0)) picture = &st;
    // Stays null while data streams carry no timecode tag, so the search goes on to the next one.
    if (st.codec_type == "data" && !track_timecode) track_timecode = tag(st.tags, "timecode");
  }
  out.picture = picture != nullptr;
  if (picture) {
    if (picture->r_frame_rate) out.rate = parse_rate(*picture->r_frame_rate);
    if (picture->nb_frames) {
      if (const auto n = base::parse_u32(*picture->nb_frames); n && *n > 0) out.frames = *n;
    }
    // The duration is the fallback where the container gives no frame count: 10 seconds at
    // 30000/1001 are 299.7, rounded to 300 frames. The upper bound on the seconds keeps the
    // product within 64 bits at the highest rate parse_rate can return.
    if (!out.frames && out.rate && picture->duration)
      if (const auto secs = base::parse_f64(*picture->duration); secs && *secs > 0 && *secs < 1e7)
        out.frames = static_cast<std::int64_t>(std::llround(*secs * static_cast<double>(out.rate->numerator) /
                                                            static_cast<double>(out.rate->denominator)));
    if (const std::string* t = tag(picture->tags, "timecode")) out.timecode = *t;
  }
  // The picture stream's own timecode comes first, then a data stream's, then the container's.
  if (!out.timecode && track_timecode) out.timecode = *track_timecode;
  if (!out.timecode)
    if (const std::string* t = tag(report->format.tags, "timecode")) out.timecode = *t;
  return out;
}

OpAtomTiming opatom_timing(const ResolvedClipAsset& asset, const std::optional<OpAtomSource>& source,
                           const std::optional<RationalRate>& package_rate) {
  OpAtomTiming t;
  // The rate comes from the file's picture if it has one, then from the clip's package entry, then
  // from the package. If none of them gives a rate, the default of OpAtomTiming stands.
  if (source && source->picture && source->rate) t.rate = *source->rate;
  else if (asset.frame_rate && *asset.frame_rate > 0 && fcpxml_rational_rate(*asset.frame_rate).numerator > 0)
    t.rate = fcpxml_rational_rate(*asset.frame_rate);
  else if (package_rate) t.rate = *package_rate;
  // The rate must be settled before this, because stamp_at counts frames with it. The package's
  // timecode wins; one that does not fit the rate is dropped and the file's own is tried.
  if (asset.timecode_in) t.timecode = stamp_at(*asset.timecode_in, t.rate);
  if (!t.timecode && source && source->timecode) t.timecode = stamp_at(*source->timecode, t.rate);
  // The file's own count goes before the package's. If neither gives a picture length, `frames`
  // stays empty and the sound is neither padded nor cut.
  if (source && source->picture && source->frames) t.frames = source->frames;
  else if (has_picture(asset) && asset.duration_frames && *asset.duration_frames > 0) t.frames = asset.duration_frames;
  return t;
}

std::vector<std::string> opatom_video_args(const std::string& media, const OpAtomProfileSettings& settings,
                                           const OpAtomTiming& timing, const std::filesystem::path& output) {
  std::vector<std::string> args = quiet_head(media, "-an");
  args.emplace_back("-c:v");
  if (settings.video_copy) {
    args.emplace_back("copy");
  } else {
    // Bare DNxHD takes only a few frame sizes; the DNxHR profile takes any.
    args.insert(args.end(), {"dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"});
  }
  // Added for copy and transcode alike, so a second try after a failed copy carries the same start
  // timecode.
  append_timecode(args, timing);
  args.insert(args.end(), {"-f", "mxf_opatom", output.string()});
  return args;
}

std::string last_error_lines(const std::string& stderr_text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Blank lines are dropped before counting, so "a\nb\n\nc\n" with a count of 2 gives "b c". A
  // last line without a line break is taken too.
  while (start < stderr_text.size()) {
    const auto nl = stderr_text.find('\n', start);
    const std::string line =
        trim_white_space(std::string_view(stderr_text).substr(start, nl == std::string::npos ? nl : nl - start));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += (out.empty() ? "" : " ") + lines[i];
  return out;
}

bool sets_video_copy(const json* profile_payload, const json* connector_config) {
  const json* value = profile_payload ? profile_payload : connector_config;
  if (!value || !value->is_object() || !value->contains("video_copy")) return false;
  // Settings that cannot be read fall back to the defaults in read_opatom_settings, so their
  // video_copy never took effect and must not block the request's choice.
  return base::read_json_value<OpAtomProfileSettings>(*value, kReadOptions).has_value();
}

std::filesystem::path opatom_video_path(const std::filesystem::path& folder, const std::string& stem) {
  return folder / (stem + ".V1.mxf");
}

std::vector<OpAtomAudioFile> opatom_audio_files(const std::string& media, const OpAtomProfileSettings& settings,
                                                const std::vector<unsigned>& stream_channels,
                                                const OpAtomTiming& timing, const std::filesystem::path& folder,
                                                const std::string& stem) {
  std::vector<OpAtomAudioFile> out;
  if (stream_channels.empty()) return out;
  // A single file without "-map" leaves the choice of the audio stream to ffmpeg. It has no
  // channel number, so the caller writes no "channel" for it.
  if (!settings.separate_channels) {
    OpAtomAudioFile f{folder / (stem + ".A1.mxf"), audio_head(media), std::nullopt};
    append_tail(f.args, settings, timing, "", f.output);
    out.push_back(std::move(f));
    return out;
  }
  // Runs on across streams, while `k` starts again in each. Streams of 2 and 1 channels give A1
  // and A2 from "0:a:0" with c0 and c1, then A3 from "0:a:1".
  unsigned number = 0;
  for (std::size_t i = 0; i < stream_channels.size(); ++i) {
    for (unsigned k = 0; k < stream_channels[i]; ++k) {
      ++number;
      OpAtomAudioFile f{folder / (stem + ".A" + std::to_string(number) + ".mxf"), audio_head(media), number};
      f.args.insert(f.args.end(), {"-map", "0:a:" + std::to_string(i)});
      // A mono stream is already a single channel and needs no pan filter.
      append_tail(f.args, settings, timing, stream_channels[i] > 1 ? "pan=mono|c0=c" + std::to_string(k) : "",
                  f.output);
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The names must match those of opatom_video_path and opatom_audio_files exactly. A difference
// would let the caller find a stem free and then write over an existing file.
std::vector<std::filesystem::path> opatom_clip_paths(const OpAtomProfileSettings& settings, bool picture,
                                                     const std::vector<unsigned>& stream_channels,
                                                     const std::filesystem::path& folder, const std::string& stem) {
  std::vector<std::filesystem::path> out;
  if (picture) out.push_back(opatom_video_path(folder, stem));
  const std::size_t n = audio_file_count(settings, stream_channels);
  for (std::size_t k = 1; k <= n; ++k) out.push_back(folder / (stem + ".A" + std::to_string(k) + ".mxf"));
  return out;
}

}  // namespace holvex::enterprise::editorial
