// Processing benchmark: the front end's default proxy run through run_ffmpeg against the same
// ffmpeg command typed by hand. The source is a 20 s 1920x1080 25 fps ProRes clip with PCM
// audio made here from lavfi (kept in bench-media beside the program).
//
// Measured: run_ffmpeg with the encoder this system selects for "h264" (libx264, its crf,
// profile and pixel format), "-vf" "scale=1920:-2", "-c:a" "aac" "-b:a" "128k", both pipes
// captured. Baseline: `ffmpeg -y -i SRC -c:v libx264 -crf 23 -profile:v high -pix_fmt yuv420p
// -vf scale=1920:-2 -c:a aac -b:a 128k OUT` with standard output and error on /dev/null.
// Three turns each, alternating (--rounds N to change); prints the medians and
// proxy_time_ratio=<median ours / median plain> (target <= 1.05).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"

#include "base/log.hpp"
#include "platform/process.hpp"
#include "processing/encoder_args.hpp"
#include "processing/proxy.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace holvex;
using bench::Clock;
using bench::die;
using bench::median;
using bench::seconds_since;

namespace {

fs::path make_source(const fs::path& dir) {
  const fs::path file = dir / "prores-1080p25-20s-pcm.mov";
  if (fs::exists(file)) return file;
  fs::create_directories(dir);
  const fs::path tmp = dir / "tmp-prores-1080p25-20s-pcm.mov";
  std::fprintf(stderr, "bench-processing: making %s\n", file.c_str());
  auto r = platform::run_process(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=20", "-f", "lavfi",
                 "-i", "sine=frequency=1000:sample_rate=48000:duration=20", "-ac", "2", "-c:v", "prores_ks", "-c:a",
                 "pcm_s16le", "-shortest", tmp.string()});
  if (!r || r->exit_code != 0) die("ffmpeg could not make the source" + (r ? ": " + r->stderr_text : std::string()));
  fs::rename(tmp, file);
  return file;
}

// The front end's default proxy as the proxy job hands it to run_ffmpeg (no GPU encoder).
std::vector<std::string> proxy_args(const fs::path& src, const fs::path& out) {
  const auto config = processing::parse_proxy_config(
      {{"codec", "h264"}, {"width", 1920}, {"height", -2}, {"crf", 23}, {"audio_codec", "aac"}, {"audio_bitrate", "128k"},
       {"container", "mp4"}});
  if (!config) die(config.error());
  const auto sel = processing::select_video_encoder(config->codec, {}, config->gpu_encode, config->encoder_settings());
  auto args = processing::build_proxy_args(src.string(), out.parent_path().string(), out.stem().string(), *config, sel);
  args.back() = out.string();
  return args;
}

double ours(const fs::path& src, const fs::path& out) {
  const auto args = proxy_args(src, out);
  const auto t0 = Clock::now();
  auto r = processing::run_ffmpeg(args, [](double) {});
  const double took = seconds_since(t0);
  if (!r) die(r.error().message());
  return took;
}

double plain(const fs::path& src, const fs::path& out) {
  const std::vector<std::string> args = {"ffmpeg", "-y", "-i", src.string(), "-c:v", "libx264", "-crf", "23",
                                         "-profile:v", "high", "-pix_fmt", "yuv420p", "-vf", "scale=1920:-2", "-c:a",
                                         "aac", "-b:a", "128k", out.string()};
  std::vector<char*> argv;
  std::vector<std::string> store = args;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(std::string("cannot start ffmpeg: ") + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const double took = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("plain ffmpeg failed");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else die(std::string("unknown option: ") + argv[i]);
  }
  // The runner's Info line per run is not part of what is measured here.
  base::log::set_source_level("holvex_lib::processing::proxy", spdlog::level::warn);
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path src = make_source(exe_dir / "bench-media");
  const fs::path out_dir = exe_dir / "bench-out";
  fs::create_directories(out_dir);
  std::vector<double> mine, theirs;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so a busy spell on the machine falls on both.
    if (r % 2 == 0) {
      mine.push_back(ours(src, out_dir / "ours.mp4"));
      theirs.push_back(plain(src, out_dir / "plain.mp4"));
    } else {
      theirs.push_back(plain(src, out_dir / "plain.mp4"));
      mine.push_back(ours(src, out_dir / "ours.mp4"));
    }
    std::fprintf(stderr, "bench-processing: round %d: ours %.2f s, plain %.2f s\n", r + 1, mine.back(), theirs.back());
  }
  const double m = median(mine), p = median(theirs);
  std::printf("proxy_ours_median_s=%.3f\nproxy_plain_median_s=%.3f\nproxy_time_ratio=%.3f\n", m, p, m / p);
  std::error_code ec;
  fs::remove_all(out_dir, ec);
  return 0;
}
