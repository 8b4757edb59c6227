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

namespace {

struct Landing {
  bool decoded_any = false;
  std::uint64_t first = 0;  // the first frame decoded after the search
  std::uint64_t last = 0;   // the last one before the target
  bool held = false;        // that frame is in the state's spare picture
};

enum class Search {
  Exact,      // by time stamp; a first frame past the target answers nothing
  TakeFirst,  // by time stamp; a first frame past the target is the earliest there is
  FirstByte,  // from the input's first byte; the first frame is the earliest there is
};

// Searches for the key frame at or before `max_ts`, then decodes forward to `target`. A frame
// found is answered; otherwise nothing, with what the decode saw in `landing`.
Result<std::optional<DecodedFrame>> land(DecoderState& s, std::int64_t max_ts, std::uint64_t target, Search search,
                                         Nearest nearest, Landing& landing) {
  const int r = search == Search::FirstByte
                    ? avformat_seek_file(s.input.get(), -1, 0, 0, 0, AVSEEK_FLAG_BYTE)
                    : avformat_seek_file(s.input.get(), s.video_stream, std::numeric_limits<std::int64_t>::min(),
                                         max_ts, max_ts, 0);
  if (r < 0) return fail(AppError::Decoder("Seek failed: {}", av_error_text(r)));
  avcodec_flush_buffers(s.decoder.get());
  // A seek finds its edit unit by the file's index: numbered right again.
  s.units_jumped = 0;
  s.draining = false;
  if (s.packet_pending) av_packet_unref(s.packet.get());
  s.packet_pending = false;
  landing = {};
  for (;;) {
    HOLVEX_TRY(const bool got, receive_next_picture(s));
    if (!got) return std::optional<DecodedFrame>();
    const std::uint64_t n = picture_number(s, 0);
    if (!landing.decoded_any) landing.first = n;
    landing.decoded_any = true;
    // Landed past the target: a search further back is needed.
    if (search == Search::Exact && landing.first > target) {
      av_frame_unref(s.frame.get());
      return std::optional<DecodedFrame>();
    }
    if (n < target) {
      // Kept: it is the frame shown when the clip's data ends before the target.
      landing.last = n;
      if (!s.spare) s.spare = make_frame();
      av_frame_unref(s.spare.get());
      av_frame_move_ref(s.spare.get(), s.frame.get());
      landing.held = true;
      continue;
    }
    // The target itself could not be decoded: the frame after it, or the one kept before it.
    if (n > target && nearest == Nearest::Before && landing.held) {
      av_frame_unref(s.frame.get());
      auto made = make_rgba_frame(s, *s.spare, landing.last);
      av_frame_unref(s.spare.get());
      if (!made) return fail(made.error());
      return std::optional<DecodedFrame>(std::move(*made));
    }
    auto made = make_rgba_frame(s, *s.frame, n);
    av_frame_unref(s.frame.get());
    if (!made) return fail(made.error());
    return std::optional<DecodedFrame>(std::move(*made));
  }
}

}  // namespace

Result<DecodedFrame> seek_to_frame(DecoderState& s, std::uint64_t target, Nearest nearest) {
  const std::int64_t ts = frame_timestamp(s, target);
  base::log::logger("holvex_lib::player::seeking")->debug("Seeking to frame {} (pts {})", target, ts);
  // One second in the stream's time base, doubled at each retry.
  const std::int64_t second = s.time_base.num > 0 ? std::max<std::int64_t>(1, s.time_base.den / s.time_base.num) : 1;
  std::int64_t back = 0;
  Landing landing;
  for (;;) {
    const bool from_start = ts - back <= s.start_pts;
    const std::int64_t at = from_start ? s.start_pts : ts - back;
    HOLVEX_TRY(auto found, land(s, at, target, Search::Exact, nearest, landing));
    if (found) return std::move(*found);
    if (landing.decoded_any && landing.first <= target) break;  // the clip ends before the target
    if (!from_start) {
      back = back == 0 ? second : (back > std::numeric_limits<std::int64_t>::max() / 2 ? back : back * 2);
      continue;
    }
    // At the start and still past the target. The first packet's decode time stamp lies
    // before the first picture's, so a search by time stamp can land just past the first
    // key frame where the container has no index; its first byte cannot.
    if (!(s.input->iformat->flags & AVFMT_NO_BYTE_SEEK) && !s.input->iformat->read_seek &&
        !s.input->iformat->read_seek2) {
      HOLVEX_TRY(auto first, land(s, at, target, Search::FirstByte, nearest, landing));
      if (first) return std::move(*first);
    } else {
      HOLVEX_TRY(auto first, land(s, at, target, Search::TakeFirst, nearest, landing));
      if (first) return std::move(*first);
    }
    break;
  }
  if (!landing.decoded_any) return fail(AppError::Decoder("No frames decoded during seek"));
  // A target within the clip's length that its data does not reach (cut short, or damaged to
  // the end): the last frame there is, its own number on it.
  if (landing.held && target < s.total_frames) {
    auto made = make_rgba_frame(s, *s.spare, landing.last);
    av_frame_unref(s.spare.get());
    return made;
  }
  return fail(AppError::Decoder("Reached end of stream at frame {}, target was {}", landing.last, target));
}

}  // namespace holvex::player
