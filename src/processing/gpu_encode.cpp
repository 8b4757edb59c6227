/*
 * Finds out which GPU encoders work on this machine. probe_gpu_encoders asks ffmpeg for its
 * encoder list, test-encodes with each known GPU encoder on it, and derives the preferred backend
 * from those that pass. gpu_capabilities runs this on first use and then answers from the stored
 * result, so later hardware or driver changes go unseen until the program restarts.
 */
#include "processing/gpu_encode.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "processing/proxy.hpp"

namespace holvex::processing {

namespace {

auto gpu_log() { return base::log::logger("holvex_lib::processing::gpu_encode"); }

struct KnownEncoder {
  std::string_view name;
  std::string_view codec;
  GpuBackend backend;
};

// Only encoders in this table are ever probed, and its order is the order of the resulting list.
constexpr std::array<KnownEncoder, 4> kKnownEncoders = {{
    {"h264_nvenc", "h264", GpuBackend::Nvenc},
    {"hevc_nvenc", "hevc", GpuBackend::Nvenc},
    {"h264_qsv", "h264", GpuBackend::Qsv},
    {"hevc_qsv", "hevc", GpuBackend::Qsv},
}};

// Compares directly instead of calling std::isspace, which depends on the locale and is undefined
// for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

ojson GpuCapabilities::to_json() const { return base::write_fields(*this); }

std::string GpuCapabilities::describe() const {
  std::string list;
  for (const auto& e : encoders) {
    if (!list.empty()) list += ", ";
    list += fmt::format("GpuEncoderInfo {{ name: {}, codec: {}, backend: {}, validated: {} }}", debug_quoted(e.name),
                        debug_quoted(e.codec), gpu_backend_name(e.backend), e.validated);
  }
  const std::string preferred =
      preferred_backend ? fmt::format("Some({})", gpu_backend_name(*preferred_backend)) : std::string("None");
  return fmt::format("GpuCapabilities {{ encoders: [{}], preferred_backend: {} }}", list, preferred);
}

// The trimmed line "V....D h264_nvenc NVENC encoder" loses its flags and gives "h264_nvenc". A
// legend line such as "V..... = Video" gives "=", which matches no known encoder. The names are
// copies, so the listing may be a temporary.
std::vector<std::string> listed_video_encoders(std::string_view listing) {
  std::vector<std::string> names;
  while (!listing.empty()) {
    const auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    line = trim(line);
    if (line.size() <= 8 || line.front() != 'V') continue;
    // The flag column, then the name.
    auto rest = line;
    while (!rest.empty() && !is_space(rest.front())) rest.remove_prefix(1);
    rest = trim(rest);
    if (rest.empty()) continue;
    auto end = std::find_if(rest.begin(), rest.end(), is_space);
    names.emplace_back(rest.begin(), end);
  }
  return names;
}

// Being listed only means ffmpeg was built with the encoder; encoding one black frame shows that
// the device and driver accept it. Failures are logged at debug level, as a missing GPU is normal.
bool validate_encoder(std::string_view name) {
  // "NUL" names no file here either: the null muxer opens none.
  auto run =
      platform::run_process(platform::ffmpeg_program(),
                            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=black:s=256x256:d=0.1",
                             "-c:v", std::string(name), "-frames:v", "1", "-f", "null", "NUL"});
  if (!run) {
    gpu_log()->debug("Encoder validation error for {}: {}", name, run.error().detail());
    return false;
  }
  if (run->exit_code != 0) {
    gpu_log()->debug("Encoder validation failed for {}: {}", name, base::utf8_lossy(run->stderr_text));
    return false;
  }
  return true;
}

GpuCapabilities probe_gpu_encoders() {
  std::vector<std::string> listed;
  if (auto run = platform::run_process(platform::ffmpeg_program(), {"-hide_banner", "-encoders"})) {
    listed = listed_video_encoders(base::utf8_lossy(run->stdout_text));
  } else {
    // The list then stays empty, so nothing is tested and the result holds no encoders.
    gpu_log()->warn("Failed to run ffmpeg -encoders: {}", run.error().detail());
  }
  GpuCapabilities caps;
  for (const auto& known : kKnownEncoders) {
    // Skipping unlisted encoders saves starting a process that could only fail.
    if (std::find(listed.begin(), listed.end(), known.name) == listed.end()) continue;
    // An encoder that fails its test is still listed, with validated false, and the selection
    // skips it.
    caps.encoders.push_back(
        GpuEncoderInfo{std::string(known.name), std::string(known.codec), known.backend, validate_encoder(known.name)});
  }
  for (GpuBackend b : kGpuBackendPreference) {
    // One working codec is enough: if only hevc_qsv passes, Qsv is preferred although H.264 has no
    // GPU encoder.
    const bool has = std::any_of(caps.encoders.begin(), caps.encoders.end(),
                                 [&](const GpuEncoderInfo& e) { return e.backend == b && e.validated; });
    if (has) {
      caps.preferred_backend = b;
      break;
    }
  }
  gpu_log()->info("Detected GPU capabilities: {}", caps.describe());
  return caps;
}

// Threads arriving during the first probe wait for it to finish; after that the result is only
// read, so the reference can be shared.
const GpuCapabilities& GpuCapabilitiesOnce::get() {
  std::call_once(once_, [this] { caps_ = probe_gpu_encoders(); });
  return caps_;
}

const GpuCapabilities& gpu_capabilities() {
  static GpuCapabilitiesOnce once;
  return once.get();
}

}  // namespace holvex::processing
