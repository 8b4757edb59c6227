// Every frame the player lands on, by seek or step, against ffmpeg's own decode of the same
// clip, across the containers cameras write: with an index (MOV, MP4, MXF) and without one
// (MPEG-TS and M2TS, whose search stops at any packet, not at a key frame).
#include <gtest/gtest.h>

#include <map>

#include <sstream>
#include <string>
#include <vector>

#include "player/media.hpp"
#include "player/player_support.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using player::DecoderCommand;
using Kind = player::DecoderCommand::Kind;

constexpr std::size_t kWidth = 320;
constexpr std::size_t kHeight = 240;
constexpr std::size_t kFrameBytes = kWidth * kHeight * 4;

struct Clip {
  std::string name;
  std::vector<std::string> args;
};

// 6 s at 25 fps of a moving picture, long GOPs with B-frames where the format has them.
std::vector<Clip> clips() {
  const std::vector<std::string> src = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "150"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = src;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  auto h264_with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = h264;
    out.insert(out.end(), extra.begin(), extra.end());
    return with(out);
  };
  return {
      {"seek-gop25.mov", h264_with({"-g", "25", "-bf", "0"})},
      {"seek-bframes.mp4", h264_with({"-g", "50", "-bf", "3"})},
      {"seek-mpeg2.mxf", with({"-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-pix_fmt", "yuv420p"})},
      {"seek-gop50-1.48s.ts", h264_with({"-g", "50", "-bf", "2", "-output_ts_offset", "1.48", "-f", "mpegts"})},
      {"seek-gop50.m2ts", h264_with({"-g", "50", "-bf", "2", "-f", "mpegts", "-mpegts_m2ts_mode", "1"})},
  };
}

// ffmpeg's RGBA of every frame of the clip it decodes, in presentation order.
std::string reference(const fs::path& clip, const fs::path& out) {
  auto made = platform::run_process("ffmpeg", {"-v", "error", "-i", clip.string(), "-fps_mode", "passthrough", "-f",
                                               "rawvideo", "-pix_fmt", "rgba", "-sws_flags", "bilinear", "-y",
                                               out.string()});
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error().message());
  return read_file(out);
}

// The time stamps of the frames ffmpeg decodes, in the same order as reference() gives them,
// and the ticks of their clock in a second.
std::vector<std::int64_t> reference_pts(const fs::path& clip, std::int64_t* ticks = nullptr) {
  auto run = platform::run_process("ffmpeg", {"-v", "error", "-i", clip.string(), "-fps_mode", "passthrough",
                                              "-enc_time_base:v", "-1", "-c:v", "wrapped_avframe", "-f", "framecrc", "-"});
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_text : run.error().message());
  std::vector<std::int64_t> out;
  if (!run) return out;
  std::istringstream in(run->stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (ticks && line.starts_with("#tb 0: 1/")) *ticks = std::stoll(line.substr(9));
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string stream, dts, pts;
    std::getline(f, stream, ',');
    std::getline(f, dts, ',');
    std::getline(f, pts, ',');
    if (std::stoi(stream) == 0) out.push_back(std::stoll(pts));
  }
  return out;
}

class SeekTableTest : public PlayerFixture {
protected:
  // The picture on screen is ffmpeg's frame `n`, and the position says `n`.
  void expect_frame(const json& pos, const std::string& ref, std::uint64_t n, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(pos["frame_number"], n);
    const auto r = frame();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "X-Frame-Number"), std::to_string(n));
    ASSERT_EQ(r.body.size(), kFrameBytes);
    EXPECT_TRUE(r.body == ref.substr(n * kFrameBytes, kFrameBytes)) << "the picture is not ffmpeg's frame " << n;
  }
};

TEST_F(SeekTableTest, EveryTargetLandsOnFfmpegsFrameInEveryContainer) {
  TempDir tmp;
  for (const auto& c : clips()) {
    SCOPED_TRACE(c.name);
    const fs::path clip = test_media(c.name, c.args);
    const std::string ref = reference(clip, tmp.path() / (c.name + ".rgba"));
    ASSERT_EQ(ref.size() % kFrameBytes, 0u);
    const std::uint64_t frames = ref.size() / kFrameBytes;
    ASSERT_EQ(frames, 150u);
    ASSERT_TRUE(player::open_player_clip(*p, clip.string()));

    std::vector<std::uint64_t> targets = {0, 1, frames - 1, frames - 2};
    for (std::uint64_t t = 3; t < frames; t += 11) targets.push_back(t);
    // Backwards too, so every search starts from somewhere else in the clip.
    for (std::uint64_t t = frames - 5; t > 0 && t < frames; t -= 17) targets.push_back(t);
    for (std::uint64_t t : targets) {
      const std::string at = "seek " + std::to_string(t);
      expect_frame(after(DecoderCommand::seek(t)), ref, t, at);
      if (t + 1 < frames) expect_frame(after(DecoderCommand::of(Kind::StepForward)), ref, t + 1, at + ", step forward");
      const std::uint64_t back = t + 1 < frames ? t : (t > 0 ? t - 1 : 0);
      expect_frame(after(DecoderCommand::of(Kind::StepBackward)), ref, back, at + ", step back");
    }
    // Played in sequence from the start, the numbers are the same as the seeks'.
    expect_frame(after(DecoderCommand::seek(0)), ref, 0, "seek 0 again");
    for (std::uint64_t n = 1; n < 30; ++n)
      expect_frame(after(DecoderCommand::of(Kind::StepForward)), ref, n, "step " + std::to_string(n));
  }
}

// A phone's clip: frames 1/30 s apart give or take 45 % of that, in an MP4 (whose index
// shows it) and in Matroska (which has none: its first frames show it). Every frame, first to
// last, is numbered by its place in the stream as ffmpeg decodes it: by seek, by step and in
// play.
TEST_F(SeekTableTest, AVariableFrameRateClipNumbersEveryFrameByItsPlace) {
  TempDir tmp;
  const std::vector<std::string> jittered = {
      "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-filter_complex",
      "[0:v]trim=end_frame=180,settb=1/600,setpts='(N+0.45*sin(N*1.3))/30/TB'[v]", "-map", "[v]", "-fps_mode",
      "passthrough", "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-bf", "2", "-pix_fmt", "yuv420p"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = jittered;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  const std::vector<Clip> phones = {
      {"seek-vfr-phone.mp4", with({"-enc_time_base:v", "1/600", "-video_track_timescale", "600"})},
      {"seek-vfr-phone.mkv", with({"-enc_time_base:v", "1/1000"})},
  };
  for (const auto& c : phones) {
    SCOPED_TRACE(c.name);
    const fs::path clip = test_media(c.name, c.args);
    const std::string ref = reference(clip, tmp.path() / (c.name + ".rgba"));
    const std::uint64_t frames = ref.size() / kFrameBytes;
    ASSERT_EQ(frames, 180u);
    auto info = player::open_player_clip(*p, clip.string());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->total_frames, frames);
    for (std::uint64_t t = 0; t < frames; ++t)
      expect_frame(after(DecoderCommand::seek(t)), ref, t, "seek " + std::to_string(t));
    for (std::uint64_t t : {150u, 90u, 31u}) {
      expect_frame(after(DecoderCommand::seek(t)), ref, t, "seek again");
      expect_frame(after(DecoderCommand::of(Kind::StepBackward)), ref, t - 1, "step back from " + std::to_string(t));
      expect_frame(after(DecoderCommand::of(Kind::StepForward)), ref, t, "step forward to " + std::to_string(t));
    }
    expect_frame(after(DecoderCommand::seek(0)), ref, 0, "seek 0");
    for (std::uint64_t n = 1; n < frames; ++n)
      expect_frame(after(DecoderCommand::of(Kind::StepForward)), ref, n, "step " + std::to_string(n));
  }
}

// 64 KiB of noise in the middle of an H.264 and a ProRes MOV: the frames before and after the
// damage are shown as ffmpeg decodes them, and a target ffmpeg cannot decode either shows the
// nearest frame after it that it can, the position naming that frame. Pictures are compared
// where the damage left the frame intact (ffmpeg's equals the clean clip's): what a decoder
// makes of damaged data is its own guess, and differs with what it decoded before.
TEST_F(SeekTableTest, ADamagedClipShowsTheFramesAroundTheDamage) {
  TempDir tmp;
  const std::vector<std::string> src = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "150"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> out = src;
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  };
  const std::vector<std::pair<std::string, fs::path>> damaged = {
      {"H.264", clip_h264_4m()},
      {"ProRes", test_media("seek-prores.mov", with({"-c:v", "prores_ks", "-profile:v", "3"}))},
      {"H.264 TS", test_media("seek-h264-4M.ts", with({"-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bf",
                                                       "2", "-b:v", "4M", "-pix_fmt", "yuv420p", "-f", "mpegts"}))},
  };
  for (const auto& [name, clean] : damaged) {
    SCOPED_TRACE(name);
    const fs::path clip = with_noise(clean, tmp.path());
    const std::string ref = reference(clip, tmp.path() / (name + ".rgba"));
    const std::string whole = reference(clean, tmp.path() / (name + ".clean.rgba"));
    ASSERT_EQ(whole.size(), 150 * kFrameBytes);
    std::int64_t ticks = 0;
    const auto pts = reference_pts(clip, &ticks);
    const auto clean_pts = reference_pts(clean);
    ASSERT_EQ(ref.size(), pts.size() * kFrameBytes);
    ASSERT_GT(ticks, 0);
    ASSERT_FALSE(clean_pts.empty());
    // ffmpeg's frames by their numbers (25 a second), counted from the clean clip's first.
    std::map<std::uint64_t, std::size_t> decodable;
    for (std::size_t i = 0; i < pts.size(); ++i)
      decodable[static_cast<std::uint64_t>((pts[i] - clean_pts.front()) * 25 / ticks)] = i;
    ASSERT_GT(decodable.size(), 100u);
    ASSERT_LT(decodable.size(), 150u) << "the noise damages frames";
    auto intact = [&](std::uint64_t n) {
      const auto at = decodable.find(n);
      return at != decodable.end() && n < 150 &&
             ref.compare(at->second * kFrameBytes, kFrameBytes, whole, n * kFrameBytes, kFrameBytes) == 0;
    };
    std::size_t compared = 0;
    ASSERT_TRUE(player::open_player_clip(*p, clip.string()));
    const std::uint64_t last = decodable.rbegin()->first;
    for (std::uint64_t t = 0; t <= last; ++t) {
      const auto shown = decodable.lower_bound(t);
      const json pos = after(DecoderCommand::seek(t));
      SCOPED_TRACE("seek " + std::to_string(t));
      EXPECT_EQ(pos["frame_number"], shown->first);
      const auto r = frame();
      ASSERT_EQ(r.body.size(), kFrameBytes);
      if (!intact(shown->first)) continue;
      ++compared;
      EXPECT_TRUE(r.body == ref.substr(shown->second * kFrameBytes, kFrameBytes))
          << "the picture is not ffmpeg's frame " << shown->first;
    }
    EXPECT_GT(compared, 100u);
    // Stepping back over the damage lands on the frame before it, not on the one after again.
    std::size_t gaps = 0;
    for (auto it = std::next(decodable.begin()); it != decodable.end(); ++it) {
      const auto before = std::prev(it)->first;
      if (it->first - before < 2) continue;
      ++gaps;
      EXPECT_EQ(after(DecoderCommand::seek(it->first))["frame_number"], it->first);
      EXPECT_EQ(after(DecoderCommand::of(Kind::StepBackward))["frame_number"], before)
          << "a step back from " << it->first;
    }
    EXPECT_GT(gaps, 0u);
    // Played from before the damage, every frame ffmpeg decodes comes, in order, to the last.
    expect_frame(after(DecoderCommand::seek(decodable.begin()->first)), ref, 0, "seek to the first");
    std::vector<std::uint64_t> played = {decodable.begin()->first};
    for (std::size_t i = 1; i < decodable.size(); ++i)
      played.push_back(after(DecoderCommand::of(Kind::StepForward))["frame_number"].get<std::uint64_t>());
    std::vector<std::uint64_t> want;
    for (const auto& [n, i] : decodable) want.push_back(n);
    EXPECT_EQ(played, want);
  }
}

// 64 KiB of noise in the middle of an intra-frame MXF: the demuxer jumps over the damaged
// edit units and numbers the next one as the first it lost, so ffmpeg's numbers after the
// damage are short by the units lost. The player numbers every frame it shows by its own edit
// unit: played through the damage, sought past it or stepped back over it, each intact
// picture is the clean clip's frame of the number the position gives.
TEST_F(SeekTableTest, AnMxfClipKeepsItsFrameNumbersPastDamage) {
  TempDir tmp;
  const fs::path clean = test_media("seek-dnxhr.mxf", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                                        "-frames:v", "150", "-c:v", "dnxhd", "-profile:v",
                                                        "dnxhr_lb", "-pix_fmt", "yuv422p"});
  const fs::path clip = with_noise(clean, tmp.path());
  const std::string whole = reference(clean, tmp.path() / "clean.rgba");
  ASSERT_EQ(whole.size(), 150 * kFrameBytes);
  const std::string damaged = reference(clip, tmp.path() / "damaged.rgba");
  ASSERT_LT(damaged.size(), 150 * kFrameBytes) << "the noise loses edit units";
  auto clean_frame = [&](std::uint64_t n) { return whole.substr(n * kFrameBytes, kFrameBytes); };

  ASSERT_TRUE(player::open_player_clip(*p, clip.string()));
  // Played from the first frame to the last: numbers rise, and past the damage each picture
  // is the clean one of its number.
  const std::size_t decoded = damaged.size() / kFrameBytes;
  std::vector<std::uint64_t> played = {after(DecoderCommand::seek(0))["frame_number"].get<std::uint64_t>()};
  std::size_t same = 0;
  for (std::size_t i = 1; i < decoded; ++i) {
    const json pos = after(DecoderCommand::of(Kind::StepForward));
    ASSERT_TRUE(pos.contains("frame_number")) << "step " << i;
    const auto n = pos["frame_number"].get<std::uint64_t>();
    played.push_back(n);
    if (n > 90 && frame().body == clean_frame(n)) ++same;
  }
  EXPECT_EQ(played.back(), 149u) << "the last frame keeps its number";
  EXPECT_TRUE(std::adjacent_find(played.begin(), played.end(), std::greater_equal<>()) == played.end())
      << "the numbers rise";
  EXPECT_GT(same, 50u);
  // Sought past the damage: the clean frame of the number asked for.
  for (std::uint64_t t : {100u, 120u, 149u}) {
    SCOPED_TRACE("seek " + std::to_string(t));
    EXPECT_EQ(after(DecoderCommand::seek(t))["frame_number"], t);
    EXPECT_TRUE(frame().body == clean_frame(t)) << "the picture is not frame " << t;
  }
  // Stepped back from past the damage to before it: each intact picture is its number's.
  after(DecoderCommand::seek(100));
  for (int i = 0; i < 40; ++i) {
    const auto n = after(DecoderCommand::of(Kind::StepBackward))["frame_number"].get<std::uint64_t>();
    const auto r = frame();
    if (n < 60 || n > 90) EXPECT_TRUE(r.body == clean_frame(n)) << "stepped back to " << n;
  }
}

// A clip cut at 60 %: its header states 150 frames, its data holds fewer. A seek into the
// missing part shows the last frame there is, and the position names it.
TEST_F(SeekTableTest, ASeekIntoTheMissingEndOfACutClipShowsItsLastFrame) {
  TempDir tmp;
  const fs::path whole = test_media("seek-gop25-faststart.mov",
                                    {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "150", "-c:v",
                                     "libx264", "-preset", "veryfast", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p",
                                     "-movflags", "+faststart"});
  const fs::path cut = tmp.path() / "cut60.mov";
  const std::string bytes = read_file(whole);
  write_file(cut, bytes.substr(0, bytes.size() * 6 / 10));
  const std::string ref = reference(cut, tmp.path() / "cut60.rgba");
  const std::uint64_t decodable = ref.size() / kFrameBytes;
  ASSERT_GT(decodable, 50u);
  ASSERT_LT(decodable, 120u);
  auto info = player::open_player_clip(*p, cut.string());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->total_frames, 150u);
  expect_frame(after(DecoderCommand::seek(decodable - 1)), ref, decodable - 1, "the last frame there is");
  for (std::uint64_t t : {decodable, decodable + 10, std::uint64_t{149}})
    expect_frame(after(DecoderCommand::seek(t)), ref, decodable - 1, "seek " + std::to_string(t) + " past the data");
  expect_frame(after(DecoderCommand::seek(10)), ref, 10, "and back");
}

}  // namespace
}  // namespace holvex::test
