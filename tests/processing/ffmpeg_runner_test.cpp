#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "processing/fixture.hpp"
#include "processing/mod.hpp"
#include "processing/proxy.hpp"
#include "support/log_capture.hpp"

namespace holvex::processing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeFfmpeg;

struct Reports {
  std::vector<double> seen;
  ProgressCallback callback() {
    return [this](double p) { seen.push_back(p); };
  }
};

TEST(RunFfmpeg, FailuresCarryWhatFfmpegSaid) {
  // Of a long standard error its first and last 64 KiB are kept, with the count between.
  const std::string kept = std::string(64 << 10, 'x') + "\n[\u2026 917504 bytes left out \u2026]\n" +
                           std::string(64 << 10, 'x');
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      // Both pipes full at once must not stall the runner.
      {"exit 1 after 1 MiB on each pipe",
       "head -c 1048576 /dev/zero | tr '\\0' o\nhead -c 1048576 /dev/zero | tr '\\0' x >&2\nexit 1",
       "Processing error: FFmpeg failed: " + kept},
      {"invalid UTF-8 is replaced", "printf 'bad \\377 byte\\nsecond line\\n' >&2; exit 2",
       "Processing error: FFmpeg failed: bad \xEF\xBF\xBD byte\nsecond line\n"},
      {"ended by a signal", "kill -9 $$", "Processing error: FFmpeg failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFfmpeg fake(c.body);
    Reports reports;
    auto r = run_ffmpeg({"-y"}, reports.callback());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message() == c.expected) << r.error().message().substr(0, 200);
    EXPECT_TRUE(reports.seen.empty());
  }
}

TEST(RunFfmpeg, NoFfmpegOnPath) {
  test::TempDir empty;
  test::EnvGuard path("PATH", empty.path().string());
  Reports reports;
  auto r = run_ffmpeg({"-version"}, reports.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Processing error: FFmpeg execution failed: No such file or directory");
}

TEST(RunFfmpeg, SuccessReportsOneHundredOnceAfterExitWithTheArgumentsUnchanged) {
  test::TempDir work;
  const fs::path done = work.path() / "exited";
  FakeFfmpeg fake("sleep 0.2; printf '%s\\n' \"$@\" > '" + (work.path() / "argv").string() + "'; touch '" +
                  done.string() + "'");
  test::LogCapture log("holvex_lib::processing::proxy");
  std::vector<double> seen;
  bool exited_first = false;
  const std::vector<std::string> args = {"-y", "-i", "a \"quoted\" \\ name", ""};
  auto r = run_ffmpeg(args, [&](double p) {
    seen.push_back(p);
    exited_first = fs::exists(done);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, std::vector<double>{100.0});
  EXPECT_TRUE(exited_first);
  EXPECT_EQ(test::read_file(work.path() / "argv"), "-y\n-i\na \"quoted\" \\ name\n\n");
  EXPECT_TRUE(log.has(R"(Running ffmpeg with args: ["-y", "-i", "a \"quoted\" \\ name", ""])"));
}

TEST(RunFfmpeg, CancelEndsFfmpeg) {
  struct Case {
    const char* what;
    std::string body;
    std::chrono::milliseconds at_least;
  };
  // One that ends on SIGTERM, and one that ignores it until SIGKILL 5 s later.
  const Case cases[] = {{"ends on SIGTERM", "sleep 60", 0ms}, {"ignores SIGTERM", "trap '' TERM; sleep 60", 4500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFfmpeg fake(c.body);
    std::atomic<bool> cancel{false};
    std::thread raiser([&] {
      std::this_thread::sleep_for(300ms);
      cancel.store(true);
    });
    Reports reports;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_ffmpeg({"-y"}, reports.callback(), &cancel);
    const auto took = std::chrono::steady_clock::now() - t0 - 300ms;
    raiser.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().message(), "Processing cancelled");
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 2000ms);
    EXPECT_TRUE(reports.seen.empty());
  }
  // Raised before the start: ffmpeg is not started at all.
  FakeFfmpeg fake("exit 0");
  std::atomic<bool> raised{true};
  auto r = run_ffmpeg({"-y"}, {}, &raised);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(fake.runs().empty());
}

TEST(ProcessingResult, SizeOfTheOutputOrNotFound) {
  test::TempDir work;
  const fs::path out = work.path() / "clip.mov";
  test::write_file(out, std::string(1234, 'm'));
  auto r = processing_result_for_output(out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(to_json_text(serialize_processing_result(*r)),
            R"({"output_path":")" + out.string() + R"(","file_size":1234,"duration_secs":0.0})");

  auto missing = processing_result_for_output(work.path() / "nothing.mov");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Processing error: Output file not found: No such file or directory");
}

TEST(ProcessingBodies, AnFfmpegThatWritesNothingFailsTheJob) {
  FakeFfmpeg fake("exit 0");
  test::TempDir work;
  test::write_file(work.path() / "in" / "clip.mxf", "media");
  Reports reports;
  auto r = run_rewrap(work.path() / "in" / "clip.mxf", work.path() / "out", "mov", reports.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Processing error: Output file not found: No such file or directory");
  EXPECT_EQ(reports.seen, std::vector<double>{100.0});
  EXPECT_TRUE(fs::is_directory(work.path() / "out")) << "the folder is made before ffmpeg runs";
}

// A run that fails after writing part of its output leaves no file behind, whatever the job;
// its error ends with ffmpeg's last 20 lines and the log has them all. A file the failed run
// never touched stays.
TEST(ProcessingFailures, LastLines) {
  const std::tuple<const char*, std::size_t, const char*> cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"}, {"a\nb\nc", 2, "b\nc"}, {"a\nb\n", 5, "a\nb\n"},
      {"", 3, ""},                 {"\n\n", 1, "\n"},      {"one", 1, "one"}};
  for (const auto& [text, count, out] : cases) EXPECT_EQ(last_lines(text, count), out) << text;
}

TEST(ProcessingFailures, AFailedRunRemovesItsPartialOutput) {
  test::TempDir dir;
  const fs::path source = dir.path() / "A001C003.mov";
  test::write_file(source, "not read by the fake");
  test::FakeFfmpeg fake(
      "for last; do :; done\n"
      "case \"$*\" in *-encoders*|*-f\\ null*) exit 1;; esac\n"
      "if [ -f \"$last.keep\" ]; then exit 1; fi\n"
      "printf partial > \"$last\"\n"
      "i=1; while [ $i -le 30 ]; do echo \"ffmpeg line $i\" >&2; i=$((i+1)); done\n"
      "exit 1");
  std::string last20;
  for (int i = 11; i <= 30; ++i) last20 += "ffmpeg line " + std::to_string(i) + "\n";
  struct Case {
    std::string type;
    json extra;
    std::string output;
  };
  const Case cases[] = {
      {"rewrap", {{"target_container", "mxf"}}, "A001C003.mxf"},
      {"audio_extract", {{"config", {{"format", "Wav24"}}}}, "A001C003.wav"},
      {"proxy", {{"config", {{"codec", "h264"}, {"container", "mp4"}, {"gpu_encode", "SoftwareOnly"}}}},
       "A001C003_proxy.mp4"},
      {"transcode", {{"config", {{"codec", "prores_ks"}, {"container", "mov"}, {"gpu_encode", "SoftwareOnly"},
                                   {"extra_args", json::array()}}}},
       "A001C003_transcode.mov"},
      {"watermark", {{"config", json::object()}}, "A001C003_watermark.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path out = dir.path() / c.type;
    json payload = {{"source_file", source.string()}, {"dest_dir", out.string()}};
    payload.update(c.extra);
    test::LogCapture log("holvex_lib::processing::proxy");
    auto r = run_processing_job(c.type, payload, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Processing error: FFmpeg failed: " + last20);
    EXPECT_FALSE(fs::exists(out / c.output));
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("ffmpeg line 1\n") != std::string::npos && l.find("ffmpeg line 30\n") != std::string::npos;
    })) << "the whole standard error is logged";

    // An earlier output that this failing run never opened is kept.
    test::write_file(out / c.output, "an earlier good output");
    test::write_file(out / (c.output + ".keep"), "");
    ASSERT_FALSE(run_processing_job(c.type, payload, nullptr));
    EXPECT_EQ(test::read_file(out / c.output), "an earlier good output");
  }
}

}  // namespace
}  // namespace holvex::processing
