/*
 * Checks how audio becomes the list of peaks behind a waveform, stage by stage and then as a whole
 * through the extract_audio_waveform command. One raw sample is scaled to a float, each instant of
 * a decoded frame adds one peak, the peaks are reduced to the requested number of buckets, and the
 * result is written as JSON. The stage tests feed hand-made bytes, lists and frames, so a wrong
 * value points at one stage. The command tests decode real files and also cover the refusals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "player/media.hpp"
#include "player/player_support.hpp"
#include "player/waveform.hpp"

namespace holvex::test {
namespace {

// Gives the bytes of a value in the machine's own order, which is how decoded samples lie in
// memory. T must be trivially copyable for memcpy.
template <class T>
std::vector<std::uint8_t> bytes_of(T v) {
  std::vector<std::uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

TEST(WaveformSampleTest, EachFormatScalesToAboutMinusOneToOne) {
  struct Case {
    AVSampleFormat format;
    std::vector<std::uint8_t> bytes;
    float value;
  };
  // Unsigned bytes are centred on 128, so 255 gives 127 / 128 = 0.9921875. The 16-bit and 32-bit
  // formats are divided by their largest positive value: 32767 gives exactly 1, while -32768 falls
  // slightly below -1. Planar and packed variants scale alike. The comparison is exact, so a
  // change in how the division is rounded can fail it.
  for (const Case& c : {
           Case{AV_SAMPLE_FMT_U8, {128}, 0.0f},
           Case{AV_SAMPLE_FMT_U8P, {0}, -1.0f},
           Case{AV_SAMPLE_FMT_U8, {255}, 0.9921875f},
           Case{AV_SAMPLE_FMT_S16, bytes_of<std::int16_t>(32767), 1.0f},
           Case{AV_SAMPLE_FMT_S16P, bytes_of<std::int16_t>(-32768), -32768.0f / 32767.0f},
           Case{AV_SAMPLE_FMT_S32, bytes_of<std::int32_t>(-1073741824),
                static_cast<float>(-1073741824.0 / 2147483647.0)},
           Case{AV_SAMPLE_FMT_S64P, bytes_of<std::int64_t>(INT64_MIN), -1.0f},
           Case{AV_SAMPLE_FMT_FLTP, bytes_of(0.25f), 0.25f},
           Case{AV_SAMPLE_FMT_DBL, bytes_of(-0.5), -0.5f},
       })
    EXPECT_EQ(player::sample_value(c.format, c.bytes.data()), c.value) << av_get_sample_fmt_name(c.format);
}

TEST(WaveformReduceTest, BucketsTakeTheLargestPeak) {
  struct Case {
    std::vector<float> peaks;
    std::uint32_t n;
    std::vector<float> want;
  };
  // The results fit bucket b taking the peaks from b * size / n up to (b + 1) * size / n, rounded
  // down. Ten peaks in four buckets split at 0, 2, 5, 7 and 10, so the second bucket holds 0.3,
  // 0.4 and 0.5 and gives 0.5. A bucket that receives no peak is 0, and zero buckets give an empty
  // list.
  for (const Case& c : {
           Case{{0.5f, 0.25f, 1.0f}, 6, {0, 0.5f, 0, 0.25f, 0, 1.0f}},  // more buckets than peaks
           Case{{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 0.0f}, 4, {0.2f, 0.5f, 0.7f, 0.9f}},
           Case{{0.5f}, 0, {}},
           Case{{}, 3, {0, 0, 0}},
       })
    EXPECT_EQ(player::reduce_peaks(c.peaks, c.n), c.want);
  // The values are written in the shortest form of a float, 0.3 and not the longer digits of its
  // double, and whole numbers keep their ".0".
  EXPECT_EQ(to_json_text(player::waveform_to_json({0.3f, 1.0f, 0.0f})), "[0.3,1.0,0.0]");
}

// An audio frame of `channels` channels in `format` with every sample from `value(channel, i)`.
player::FramePtr audio_frame(AVSampleFormat format, int channels, int samples, float (*value)(int, int)) {
  auto f = player::make_frame();
  // Format, sample count and channel layout must be set before av_frame_get_buffer, which works
  // out the size of the planes from them.
  f->format = format;
  f->nb_samples = samples;
  av_channel_layout_default(&f->ch_layout, channels);
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  const bool planar = av_sample_fmt_is_planar(format);
  for (int c = 0; c < channels; ++c)
    for (int i = 0; i < samples; ++i) {
      // A planar frame has one plane per channel; a packed one interleaves the channels in the
      // first plane. With 3 channels, sample 2 of channel 1 is at index 2 * 3 + 1 = 7. Samples are
      // written as float, so only the two float formats may be passed in.
      float* dst = planar ? reinterpret_cast<float*>(f->extended_data[c]) + i
                          : reinterpret_cast<float*>(f->extended_data[0]) + i * channels + c;
      *dst = value(c, i);
    }
  return f;
}

TEST(WaveformFrameTest, PeaksTakeTheLoudestChannelOfEachInstant) {
  struct Case {
    const char* what;
    AVSampleFormat format;
    int channels;
    float (*value)(int, int);
    float peak;
  };
  for (const Case& c : {
           Case{"stereo planar, left silent", AV_SAMPLE_FMT_FLTP, 2, [](int ch, int) { return ch == 1 ? 0.5f : 0.0f; },
                0.5f},
           // Planes past the eighth exist only in extended_data.
           Case{"ten planar channels, the tenth loud", AV_SAMPLE_FMT_FLTP, 10,
                [](int ch, int) { return ch == 9 ? -0.75f : 0.1f; }, 0.75f},
           Case{"packed, clipped at 1", AV_SAMPLE_FMT_FLT, 3, [](int ch, int) { return ch == 0 ? 1.5f : 0.0f; }, 1.0f},
           Case{"not a number counts as full scale", AV_SAMPLE_FMT_FLT, 1, [](int, int) { return std::nanf(""); },
                1.0f},
       }) {
    auto f = audio_frame(c.format, c.channels, 5, c.value);
    // The list starts with one value to show that peaks are appended and earlier ones kept; five
    // samples must add exactly five, whatever the number of channels.
    std::vector<float> peaks{0.125f};
    ASSERT_TRUE(player::append_frame_peaks(*f, peaks)) << c.what;
    EXPECT_EQ(peaks, (std::vector<float>{0.125f, c.peak, c.peak, c.peak, c.peak, c.peak})) << c.what;
  }

  auto empty = audio_frame(AV_SAMPLE_FMT_FLT, 1, 4, [](int, int) { return 1.0f; });
  // The count is cleared only after the buffer exists, because av_frame_get_buffer refuses an
  // audio frame without samples.
  empty->nb_samples = 0;
  std::vector<float> none;
  EXPECT_TRUE(player::append_frame_peaks(*empty, none));
  EXPECT_TRUE(none.empty());
  // The count goes back to 4 so that the format alone is at fault.
  empty->nb_samples = 4;
  empty->format = AV_SAMPLE_FMT_NONE;
  EXPECT_EQ(player::append_frame_peaks(*empty, none).error().message(),
            "Audio error: Unsupported audio sample format for waveform extraction: None");
}

using WaveformCommandTest = CommandFixture;

TEST_F(WaveformCommandTest, DecodedClipsGiveTheirPeaks) {
  // 0.000375 s at 8000 Hz is three samples, 0, -1 and 1, stored as the bytes 128, 0 and 255. The
  // commas are escaped because a bare one would end the filter.
  const auto u8 = test_media(
      "u8-128-0-255.wav",
      {"-f", "lavfi", "-i", "aevalsrc=if(eq(n\\,0)\\,0\\,if(eq(n\\,1)\\,-1\\,1)):s=8000:d=0.000375", "-c:a", "pcm_u8"});
  // Two samples at the negative and positive limits. The first scales to just beyond -1 and must
  // still come out as 1.0.
  const auto s16 =
      test_media("s16-full-scale.wav",
                 {"-f", "lavfi", "-i", "aevalsrc=if(eq(n\\,0)\\,-1\\,1):s=8000:d=0.00025", "-c:a", "pcm_s16le"});
  struct Case {
    std::filesystem::path clip;
    json args;
    std::string want;
  };
  // Where the count equals the number of samples, each bucket holds one peak, so the output shows
  // every sample's size.
  for (const Case& c : {
           Case{u8, {{"samplesCount", 3}}, "[0.0,1.0,0.9921875]"},
           Case{s16, {{"samplesCount", 2}}, "[1.0,1.0]"},
           Case{s16, {{"samplesCount", 0}}, "[]"},
       }) {
    json args = c.args;
    args["clipPath"] = c.clip.string();
    EXPECT_EQ(call("extract_audio_waveform", args), std::make_pair(true, c.want)) << c.clip;
  }
  auto [ok, text] = call("extract_audio_waveform", {{"clipPath", clip_small().string()}, {"samplesCount", nullptr}});
  ASSERT_TRUE(ok) << text;
  const json values = json::parse(text);
  ASSERT_EQ(values.size(), 2000u) << "2000 values when no count is given";
  double loudest = 0;
  for (const auto& v : values) {
    ASSERT_TRUE(v.get<double>() >= 0 && v.get<double>() <= 1);
    loudest = std::max(loudest, v.get<double>());
  }
  // The right channel's tone at half of full scale; the values are not normalised.
  EXPECT_NEAR(loudest, 0.5, 0.001);
}

TEST_F(WaveformCommandTest, FailuresAreAudioErrorsOrTheRefusedPath) {
  EXPECT_EQ(call("extract_audio_waveform", {{"clipPath", clip_1918().string()}}),
            std::make_pair(false, std::string(R"("Audio error: No audio stream found")")));
  // The path is refused for its "..", with an error of its own kind; the named file does not have
  // to exist.
  EXPECT_EQ(call("extract_audio_waveform", {{"clipPath", "/tmp/../x.wav"}}),
            std::make_pair(false, std::string(R"("IO error: Path traversal not allowed: /tmp/../x.wav")")));
  // A count of 4 G values would be 16 GiB: refused before the clip is opened.
  for (const auto count : {1000001u, 4294967295u})
    EXPECT_EQ(call("extract_audio_waveform", {{"clipPath", clip_small().string()}, {"samplesCount", count}}),
              std::make_pair(false, "\"Audio error: Too many waveform samples: " + std::to_string(count) +
                                        " (at most 1000000)\""));
  const auto garbage = tmp.path() / "garbage.wav";
  write_file(garbage, "not audio at all");
  auto [ok, text] = call("extract_audio_waveform", {{"clipPath", garbage.string()}});
  EXPECT_FALSE(ok);
  // rfind with position 0 matches only at the start. The rest of the message is left open, as is
  // the path or reason in it.
  EXPECT_EQ(text.rfind(R"("Audio error: Failed to open input: )", 0), 0u) << text;
}

}  // namespace
}  // namespace holvex::test
