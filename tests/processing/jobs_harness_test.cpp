/*
 * Runs processing jobs and GPU commands through a separate harness process, sending commands and
 * reading back replies, events and stored job state. Cancellation and GPU detection use a scripted
 * ffmpeg, while audio extraction uses the installed one. Where a fake is used, it must be built
 * before the harness, since the child gets its PATH at start. Each test ends by asking the harness
 * to finish and expects exit code 0.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "processing/fixture.hpp"
#include "support/eventually.hpp"
#include "support/harness_process.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The payload travels as JSON text inside the command's arguments, not as a nested object. The
// returned id is what later calls and events are matched by.
std::string submit(HarnessProcess& h, const std::string& type, const json& payload) {
  auto r = h.call("submit_job", {{"jobType", type}, {"payloadJson", payload.dump()}, {"priority", 0}});
  EXPECT_TRUE(is_ok(r)) << r.dump();
  return r["ok"].value("id", "");
}

// A file that does not exist yet gives an empty list, so this can be polled before the script has
// written anything.
std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Gone, or a zombie nobody has reaped yet (it holds nothing).
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing; it only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may hold spaces or parentheses itself, so the last
  // ')' is searched. The state letter is two characters on: in "123 (sleep) Z" the parenthesis is
  // at 10 and Z at 12. Text without a parenthesis counts as gone.
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST(ProcessingJobsThroughTheQueue, CancelEndsFfmpegAndWhatItStarted) {
  TempDir dir;
  // The script writes its own process id here, then appends that of its sleeping child, so a
  // complete file holds two numbers.
  const fs::path pids = dir.path() / "pids";
  // An ffmpeg that ignores SIGTERM, with a child of its own: only SIGKILL to the group ends it.
  FakeFfmpeg fake("trap '' TERM\necho $$ > '" + pids.string() + "'\nsleep 60 &\necho $! >> '" + pids.string() +
                  "'\nwait");
  // Not real media, which is enough because the fake ffmpeg never reads its input.
  write_file(dir.path() / "card" / "clip.mxf", "media");
  HarnessProcess h(dir.path() / "data", {{"PATH", FakeFfmpeg::path_value()}});
  const std::string id =
      submit(h, "rewrap",
             {{"source_file", (dir.path() / "card" / "clip.mxf").string()},
              {"dest_dir", (dir.path() / "out").string()},
              {"target_container", "mov"}});
  // Both ids must be there before the cancel; otherwise the test could miss the child, which is
  // the process a kill of ffmpeg alone would leave running.
  ASSERT_TRUE(eventually([&] { return read_pids(pids).size() == 2; })) << "ffmpeg never started";
  const auto started = read_pids(pids);

  // Taken before the request, so the measured time covers the whole cancellation, the grace period
  // included.
  const auto asked = std::chrono::steady_clock::now();
  const json cancel = h.call("cancel_job", {{"jobId", id}});
  ASSERT_TRUE(is_ok(cancel)) << cancel;
  auto ev = h.wait_event("job-cancelled", 15s);
  ASSERT_TRUE(ev);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(*ev, (json{{"job_id", id}, {"message", "Processing cancelled"}}));
  EXPECT_GE(took, 4500ms) << "SIGTERM was ignored, so SIGKILL came after the grace period";
  // The 5 s grace, then the kill: seconds, not the minute the program would run. The margin is
  // wide: a loaded machine under the sanitizer answered the event 1.4 s after the grace.
  EXPECT_LE(took, 20s);
  // SIGKILL has been sent to the whole group; a loaded machine may take a moment to end them,
  // but none outlives the 20 s the cancel may take.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(20s - (std::chrono::steady_clock::now() - asked));
  // Each process gets what is left of the 20 s, about 14 s if 6 have passed, and at least 200 ms
  // when the time is used up.
  for (pid_t p : started)
    EXPECT_TRUE(eventually([&] { return process_gone(p); }, std::max(left, 200ms))) << p;

  // The event alone is not enough: the stored job must have the cancelled status too.
  const json job = h.call("get_job", {{"jobId", id}});
  ASSERT_TRUE(is_ok(job)) << job;
  EXPECT_EQ(job["ok"]["status"], "cancelled");
  EXPECT_EQ(h.finish(), 0);
}

TEST(ProcessingJobsThroughTheQueue, AudioExtractCompletesAndABadConfigFails) {
  TempDir dir;
  const fs::path clip = copy_clip(clip_with_pcm_mov(), dir.path() / "card" / "A001C003.mov");
  const fs::path out = dir.path() / "out";
  HarnessProcess h(dir.path() / "data");
  const std::string id =
      submit(h, "audio_extract",
             {{"source_file", clip.string()}, {"dest_dir", out.string()}, {"config", {{"format", "Bwf24"}}}});
  auto done = h.wait_event("job-completed", 60s);
  ASSERT_TRUE(done);
  const fs::path wav = out / "A001C003.wav";
  ASSERT_TRUE(fs::exists(wav));
  // result_json is a string, so the expected text is built with the same key order and spacing,
  // and the size is taken from the file on disk.
  const std::string result = R"({"output_path":")" + wav.string() + R"(","file_size":)" +
                             std::to_string(fs::file_size(wav)) + R"(,"duration_secs":0.0})";
  EXPECT_EQ((*done)["job_id"], id);
  EXPECT_EQ((*done)["result_json"], result);
  bool reported_end = false;
  // The event name is tested first, so the progress fields are read only from progress events.
  for (const auto& e : h.events())
    if (e["event"] == "job-progress" && e["payload"]["job_id"] == id && e["payload"]["progress_pct"] == 100.0)
      reported_end = true;
  EXPECT_TRUE(reported_end);
  const json job = h.call("get_job", {{"jobId", id}});
  EXPECT_EQ(job["ok"]["status"], "completed");
  EXPECT_EQ(job["ok"]["result_json"], result);

  // Submitting succeeds even with the unknown format name; the bad setting comes back later as a
  // job-failed event.
  const std::string bad =
      submit(h, "audio_extract",
             {{"source_file", clip.string()}, {"dest_dir", out.string()}, {"config", {{"format", "wav"}}}});
  auto failed = h.wait_event("job-failed", 60s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (json{{"job_id", bad},
                           {"error", "Processing error: The audio extract settings cannot be used: “wav” is not one "
                                     "of Wav24, Bwf24"}}));
  EXPECT_EQ(h.finish(), 0);
}

TEST(GpuCommands, DetectedOnceValidatedOnEveryCall) {
  TempDir dir;
  // Lists a single GPU encoder and fails only the encoder named nope; the space after the name in
  // the pattern keeps longer names from matching.
  FakeFfmpeg fake(
      "if [ \"$2\" = \"-encoders\" ]; then echo ' V....D h264_nvenc           NVIDIA NVENC H.264 encoder'; exit 0; "
      "fi\ncase \"$*\" in *'-c:v nope '*) exit 1;; esac\nexit 0");
  HarnessProcess h(dir.path() / "data", {{"PATH", FakeFfmpeg::path_value()}});
  const std::string expected =
      R"({"encoders":[{"name":"h264_nvenc","codec":"h264","backend":"Nvenc","validated":true}],"preferred_backend":"Nvenc"})";
  EXPECT_EQ(h.call_text("get_gpu_capabilities"), expected);
  // One listing and one test encode. The second request below must leave this count unchanged.
  const auto runs = fake.runs().size();
  EXPECT_EQ(runs, 2u);
  EXPECT_EQ(h.call_text("get_gpu_capabilities"), expected);
  EXPECT_EQ(fake.runs().size(), runs) << "kept, not detected again";

  // Each of these two calls starts one ffmpeg, which takes the log from two runs to four.
  EXPECT_EQ(h.call("validate_gpu_encoder", {{"encoderName", "libx264"}})["ok"], true);
  EXPECT_EQ(h.call("validate_gpu_encoder", {{"encoderName", "nope"}})["ok"], false);
  EXPECT_EQ(fake.runs().size(), runs + 2) << "every validation runs ffmpeg";
  // An argument of the wrong type is refused before ffmpeg is started, so the run count checked
  // after it stays the same.
  EXPECT_EQ(err_of(h.call("validate_gpu_encoder", {{"encoderName", 3}})),
            "invalid args `encoderName` for command `validate_gpu_encoder`: invalid type: integer `3`, expected a "
            "string");
  EXPECT_EQ(fake.runs().size(), runs + 2);
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::test
