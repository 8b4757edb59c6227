#pragma once
// Shared pieces of the QC tests: fake ffmpeg and ffprobe programs first on PATH (their
// output and exit code set by the test, their arguments recorded), one-check profiles, and
// the clips the real programs measure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "qc/records.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::qc::testing {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

inline std::string original_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

// `ffmpeg` and `ffprobe` scripts in a folder put first on PATH for the object's life. Each
// gives what set() gave it (ffprobe on its standard output, ffmpeg into the file its last
// argument names) and records its arguments one a line. The program's scratch files go to
// that folder too (TMPDIR).
class FakeTools {
public:
  FakeTools() : path_("PATH", dir_.path().string() + ":" + original_path()), tmp_("TMPDIR", dir_.path().string()) {
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      const fs::path script = dir_.path() / name;
      write_file(script,
                 "#!/bin/sh\n"
                 "d=$(dirname \"$0\"); n=$(basename \"$0\")\n"
                 ": > \"$d/$n.args\"; echo run >> \"$d/$n.runs\"\n"
                 "s=; l=-\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/$n.args\"; l=$a;"
                 " [ \"$a\" = copy ] && [ -f \"$d/$n.copy.code\" ] && s=.copy; done\n"
                 // ffmpeg writes its output where its last argument says; ffprobe prints it.
                 "[ \"$n\" = ffprobe ] && l=-\n"
                 "[ \"$l\" = - ] || : > \"$l\"\n"
                 "if [ -f \"$d/$n$s.out\" ]; then if [ \"$l\" = - ]; then cat \"$d/$n$s.out\";"
                 " else cat \"$d/$n$s.out\" > \"$l\"; fi; fi\n"
                 "[ -f \"$d/$n$s.err\" ] && cat \"$d/$n$s.err\" >&2\n"
                 "exit \"$(cat \"$d/$n$s.code\" 2>/dev/null || echo 0)\"\n");
      ::chmod(script.c_str(), 0755);
    }
    // Until set() says otherwise, ffprobe finds a picture and a sound in any file.
    write_file(dir_.path() / "ffprobe.out",
               R"({"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio","codec_name":"pcm_s16le"}]})");
  }
  void set(const std::string& program, const std::string& out, const std::string& err, int code = 0) {
    fs::remove(args_file(program));
    fs::remove(dir_.path() / (program + ".runs"));
    for (const char* ext : {".copy.out", ".copy.err", ".copy.code"}) fs::remove(dir_.path() / (program + ext));
    write_file(dir_.path() / (program + ".out"), out);
    write_file(dir_.path() / (program + ".err"), err);
    write_file(dir_.path() / (program + ".code"), std::to_string(code));
  }
  // What the program answers instead when its arguments hold "copy" (until the next set()).
  void set_when_copying(const std::string& program, const std::string& out, const std::string& err, int code = 0) {
    write_file(dir_.path() / (program + ".copy.out"), out);
    write_file(dir_.path() / (program + ".copy.err"), err);
    write_file(dir_.path() / (program + ".copy.code"), std::to_string(code));
  }

  // The arguments of the last run, or nothing when the program did not run since set().
  std::optional<std::vector<std::string>> args(const std::string& program) const {
    if (!fs::exists(args_file(program))) return std::nullopt;
    std::vector<std::string> out;
    std::ifstream in(args_file(program));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  const fs::path& folder() const { return dir_.path(); }

  // How many times the program ran since set().
  std::size_t runs(const std::string& program) const {
    std::ifstream in(dir_.path() / (program + ".runs"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

private:
  fs::path args_file(const std::string& program) const { return dir_.path() / (program + ".args"); }
  test::TempDir dir_{"holvex-qc-tools"};
  test::EnvGuard path_;
  test::EnvGuard tmp_;
};

// A profile that enables one check with these parameters.
inline QcProfile one_check(const std::string& check_id, json params = json::object()) {
  return QcProfile{"one", "One", "", {{check_id, true, std::move(params)}}};
}

// Clips made by the real ffmpeg.
inline void make_clip(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  auto run = platform::run_process("ffmpeg", args);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
}

// 5 s of white at 25 fps with four 0.4 s black gaps, no audio.
inline void make_black_gap_clip(const fs::path& out) {
  make_clip({"-f", "lavfi", "-i", "color=c=white:s=320x240:r=25:d=5", "-vf",
             "drawbox=t=fill:c=black:enable='between(t,0.5,0.9)+between(t,1.5,1.9)+between(t,2.5,2.9)+"
             "between(t,3.5,3.9)'",
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
}

}  // namespace holvex::qc::testing
