// The program's end: no child program outlives it, a kill's children are ended by the next
// start before it runs their jobs again, and a quit ends in bounded time with the running
// jobs left for the next start.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "platform/child_groups.hpp"
#include "player/media.hpp"
#include "support/eventually.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The process groups a run keeps in its data folder whose program is `name`.
std::vector<pid_t> recorded_groups(const fs::path& data, std::string_view name) {
  std::vector<pid_t> out;
  std::ifstream in(data / "child-groups.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, exe;
    pid_t pgid = 0;
    unsigned long long start = 0;
    if (!(words >> tag >> pgid >> start) || tag != "group") continue;
    std::getline(words >> std::ws, exe);
    if (fs::path(exe).filename() == name) out.push_back(pgid);
  }
  return out;
}

// Processes that hold `file` open.
int openers(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  const auto want = fs::weakly_canonical(file, ec);
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code e2;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", e2)) {
      std::error_code e3;
      if (fs::read_symlink(fd.path(), e3) == want) {
        ++n;
        break;
      }
    }
  }
  return n;
}

std::string job_status(HarnessProcess& h, const std::string& id) {
  const json r = h.call("get_job", {{"jobId", id}});
  return r.contains("ok") ? r["ok"].value("status", "") : "";
}

// A proxy job that runs ffmpeg for minutes: a long tiny clip made four times larger per side.
struct LongProxy {
  fs::path source;
  fs::path out_dir;
  json payload() const {
    return {{"source_file", source.string()},
            {"dest_dir", out_dir.string()},
            {"config",
             {{"codec", "h264"}, {"width", 1920}, {"height", -2}, {"crf", 18}, {"audio_codec", "aac"},
              {"audio_bitrate", "128k"}, {"container", "mp4"}, {"gpu_encode", "SoftwareOnly"}}}};
  }
  fs::path output() const { return out_dir / (source.stem().string() + "_proxy.mp4"); }
};

LongProxy long_proxy(const fs::path& dir) {
  LongProxy p;
  p.source = test_media("long-64x36-25.mov", {"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=25", "-f", "lavfi", "-i",
                                              "sine=frequency=440:sample_rate=48000:duration=600", "-t", "600",
                                              "-c:v", "mpeg2video", "-c:a", "pcm_s16le"});
  p.out_dir = dir / "Proxies";
  return p;
}

std::string submit(HarnessProcess& h, const LongProxy& p) {
  auto r = h.call("submit_job", {{"jobType", "proxy"}, {"payloadJson", p.payload().dump()}, {"priority", 0}});
  EXPECT_TRUE(is_ok(r)) << r.dump();
  return r["ok"].value("id", "");
}

// The ffmpeg group of the running job, once it writes its output.
pid_t running_ffmpeg(const fs::path& data, const LongProxy& p) {
  pid_t pgid = 0;
  EXPECT_TRUE(eventually(
      [&] {
        const auto groups = recorded_groups(data, "ffmpeg");
        if (groups.empty() || openers(p.output()) == 0) return false;
        pgid = groups.back();
        return true;
      },
      60s));
  return pgid;
}

TEST(ChildProgramExitTest, AKilledRunsFfmpegIsEndedBeforeItsJobRunsAgain) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const LongProxy proxy = long_proxy(dir.path());
  pid_t orphan = 0;
  std::string id;
  {
    HarnessProcess h(data);
    id = submit(h, proxy);
    orphan = running_ffmpeg(data, proxy);
    ASSERT_GT(orphan, 0);
    h.kill_hard();
  }
  // Nothing has ended it yet: it is still writing the output.
  ASSERT_TRUE(platform::group_has_live_members(orphan));

  HarnessProcess h(data);
  ASSERT_TRUE(is_ok(h.call("get_job_queue_stats")));
  EXPECT_FALSE(platform::group_has_live_members(orphan));
  // The job runs again, with one ffmpeg writing its output.
  const pid_t second = running_ffmpeg(data, proxy);
  EXPECT_NE(second, orphan);
  EXPECT_EQ(openers(proxy.output()), 1);
  EXPECT_EQ(job_status(h, id), "running");

  // A quit ends the new one too and leaves the job for the next start.
  EXPECT_EQ(h.finish(10s), 0) << h.stderr_text();
  EXPECT_FALSE(platform::group_has_live_members(second));
  EXPECT_EQ(openers(proxy.output()), 0);
  HarnessProcess again(data);
  const std::string status = job_status(again, id);
  EXPECT_TRUE(status == "queued" || status == "running") << status;
  ASSERT_TRUE(is_ok(again.call("cancel_job", {{"jobId", id}})));
  EXPECT_TRUE(again.call_until("get_job", {{"jobId", id}},
                               [](const json& r) { return r.contains("ok") && r["ok"].value("status", "") == "cancelled"; }));
  EXPECT_EQ(again.finish(10s), 0);
}

}  // namespace
}  // namespace holvex::test
