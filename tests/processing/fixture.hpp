#pragma once
// Pieces of the processing tests: fake ffmpeg programs put first on PATH, and small clips
// made by Debian's ffmpeg, copied under the names a test needs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parser/fixture.hpp"
#include "player/media.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {

// A folder holding one program named "ffmpeg" (a shell script), first on PATH while the
// object lives. Each run appends its arguments as one line to runs.log.
class FakeFfmpeg {
public:
  explicit FakeFfmpeg(const std::string& body)
      : path_("PATH", dir_.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    write_script(dir_.path() / "ffmpeg", "echo \"$*\" >> '" + log().string() + "'\n" + body);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path log() const { return dir_.path() / "runs.log"; }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // PATH with this folder first, for a child process.
  static std::string path_value() { return std::getenv("PATH"); }

private:
  TempDir dir_;
  EnvGuard path_;
};

// A stand-in's output: "out" written to its last argument when that is a path under `under`
// (the test's own folder). A probe's last argument ("-encoders") is not one: written in the
// working folder, it once landed in the checkout.
inline std::string write_last_argument_under(const std::filesystem::path& under) {
  return "for last; do :; done\ncase \"$last\" in '" + under.string() + "'/*) printf out > \"$last\";; esac\n";
}
// Whether `written` (what ffmpeg was told to write) is a run's own hidden name beside
// `output`: ".STEM.<random>.part.EXT" in the same folder.
inline bool is_partial_name_of(const std::string& written, const std::filesystem::path& output) {
  const std::filesystem::path w(written);
  const std::string name = w.filename().string();
  return w.parent_path() == output.parent_path() && name.starts_with("." + output.stem().string() + ".") &&
         name.ends_with(".part" + output.extension().string()) &&
         name.size() > output.stem().string().size() + 2 + 5 + output.extension().string().size();
}
// The last word of a logged ffmpeg run (its output).
inline std::string last_word(const std::string& run) { return run.substr(run.rfind(' ') + 1); }

// A copy of a cached clip at `to`.
inline std::filesystem::path copy_clip(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

// One second of 25 fps MPEG-2 with 48 kHz PCM, in QuickTime and in MXF.
inline std::filesystem::path clip_with_pcm_mov() {
  return test_media("pcm-320x180-25.mov",
                    {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=1", "-t", "1", "-c:v", "mpeg2video", "-c:a",
                     "pcm_s16le"});
}
inline std::filesystem::path clip_with_pcm_mxf() {
  return test_media("pcm-320x180-25.mxf",
                    {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=1", "-t", "1", "-c:v", "mpeg2video", "-c:a",
                     "pcm_s16le"});
}

// ffprobe's one entry for a file ("format=format_name", "stream=codec_name" of stream a:0).
inline std::string probe_entry(const std::filesystem::path& file, const std::vector<std::string>& select) {
  std::vector<std::string> args = {"-v", "error"};
  args.insert(args.end(), select.begin(), select.end());
  args.insert(args.end(), {"-of", "default=noprint_wrappers=1:nokey=1", file.string()});
  auto r = platform::run_process("ffprobe", args);
  if (!r || r->exit_code != 0) return "";
  // The first line: an MPEG-TS lists each stream a second time under its program.
  auto text = r->stdout_text.substr(0, r->stdout_text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace holvex::test
