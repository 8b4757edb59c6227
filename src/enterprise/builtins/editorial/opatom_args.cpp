#include "enterprise/builtins/editorial/opatom_args.hpp"

#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"
#include "base/util.hpp"

namespace holvex::enterprise::editorial {

namespace {

constexpr base::JsonReadOptions kReadOptions{AppError::Kind::Workflow};

// Only ffmpeg's errors on its error output, so a failure's reason is its last lines, not the
// version banner.
std::vector<std::string> quiet_head(const std::string& media, const char* no_stream) {
  return {"-hide_banner", "-v", "error", "-y", "-i", media, no_stream};
}
std::vector<std::string> audio_head(const std::string& media) { return quiet_head(media, "-vn"); }

void append_tail(std::vector<std::string>& args, const OpAtomProfileSettings& settings,
                 const std::filesystem::path& output) {
  args.insert(args.end(), {"-c:a", settings.audio_codec, "-ar", "48000", "-f", "mxf_opatom", output.string()});
}

std::size_t audio_file_count(const OpAtomProfileSettings& settings, const std::vector<unsigned>& stream_channels) {
  if (stream_channels.empty()) return 0;
  if (!settings.separate_channels) return 1;
  std::size_t n = 0;
  for (const unsigned c : stream_channels) n += c;
  return n;
}

}  // namespace

OpAtomProfileSettings read_opatom_settings(const json* profile_payload, const json* connector_config) {
  const json* value = profile_payload ? profile_payload : connector_config;
  if (!value) return {};
  auto settings = base::read_json_value<OpAtomProfileSettings>(*value, kReadOptions);
  return settings ? *settings : OpAtomProfileSettings{};
}

std::vector<std::string> opatom_probe_args(const std::string& media) {
  return {"-v", "quiet", "-select_streams", "a", "-show_entries", "stream=channels", "-of", "csv=p=0", media};
}

std::vector<unsigned> parse_probe_channels(const std::string& stdout_text) {
  std::vector<unsigned> out;
  std::size_t start = 0;
  while (start <= stdout_text.size()) {
    const auto nl = stdout_text.find('\n', start);
    std::string_view line(stdout_text.data() + start, (nl == std::string::npos ? stdout_text.size() : nl) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = trim_white_space(line);
    if (!trimmed.empty()) {
      // csv prints a stream's fields comma-separated; the count is the first.
      const auto count = base::parse_u32(std::string_view(trimmed).substr(0, trimmed.find(',')));
      out.push_back(count && *count > 0 ? *count : 1);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> opatom_video_args(const std::string& media, const OpAtomProfileSettings& settings,
                                           const std::filesystem::path& output) {
  std::vector<std::string> args = quiet_head(media, "-an");
  args.emplace_back("-c:v");
  if (settings.video_copy) {
    args.emplace_back("copy");
  } else {
    // Bare DNxHD takes only a few frame sizes; the DNxHR profile takes any.
    args.insert(args.end(), {"dnxhd", "-profile:v", "dnxhr_hq", "-pix_fmt", "yuv422p"});
  }
  args.insert(args.end(), {"-f", "mxf_opatom", output.string()});
  return args;
}

std::string last_error_lines(const std::string& stderr_text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t start = 0;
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
  return base::read_json_value<OpAtomProfileSettings>(*value, kReadOptions).has_value();
}

std::filesystem::path opatom_video_path(const std::filesystem::path& folder, const std::string& stem) {
  return folder / (stem + ".V1.mxf");
}

std::vector<OpAtomAudioFile> opatom_audio_files(const std::string& media, const OpAtomProfileSettings& settings,
                                                const std::vector<unsigned>& stream_channels,
                                                const std::filesystem::path& folder, const std::string& stem) {
  std::vector<OpAtomAudioFile> out;
  if (stream_channels.empty()) return out;
  if (!settings.separate_channels) {
    OpAtomAudioFile f{folder / (stem + ".A1.mxf"), audio_head(media), std::nullopt};
    append_tail(f.args, settings, f.output);
    out.push_back(std::move(f));
    return out;
  }
  unsigned number = 0;
  for (std::size_t i = 0; i < stream_channels.size(); ++i) {
    for (unsigned k = 0; k < stream_channels[i]; ++k) {
      ++number;
      OpAtomAudioFile f{folder / (stem + ".A" + std::to_string(number) + ".mxf"), audio_head(media), number};
      f.args.insert(f.args.end(), {"-map", "0:a:" + std::to_string(i)});
      if (stream_channels[i] > 1) f.args.insert(f.args.end(), {"-af", "pan=mono|c0=c" + std::to_string(k)});
      append_tail(f.args, settings, f.output);
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<std::filesystem::path> opatom_clip_paths(const OpAtomProfileSettings& settings,
                                                     const std::vector<unsigned>& stream_channels,
                                                     const std::filesystem::path& folder, const std::string& stem) {
  std::vector<std::filesystem::path> out = {opatom_video_path(folder, stem)};
  const std::size_t n = audio_file_count(settings, stream_channels);
  for (std::size_t k = 1; k <= n; ++k) out.push_back(folder / (stem + ".A" + std::to_string(k) + ".mxf"));
  return out;
}

}  // namespace holvex::enterprise::editorial
