#pragma once
// Which GPU encoders the installed ffmpeg offers and whether each works on this machine,
// detected once per process on first use. Logs as holvex_lib::processing::gpu_encode.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "processing/encoder_args.hpp"

namespace holvex::processing {

struct GpuCapabilities {
  std::vector<GpuEncoderInfo> encoders;  // the known encoders ffmpeg lists, in table order
  std::optional<GpuBackend> preferred_backend;

  ojson to_json() const;
  // "GpuCapabilities { encoders: [...], preferred_backend: Some(Nvenc) }"
  std::string describe() const;
  bool operator==(const GpuCapabilities&) const = default;
};
inline constexpr auto fields_of(std::type_identity<GpuCapabilities>) {
  using R = GpuCapabilities;
  return base::fields<R>("GpuCapabilities", base::field("encoders", &R::encoders),
                         base::field("preferred_backend", &R::preferred_backend));
}

// The second word of each trimmed line longer than 8 bytes that starts with "V" in the
// output of "ffmpeg -hide_banner -encoders".
std::vector<std::string> listed_video_encoders(std::string_view listing);

// Lists the encoders, test-encodes each known GPU encoder that is listed, picks the backend.
// Never fails: an ffmpeg that cannot start gives an empty record.
GpuCapabilities probe_gpu_encoders();

// One black 256x256 frame through the encoder into the null muxer; true when ffmpeg exits 0.
bool validate_encoder(std::string_view name);

// A record detected on its first request and kept; callers that ask meanwhile wait.
class GpuCapabilitiesOnce {
public:
  const GpuCapabilities& get();

private:
  std::once_flag once_;
  GpuCapabilities caps_;
};

// The process-wide record.
const GpuCapabilities& gpu_capabilities();

}  // namespace holvex::processing
