/*
 * Turns a codec text, the detected GPU encoders, the user's GPU choice and the quality settings
 * into an encoder name and its ffmpeg options. select_video_encoder is the main entry: it maps the
 * codec to a family, looks for a validated GPU encoder and otherwise falls back to
 * select_software_encoder. That one picks Media Foundation, x264/x265, or the codec text itself as
 * encoder name. The functions share no state, and the result depends only on the arguments.
 */
#include "processing/encoder_args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace holvex::processing {

namespace {

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// An unsigned 32-bit decimal number, an optional "+" before it.
bool is_u32_text(std::string_view t) {
  // std::from_chars takes no leading plus, so it is removed first; a lone "+" is then empty and
  // refused.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Both checks are needed: the error code refuses 4294967296 as out of range, and the end pointer
  // refuses "77x", where parsing stops early.
  return ec == std::errc() && end == t.data() + t.size();
}

// Option and value become two separate arguments, so a value with spaces stays whole.
void add(std::vector<std::string>& args, std::string_view option, std::string value) {
  args.emplace_back(option);
  args.push_back(std::move(value));
}

// An absent setting adds no option, which leaves the choice to the encoder. When both crf and
// bitrate are set, both are passed, unlike in the software encoders of the two families.
std::vector<std::string> hardware_options(GpuBackend backend, const EncoderSettings& s) {
  std::vector<std::string> args;
  switch (backend) {
    case GpuBackend::Nvenc:
      if (s.crf) {
        add(args, "-rc", "vbr");
        add(args, "-cq", std::to_string(*s.crf));
      }
      if (s.bitrate) add(args, "-b:v", *s.bitrate);
      // NVENC has its own preset names, so x264-style ones are translated; the QSV branch passes
      // the text as given.
      if (s.preset) add(args, "-preset", nvenc_preset(*s.preset));
      if (s.profile) add(args, "-profile:v", *s.profile);
      break;
    case GpuBackend::Qsv:
      if (s.crf) add(args, "-global_quality", std::to_string(*s.crf));
      if (s.bitrate) add(args, "-b:v", *s.bitrate);
      if (s.preset) add(args, "-preset", *s.preset);
      if (s.profile) add(args, "-profile:v", *s.profile);
      break;
    case GpuBackend::VideoToolbox:
    case GpuBackend::Vaapi:
      // Never detected here, so no options of their own.
      break;
  }
  return args;
}

}  // namespace

std::string_view gpu_backend_name(GpuBackend b) {
  switch (b) {
    case GpuBackend::Nvenc: return "Nvenc";
    case GpuBackend::VideoToolbox: return "VideoToolbox";
    case GpuBackend::Vaapi: return "Vaapi";
    case GpuBackend::Qsv: return "Qsv";
  }
  // Reached only for a value outside the enumeration; the switch covers each named one.
  return "Nvenc";
}

// Searches the output of gpu_backend_name, so the two directions cannot drift apart. A new backend
// must be added to this list too. The match is case-sensitive: "nvenc" gives nothing.
std::optional<GpuBackend> gpu_backend_from_name(std::string_view name) {
  for (auto b : {GpuBackend::Nvenc, GpuBackend::VideoToolbox, GpuBackend::Vaapi, GpuBackend::Qsv})
    if (gpu_backend_name(b) == name) return b;
  return std::nullopt;
}

ojson GpuEncoderInfo::to_json() const { return base::write_fields(*this); }

std::string_view codec_family_text(CodecFamily f) { return f == CodecFamily::H264 ? "h264" : "hevc"; }

std::optional<CodecFamily> gpu_codec_family(std::string_view codec) {
  if (one_of(codec, {"h264", "libx264", "h264_mf", "h264_videotoolbox"})) return CodecFamily::H264;
  if (one_of(codec, {"hevc", "libx265", "libx265_main10", "hevc_mf", "hevc_videotoolbox"})) return CodecFamily::Hevc;
  return std::nullopt;
}

std::optional<CodecFamily> software_codec_family(std::string_view codec) {
  // "h264_videotoolbox" is left out, unlike in gpu_codec_family: with no GPU encoder chosen, it is
  // used as the encoder name itself.
  if (one_of(codec, {"h264", "libx264", "h264_mf"})) return CodecFamily::H264;
  if (one_of(codec, {"hevc", "libx265", "libx265_main10", "hevc_mf"})) return CodecFamily::Hevc;
  return std::nullopt;
}

// The backend loop is the outer one, so preference outweighs the order of detection: with
// validated h264_qsv listed before h264_nvenc, the answer is h264_nvenc. The pointer refers into
// `detected` and lasts only as long as those entries.
const GpuEncoderInfo* preferred_encoder_for(CodecFamily family, std::span<const GpuEncoderInfo> detected) {
  const std::string_view text = codec_family_text(family);
  for (GpuBackend b : kGpuBackendPreference) {
    for (const auto& e : detected)
      if (e.codec == text && e.backend == b && e.validated) return &e;
  }
  return nullptr;
}

EncoderSelection select_video_encoder(std::string_view codec, std::span<const GpuEncoderInfo> detected,
                                      const GpuEncodeOption& option, const EncoderSettings& settings,
                                      SoftwareCodecs software) {
  if (option.kind == GpuEncodeOption::Kind::SoftwareOnly) return select_software_encoder(codec, settings, software);
  const auto family = gpu_codec_family(codec);
  // A codec without a family, such as "prores", goes to software even when a backend is forced.
  if (!family) return select_software_encoder(codec, settings, software);
  const GpuEncoderInfo* chosen = nullptr;
  if (option.kind == GpuEncodeOption::Kind::Auto) {
    chosen = preferred_encoder_for(*family, detected);
  } else {
    const std::string_view text = codec_family_text(*family);
    // A forced backend is never swapped for another GPU; without a validated match the software
    // encoder is used.
    for (const auto& e : detected)
      if (e.codec == text && e.backend == option.backend && e.validated) {
        chosen = &e;
        break;
      }
  }
  if (!chosen) return select_software_encoder(codec, settings, software);
  return EncoderSelection{chosen->name, hardware_options(chosen->backend, settings), true, chosen->backend};
}

EncoderSelection select_software_encoder(std::string_view codec, const EncoderSettings& settings,
                                         SoftwareCodecs software) {
  if (const auto family = software_codec_family(codec)) {
    return software == SoftwareCodecs::MediaFoundation ? media_foundation_encoder(*family, settings)
                                                       : x26x_encoder(*family, settings);
  }
  // The codec text is taken as an encoder name unchecked, and each setting present is passed on,
  // crf and bitrate together if both are set.
  EncoderSelection sel{std::string(codec), {}, false, std::nullopt};
  if (settings.crf) add(sel.output_args, "-crf", std::to_string(*settings.crf));
  if (settings.bitrate) add(sel.output_args, "-b:v", *settings.bitrate);
  if (settings.preset) add(sel.output_args, "-preset", *settings.preset);
  if (settings.profile) add(sel.output_args, "-profile:v", *settings.profile);
  return sel;
}

int media_foundation_quality(std::optional<std::int32_t> crf) {
  // Single precision, as the encoder's own scale: crf 0 is 100, crf 51 is 0.
  const float q = crf ? (static_cast<float>(*crf) / -51.0f) * 100.0f + 100.0f : 54.90196f;
  // For crf 23 the scale gives 54.9, cut to 54, the same as with no crf. Crf 51 gives 0, which the
  // clamp raises to 1; a negative crf is held at 100.
  return static_cast<int>(std::trunc(std::clamp(q, 1.0f, 100.0f)));
}

std::string media_foundation_h264_profile(const std::optional<std::string>& profile) {
  if (!profile || *profile == "high") return "100";
  if (*profile == "main") return "77";
  if (*profile == "baseline" || *profile == "constrained_baseline") return "578";
  // A numeric text is passed on as written, while an unknown name falls through to the High
  // profile.
  if (is_u32_text(*profile)) return *profile;
  return "100";
}

EncoderSelection media_foundation_encoder(CodecFamily family, const EncoderSettings& settings) {
  EncoderSelection sel{family == CodecFamily::H264 ? "h264_mf" : "hevc_mf", {}, false, std::nullopt};
  auto& args = sel.output_args;
  // A bitrate wins and the crf is then ignored, since each rate control mode takes only one of
  // them.
  if (settings.bitrate) {
    add(args, "-rate_control", "u_vbr");
    add(args, "-b:v", *settings.bitrate);
  } else {
    add(args, "-rate_control", "quality");
    add(args, "-quality", std::to_string(media_foundation_quality(settings.crf)));
  }
  if (family == CodecFamily::H264) add(args, "-profile:v", media_foundation_h264_profile(settings.profile));
  add(args, "-pix_fmt", "nv12");
  return sel;
}

// "high", "100" and any text not listed end in "high".
std::string x264_profile(const std::optional<std::string>& profile) {
  if (!profile) return "high";
  if (one_of(*profile, {"main", "77"})) return "main";
  if (one_of(*profile, {"baseline", "constrained_baseline", "66", "578"})) return "baseline";
  return "high";
}

EncoderSelection x26x_encoder(CodecFamily family, const EncoderSettings& settings) {
  EncoderSelection sel{family == CodecFamily::H264 ? "libx264" : "libx265", {}, false, std::nullopt};
  auto& args = sel.output_args;
  // As with Media Foundation, a bitrate replaces the crf; with neither set, crf 23 applies.
  if (settings.bitrate) add(args, "-b:v", *settings.bitrate);
  else add(args, "-crf", std::to_string(settings.crf.value_or(23)));
  if (settings.preset) add(args, "-preset", *settings.preset);
  if (family == CodecFamily::H264) add(args, "-profile:v", x264_profile(settings.profile));
  add(args, "-pix_fmt", "yuv420p");
  return sel;
}

// NVENC's own names are not in the lists, so "p3" comes back unchanged.
std::string nvenc_preset(std::string_view preset) {
  if (one_of(preset, {"ultrafast", "superfast", "veryfast"})) return "p1";
  if (preset == "faster") return "p2";
  if (preset == "fast") return "p4";
  if (preset == "medium") return "p5";
  if (preset == "slow") return "p6";
  if (one_of(preset, {"slower", "veryslow", "placebo"})) return "p7";
  return std::string(preset);
}

// Looks at the encoder finally chosen, not the requested codec, and changes only "mp4"; "mkv"
// stays.
std::string container_for_encoder(const EncoderSelection& selection, std::string_view container) {
  if (container == "mp4" && one_of(selection.encoder, {"dnxhd", "prores", "prores_ks", "prores_videotoolbox"}))
    return "mov";
  return std::string(container);
}

}  // namespace holvex::processing
