/*
 * Turns a clip's audio into a fixed number of peak levels for drawing a waveform. Packets of the
 * best audio stream are decoded one by one, and each frame adds one value per sample instant, the
 * loudest channel's magnitude from 0 to 1, to a single growing list. Only when the input ends is
 * that list divided into the requested buckets, since the bucket width depends on its final
 * length. The JSON step is separate and takes the finished values.
 */
#include "player/waveform.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"

namespace holvex::player {

namespace {

// Copied by bytes because a sample's address need not be aligned for T, and a cast pointer would
// break the aliasing rules.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Keeps each peak within 0 to 1: a NaN counts as full scale, and an infinity or a float sample
// beyond 1 is cut to 1. The 16-bit minimum needs this too, as -32768 / 32767 lies just below -1.
float contribution(float v) {
  if (std::isnan(v)) return 1.0f;
  return std::min(std::fabs(v), 1.0f);
}

std::size_t saturating_index(double x) {
  // Written as a negation so that NaN lands here along with zero and negatives; casting any of
  // these but zero could be undefined.
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

}  // namespace

float sample_value(AVSampleFormat format, const std::uint8_t* p) {
  switch (format) {
    case AV_SAMPLE_FMT_U8:
    // Unsigned bytes are centred on 128: 0 gives -1.0, 128 gives 0 and 255 gives 0.9921875.
    case AV_SAMPLE_FMT_U8P: return static_cast<float>(static_cast<int>(*p) - 128) * 0.0078125f;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return static_cast<float>(load<std::int16_t>(p)) / 32767.0f;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: return static_cast<float>(static_cast<double>(load<std::int32_t>(p)) / 2147483647.0);
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
      return static_cast<float>(static_cast<double>(load<std::int64_t>(p)) * 1.0842021724855044e-19);
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: return load<float>(p);
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: return static_cast<float>(load<double>(p));
    default: return 0.0f;
  }
}

// Appends exactly one peak per sample instant, so the list's index stays proportional to time. An
// empty frame adds nothing and is no error.
Result<void> append_frame_peaks(const AVFrame& frame, std::vector<float>& peaks) {
  const int channels = frame.ch_layout.nb_channels;
  const int samples = frame.nb_samples;
  if (channels <= 0 || samples <= 0) return {};
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int bps = av_get_bytes_per_sample(format);
  if (bps <= 0) return fail(AppError::Audio("Unsupported audio sample format for waveform extraction: None"));
  // For audio only linesize[0] is set, and it holds for every plane; interleaved data lies wholly
  // in plane 0.
  const std::uint64_t line = frame.linesize[0] > 0 ? static_cast<std::uint64_t>(frame.linesize[0]) : 0;
  const std::uint64_t size = static_cast<std::uint64_t>(bps);
  const bool planar = av_sample_fmt_is_planar(format);
  std::uint64_t instant_stride = 0;
  if (!planar && __builtin_mul_overflow(static_cast<std::uint64_t>(channels), size, &instant_stride))
    return fail(AppError::Audio("Audio frame stride overflowed"));
  // Planes beyond the eighth are listed only in extended_data (it equals data up to eight).
  uint8_t* const* planes = frame.extended_data ? frame.extended_data : frame.data;
  peaks.reserve(peaks.size() + static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    float peak = 0.0f;
    if (planar) {
      const std::uint64_t offset = static_cast<std::uint64_t>(i) * size;
      // An instant beyond the plane's bytes is not read but still pushed as 0, which keeps later
      // peaks at their place in time.
      if (offset + size <= line) {
        for (int c = 0; c < channels; ++c)
          if (planes[c]) peak = std::max(peak, contribution(sample_value(format, planes[c] + offset)));
      }
    } else {
      std::uint64_t base = 0;
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(i), instant_stride, &base))
        return fail(AppError::Audio("Audio sample offset overflowed"));
      for (int c = 0; c < channels; ++c) {
        const std::uint64_t offset = base + static_cast<std::uint64_t>(c) * size;
        // Later channels lie further on, so none of them can fit either.
        if (offset + size > line) break;
        peak = std::max(peak, contribution(sample_value(format, planes[0] + offset)));
      }
    }
    peaks.push_back(peak);
  }
  return {};
}

// Each bucket takes the maximum of its share, so short peaks survive. Ten peaks in four buckets
// give a step of 2.5 and the ranges 0-1, 2-4, 5-6 and 7-9. With more buckets than peaks some
// ranges are empty and stay 0.
std::vector<float> reduce_peaks(const std::vector<float>& peaks, std::uint32_t n) {
  if (n == 0) return {};
  const std::size_t len = peaks.size();
  std::vector<float> out(n, 0.0f);
  if (len == 0) return out;
  const double step = static_cast<double>(len) / static_cast<double>(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::size_t start = saturating_index(std::floor(k * step));
    // Adding 1.0 works in double, so k + 1 cannot wrap; the minimum with len stops rounding from
    // reaching past the last peak.
    const std::size_t end = std::min(len, saturating_index(std::floor((k + 1.0) * step)));
    float v = 0.0f;
    for (std::size_t j = start; j < end; ++j) v = std::max(v, peaks[j]);
    out[k] = v;
  }
  return out;
}

ojson waveform_to_json(const std::vector<float>& values) {
  ojson out = ojson::array();
  // Goes through the float's shortest text: widened directly, 0.1f would be written as
  // 0.10000000149011612 instead of 0.1.
  for (float v : values) out.push_back(std::stod(fmt::format("{}", v)));
  return out;
}

Result<std::vector<float>> extract_waveform(const std::string& path, std::uint32_t samples_count) {
  if (samples_count > kMaxWaveformSamples)
    return fail(AppError::Audio("Too many waveform samples: {} (at most {})", samples_count, kMaxWaveformSamples));
  auto opened = open_input(path);
  if (!opened) return fail(AppError::Audio("Failed to open input: {}", opened.error().detail()));
  InputPtr input = std::move(*opened);
  const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return fail(AppError::Audio("No audio stream found"));
  auto dec = open_stream_decoder(*input, index, AVMEDIA_TYPE_AUDIO, 1);
  if (!dec) {
    if (dec.error().at_parameters) return fail(AppError::Audio("Failed to create codec context: {}", dec.error().text));
    return fail(AppError::Audio("Failed to create audio decoder: {}", dec.error().text));
  }
  CodecPtr decoder = std::move(*dec);
  auto packet = make_packet();
  auto frame = make_frame();
  std::vector<float> peaks;
  for (;;) {
    const int r = av_read_frame(input.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return fail(AppError::Audio("Packet read error: {}", av_error_text(r)));
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0) return fail(AppError::Audio("Send packet failed: {}", av_error_text(sent)));
    // Taking frames until none is ready makes room in the decoder for the next packet.
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      auto added = append_frame_peaks(*frame, peaks);
      av_frame_unref(frame.get());
      if (!added) return fail(added.error());
    }
  }
  if (!peaks.empty())
    base::log::logger("holvex_lib::player::waveform")
        ->debug("Waveform extracted: {} raw samples -> {} buckets", peaks.size(), samples_count);
  // Audio that yielded no peaks still gives samples_count zeros, not an error.
  return reduce_peaks(peaks, samples_count);
}

}  // namespace holvex::player
