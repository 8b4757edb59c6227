#pragma once
// Clips made by Debian's ffmpeg from its lavfi sources, kept in the build folder so that the
// test processes ctest starts one by one make each clip once.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/folders.hpp"

namespace holvex::test {

// The clip `name` in build/test-media, made with `ffmpeg -v error -y ARGS... FILE` when missing.
inline std::filesystem::path test_media(const std::string& name, const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  const fs::path dir = binary_dir() / "test-media";
  const fs::path file = dir / name;
  std::error_code ec;
  if (fs::exists(file, ec)) return file;
  fs::create_directories(dir, ec);
  // One maker per clip: the parallel tests that need it wait for that one rather than each
  // making it too (a long clip made three times at once slowed a loaded machine by minutes).
  const fs::path lock_path = dir / (name + ".lock");
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  if (fs::exists(file, ec)) return file;
  // Made under a name of this process, then renamed: a parallel test never reads half a clip.
  const fs::path tmp = dir / (std::to_string(::getpid()) + "-" + name);
  std::vector<std::string> argv = {"-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(tmp.string());
  auto r = platform::run_process("ffmpeg", argv);
  if (!r || r->exit_code != 0)
    throw std::runtime_error("ffmpeg could not make " + name + ": " + (r ? r->stderr_text : r.error().message()));
  fs::rename(tmp, file);
  return file;
}

// 1918 x 1080 (rows padded), 25 fps H.264 with B-frames, 260 frames, timecode 01:00:00:00.
inline std::filesystem::path clip_1918() {
  return test_media("tc-1918x1080-25.mp4",
                    {"-f", "lavfi", "-i", "testsrc2=size=1918x1080:rate=25", "-frames:v", "260", "-c:v", "libx264",
                     "-preset", "veryfast", "-pix_fmt", "yuv420p", "-timecode", "01:00:00:00"});
}

// A small 25 fps clip, 50 frames, no timecode, with a stereo tone: the left channel silent,
// the right at half of full scale, in ALAC (decoded to planar samples).
inline std::filesystem::path clip_small() {
  return test_media("small-320x180-25.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                                             "aevalsrc=0|0.5*sin(2*PI*440*t):s=48000:d=2", "-frames:v", "50", "-c:v",
                                             "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "alac"});
}

// Video whose first time stamp is 1.4 s, at 30 fps.
inline std::filesystem::path clip_offset_30() {
  return test_media("offset-1.4s-30.mkv",
                    {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-frames:v", "30", "-c:v", "libx264",
                     "-preset", "veryfast", "-bf", "0", "-pix_fmt", "yuv420p", "-output_ts_offset", "1.4"});
}

// 6 s of 320 x 240 H.264 at 4 Mb/s, 25-frame GOPs with B-frames: 150 frames of about 20 kB.
inline std::filesystem::path clip_h264_4m() {
  return test_media("seek-h264-4M.mov", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "150",
                                         "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-bf", "2", "-b:v", "4M",
                                         "-pix_fmt", "yuv420p"});
}

// A copy of `clip` in `dir` with 64 KiB of noise over its middle.
inline std::filesystem::path with_noise(const std::filesystem::path& clip, const std::filesystem::path& dir) {
  std::string bytes = read_file(clip);
  std::uint32_t x = 12345;
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 65536 && i < bytes.size(); ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  const std::filesystem::path out = dir / ("noise-" + clip.filename().string());
  write_file(out, bytes);
  return out;
}

// Audio only: a second of tone.
inline std::filesystem::path audio_only() {
  return test_media("tone-1s.wav", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=1"});
}

}  // namespace holvex::test
