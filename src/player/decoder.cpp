#include "player/decoder.hpp"

#include <pthread.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "base/log.hpp"
#include "parser/timecode.hpp"
#include "player/seeking.hpp"

namespace holvex::player {

namespace {

auto logger() { return base::log::logger("holvex_lib::player::decoder"); }

// Consecutive decode errors while draining after which the rest of the stream is given up.
constexpr int kMaxDrainErrors = 64;
// Consecutive packets the decoder would not take yet after which the next is sent anyway.
constexpr int kMaxPendingTries = 64;
// How long an open may spend indexing the frames of a clip of variable frame rate.
constexpr std::chrono::milliseconds kIndexBudget{10000};
// How many frames tell whether a clip without an index has one frame rate.
constexpr std::size_t kSampledFrames = 60;

std::optional<std::string> transfer_name(AVColorTransferCharacteristic trc) {
  switch (trc) {
    case AVCOL_TRC_BT709: return "Rec709";
    case AVCOL_TRC_SMPTE2084: return "Pq";
    case AVCOL_TRC_ARIB_STD_B67: return "Hlg";
    default: return std::nullopt;
  }
}

std::optional<std::string> color_space_name(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return "Rec2020";
    case AVCOL_SPC_BT709: return "Rec709";
    default: return std::nullopt;
  }
}

std::shared_ptr<const std::string> shared_name(const std::optional<std::string>& s) {
  return s ? std::make_shared<const std::string>(*s) : nullptr;
}

// Channel count of the best audio stream's decoder; 0 when there is none or it will not open.
std::uint32_t audio_channel_count(const AVFormatContext& input) {
  const int index = av_find_best_stream(const_cast<AVFormatContext*>(&input), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return 0;
  auto ctx = open_stream_decoder(input, index, AVMEDIA_TYPE_AUDIO, 1);
  if (!ctx) return 0;
  return static_cast<std::uint32_t>(std::max(0, (*ctx)->ch_layout.nb_channels));
}

// Rows of the RGBA picture, padded as av_frame_get_buffer pads them at 32-byte alignment.
std::uint32_t rgba_stride(int width) { return static_cast<std::uint32_t>(FFALIGN(width, 8) * 4); }

// The YUV matrix and range the picture was made with: its tags, else what cameras use
// (BT.709 from 720 lines up, BT.601 below, limited range).
std::pair<int, bool> source_colorimetry(const AVCodecContext& ctx) {
  int matrix = ctx.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  switch (ctx.colorspace) {
    case AVCOL_SPC_BT709: matrix = SWS_CS_ITU709; break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: matrix = SWS_CS_ITU601; break;
    case AVCOL_SPC_FCC: matrix = SWS_CS_FCC; break;
    case AVCOL_SPC_SMPTE240M: matrix = SWS_CS_SMPTE240M; break;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: matrix = SWS_CS_BT2020; break;
    default: break;
  }
  const AVPixelFormat f = ctx.pix_fmt;
  const bool jpeg_format = f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
                           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
  return {matrix, ctx.color_range == AVCOL_RANGE_JPEG || jpeg_format};
}

// Frames per second of the video stream. The average rate is missing where the probe read
// too few frames to tell (4K intra-frame MXF: a few frames fill the probe): then the rate
// FFmpeg guesses, then the edit rate of a container that counts in frames.
double stream_rate(AVFormatContext& input, const AVStream& st) {
  auto usable = [](AVRational r) { return r.num > 0 && r.den > 0; };
  AVRational rate = st.avg_frame_rate;
  if (!usable(rate)) rate = av_guess_frame_rate(&input, const_cast<AVStream*>(&st), nullptr);
  if (!usable(rate) && st.time_base.num > 0 && st.time_base.den / st.time_base.num <= 240)
    rate = AVRational{st.time_base.den, st.time_base.num};
  if (!usable(rate)) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(rate.num) / static_cast<double>(rate.den);
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The best video stream that is a picture of the clip, not a file's cover art.
int picture_stream(AVFormatContext& input) {
  const int best = av_find_best_stream(&input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (best < 0 || !(input.streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC)) return best;
  for (unsigned i = 0; i < input.nb_streams; ++i)
    if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(input.streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
      return static_cast<int>(i);
  return -1;
}

const char* timecode_tag(const AVDictionary* tags) {
  const AVDictionaryEntry* e = av_dict_get(tags, "timecode", nullptr, 0);
  return e && e->value ? e->value : nullptr;
}

// The clip's start timecode where cameras and the catalogue's probe find it: the video
// stream's tag (MOV), the container's (MXF), else a data stream's (a QuickTime tmcd track).
std::optional<model::Timecode> start_timecode_of(const AVFormatContext& input, const AVStream& video, double fps) {
  const char* text = timecode_tag(video.metadata);
  if (!text) text = timecode_tag(input.metadata);
  for (unsigned i = 0; !text && i < input.nb_streams; ++i)
    if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_DATA) text = timecode_tag(input.streams[i]->metadata);
  if (!text) return std::nullopt;
  return parser::parse_timecode(text, fps);
}

}  // namespace

PixelPool::~PixelPool() {
  for (auto* p : free_) ::operator delete[](p, kAlign);
}

std::shared_ptr<std::uint8_t[]> PixelPool::get(std::size_t bytes) {
  std::uint8_t* p = nullptr;
  {
    std::lock_guard lock(mu_);
    if (bytes != bytes_) {
      for (auto* q : free_) ::operator delete[](q, kAlign);
      free_.clear();
      bytes_ = bytes;
    }
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
    } else {
      ++allocated_;
    }
  }
  if (!p) p = static_cast<std::uint8_t*>(::operator new[](bytes, kAlign));
  return std::shared_ptr<std::uint8_t[]>(p,
                                         [pool = shared_from_this(), bytes](std::uint8_t* q) { pool->put(q, bytes); });
}

std::size_t PixelPool::allocated() const {
  std::lock_guard lock(mu_);
  return allocated_;
}

void PixelPool::put(std::uint8_t* p, std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (bytes == bytes_ && free_.size() < kKept) {
      free_.push_back(p);
      return;
    }
  }
  ::operator delete[](p, kAlign);
}

ojson ClipMediaInfo::to_json() const { return base::write_fields(*this); }

DecoderState::~DecoderState() {
  if (refused_packets > 0) logger()->info("{} packet(s) of the clip were refused by the decoder", refused_packets);
  input.reset();
  decoder.reset();
  scaler.reset();
  transfer.reset();
  color_space.reset();
}

std::uint64_t saturating_round_u64(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  const double r = std::round(x);
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::optional<model::Timecode> frame_timecode(const model::Timecode& start, std::uint64_t n) {
  const double rounded = std::round(start.fps);
  // A rate below 0.5 (or unknown) cannot count frames.
  if (!(rounded >= 1.0)) return std::nullopt;
  if (model::counts_drop_frame(start))
    return model::drop_frame_timecode(model::timecode_frame_number(start) + n, start.fps);
  const std::uint32_t r = rounded >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(rounded);
  const std::uint32_t total =
      r * (start.hours * 3600u + start.minutes * 60u + start.seconds) + start.frames + static_cast<std::uint32_t>(n);
  model::Timecode tc;
  tc.hours = static_cast<std::uint8_t>(total / r / 3600u);
  tc.minutes = static_cast<std::uint8_t>(total / r / 60u % 60u);
  tc.seconds = static_cast<std::uint8_t>(total / r % 60u);
  tc.frames = static_cast<std::uint8_t>(total % r);
  tc.fps = start.fps;
  return tc;
}

Result<DecodedFrame> make_rgba_frame(const DecoderState& state, const AVFrame& picture, std::uint64_t number) {
  if (picture.format != state.source_format || picture.width != state.source_width ||
      picture.height != state.source_height)
    return fail(AppError::Decoder("Scale failed: {}", av_error_text(AVERROR_INPUT_CHANGED)));
  const std::uint32_t stride = rgba_stride(picture.width);
  const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(picture.height);
  auto pixels = state.pixels->get(bytes);
  // The pool's buffer, lent to the scaler as the picture to fill (the pool keeps owning it).
  FramePtr out = make_frame();
  out->format = AV_PIX_FMT_RGBA;
  out->width = picture.width;
  out->height = picture.height;
  out->data[0] = pixels.get();
  out->linesize[0] = static_cast<int>(stride);
  out->buf[0] = av_buffer_create(pixels.get(), bytes, [](void*, std::uint8_t*) {}, nullptr, 0);
  if (!out->buf[0]) return fail(AppError::Decoder("Scale failed: {}", av_error_text(AVERROR(ENOMEM))));
  const int scaled = sws_scale_frame(state.scaler.get(), out.get(), &picture);
  if (scaled < 0) return fail(AppError::Decoder("Scale failed: {}", av_error_text(scaled)));
  DecodedFrame f;
  f.data = std::move(pixels);
  f.width = static_cast<std::uint32_t>(picture.width);
  f.height = static_cast<std::uint32_t>(picture.height);
  f.stride = stride;
  f.frame_number = number;
  f.pts = picture.pts == AV_NOPTS_VALUE ? 0 : picture.pts;
  if (state.start_timecode) f.timecode = frame_timecode(*state.start_timecode, number);
  f.transfer = state.transfer;
  f.color_space = state.color_space;
  f.epoch = state.epoch;
  f.speed = state.speed;
  return f;
}

Result<std::pair<DecoderState, ClipMediaInfo>> open_decoder_state(const std::string& path) {
  auto opened = open_input(path);
  if (!opened) return fail(AppError::Decoder("Failed to open input: {}", opened.error().detail()));
  DecoderState s;
  s.input = std::move(*opened);

  const int index = picture_stream(*s.input);
  if (index < 0) return fail(AppError::Decoder("No video stream found"));
  const AVStream* st = s.input->streams[index];
  s.video_stream = index;
  s.time_base = st->time_base;
  s.start_pts = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;

  auto dec = open_stream_decoder(*s.input, index, AVMEDIA_TYPE_VIDEO, 0);
  if (!dec) {
    if (dec.error().at_parameters)
      return fail(AppError::Decoder("Failed to create codec context: {}", dec.error().text));
    return fail(AppError::Decoder("Failed to create video decoder: {}", dec.error().text));
  }
  s.decoder = std::move(*dec);
  const AVCodecContext& ctx = *s.decoder;
  const std::string codec = ctx.codec && ctx.codec->name ? ctx.codec->name : "unknown";

  // The conversion runs in slices on FFmpeg's own threads (one per core): on one thread a
  // 4K 10-bit picture takes longer to convert than a frame lasts.
  SwsContext* sws = sws_alloc_context();
  if (sws && (av_opt_set_int(sws, "srcw", ctx.width, 0) < 0 || av_opt_set_int(sws, "srch", ctx.height, 0) < 0 ||
              av_opt_set_int(sws, "src_format", ctx.pix_fmt, 0) < 0 || av_opt_set_int(sws, "dstw", ctx.width, 0) < 0 ||
              av_opt_set_int(sws, "dsth", ctx.height, 0) < 0 ||
              av_opt_set_int(sws, "dst_format", AV_PIX_FMT_RGBA, 0) < 0 ||
              av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0) < 0 || av_opt_set_int(sws, "threads", 0, 0) < 0 ||
              sws_init_context(sws, nullptr, nullptr) < 0)) {
    sws_freeContext(sws);
    sws = nullptr;
  }
  if (!sws) {
    const char* fmt_name = av_get_pix_fmt_name(ctx.pix_fmt);
    return fail(AppError::Decoder("Failed to create scaler: cannot convert {} {}x{} to RGBA",
                                  fmt_name ? fmt_name : "none", ctx.width, ctx.height));
  }
  detail::count_ffmpeg_object(1);
  s.scaler.reset(sws);
  {
    const auto [matrix, full_range] = source_colorimetry(ctx);
    // Destination: full-range RGB. Brightness 0, contrast and saturation 1 (16.16).
    sws_setColorspaceDetails(sws, sws_getCoefficients(matrix), full_range ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT),
                             1, 0, 1 << 16, 1 << 16);
  }
  s.source_width = ctx.width;
  s.source_height = ctx.height;
  s.source_format = ctx.pix_fmt;

  s.fps = stream_rate(*s.input, *st);
  // Frames that do not come at one rate (a phone's) are numbered by their place in the
  // stream, so that every frame has one number and seek, step and play agree on it.
  if (!constant_frame_rate(*s.input, index, path))
    s.frame_pts = index_frames(path, index, kIndexBudget);
  ClipMediaInfo info;
  if (!s.frame_pts.empty())
    info.total_frames = s.frame_pts.size();
  else if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
    info.total_frames =
        saturating_round_u64(static_cast<double>(st->duration) * st->time_base.num / st->time_base.den * s.fps);
  s.total_frames = info.total_frames;
  info.fps = s.fps;
  info.width = static_cast<std::uint32_t>(std::max(0, ctx.width));
  info.height = static_cast<std::uint32_t>(std::max(0, ctx.height));
  info.audio_channels = audio_channel_count(*s.input);
  info.codec = codec;
  s.start_timecode = start_timecode_of(*s.input, *st, s.fps);
  info.start_timecode = s.start_timecode;
  info.transfer_function = transfer_name(ctx.color_trc);
  info.color_space = color_space_name(ctx.colorspace);
  s.transfer = shared_name(info.transfer_function);
  s.color_space = shared_name(info.color_space);
  s.packet = make_packet();
  s.frame = make_frame();
  s.pixels = std::make_shared<PixelPool>();
  return std::pair<DecoderState, ClipMediaInfo>(std::move(s), std::move(info));
}

namespace {

// The input whose packets this thread reads now, and where the edit units its MXF demuxer
// says it jumped over on the picture's stream are counted.
struct ResyncWatch {
  const AVFormatContext* input = nullptr;
  int stream = -1;
  std::int64_t* units = nullptr;
};
thread_local ResyncWatch t_watch;

// FFmpeg's log passes through as before; the one line read on the way is the MXF demuxer's
// "edit unit sync lost on stream 0, jumping from 125 to 128", said on the thread that reads.
void watching_log(void* avcl, int level, const char* format, va_list args) {
  if (t_watch.input && avcl == t_watch.input && format && std::string_view(format).starts_with("edit unit sync lost")) {
    va_list copy;
    va_copy(copy, args);
    char line[256];
    std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    int stream = -1;
    std::int64_t from = 0, to = 0;
    if (std::sscanf(line, "edit unit sync lost on stream %d, jumping from %" SCNd64 " to %" SCNd64, &stream, &from,
                    &to) == 3 &&
        stream == t_watch.stream && to > from)
      *t_watch.units += to - from;
  }
  av_log_default_callback(avcl, level, format, args);
}

class WatchResync {
public:
  WatchResync(DecoderState& s) {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(watching_log); });
    t_watch = {s.input.get(), s.video_stream, &s.units_jumped};
  }
  ~WatchResync() { t_watch = {}; }
  WatchResync(const WatchResync&) = delete;
  WatchResync& operator=(const WatchResync&) = delete;
};

bool is_mxf(const AVFormatContext& input) {
  return input.iformat && input.iformat->name && std::string_view(input.iformat->name) == "mxf";
}

}  // namespace

Result<bool> receive_next_picture(DecoderState& s) {
  int drain_errors = 0;
  int pending_tries = 0;
  for (;;) {
    // Frames the decoder already holds come first: a packet can yield more than one, and
    // the last ones come out only after the flush packet.
    const int got = avcodec_receive_frame(s.decoder.get(), s.frame.get());
    if (got == 0) return true;
    if (got == AVERROR_EOF) return false;
    if (s.draining) {
      // A damaged frame among the last ones is skipped like any other.
      if (got != AVERROR(EAGAIN) && ++drain_errors < kMaxDrainErrors) continue;
      return false;
    }
    // EAGAIN, or a decoding error of one frame (skipped): more input is needed.
    if (!s.packet_pending) {
      const int r = [&] {
        if (!is_mxf(*s.input)) return av_read_frame(s.input.get(), s.packet.get());
        WatchResync watch(s);
        return av_read_frame(s.input.get(), s.packet.get());
      }();
      if (r == AVERROR_EOF) {
        // The end of the input: the flush packet, once, lets out the frames still held.
        avcodec_send_packet(s.decoder.get(), nullptr);
        s.draining = true;
        continue;
      }
      if (r < 0) return fail(AppError::Decoder("Packet read error: {}", av_error_text(r)));
      if (s.packet->stream_index != s.video_stream) {
        av_packet_unref(s.packet.get());
        continue;
      }
      // After damage the MXF demuxer numbers the edit unit it found as the first it lost:
      // the picture and every one after it are put back at their own time.
      if (s.units_jumped != 0) {
        const AVStream* st = s.input->streams[s.video_stream];
        const AVRational unit = st->avg_frame_rate.num > 0 ? av_inv_q(st->avg_frame_rate) : st->time_base;
        const std::int64_t shift = av_rescale_q(s.units_jumped, unit, st->time_base);
        if (s.packet->pts != AV_NOPTS_VALUE) s.packet->pts += shift;
        if (s.packet->dts != AV_NOPTS_VALUE) s.packet->dts += shift;
      }
    }
    const int sent = avcodec_send_packet(s.decoder.get(), s.packet.get());
    if (sent == AVERROR(EAGAIN) && ++pending_tries < kMaxPendingTries) {
      // Its frames first, then the packet again.
      s.packet_pending = true;
      continue;
    }
    s.packet_pending = false;
    av_packet_unref(s.packet.get());
    if (sent < 0) {
      // Damaged data: the packet is passed over and the frames after it are shown.
      if (s.refused_packets++ == 0)
        logger()->warn("Skipping packets the decoder refuses (first: {}); the frames after them are shown",
                       av_error_text(sent));
    }
  }
}

std::uint64_t frame_number_of(const DecoderState& s, std::int64_t pts) {
  if (!s.frame_pts.empty()) {
    // The last frame at or before the time stamp (a decoder's own time stamp off the index
    // belongs to the frame it follows).
    const auto after = std::upper_bound(s.frame_pts.begin(), s.frame_pts.end(), pts);
    return after == s.frame_pts.begin() ? 0 : static_cast<std::uint64_t>(after - s.frame_pts.begin() - 1);
  }
  return frame_number_from_pts(pts - s.start_pts, s.time_base, s.fps);
}

std::int64_t frame_timestamp(const DecoderState& s, std::uint64_t frame) {
  if (!s.frame_pts.empty()) {
    // Past the last frame: a time after it, which no frame reaches.
    if (frame >= s.frame_pts.size()) return s.frame_pts.back() + 1;
    return s.frame_pts[frame];
  }
  const std::int64_t rel = target_timestamp(frame, s.time_base, s.fps);
  return rel > std::numeric_limits<std::int64_t>::max() - s.start_pts ? rel : s.start_pts + rel;
}

std::uint64_t picture_number(const DecoderState& s, std::uint64_t fallback) {
  std::int64_t pts = s.frame->pts;
  if (pts == AV_NOPTS_VALUE) pts = s.frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) return fallback;
  return frame_number_of(s, pts);
}

namespace {

// Whether sorted time stamps step evenly (within a tick: a millisecond clock rounds 29.97 fps
// to 33 and 34).
bool steps_evenly(const std::vector<std::int64_t>& pts) {
  if (pts.size() < 3) return true;
  const std::int64_t step = pts[1] - pts[0];
  for (std::size_t i = 2; i < pts.size(); ++i)
    if (std::abs((pts[i] - pts[i - 1]) - step) > 1) return false;
  return true;
}

}  // namespace

bool constant_frame_rate(AVFormatContext& input, int index, const std::string& path) {
  AVStream& st = *input.streams[index];
  const int entries = avformat_index_get_entries_count(&st);
  if (entries >= 3 && st.nb_frames > 0 && entries >= st.nb_frames) {
    std::vector<std::int64_t> at;
    at.reserve(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) at.push_back(avformat_index_get_entry(&st, i)->timestamp);
    return steps_evenly(at);
  }
  const AVRational r = st.r_frame_rate;
  const AVRational a = st.avg_frame_rate;
  if (r.num > 0 && r.den > 0 && a.num > 0 && a.den > 0 && std::abs(av_q2d(r) / av_q2d(a) - 1.0) >= 0.001)
    return false;
  // A clock that ticks once a frame (MXF's edit units), and the containers that cameras and
  // broadcasters fill at one rate, are not sampled: their first frames can be large.
  if (a.num > 0 && st.time_base.num > 0 && av_cmp_q(av_inv_q(st.time_base), a) == 0) return true;
  const std::string_view format = input.iformat && input.iformat->name ? input.iformat->name : "";
  for (const char* fixed : {"mxf", "mpegts", "avi", "gxf", "mpeg"})
    if (format == fixed) return true;
  // No complete index (Matroska, WebM): the first frames' time stamps tell.
  return steps_evenly(index_frames(path, index, kIndexBudget, kSampledFrames));
}

std::vector<std::int64_t> index_frames(const std::string& path, int index, std::chrono::milliseconds budget,
                                       std::size_t limit) {
  const auto until = std::chrono::steady_clock::now() + budget;
  auto opened = open_input(path);
  if (!opened) return {};
  AVFormatContext* in = opened->get();
  if (index < 0 || static_cast<unsigned>(index) >= in->nb_streams) return {};
  // The other streams' data is not read.
  for (unsigned i = 0; i < in->nb_streams; ++i)
    in->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  std::vector<std::int64_t> out;
  PacketPtr packet = make_packet();
  for (std::size_t n = 0;; ++n) {
    const int r = av_read_frame(in, packet.get());
    if (r < 0) break;
    const bool dropped = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
    if (packet->stream_index == index && packet->pts != AV_NOPTS_VALUE && !dropped) out.push_back(packet->pts);
    av_packet_unref(packet.get());
    if (limit > 0 && out.size() >= limit) break;
    if (n % 256 == 255 && std::chrono::steady_clock::now() > until) {
      logger()->warn("Indexing the frames of {} took longer than {} ms: frames are numbered by time", path,
                     budget.count());
      return {};
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // The first frames only: those read last in decode order can stand before frames (B-frames)
  // that come after them, which would leave a gap at the end.
  if (limit > 0 && out.size() > 16) out.resize(out.size() - 8);
  return out;
}

Result<void> decode_next_frame(DecoderState& s, const FrameSender& frames) {
  if (s.resume_at) {
    const std::uint64_t at = *s.resume_at;
    s.resume_at.reset();
    return seek_and_send(s, at, frames);
  }
  HOLVEX_TRY(const bool got, receive_next_picture(s));
  if (!got) return fail(AppError::Decoder("End of stream"));
  const std::uint64_t n = picture_number(s, s.frame_counter);
  auto made = make_rgba_frame(s, *s.frame, n);
  av_frame_unref(s.frame.get());
  if (!made) return fail(made.error());
  s.frame_counter = n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  if (!frames.send(std::move(*made))) return fail(AppError::Decoder("Frame channel closed"));
  return {};
}

double shuttle_speed(double requested) {
  if (!std::isfinite(requested)) return 1.0;
  const double step = std::clamp(std::round(std::abs(requested)), 1.0, 32.0);
  return requested < 0 ? -step : step;
}

namespace {

// What one reverse refill keeps of the pictures it decodes: up to 512 MB of them, from 8 to
// 64 pictures (a 4K 10-bit 4:2:0 picture is 24 MB).
std::size_t reverse_cache_size(const AVCodecContext& ctx) {
  const int bytes = av_image_get_buffer_size(ctx.pix_fmt, std::max(1, ctx.width), std::max(1, ctx.height), 1);
  if (bytes <= 0) return 8;
  return std::clamp<std::size_t>((std::size_t{512} << 20) / static_cast<std::size_t>(bytes), 8, 64);
}

Result<void> send_reverse_frame(DecoderState& s, const FrameSender& frames) {
  DecodedFrame f;
  if (!s.reverse_cache.empty()) {
    auto [n, picture] = std::move(s.reverse_cache.back());
    s.reverse_cache.pop_back();
    HOLVEX_TRY(f, make_rgba_frame(s, *picture, n));
  } else {
    f = std::move(*s.reverse_first);
    s.reverse_first.reset();
  }
  const std::uint64_t n = f.frame_number;
  s.frame_counter = n + 1;
  // Forward play goes on from the frame shown, not from where the refill stopped decoding.
  s.resume_at = n + 1;
  if (!frames.send(std::move(f))) return fail(AppError::Decoder("Frame channel closed"));
  return {};
}

Result<void> reverse_next_frame(DecoderState& s, const FrameSender& frames) {
  if (!s.reverse_cache.empty() || s.reverse_first) return send_reverse_frame(s, frames);
  const auto step = static_cast<std::uint64_t>(-s.speed);
  const std::uint64_t shown = s.frame_counter == 0 ? 0 : s.frame_counter - 1;
  if (shown == 0) return fail(AppError::Decoder("Start of stream"));
  const std::uint64_t top = shown >= step ? shown - step : 0;
  const std::uint64_t span = (reverse_cache_size(*s.decoder) - 1) * step;
  const std::uint64_t bottom = top >= span ? top - span : 0;
  HOLVEX_TRY(DecodedFrame first, seek_to_frame(s, bottom));
  std::uint64_t n = first.frame_number;
  if (n <= top && (top - n) % step == 0) s.reverse_first = std::move(first);
  while (n < top) {
    HOLVEX_TRY(const bool got, receive_next_picture(s));
    if (!got) break;
    n = picture_number(s, n + 1);
    if (n > top || (top - n) % step != 0) {
      av_frame_unref(s.frame.get());
      continue;
    }
    FramePtr kept = make_frame();
    av_frame_move_ref(kept.get(), s.frame.get());
    s.reverse_cache.emplace_back(n, std::move(kept));
  }
  if (s.reverse_cache.empty() && !s.reverse_first) return fail(AppError::Decoder("No frames decoded during seek"));
  return send_reverse_frame(s, frames);
}

}  // namespace

Result<void> shuttle_next_frame(DecoderState& s, const FrameSender& frames) {
  if (s.speed < 0) return reverse_next_frame(s, frames);
  const auto step = static_cast<std::uint64_t>(s.speed);
  if (step <= 1) return decode_next_frame(s, frames);
  if (s.resume_at) {
    // Going on from the frame on screen: the first one shown is `step` after it.
    const std::uint64_t at = *s.resume_at + (step - 1);
    return seek_and_send(s, at, frames);
  }
  // The frames between are decoded (the next ones depend on them) but not converted; where
  // the clip ends among them, its last frame is the one shown.
  if (!s.spare) s.spare = make_frame();
  bool held = false;
  std::uint64_t number = 0;
  for (std::uint64_t i = 0; i < step; ++i) {
    HOLVEX_TRY(const bool got, receive_next_picture(s));
    if (!got) break;
    number = picture_number(s, s.frame_counter);
    s.frame_counter = number == std::numeric_limits<std::uint64_t>::max() ? number : number + 1;
    av_frame_unref(s.spare.get());
    av_frame_move_ref(s.spare.get(), s.frame.get());
    held = true;
  }
  if (!held) return fail(AppError::Decoder("End of stream"));
  auto made = make_rgba_frame(s, *s.spare, number);
  av_frame_unref(s.spare.get());
  if (!made) return fail(made.error());
  if (!frames.send(std::move(*made))) return fail(AppError::Decoder("Frame channel closed"));
  return {};
}

Result<void> seek_and_send(DecoderState& s, std::uint64_t target, const FrameSender& frames, Nearest nearest) {
  s.resume_at.reset();
  HOLVEX_TRY(DecodedFrame frame, seek_to_frame(s, target, nearest));
  // The counter names the next frame to come, so a step forward after the seek is the one after.
  s.frame_counter =
      frame.frame_number == std::numeric_limits<std::uint64_t>::max() ? frame.frame_number : frame.frame_number + 1;
  if (!frames.send(std::move(frame))) return fail(AppError::Decoder("Frame channel closed"));
  return {};
}

void run_decoder_loop(CommandReceiver commands, FrameSender frames, ReplySender reply) {
  auto log = logger();
  std::optional<DecoderState> state;
  bool playing = false;
  for (;;) {
    std::optional<DecoderCommand> cmd;
    if (playing) {
      commands.try_recv(cmd);
      if (!cmd) {
        if (state) {
          if (auto r = shuttle_next_frame(*state, frames); !r) {
            log->debug("End of stream or decode error: {}", r.error().message());
            playing = false;
            state->at_end = state->speed > 0;
            // Told after the last frame, so that the player pauses on it.
            DecodedFrame end;
            end.end_of_play = true;
            end.play_serial = state->play_serial;
            end.epoch = state->epoch;
            end.speed = state->speed;
            // A closed channel means the player is gone: nobody is left to pause.
            (void)frames.send(std::move(end));
          }
        }
        continue;
      }
    } else {
      cmd = commands.recv();
      if (!cmd) {
        log->info("Decoder command channel closed, shutting down");
        break;
      }
    }
    using K = DecoderCommand::Kind;
    if (cmd->kind == K::Shutdown) {
      log->info("Decoder shutting down");
      break;
    }
    if (cmd->kind == K::Open) {
      log->info("Opening clip: {}", cmd->path);
      auto opened = open_decoder_state(cmd->path);
      if (opened) {
        const auto& info = opened->second;
        log->info("Clip opened: {}x{} @ {}fps, {} frames, codec: {}", info.width, info.height, info.fps,
                  info.total_frames, info.codec);
        reply.send(info);
        state.reset();
        state.emplace(std::move(opened->first));
      } else {
        log->error("Failed to open clip: {}", opened.error().message());
        reply.send(fail(opened.error()));
        state.reset();
      }
      playing = false;
      continue;
    }
    if (!state) continue;
    // Frames decoded for the reverse shuttle belong to the position they were decoded from.
    if (cmd->kind != K::Play) {
      state->reverse_cache.clear();
      state->reverse_first.reset();
    }
    if (cmd->kind == K::Seek || cmd->kind == K::StepForward || cmd->kind == K::StepBackward) state->at_end = false;
    switch (cmd->kind) {
      case K::Play:
        playing = true;
        state->play_serial = cmd->serial;
        // Forward from the end of the clip: from its first frame again.
        if (state->at_end && state->speed > 0) {
          state->frame_counter = 0;
          state->resume_at = 0;
        }
        state->at_end = false;
        break;
      case K::Pause:
        playing = false;
        [[fallthrough]];
      case K::SetSpeed:
        if (cmd->kind == K::SetSpeed) state->speed = shuttle_speed(cmd->speed);
        if (cmd->epoch != 0) state->epoch = cmd->epoch;
        // The frames decoded ahead of the screen are discarded; play and steps go on from
        // the frame that was on screen.
        if (cmd->on_screen) {
          state->frame_counter = cmd->frame == std::numeric_limits<std::uint64_t>::max() ? cmd->frame : cmd->frame + 1;
          state->resume_at = state->frame_counter;
        }
        break;
      case K::Seek:
        if (auto r = seek_and_send(*state, cmd->frame, frames); !r) log->error("Seek failed: {}", r.error().message());
        break;
      case K::StepForward:
        if (auto r = decode_next_frame(*state, frames); !r) log->debug("Step forward: {}", r.error().message());
        break;
      case K::StepBackward: {
        // The counter is one past the frame on screen: the one before that is two back.
        const std::uint64_t target = state->frame_counter >= 2 ? state->frame_counter - 2 : 0;
        // Back past damage: the nearest frame before that can be decoded, never the same again.
        if (auto r = seek_and_send(*state, target, frames, Nearest::Before); !r)
          log->error("Step backward: {}", r.error().message());
        break;
      }
      case K::Open:
      case K::Shutdown: break;
    }
  }
  state.reset();
}

Result<std::thread> spawn_decoder_thread(CommandReceiver commands, FrameSender frames, ReplySender reply) {
  try {
    return std::thread([c = std::move(commands), f = std::move(frames), r = std::move(reply)]() mutable {
      name_this_thread("holvex-decoder");
      try {
        run_decoder_loop(std::move(c), std::move(f), std::move(r));
      } catch (const std::exception& e) {
        // The channel ends go with the loop: an open waiting for its answer sees them closed.
        logger()->error("Decoder ended: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    return fail(AppError::Player("Failed to spawn decoder thread: {}", e.what()));
  }
}

}  // namespace holvex::player
