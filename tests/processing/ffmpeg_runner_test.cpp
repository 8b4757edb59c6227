/*
 * Checks how ffmpeg is run and what the processing jobs do with its outcome: error texts,
 * progress, cancelling, partial files and output names. Most tests replace ffmpeg with a small
 * shell script through FakeFfmpeg, which lets them choose the exit code, the output and the
 * timing; one uses the real program to have two encodes overlap. The first tests call run_ffmpeg
 * directly, and the later ones mostly go through run_processing_job with a JSON payload, as a job
 * of any type would. Several scripts and threads wait for each other, so the order of signals,
 * joins and assertions matters there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "base/utf8.hpp"
#include "processing/fixture.hpp"
#include "processing/mod.hpp"
#include "processing/proxy.hpp"
#include "player/media.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace holvex::processing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeFfmpeg;

// Collects the progress values in the order they arrive. The callback holds a pointer to this
// object, so the object must stay in place until the run is over.
struct Reports {
  std::vector<double> seen;
  ProgressCallback callback() {
    return [this](double p) { seen.push_back(p); };
  }
};

// The count in the middle follows from the sizes: 1 MiB is 1048576 bytes, the two kept ends are
// 65536 each, and 1048576 - 131072 leaves 917504.
TEST(RunFfmpeg, FailuresCarryWhatFfmpegSaid) {
  // Of a long standard error its first and last 64 KiB are kept, with the count between.
  const std::string kept = std::string(64 << 10, 'x') + "\n[\u2026 917504 bytes left out \u2026]\n" +
                           std::string(64 << 10, 'x');
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
  };
  // The flood of "o" on standard output must not show up in the message, which is built from
  // standard error. The shell's \377 is a lone 0xFF byte, which comes back as EF BF BD, the
  // replacement character. The script that kills itself has no exit code and says nothing, so its
  // message ends after the prefix.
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
    // Compared inside EXPECT_TRUE so that a mismatch prints the first 200 bytes and not two texts
    // of more than 128 KiB.
    EXPECT_TRUE(r.error().message() == c.expected) << r.error().message().substr(0, 200);
    EXPECT_TRUE(reports.seen.empty());
  }
}

TEST(RunFfmpeg, NoFfmpegOnPath) {
  test::TempDir empty;
  // With PATH set to an empty folder the program cannot be found, which is a failure to start and
  // has a different prefix from a run that failed. The guard is declared after the folder and so
  // is destroyed before it.
  test::EnvGuard path("PATH", empty.path().string());
  Reports reports;
  auto r = run_ffmpeg({"-version"}, reports.callback());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Processing error: FFmpeg execution failed: No such file or directory");
}

TEST(RunFfmpeg, SuccessReportsOneHundredOnceAfterExitWithTheArgumentsUnchanged) {
  test::TempDir work;
  const fs::path done = work.path() / "exited";
  // The marker file is touched by the script's last command, after a short sleep. A progress
  // report sent while the script still runs would therefore find no marker.
  FakeFfmpeg fake("sleep 0.2; printf '%s\\n' \"$@\" > '" + (work.path() / "argv").string() + "'; touch '" +
                  done.string() + "'");
  test::LogCapture log("holvex_lib::processing::proxy");
  std::vector<double> seen;
  bool exited_first = false;
  // A space, quotes, a backslash and an empty argument would be changed or lost if the arguments
  // passed through a shell or were joined into one string.
  const std::vector<std::string> args = {"-y", "-i", "a \"quoted\" \\ name", ""};
  auto r = run_ffmpeg(args, [&](double p) {
    // Runs inside run_ffmpeg, so looking for the marker at this moment shows whether the script
    // had already reached its end.
    seen.push_back(p);
    exited_first = fs::exists(done);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, std::vector<double>{100.0});
  EXPECT_TRUE(exited_first);
  // One argument a line; the blank line at the end is the empty fourth argument.
  EXPECT_EQ(test::read_file(work.path() / "argv"), "-y\n-i\na \"quoted\" \\ name\n\n");
  // The log quotes and escapes each argument, so their borders can be seen even with spaces or an
  // empty one.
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
    // Cancels from another thread after 300 ms, when the script should be running, because
    // run_ffmpeg blocks this thread.
    std::thread raiser([&] {
      std::this_thread::sleep_for(300ms);
      cancel.store(true);
    });
    Reports reports;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_ffmpeg({"-y"}, reports.callback(), &cancel);
    // The raiser's 300 ms are taken off, so this is the time from the cancel to the return. A run
    // of 5.3 s in all counts as 5.0 s, within the 4.5 to 6.5 s allowed for the script that ignores
    // SIGTERM.
    const auto took = std::chrono::steady_clock::now() - t0 - 300ms;
    // Joined before the first ASSERT: that macro returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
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
  // The script would exit with 0, so a cancelled result here can only come from the flag having
  // been looked at first. The empty callback shows that a caller may do without progress.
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
  // The size is read from the file on disk. The function is given just a path, and the duration
  // comes out as 0.0.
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
  // ffmpeg exited with 0, so 100 was reported although the job then failed on the absent output. A
  // caller must take success from the result and not from the progress.
  EXPECT_EQ(reports.seen, std::vector<double>{100.0});
  EXPECT_TRUE(fs::is_directory(work.path() / "out")) << "the folder is made before ffmpeg runs";
}

// A run that fails after writing part of its output leaves no file behind, whatever the job;
// its error ends with ffmpeg's last 20 lines and the log has them all. A file the failed run
// never touched stays.
TEST(ProcessingFailures, LastLines) {
  // A newline at the end belongs to the last line and does not start another, so "a\nb\nc\n" with
  // 2 gives "b\nc\n". Asking for more lines than there are gives the whole text.
  const std::tuple<const char*, std::size_t, const char*> cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"}, {"a\nb\nc", 2, "b\nc"}, {"a\nb\n", 5, "a\nb\n"},
      {"", 3, ""},                 {"\n\n", 1, "\n"},      {"one", 1, "one"}};
  for (const auto& [text, count, out] : cases) EXPECT_EQ(last_lines(text, count), out) << text;
}

TEST(ProcessingFailures, AFailedRunRemovesItsPartialOutput) {
  test::TempDir dir;
  const fs::path source = dir.path() / "A001C003.mov";
  test::write_file(source, "not read by the fake");
  // The empty loop leaves the last argument, the output path, in $last. Requests for the encoder
  // list and trial runs into the null output fail first, so they write no file. With a ".keep"
  // file beside its output path the script fails before writing; otherwise it writes a partial
  // output and 30 lines of error, then fails.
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
  // The rewrap and the audio extraction keep the source's stem, while the other three add their
  // type to it. The watermark job is given no container and comes out as MOV.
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
    // The second failure must not take away or change the file that an earlier run left under this
    // name.
    EXPECT_EQ(test::read_file(out / c.output), "an earlier good output");
  }
}

}  // namespace
}  // namespace holvex::processing

namespace holvex::processing {
namespace {

// The height follows from the width at 16:9, so 1920 gives 1080 and 320 gives 180. The size is
// what tells two jobs of one source apart, in the picture as well as in the scale filter's text.
json proxy_payload(const fs::path& source, const fs::path& out, int width) {
  return {{"source_file", source.string()},
          {"dest_dir", out.string()},
          {"config", {{"codec", "h264"}, {"container", "mp4"}, {"gpu_encode", "SoftwareOnly"}, {"width", width},
                      {"height", width * 9 / 16}, {"preset", "ultrafast"}}}};
}

// Two jobs of one source into one folder with different sizes, at once: at most one answers
// the output's name, the other a name apart, and each file is the job's that reports it.
TEST(ProcessingOutputs, TwoJobsIntoOneOutputEachReportTheirOwnFile) {
  const auto width_of = [](const ojson& r) {
    return test::probe_entry(r["output_path"].get<std::string>(), {"-select_streams", "v:0", "-show_entries", "stream=width"});
  };
  // Sorted because a directory is listed in no fixed order.
  const auto names_in = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Real ffmpeg, the two runs overlapping as the queue's workers would run them.
  {
    test::TempDir dir;
    const fs::path source = test::copy_clip(test::clip_1918(), dir.path() / "A001C001.mp4");
    const fs::path out = dir.path() / "proxies";
    // Both results start as failures, so a thread that never stored an answer is caught by the
    // assertions below. Each thread writes to its own variable, and they are read after the joins.
    Result<ojson> big = fail(AppError::Internal("not run")), small = big;
    std::thread a([&] { big = run_processing_job("proxy", proxy_payload(source, out, 1920), nullptr); });
    std::thread b([&] { small = run_processing_job("proxy", proxy_payload(source, out, 320), nullptr); });
    a.join();
    b.join();
    ASSERT_TRUE(big) << big.error().message();
    ASSERT_TRUE(small) << small.error().message();
    // Which job gets the plain name depends on timing, so the test asks just that the names
    // differ. The widths then show whether one job overwrote or reported the other's file.
    EXPECT_NE((*big)["output_path"], (*small)["output_path"]);
    EXPECT_EQ(width_of(*big), "1920");
    EXPECT_EQ(width_of(*small), "320");
    for (const auto* r : {&big, &small})
      EXPECT_EQ((**r)["file_size"].get<std::uint64_t>(), fs::file_size((**r)["output_path"].get<std::string>()));
    // The exact list also shows that neither run left a working file in the folder.
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"A001C001_proxy.mp4", "A001C001_proxy_2.mp4"}));
  }
  // Both runs finished before either is put in place: the rename decides, never replacing.
  {
    test::TempDir dir;
    const fs::path out = dir.path() / "proxies";
    // The script writes its own arguments as the output, so the file says which job made it. It
    // then leaves a ".ran" marker and waits for the "go" file, which holds both runs at the point
    // where their outputs are written but not yet finished.
    test::FakeFfmpeg fake("for last; do :; done\n"
                          "case \"$*\" in *-encoders*|*-f\\ null*) exit 1;; esac\n"
                          "printf \"%s\" \"$*\" > \"$last\"\n"
                          ": > \"$last.ran\"\n"
                          "while [ ! -e '" + (dir.path() / "go").string() + "' ]; do sleep 0.01; done\n"
                          "exit 0");
    test::write_file(dir.path() / "A001C001.mp4", "not read by the fake");
    const fs::path source = dir.path() / "A001C001.mp4";
    Result<ojson> first = fail(AppError::Internal("not run")), second = first;
    std::thread a([&] { first = run_processing_job("proxy", proxy_payload(source, out, 1920), nullptr); });
    std::thread b([&] { second = run_processing_job("proxy", proxy_payload(source, out, 320), nullptr); });
    // Waits until both markers are there. The error code keeps the listing from throwing while the
    // jobs have not made the folder yet.
    const bool both_ran = test::eventually([&] {
      std::error_code ec;
      int ran = 0;
      for (const auto& e : fs::directory_iterator(out, ec))
        if (e.path().extension() == ".ran") ++ran;
      return ran == 2;
    });
    // Written even when the wait failed, and before any assertion: without it the scripts would
    // loop on and the joins would never return.
    test::write_file(dir.path() / "go", "");
    a.join();
    b.join();
    ASSERT_TRUE(both_ran);
    ASSERT_TRUE(first && second);
    // The reported file must hold the scale of the job that reports it, and its size must be that
    // of this very text.
    for (const auto& [r, scale] : {std::pair{&first, "scale=1920:1080"}, std::pair{&second, "scale=320:180"}}) {
      const std::string content = test::read_file((**r)["output_path"].get<std::string>());
      EXPECT_NE(content.find(scale), std::string::npos) << content;
      EXPECT_EQ((**r)["file_size"].get<std::uint64_t>(), content.size());
    }
    std::vector<std::string> placed = names_in(out);
    // The markers come from the script, not from the jobs, so they are dropped before the names
    // are compared.
    std::erase_if(placed, [](const std::string& n) { return n.ends_with(".ran"); });
    EXPECT_EQ(placed, (std::vector<std::string>{"A001C001_proxy.mp4", "A001C001_proxy_2.mp4"}));
  }
}

// Something other than a file at the output's path refuses the job before ffmpeg runs: a
// FIFO that would hold ffmpeg for ever, a device reached through a link, a folder. A finished
// file there is kept and the new output named apart.
TEST(ProcessingOutputs, ATakenOutputPathIsRefusedAtOnceAndAFileIsNeverReplaced) {
  // The script in this test would succeed and write "new", so a failed job in the loop must come
  // from the check of the output path.
  test::TempDir dir;
  // The encoder listing (-hide_banner -encoders) writes nothing: its last word is no output.
  test::FakeFfmpeg fake("for last; do :; done\ncase \"$*\" in *-encoders*|*-f\\ null*) exit 1;; esac\n"
                        "printf new > \"$last\"");
  const fs::path source = dir.path() / "A001C001.mp4";
  test::write_file(source, "not read by the fake");
  const fs::path out = dir.path() / "proxies";
  fs::create_directories(out);
  const fs::path output = out / "A001C001_proxy.mp4";
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0); }},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", output); }},
      {"a folder", [&] { fs::create_directory(output); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left. A link is removed itself and not followed, so /dev/null is
    // not touched.
    fs::remove_all(output);
    // An ASSERT inside one of these functions leaves that function and not the test, so the job
    // below would still run if the FIFO could not be made.
    c.make();
    auto r = run_processing_job("proxy", proxy_payload(source, out, 320), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Processing error: Output path is not a regular file: " + output.string());
  }
  // (A process's first proxy may ask ffmpeg for its encoders; no encode ran.)
  for (const auto& run : fake.runs()) EXPECT_FALSE(run.starts_with("-y -i ")) << run;

  // The last case leaves a folder at this path, which has to go before a file can take its place.
  fs::remove_all(output);
  test::write_file(output, "earlier");
  auto again = run_processing_job("proxy", proxy_payload(source, out, 320), nullptr);
  ASSERT_TRUE(again) << again.error().message();
  // The finished file counts as taken, so the new output gets "_2" before its extension and both
  // contents survive.
  EXPECT_EQ((*again)["output_path"], (out / "A001C001_proxy_2.mp4").string());
  EXPECT_EQ(test::read_file(output), "earlier");
  EXPECT_EQ(test::read_file(out / "A001C001_proxy_2.mp4"), "new");
}


// A long source name whose output name still fits: this run's own hidden name and a name
// apart keep within the file system's 255 bytes, the stem cut at a whole character, so the job
// runs as it would for a short name instead of ffmpeg failing on a name too long.
TEST(ProcessingOutputs, LongNamesKeepTheHiddenAndTheNamedApartNameWithinTheBound) {
  test::FakeFfmpeg fake("for last; do :; done\ncase \"$*\" in *-encoders*|*-f\\ null*) exit 1;; esac\n"
                        "printf new > \"$last\"");
  // The first stem has 245 bytes, and "_proxy.mp4" adds 10 to make 255; two more for "_2" would
  // give 257, so that name has to be shortened. The second stem is also 245 bytes: one "x" and 122
  // letters of two bytes each. The third needs no cut, since 200 and the 12 of "_proxy_2.mp4" make
  // 212.
  const struct {
    const char* what;
    std::string stem;
  } cases[] = {
      {"ASCII, the output name 255 bytes", std::string(245, 'L')},
      {"two-byte letters, the cut inside one", "x" + [] {
         std::string s;
         for (int i = 0; i < 122; ++i) s += "\xC3\xA9";
         return s;
       }()},
      {"short enough for every name", std::string(200, 'S')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path source = dir.path() / (c.stem + ".mp4");
    test::write_file(source, "not read by the fake");
    const fs::path out = dir.path() / "proxies";
    const fs::path output = out / (c.stem + "_proxy.mp4");
    // A condition of the test itself: the plain output name fits, so a failure below concerns the
    // names derived from it.
    ASSERT_LE(output.filename().native().size(), 255u);

    auto first = run_processing_job("proxy", proxy_payload(source, out, 320), nullptr);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)["output_path"], output.string());
    // The same job again: the first output is now in the way, which forces a name apart.
    auto second = run_processing_job("proxy", proxy_payload(source, out, 320), nullptr);
    ASSERT_TRUE(second) << second.error().message();
    const fs::path apart((*second)["output_path"].get<std::string>());
    const std::string name = apart.filename().native();
    EXPECT_EQ(apart.parent_path(), out);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with("_2.mp4")) << name;
    // A cut through the middle of a two-byte letter would leave half of it and make the name
    // invalid.
    EXPECT_TRUE(base::is_valid_utf8(name)) << name;
    // Taking off 6 bytes removes "_2.mp4". What remains is compared up to the stem's length,
    // because anything beyond it belongs to the "_proxy" part.
    EXPECT_TRUE(c.stem.starts_with(name.substr(0, std::min(name.size() - 6, c.stem.size())))) << name;
    EXPECT_EQ(test::read_file(output), "new");
    EXPECT_EQ(test::read_file(apart), "new");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    // The two files are the first output and the one named apart.
    EXPECT_EQ(left.size(), 2u) << "no hidden name of a run is left";
  }
}

// A source that is no file is refused before ffmpeg or ffprobe runs, whatever the job: ffmpeg
// opening a FIFO waited for a writer until the job was cancelled, and a device never ends. A
// link to a file is a source like the file.
TEST(ProcessingBodies, ASourceThatIsNoFileIsRefusedAtOnce) {
  test::TempDir dir;
  // This script succeeds for an encode, so a refusal cannot be mistaken for a failed ffmpeg, and
  // the linked file at the end can go through.
  test::FakeFfmpeg fake("for last; do :; done\ncase \"$*\" in *-encoders*|*-f\\ null*) exit 1;; esac\n"
                        "printf new > \"$last\"");
  const fs::path fifo = dir.path() / "A001C001.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir.path() / "A001C002.mov";
  fs::create_symlink("/dev/zero", device);
  const fs::path folder = dir.path() / "A001C003.mov";
  fs::create_directory(folder);
  const fs::path file = dir.path() / "real" / "A001C004.mov";
  test::write_file(file, "not read by the fake");
  const fs::path linked = dir.path() / "A001C004.mov";
  fs::create_symlink(file, linked);
  // One entry for each job type, with the least config it needs. The source check has to hold for
  // all five, since each is started with the same three bad sources.
  const std::pair<std::string, json> jobs[] = {
      {"rewrap", {{"target_container", "mxf"}}},
      {"audio_extract", {{"config", {{"format", "Wav24"}}}}},
      {"proxy", {{"config", {{"codec", "h264"}, {"container", "mp4"}, {"gpu_encode", "SoftwareOnly"}}}}},
      {"transcode", {{"config", {{"codec", "prores_ks"}, {"container", "mov"}, {"gpu_encode", "SoftwareOnly"},
                                   {"extra_args", json::array()}}}}},
      {"watermark", {{"config", json::object()}}},
  };
  for (const auto& [type, extra] : jobs) {
    SCOPED_TRACE(type);
    for (const auto& source : {fifo, device, folder}) {
      SCOPED_TRACE(source.filename().string());
      json payload = {{"source_file", source.string()}, {"dest_dir", (dir.path() / type).string()}};
      payload.update(extra);
      // The message names the path from the payload, so for the device it shows the link and not
      // /dev/zero.
      auto r = run_processing_job(type, payload, nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Processing error: Source is not a regular file: " + source.string());
    }
    // The link to a real file runs into the same folder as the refused sources, which shows that
    // the refusal is about what the link leads to and not about links.
    json payload = {{"source_file", linked.string()}, {"dest_dir", (dir.path() / type).string()}};
    payload.update(extra);
    auto r = run_processing_job(type, payload, nullptr);
    EXPECT_TRUE(r) << r.error().message();
  }
  // Looks through the recorded command lines of all the jobs: none may mention a refused source,
  // not even for a trial run before the encode.
  for (const auto& run : fake.runs())
    for (const auto& refused : {fifo, device, folder}) EXPECT_EQ(run.find(refused.string()), std::string::npos) << run;
}

}  // namespace
}  // namespace holvex::processing
