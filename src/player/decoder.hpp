#pragma once
// The decoder thread: the one owner of an open clip's FFmpeg objects. It opens the clip,
// decodes its video to RGBA frames and sends them to the presenter; it does not pace them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "model/records.hpp"
#include "player/channel.hpp"
#include "player/ffmpeg.hpp"

namespace holvex::player {

// One message on the command channel.
struct DecoderCommand {
  enum class Kind { Open, Play, Pause, Seek, StepForward, StepBackward, SetSpeed, Shutdown };
  Kind kind = Kind::Shutdown;
  std::string path;         // Open
  std::uint64_t frame = 0;  // Seek; Pause: the frame on screen
  double speed = 0.0;       // SetSpeed
  // Pause: whether a frame was on screen, and the frames' generation from now on.
  bool on_screen = false;
  std::uint64_t epoch = 0;
  // Play: which press of Play it is (the end of the clip it runs into is told with it).
  std::uint64_t serial = 0;

  static DecoderCommand open(std::string p) { return {Kind::Open, std::move(p), 0, 0.0}; }
  static DecoderCommand seek(std::uint64_t f) { return {Kind::Seek, {}, f, 0.0}; }
  static DecoderCommand set_speed(double s) { return {Kind::SetSpeed, {}, 0, s}; }
  static DecoderCommand of(Kind k) { return {k, {}, 0, 0.0}; }
  static DecoderCommand pause(std::optional<std::uint64_t> shown, std::uint64_t epoch) {
    return {Kind::Pause, {}, shown.value_or(0), 0.0, shown.has_value(), epoch};
  }
};

// One RGBA picture. The pixels are shared and never written after the frame is made.
struct DecodedFrame {
  std::shared_ptr<const std::uint8_t[]> data;  // `height` rows of `stride` bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint64_t frame_number = 0;
  std::int64_t pts = 0;
  std::optional<model::Timecode> timecode;
  std::shared_ptr<const std::string> transfer;
  std::shared_ptr<const std::string> color_space;
  // The generation it was decoded in: a pause discards the frames of earlier ones.
  std::uint64_t epoch = 0;
  // The shuttle speed it was decoded for: frames `speed` apart are shown one clip frame
  // apart, backwards when negative.
  double speed = 1.0;
  // No picture: playing ran into the end (or, backwards, the start) of the clip after the
  // frame before it, during the press of Play with this serial.
  bool end_of_play = false;
  std::uint64_t play_serial = 0;
};

// What an open answers; its JSON keys stand in this order.
struct ClipMediaInfo {
  std::uint64_t total_frames = 0;
  double fps = 0.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t audio_channels = 0;
  std::string codec;
  std::optional<model::Timecode> start_timecode;
  std::optional<std::string> transfer_function;
  std::optional<std::string> color_space;

  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<ClipMediaInfo>) {
  using R = ClipMediaInfo;
  return base::fields<R>("ClipMediaInfo", base::field("total_frames", &R::total_frames), base::field("fps", &R::fps),
                         base::field("width", &R::width), base::field("height", &R::height),
                         base::field("audio_channels", &R::audio_channels), base::field("codec", &R::codec),
                         base::field("start_timecode", &R::start_timecode),
                         base::field("transfer_function", &R::transfer_function),
                         base::field("color_space", &R::color_space));
}

// Pixel buffers of one clip, taken back when the last frame holding one goes: a fresh
// multi-megabyte buffer per frame costs its page faults every time.
class PixelPool : public std::enable_shared_from_this<PixelPool> {
public:
  ~PixelPool();
  std::shared_ptr<std::uint8_t[]> get(std::size_t bytes);
  // How many buffers it has allocated so far (the rest of what `get` gave were reused).
  std::size_t allocated() const;

private:
  static constexpr std::align_val_t kAlign{64};
  // The frames one clip can hold at once: the channel's 16, one waiting to be sent, the one
  // on screen, one being served.
  static constexpr std::size_t kKept = 20;
  void put(std::uint8_t* p, std::size_t bytes);
  mutable std::mutex mu_;
  std::vector<std::uint8_t*> free_;
  std::size_t bytes_ = 0;
  std::size_t allocated_ = 0;
};

using OpenReply = Result<ClipMediaInfo>;
using CommandSender = Sender<DecoderCommand>;
using CommandReceiver = Receiver<DecoderCommand>;
using FrameSender = Sender<DecodedFrame>;
using FrameReceiver = Receiver<DecodedFrame>;
using ReplySender = Sender<OpenReply>;

inline constexpr std::size_t kFrameChannelCapacity = 16;

// An open clip, owned by the decoder thread.
struct DecoderState {
  InputPtr input;
  int video_stream = -1;
  CodecPtr decoder;
  ScalerPtr scaler;
  AVRational time_base{0, 1};
  // The video stream's first time stamp: frame 0. Frames are numbered from it, in sequence
  // and after seeks alike.
  std::int64_t start_pts = 0;
  // A clip of variable frame rate: every frame's time stamp in presentation order, read once
  // at open. A frame's number is its place here, not its time times the average rate.
  std::vector<std::int64_t> frame_pts;
  // The clip's length as its container states it (ClipMediaInfo's total_frames).
  std::uint64_t total_frames = 0;
  // What the scaler was made for.
  int source_width = 0;
  int source_height = 0;
  AVPixelFormat source_format = AV_PIX_FMT_NONE;
  double fps = 0.0;
  std::uint64_t frame_counter = 0;  // the number the next frame decoded in sequence gets
  std::optional<model::Timecode> start_timecode;
  std::shared_ptr<const std::string> transfer;
  std::shared_ptr<const std::string> color_space;
  // The decoder was sent its flush packet at the end of the input; reset by a seek.
  bool draining = false;
  // A packet the decoder could not take yet (it had frames to give first): sent again next.
  bool packet_pending = false;
  // Packets the decoder refused (damaged data): skipped, the frames after them shown.
  std::uint64_t refused_packets = 0;
  // Edit units the MXF demuxer jumped over since the last seek: the packets read after a
  // jump are that much later than it numbers them.
  std::int64_t units_jumped = 0;
  // Playing ran into the end of the clip; the next Play forward starts from its first frame.
  bool at_end = false;
  // The press of Play the decoder is playing for.
  std::uint64_t play_serial = 0;
  // Stamped on each frame made.
  std::uint64_t epoch = 0;
  // After a pause the decoder has decoded past the frame on screen: the next frame shown
  // comes from a seek to this one.
  std::optional<std::uint64_t> resume_at;
  // The shuttle: 1, 2, 4 … 32 or their negatives.
  double speed = 1.0;
  // Reverse shuttle: decoded pictures (before conversion, which is done as each is shown)
  // from a key frame forward, shown from the last, with their numbers.
  std::vector<std::pair<std::uint64_t, FramePtr>> reverse_cache;
  // The refill's first frame, converted by its seek: shown after the cache.
  std::optional<DecodedFrame> reverse_first;
  // Reused between frames (`spare`: the picture the fast shuttle holds while it decodes on).
  PacketPtr packet;
  FramePtr frame;
  FramePtr spare;
  std::shared_ptr<PixelPool> pixels;

  DecoderState() = default;
  DecoderState(DecoderState&&) = default;
  DecoderState& operator=(DecoderState&&) = default;
  // Input, decoder, scaler, then the names.
  ~DecoderState();
};

// Frame numbers and time stamps of the open clip: from the index of a variable-rate clip,
// else from time and the average rate.
std::uint64_t frame_number_of(const DecoderState& state, std::int64_t pts);
std::int64_t frame_timestamp(const DecoderState& state, std::uint64_t frame);

// Whether the frames of video stream `index` of the file come at one rate: a complete index
// (MOV, MP4) whose decode times step evenly; else the demuxer's two rates (the one every
// time stamp fits, the average) agreeing and, but in containers of one rate (MXF, MPEG-TS),
// the first frames' time stamps stepping evenly.
bool constant_frame_rate(AVFormatContext& input, int index, const std::string& path);
// The presentation time stamps of the frames of video stream `index` of the file (all, or
// the first `limit`), sorted, read by a demuxer of its own (the decoder's is not moved);
// none when the file cannot be read or the reading takes longer than `budget`.
std::vector<std::int64_t> index_frames(const std::string& path, int index, std::chrono::milliseconds budget,
                                       std::size_t limit = 0);

// Starts "holvex-decoder" running run_decoder_loop.
Result<std::thread> spawn_decoder_thread(CommandReceiver commands, FrameSender frames, ReplySender reply);

void run_decoder_loop(CommandReceiver commands, FrameSender frames, ReplySender reply);

Result<std::pair<DecoderState, ClipMediaInfo>> open_decoder_state(const std::string& path);

// The next picture of the video stream into `state.frame`; false at the end of the stream
// (after the frames the decoder held back have come out).
Result<bool> receive_next_picture(DecoderState& state);

// The number of the picture in `state.frame`, counted from the stream's first time stamp;
// `fallback` when it has none.
std::uint64_t picture_number(const DecoderState& state, std::uint64_t fallback);

// Decodes the next frame in stream order, numbers it from its time stamp (the counter when
// it has none) and sends it.
Result<void> decode_next_frame(DecoderState& state, const FrameSender& frames);

// The shuttle's next frame while playing: `speed` frames on (decoding the ones between
// without converting them), or backwards from a cache of frames decoded forward from the
// key frame before them. Fails at either end of the clip.
Result<void> shuttle_next_frame(DecoderState& state, const FrameSender& frames);

// The shuttle speed a SetSpeed value gives: a whole number of frames from 1 to 32, its sign
// kept; anything else plays at 1.
double shuttle_speed(double requested);

// Which frame a seek shows when its target cannot be decoded.
enum class Nearest { After, Before };

// Seeks to `target`, sends the frame found and leaves the counter at its number + 1.
Result<void> seek_and_send(DecoderState& state, std::uint64_t target, const FrameSender& frames,
                           Nearest nearest = Nearest::After);

// The timecode of frame `n` counted from the start timecode; none when the rate rounds to 0.
std::optional<model::Timecode> frame_timecode(const model::Timecode& start, std::uint64_t n);

// Rounded to nearest (halves away from zero), saturated to 0 .. UINT64_MAX; NaN gives 0.
std::uint64_t saturating_round_u64(double x);

// Scales a decoded picture into a new RGBA frame (rows padded to 32 bytes, as FFmpeg
// allocates them) with its number, time stamp, timecode and colour names.
Result<DecodedFrame> make_rgba_frame(const DecoderState& state, const AVFrame& picture, std::uint64_t number);

}  // namespace holvex::player
