// The program's end: no child program outlives it, a kill's children are ended by the next
// start before it runs their jobs again, and a quit ends in bounded time with the running
// jobs left for the next start.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>


#include "cloud/moto_fixture.hpp"
#include "platform/child_groups.hpp"
#include "player/media.hpp"
#include "support/child_groups.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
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
  for (const auto& g : recorded_child_groups(data))
    if (fs::path(g.exe).filename() == name) out.push_back(g.pgid);
  return out;
}

// Processes that hold `file` open.
// Processes holding the output open, or the name of a run's own that becomes it ("." STEM
// "." <random> ".part" EXT beside it).
int openers(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  const auto want = fs::weakly_canonical(file, ec);
  const auto writes_it = [&](const fs::path& open) {
    if (open == want) return true;
    const std::string name = open.filename().string();
    return open.parent_path() == want.parent_path() && name.starts_with("." + want.stem().string() + ".") &&
           name.ends_with(".part" + want.extension().string());
  };
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code e2;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", e2)) {
      std::error_code e3;
      if (writes_it(fs::read_symlink(fd.path(), e3))) {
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

// The next start finds the job to run again (queued, or already running); a cancel ends it.
void expect_job_left_for_the_next_start(const fs::path& data, const std::string& id) {
  HarnessProcess again(data);
  const std::string status = job_status(again, id);
  EXPECT_TRUE(status == "queued" || status == "running") << status;
  ASSERT_TRUE(is_ok(again.call("cancel_job", {{"jobId", id}})));
  EXPECT_TRUE(again.call_until("get_job", {{"jobId", id}},
                               [](const json& r) { return r.contains("ok") && r["ok"].value("status", "") == "cancelled"; }));
  EXPECT_EQ(again.finish(10s), 0);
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
  // It ends with the run that started it (a death signal), before any start: it writes the
  // output no longer.
  EXPECT_TRUE(eventually([&] { return !platform::group_has_live_members(orphan); }, 60s));
  EXPECT_TRUE(eventually([&] { return openers(proxy.output()) == 0; }, 60s));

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
  expect_job_left_for_the_next_start(data, id);
}

// A stop signal quits as the end of input does: the running ffmpeg's group is ended, the
// process is gone within seconds with 128 + the signal's number, and the next start finds
// the job to run again.
TEST(ChildProgramExitTest, AStopSignalDuringALongChildEndsItAndQuitsWithinSeconds) {
  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const LongProxy proxy = long_proxy(dir.path());
    std::string id;
    pid_t ffmpeg = 0;
    {
      HarnessProcess h(data);
      id = submit(h, proxy);
      ffmpeg = running_ffmpeg(data, proxy);
      ASSERT_GT(ffmpeg, 0);
      // Standard input stays open: only the signal ends it.
      ASSERT_EQ(::kill(h.pid(), signo), 0);
      EXPECT_EQ(h.wait_exit(10s), 128 + signo) << h.stderr_text();
      EXPECT_NE(h.stderr_text().find("Quitting on signal"), std::string::npos) << h.stderr_text();
    }
    EXPECT_FALSE(platform::group_has_live_members(ffmpeg));
    EXPECT_EQ(openers(proxy.output()), 0);
    expect_job_left_for_the_next_start(data, id);
  }
}

// A health probe runs off the command thread and its program ends with the quit.
TEST(ChildProgramExitTest, AQuitDuringAHealthProbeEndsItsProgram) {
  TempDir dir;
  const fs::path hung = dir.path() / "hung";
  write_file(hung, "#!/bin/sh\necho $$ > \"$0.pid.tmp\" && mv \"$0.pid.tmp\" \"$0.pid\"\nexec sleep 600\n");
  ::chmod(hung.c_str(), 0755);
  HarnessProcess h(dir.path() / "data");
  const long probe = h.send("run_integration_health_check",
                            {{"connectorKey", "editorial.aaf"}, {"configJson", json{{"python_command", hung.string()}}.dump()}});
  ASSERT_TRUE(eventually([&] { return fs::exists(hung.string() + ".pid"); }, 60s));
  const pid_t pid = std::stoi(read_file(hung.string() + ".pid"));
  ASSERT_TRUE(is_ok(h.call("get_cards", json::object(), 5s)));
  EXPECT_EQ(h.finish(10s), 0) << h.stderr_text();
  EXPECT_FALSE(platform::group_has_live_members(pid));
  (void)probe;
}

// A throttled upload waits minutes between its parts: a quit ends that wait, and the next
// start goes on with the upload.
TEST(ChildProgramExitTest, AQuitEndsAThrottledUploadAndTheNextStartResumesIt) {
  if (!MotoS3::available()) GTEST_SKIP() << "moto_server is not installed";
  MotoS3 moto;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path clip = dir.path() / "A001.mov";
  write_file(clip, std::string(20'000'000, 'c'));
  std::string upload;
  {
    HarnessProcess h(data);
    auto provider = h.call("add_cloud_provider", {{"name", "Production"}, {"providerType", "MinIO"},
                                                  {"credentialsJson", moto.credentials_json()},
                                                  {"bucket", "holvex-test"}, {"prefix", "media/"}});
    ASSERT_TRUE(is_ok(provider)) << provider.dump();
    ASSERT_TRUE(is_ok(h.call("set_upload_throttle", {{"enabled", true}, {"maxMbps", 0.5}})));
    auto started = h.call("start_cloud_upload", {{"providerId", provider["ok"]["id"]}, {"localPath", clip.string()},
                                                 {"s3Key", nullptr}, {"metadataJson", nullptr}, {"mhlPath", nullptr}});
    ASSERT_TRUE(is_ok(started)) << started.dump();
    upload = started["ok"]["id"];
    ASSERT_TRUE(h.call_until("get_cloud_upload", {{"uploadId", upload}},
                             [](const json& r) { return r["ok"]["status"] == "uploading"; }));
    EXPECT_EQ(h.finish(10s), 0) << h.stderr_text();
  }
  HarnessProcess again(data);
  EXPECT_TRUE(again.call_until("get_cloud_upload", {{"uploadId", upload}},
                               [](const json& r) { return r["ok"]["status"] == "completed"; }, 60s))
      << again.call("get_cloud_upload", {{"uploadId", upload}}).dump();
  EXPECT_TRUE(again.call("get_cloud_upload", {{"uploadId", upload}})["ok"]["checksum_verified"]);
  EXPECT_EQ(again.finish(10s), 0);
}

// A run waiting on its step's job: a quit stops it with its job and its ffmpeg, and the next
// start fails the run as interrupted.
TEST(ChildProgramExitTest, AQuitStopsABusyWorkflowRunAndTheNextStartFailsIt) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const LongProxy proxy = long_proxy(dir.path());
  std::string execution;
  pid_t ffmpeg = 0;
  {
    HarnessProcess h(data);
    auto workflow = h.call("create_workflow", {{"name", "Dailies"}, {"description", nullptr}});
    ASSERT_TRUE(is_ok(workflow)) << workflow.dump();
    const std::string id = workflow["ok"]["id"];
    ASSERT_TRUE(is_ok(h.call("add_workflow_step", {{"workflowId", id}, {"stepType", "proxy"}, {"name", "Proxy"},
                                                   {"configJson", proxy.payload().dump()}, {"sortOrder", nullptr}})));
    auto run = h.call("start_workflow", {{"workflowId", id}, {"triggerContext", nullptr}});
    ASSERT_TRUE(is_ok(run)) << run.dump();
    execution = run["ok"]["id"];
    ffmpeg = running_ffmpeg(data, proxy);
    ASSERT_GT(ffmpeg, 0);
    EXPECT_EQ(h.finish(10s), 0) << h.stderr_text();
  }
  EXPECT_FALSE(platform::group_has_live_members(ffmpeg));
  HarnessProcess again(data);
  const json run = again.call("get_workflow_execution", {{"executionId", execution}});
  ASSERT_TRUE(is_ok(run)) << run.dump();
  EXPECT_EQ(run["ok"]["status"], "failed");
  EXPECT_EQ(run["ok"]["error_message"], "Interrupted because Holvex closed");
  EXPECT_EQ(again.finish(10s), 0);
}

}  // namespace
}  // namespace holvex::test
