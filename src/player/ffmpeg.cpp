/*
 * Wraps FFmpeg's allocate, open and free calls in owning pointers and turns its error codes into
 * text. A successful allocation or open adds one to a shared counter before the raw pointer goes
 * to its owner, and the owner's deleter takes one off. An input is opened first, then a decoder is
 * built from one of its streams.
 */
#include "player/ffmpeg.hpp"

#include <atomic>

extern "C" {
#include <libavutil/error.h>
}

#include <fmt/format.h>

namespace holvex::player {

namespace {
std::atomic<std::int64_t> g_live{0};
}  // namespace

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, buf, sizeof buf) < 0) return fmt::format("Error number {} occurred", code);
  return buf;
}

std::int64_t live_ffmpeg_objects() { return g_live.load(); }

namespace detail {

void count_ffmpeg_object(int delta) { g_live.fetch_add(delta); }

// unique_ptr skips its deleter for null, so an empty owner never lowers the count.
void InputCloser::operator()(AVFormatContext* p) const {
  avformat_close_input(&p);
  count_ffmpeg_object(-1);
}
void CodecFreer::operator()(AVCodecContext* p) const {
  avcodec_free_context(&p);
  count_ffmpeg_object(-1);
}
// Whoever fills a ScalerPtr must count it with +1, as this takes one off.
void ScalerFreer::operator()(SwsContext* p) const {
  sws_freeContext(p);
  count_ffmpeg_object(-1);
}
void FrameFreer::operator()(AVFrame* p) const {
  av_frame_free(&p);
  count_ffmpeg_object(-1);
}
void PacketFreer::operator()(AVPacket* p) const {
  av_packet_free(&p);
  count_ffmpeg_object(-1);
}

}  // namespace detail

FramePtr make_frame() {
  AVFrame* f = av_frame_alloc();
  if (!f) throw std::bad_alloc();
  detail::count_ffmpeg_object(1);
  return FramePtr(f);
}

PacketPtr make_packet() {
  AVPacket* p = av_packet_alloc();
  if (!p) throw std::bad_alloc();
  detail::count_ffmpeg_object(1);
  return PacketPtr(p);
}

Result<InputPtr> open_input(const std::string& path) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return fail(AppError::Ffmpeg("NUL in path"));
  AVFormatContext* raw = nullptr;
  // On failure FFmpeg leaves `raw` null, so there is nothing to count or close.
  if (int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); r < 0)
    return fail(AppError::Ffmpeg(av_error_text(r)));
  detail::count_ffmpeg_object(1);
  // Owned from here on: a failure to read the stream information closes the input.
  InputPtr input(raw);
  if (int r = avformat_find_stream_info(input.get(), nullptr); r < 0) return fail(AppError::Ffmpeg(av_error_text(r)));
  return input;
}

std::expected<CodecPtr, DecoderOpenError> open_stream_decoder(const AVFormatContext& input, int index, AVMediaType type,
                                                              int threads) {
  // `index` must be below input.nb_streams; it is used unchecked.
  const AVStream* st = input.streams[index];
  AVCodecContext* raw = avcodec_alloc_context3(nullptr);
  if (!raw) throw std::bad_alloc();
  detail::count_ffmpeg_object(1);
  CodecPtr ctx(raw);
  if (int r = avcodec_parameters_to_context(ctx.get(), st->codecpar); r < 0)
    return std::unexpected(DecoderOpenError{true, av_error_text(r)});
  const AVCodec* codec = avcodec_find_decoder(ctx->codec_id);
  if (!codec)
    return std::unexpected(DecoderOpenError{false, fmt::format("no decoder for {}", avcodec_get_name(ctx->codec_id))});
  if (!av_codec_is_decoder(codec))
    return std::unexpected(DecoderOpenError{false, fmt::format("{} is not a decoder", codec->name)});
  // Must be set before avcodec_open2, which sets up the threads.
  ctx->thread_count = threads;
  if (int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
    return std::unexpected(DecoderOpenError{false, av_error_text(r)});
  // The media type's name can be null, hence "unknown"; returning the error frees the opened
  // context.
  if (ctx->codec_type != type)
    return std::unexpected(DecoderOpenError{
        false, fmt::format(
                   "stream {} is a {} stream", index,
                   av_get_media_type_string(ctx->codec_type) ? av_get_media_type_string(ctx->codec_type) : "unknown")});
  return ctx;
}

}  // namespace holvex::player
