#include "player/seeking.hpp"

#include <cmath>
#include <limits>

#include "base/log.hpp"

namespace holvex::player {

std::uint64_t frame_number_from_pts(std::int64_t pts, AVRational tb, double fps) {
  return saturating_round_u64(static_cast<double>(pts) * tb.num / tb.den * fps);
}

std::int64_t target_timestamp(std::uint64_t target, AVRational tb, double fps) {
  const double ts = std::trunc(static_cast<double>(target) / fps * tb.den / tb.num);
  if (std::isnan(ts)) return 0;
  if (ts >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ts <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ts);
}

Result<DecodedFrame> seek_to_frame(DecoderState& s, std::uint64_t target) {
  const std::int64_t ts = target_timestamp(target, s.time_base, s.fps);
  base::log::logger("holvex_lib::player::seeking")->debug("Seeking to frame {} (pts {})", target, ts);
  if (int r = avformat_seek_file(s.input.get(), s.video_stream, std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
      r < 0)
    return fail(AppError::Decoder("Seek failed: {}", av_error_text(r)));
  avcodec_flush_buffers(s.decoder.get());
  s.draining = false;

  bool decoded_any = false;
  std::uint64_t last = 0;
  for (;;) {
    HOLVEX_TRY(const bool got, receive_next_picture(s));
    if (!got) break;
    const std::int64_t pts = s.frame->pts == AV_NOPTS_VALUE ? 0 : s.frame->pts;
    const std::uint64_t n = frame_number_from_pts(pts, s.time_base, s.fps);
    decoded_any = true;
    if (n < target) {
      last = n;
      av_frame_unref(s.frame.get());
      continue;
    }
    auto made = make_rgba_frame(s, *s.frame, n);
    av_frame_unref(s.frame.get());
    return made;
  }
  if (!decoded_any) return fail(AppError::Decoder("No frames decoded during seek"));
  return fail(AppError::Decoder("Reached end of stream at frame {}, target was {}", last, target));
}

}  // namespace holvex::player
