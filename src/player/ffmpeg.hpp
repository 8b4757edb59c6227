#pragma once
// Owned FFmpeg objects of the player and the waveform reader, and FFmpeg's error texts.
#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "base/error.hpp"

namespace holvex::player {

// FFmpeg's text for an error code, as av_strerror writes it.
std::string av_error_text(int code);

// How many FFmpeg objects the owners below hold right now (a close that leaks shows here).
std::int64_t live_ffmpeg_objects();

namespace detail {
void count_ffmpeg_object(int delta);
struct InputCloser {
  void operator()(AVFormatContext* p) const;
};
struct CodecFreer {
  void operator()(AVCodecContext* p) const;
};
struct ScalerFreer {
  void operator()(SwsContext* p) const;
};
struct FrameFreer {
  void operator()(AVFrame* p) const;
};
struct PacketFreer {
  void operator()(AVPacket* p) const;
};
}  // namespace detail

using InputPtr = std::unique_ptr<AVFormatContext, detail::InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, detail::CodecFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, detail::ScalerFreer>;
using FramePtr = std::unique_ptr<AVFrame, detail::FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, detail::PacketFreer>;

FramePtr make_frame();
PacketPtr make_packet();

// Opens `path` (no format forced, no options) and reads its stream information. A path with a
// NUL cannot reach FFmpeg and fails like any other input. The error's detail is FFmpeg's text.
Result<InputPtr> open_input(const std::string& path);

// A decoder for stream `index` of `input`, of the given media type; `threads` is handed to
// FFmpeg (0: its own choice). Errors name the step that failed.
struct DecoderOpenError {
  bool at_parameters = false;  // the codec parameters could not be copied
  std::string text;
};
std::expected<CodecPtr, DecoderOpenError> open_stream_decoder(const AVFormatContext& input, int index, AVMediaType type,
                                                              int threads);

}  // namespace holvex::player
