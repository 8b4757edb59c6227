/*
 * Turns a job kind and its JSON payload into ffmpeg work and answers the result as JSON.
 * run_processing_job checks the kind, the two paths and the source's file type before it reads the
 * settings of that kind. Rewrap and audio extract build their own arguments and meet in
 * run_single, while proxy, transcode and watermark pass parsed settings on to their job functions.
 * A finished proxy or transcode may then get a relink sidecar, written last because it names the
 * file the run really produced. Nothing is kept between jobs but the constant default settings.
 */
#include "processing/mod.hpp"

#include <sys/stat.h>

#include <array>

#include <fmt/format.h>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "metadata/relink.hpp"
#include "processing/transcode.hpp"
#include "processing/watermark.hpp"

namespace holvex::processing {

namespace fs = std::filesystem;

namespace {

// run_processing_job tests for four of these names and runs what is left as a watermark job, so a
// name added here needs a branch of its own there.
constexpr std::array<std::string_view, 5> kJobTypes = {"proxy", "transcode", "rewrap", "audio_extract", "watermark"};

// The settings a job of each kind takes when its payload gives none (a workflow step left at
// "the program's default settings"): those the Processing screen starts from. An H.264 proxy
// 1920 wide, a ProRes transcode keeping the camera's sound, 24-bit WAV, the clip's timecode
// burnt in, a QuickTime rewrap.
const json& default_config(std::string_view job_type) {
  // Height -2 makes ffmpeg derive the height from the aspect ratio and round it to an even number,
  // which H.264 in 4:2:0 needs. In build_proxy_args a width of 1920 with this height becomes
  // "scale=1920:-2".
  static const json proxy = {{"codec", "h264"},      {"width", 1920},           {"height", -2},       {"crf", 23},
                              {"audio_codec", "aac"}, {"audio_bitrate", "128k"}, {"container", "mp4"}};
  static const json transcode = {
      {"codec", "prores_ks"}, {"container", "mov"}, {"extra_args", json::array({"-c:a", "copy"})}};
  static const json audio = {{"format", "Wav24"}};
  static const json watermark = {{"timecode",
                                  {{"source", "SourceTimecode"},
                                   {"position", "BottomLeft"},
                                   {"font_size", 28},
                                   {"font_color", "ffffff"},
                                   {"background_box", true},
                                   {"background_opacity", 0.5}}}};
  // A kind without settings here gets JSON null. Rewrap takes its one default from
  // kDefaultRewrapContainer instead.
  static const json none;
  if (job_type == "proxy") return proxy;
  if (job_type == "transcode") return transcode;
  if (job_type == "audio_extract") return audio;
  if (job_type == "watermark") return watermark;
  return none;
}
constexpr std::string_view kDefaultRewrapContainer = "mov";

// The pointer leads into the payload and is good only while the payload lives. Null means that the
// key is absent or the payload is no object; a key set to JSON null still gives a pointer, so
// callers test the value's type themselves.
const json* member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// The payload's settings, or the kind's own when it gives none (absent or null); read in place
// as the payload's members are (never copied).
const json& config_of(const json& payload, std::string_view job_type) {
  // Defaults replace the settings as a whole and are not merged into given ones. An audio extract
  // with "config": {} is read as it stands and fails with "missing field `format`", while one
  // without "config" gets Wav24. The reference leads into the payload or to a static, so it must
  // not outlive the payload.
  const json* c = member(payload, "config");
  return c && !c->is_null() ? *c : default_config(job_type);
}

// A fault of the settings, in the words of the one who wrote them.
AppError settings_fault(std::string_view what, std::string_view fault) {
  return AppError::Processing("The {} settings cannot be used: {}", what, base::settings_fault_words(fault));
}

// The payload's source file and destination folder, each named in words when it is missing.
Result<std::string> required_text(const json& payload, std::string_view key, std::string_view words) {
  // A value of another type is answered as missing; an empty text counts as given.
  if (const json* v = member(payload, key); v && v->is_string()) return v->get<std::string>();
  return fail(AppError::Processing("No {} is given", words));
}

// Two spellings are taken, "Bwf24" and {"Bwf24": null}. In the map form the value is tested before
// the key, so {"Foo": 1} fails for its value and {"Foo": null} for its name.
std::expected<AudioOutputFormat, std::string> read_audio_format(const json& v) {
  const json* name = &v;
  if (v.is_object()) {
    // This also turns away an empty map, where begin() below would have no element to read.
    if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    name = nullptr;
    const auto it = v.begin();
    if (!it.value().is_null()) return std::unexpected(base::invalid_type_text(it.value(), "unit variant"));
    if (it.key() == "Wav24") return AudioOutputFormat::Wav24;
    if (it.key() == "Bwf24") return AudioOutputFormat::Bwf24;
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected `Wav24` or `Bwf24`", it.key()));
  }
  // The map branch above returns on every path, so `name` still points at `v` here.
  if (!name->is_string()) return std::unexpected(base::invalid_type_text(v, "string or map"));
  const auto& text = name->get_ref<const std::string&>();
  if (text == "Wav24") return AudioOutputFormat::Wav24;
  if (text == "Bwf24") return AudioOutputFormat::Bwf24;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `Wav24` or `Bwf24`", text));
}

// Makes the output folder and refuses an output that is the source.
Result<void> prepare_output(const fs::path& source, const fs::path& out_dir, const fs::path& output) {
  HOLVEX_TRY_VOID(create_output_dir(out_dir));
  return refuse_source_as_output(source, output);
}

// `output` must also stand as the last of `args`, in the same text, or run_ffmpeg_writing refuses
// the run.
Result<ProcessingResult> run_single(const fs::path& source, const fs::path& out_dir, const fs::path& output,
                                    std::vector<std::string> args, const ProgressCallback& progress,
                                    const std::atomic<bool>* cancel) {
  HOLVEX_TRY_VOID(prepare_output(source, out_dir, output));
  HOLVEX_TRY(const auto placed, run_ffmpeg_writing(args, output, progress, cancel));
  // The result is read from `placed`, not `output`: when the wanted name was taken, the file lies
  // at a numbered one such as STEM_2.EXT.
  return processing_result_for_output(placed);
}

// Paths reach ffmpeg absolute, so a name such as "concat:a|b" or "http://host/x" is never
// taken for a protocol, nor one starting with "-" for an option.
fs::path absolute_path(const fs::path& p) {
  // fs::absolute puts the current folder in front without resolving links or asking whether the
  // file exists. If even that fails, the path goes on as it was given.
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return ec ? p : abs;
}

// The logo is an input as the source is: absolute, so no name is taken for a protocol. The
// burn-ins learn the clip's timecode (the catalogue's, in the payload) and the source's format.
void prepare_watermark(std::optional<WatermarkConfig>& w, const json& payload, const fs::path& source,
                       const std::atomic<bool>* cancel) {
  if (!w) return;
  if (w->logo && !w->logo->file_path.empty()) w->logo->file_path = absolute_path(w->logo->file_path).string();
  // A key of the wrong type is passed on as not given and does not fail the job. The frame rate
  // may be a whole number or a fraction, such as 25 or 23.976.
  const json* tc = member(payload, "source_timecode_start");
  const json* fps = member(payload, "source_frame_rate");
  learn_source_for_burnins(*w, source.string(),
                           tc && tc->is_string() ? std::optional(tc->get<std::string>()) : std::nullopt,
                           fps && fps->is_number() ? std::optional(fps->get<double>()) : std::nullopt, cancel);
}

}  // namespace

// Settings may come by name or by position: {"format": "Bwf24"} and ["Bwf24"] give the same
// result. Other keys of a map are ignored, but an array must hold exactly one element.
std::expected<AudioExtractConfig, std::string> parse_audio_extract_config(const json& value) {
  if (value.is_object()) {
    const auto it = value.find("format");
    if (it == value.end()) return std::unexpected(std::string("missing field `format`"));
    auto format = read_audio_format(*it);
    if (!format) return std::unexpected(format.error());
    return AudioExtractConfig{*format};
  }
  if (value.is_array()) {
    if (value.empty())
      return std::unexpected(std::string("invalid length 0, expected struct AudioExtractConfig with 1 element"));
    if (value.size() > 1)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    auto format = read_audio_format(value[0]);
    if (!format) return std::unexpected(format.error());
    return AudioExtractConfig{*format};
  }
  return std::unexpected(base::invalid_type_text(value, "struct AudioExtractConfig"));
}

// "/a/clip.tar.gz" gives "clip.tar", since one extension goes and no more. A path that ends in a
// slash has an empty file name and so gives "output".
std::string output_stem(const fs::path& source) {
  const fs::path name = source.filename();
  if (name.empty() || name == "." || name == "..") return "output";
  return name.stem().string();
}

// ffmpeg's -f wants a muxer's name, which often differs from the extension. "m4v" has to be mapped
// because ffmpeg's own muxer of that name writes a bare MPEG-4 video stream. Names not listed pass
// unchanged, such as "mov"; the match is case-sensitive.
std::string muxer_for_container(std::string_view container) {
  if (container == "mkv" || container == "mka") return "matroska";
  if (container == "ts" || container == "m2ts" || container == "mts") return "mpegts";
  if (container == "m4v" || container == "m4a") return "mp4";
  return std::string(container);
}

Result<void> create_output_dir(const fs::path& out_dir) {
  std::error_code ec;
  // A folder that is there already sets no error, so many jobs can name the same destination.
  fs::create_directories(out_dir, ec);
  if (ec) return fail(AppError::Processing("Failed to create output dir: {}", ec.message()));
  return {};
}

// Rewrapping /a/clip.mov to "mov" into /a is the plain case: both paths are then /a/clip.mov.
// fs::equivalent follows links, so an output name that links to the source is refused too.
Result<void> refuse_source_as_output(const fs::path& source, const fs::path& output) {
  std::error_code ec;
  // Both must exist to be compared; an output that does not exist yet is no source.
  if (fs::equivalent(source, output, ec) && !ec)
    return fail(AppError::Processing("Output would overwrite the source file: {}", output.string()));
  return {};
}

Result<ProcessingResult> run_audio_extract(const fs::path& source, const fs::path& out_dir, AudioOutputFormat format,
                                           const ProgressCallback& progress, const std::atomic<bool>* cancel) {
  const fs::path output = out_dir / (output_stem(source) + ".wav");
  std::vector<std::string> args = {"-y", "-i", source.string(), "-vn", "-c:a", "pcm_s24le"};
  // -write_bext is an option of the WAV muxer and must stand before the output path, because
  // ffmpeg applies options to the file that follows them.
  if (format == AudioOutputFormat::Bwf24) {
    args.emplace_back("-write_bext");
    args.emplace_back("1");
  }
  args.push_back(output.string());
  return run_single(source, out_dir, output, std::move(args), progress, cancel);
}

Result<ProcessingResult> run_rewrap(const fs::path& source, const fs::path& out_dir, std::string_view container,
                                    const ProgressCallback& progress, const std::atomic<bool>* cancel) {
  // "-c copy" passes the packets on without encoding them again. The muxer is named with -f, so
  // the container does not depend on what ffmpeg would guess from the extension: "mkv" gives
  // STEM.mkv written with "-f matroska".
  const fs::path output = out_dir / (output_stem(source) + "." + std::string(container));
  std::vector<std::string> args = {"-y", "-i", source.string(), "-c", "copy", "-f", muxer_for_container(container),
                                   output.string()};
  return run_single(source, out_dir, output, std::move(args), progress, cancel);
}

bool is_processing_job_type(std::string_view job_type) {
  return std::find(kJobTypes.begin(), kJobTypes.end(), job_type) != kJobTypes.end();
}

// A null `cancel` means the job cannot be stopped. Faults of the settings come back as Processing
// errors that name the kind, and a failure at any step ends the job there.
Result<ojson> run_processing_job(std::string_view job_type, const json& payload, const ProgressCallback& progress,
                                 const std::atomic<bool>* cancel) {
  if (!is_processing_job_type(job_type)) return fail(AppError::Processing("Unknown job type: {}", job_type));
  HOLVEX_TRY(const std::string source_text, required_text(payload, "source_file", "source file"));
  HOLVEX_TRY(const std::string dest_text, required_text(payload, "dest_dir", "destination folder"));
  const fs::path source = absolute_path(source_text);
  const fs::path dest_dir = absolute_path(dest_text);
  // ffmpeg opening a FIFO waits for a writer for ever, and a device never ends: only a file
  // (or a link to one) is a source. A missing one is left to ffmpeg's words.
  if (struct stat st {}; ::stat(source.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(AppError::Processing("Source is not a regular file: {}", source.string()));

  if (job_type == "rewrap") {
    const json* given = member(payload, "target_container");
    // An absent or null container means the default, but one of another type is an error, so that
    // a mistaken setting does not quietly become a QuickTime file.
    if (given && !given->is_null() && !given->is_string())
      return fail(settings_fault("rewrap", "target_container: " + base::invalid_type_text(*given, "a string")));
    const std::string container = given && given->is_string() ? given->get<std::string>() : std::string(kDefaultRewrapContainer);
    HOLVEX_TRY(auto result, run_rewrap(source, dest_dir, container, progress, cancel));
    return serialize_processing_result(result);
  }
  if (job_type == "audio_extract") {
    auto parsed = parse_audio_extract_config(config_of(payload, job_type));
    if (!parsed) return fail(settings_fault("audio extract", parsed.error()));
    HOLVEX_TRY(auto result, run_audio_extract(source, dest_dir, parsed->format, progress, cancel));
    return serialize_processing_result(result);
  }
  // Still a reference into the payload or to the static defaults; the parsers below read it in
  // place.
  const json& config = config_of(payload, job_type);
  if (job_type == "proxy") {
    auto parsed = parse_proxy_config(config);
    if (!parsed) return fail(settings_fault("proxy", parsed.error()));
    // Has to come after parsing and before the run, because it changes the parsed watermark that
    // the job then draws.
    prepare_watermark(parsed->watermark, payload, source, cancel);
    HOLVEX_TRY(auto result, run_proxy_job(source.string(), dest_dir.string(), *parsed, progress, cancel));
    // Reached only when the run succeeded, and given the path of the result, so the sidecar stands
    // beside the file even when that got a numbered name.
    write_proxy_relink_sidecar(payload, result.output_path, parsed->codec);
    return serialize_processing_result(result);
  }
  if (job_type == "transcode") {
    auto parsed = parse_transcode_config(config);
    if (!parsed) return fail(settings_fault("transcode", parsed.error()));
    prepare_watermark(parsed->watermark, payload, source, cancel);
    HOLVEX_TRY(auto result, run_transcode_job(source.string(), dest_dir.string(), *parsed, progress, cancel));
    write_proxy_relink_sidecar(payload, result.output_path, parsed->codec);
    return serialize_processing_result(result);
  }
  // "watermark"
  auto parsed = parse_watermark_config(config);
  if (!parsed) return fail(settings_fault("watermark", parsed.error()));
  // Wrapped in an optional because prepare_watermark takes one; it always holds a value here,
  // which makes the dereference below valid.
  std::optional<WatermarkConfig> watermark = std::move(*parsed);
  prepare_watermark(watermark, payload, source, cancel);
  const json* codec = member(payload, "output_codec");
  const json* container = member(payload, "container");
  // Unlike the rewrap container, a codec or container of the wrong type falls back to the default
  // without an error.
  const std::string codec_text = codec && codec->is_string() ? codec->get<std::string>() : "libx264";
  const std::string container_text = container && container->is_string() ? container->get<std::string>() : "mov";
  HOLVEX_TRY(auto result, run_watermark_job(source.string(), dest_dir.string(), *watermark, codec_text, container_text,
                                            progress, cancel));
  return serialize_processing_result(result);
}

metadata::RelinkInfo relink_info_for(const json& payload, const std::string& output_path, std::string_view codec) {
  // Absent keys and keys of another type both give nullopt, so a poor payload makes a thinner
  // record and not a failure.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (const json* v = member(payload, key); v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  metadata::RelinkInfo info;
  info.version = 1;
  info.source.path = text("source_file").value_or("");
  info.source.filename = base::path_to_utf8_lossy(fs::path(info.source.path).filename());
  info.source.checksum_xxh128 = text("source_checksum");
  info.source.timecode_start = text("source_timecode_start");
  info.source.timecode_end = text("source_timecode_end");
  info.source.codec = text("source_codec");
  // Set only from exactly two whole numbers that each fit 32 bits: [1920, 1080] is kept, while
  // [1920, -1], [1920.0, 1080] and [4294967296, 1080] leave it empty.
  if (const json* r = member(payload, "source_resolution");
      r && r->is_array() && r->size() == 2 && (*r)[0].is_number_integer() && (*r)[1].is_number_integer()) {
    auto fits = [](const json& n) {
      // The JSON library stores unsigned and signed integers apart. A value above the int64 range
      // would turn negative if read as signed, so each is read in its own type.
      if (n.is_number_unsigned()) return n.get<std::uint64_t>() <= 0xFFFFFFFFull;
      return n.get<std::int64_t>() >= 0 && n.get<std::int64_t>() <= 0xFFFFFFFFll;
    };
    if (fits((*r)[0]) && fits((*r)[1]))
      info.source.resolution = std::pair{static_cast<std::uint32_t>((*r)[0].get<std::int64_t>()),
                                         static_cast<std::uint32_t>((*r)[1].get<std::int64_t>())};
  }
  if (const json* f = member(payload, "source_frame_rate"); f && f->is_number()) info.source.frame_rate = f->get<double>();
  // Taken from the finished file's path, so it carries a numbered name if the run got one.
  info.proxy.filename = base::path_to_utf8_lossy(fs::path(output_path).filename());
  info.proxy.profile = std::string(codec) + " proxy";
  info.proxy.created_at = base::now_utc_z();
  return info;
}

void write_proxy_relink_sidecar(const json& payload, const std::string& output_path, std::string_view codec) {
  const json* card = member(payload, "source_card_id");
  const json* clip = member(payload, "source_clip_id");
  // Without both ids as texts no sidecar is written, and nothing is logged about it.
  if (!card || !card->is_string() || !clip || !clip->is_string()) return;
  if (auto w = metadata::write_relink_sidecar(output_path, relink_info_for(payload, output_path, codec)); !w)
    base::log::logger("holvex_lib::processing")->warn("Failed to write relink sidecar: {}", w.error().message());
}

}  // namespace holvex::processing
