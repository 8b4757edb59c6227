#include "player/thumbnail.hpp"

#include "offload/layout.hpp"
#include "parser/probe.hpp"
#include "platform/process.hpp"

namespace holvex::player {

namespace fs = std::filesystem;

std::string thumbnail_stem(std::string_view clip_name, std::string_view clip_id) {
  if (auto s = offload::sanitize_folder_name(clip_name); !s.empty()) return s;
  if (auto s = offload::sanitize_folder_name(clip_id); !s.empty()) return s;
  return "clip";
}

Result<fs::path> render_thumbnail(const fs::path& media, const fs::path& folder, const std::string& stem,
                                  const std::string& clip_name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::Ffmpeg("Failed to create thumbnail dir: {}", ec.message()));
  const fs::path out = folder / (stem + ".jpg");
  // An absolute input cannot be taken for an option or a protocol ("concat:", "http:").
  const fs::path input = fs::absolute(media, ec);
  if (ec) return fail(AppError::Ffmpeg("Failed to spawn ffmpeg: {}", ec.message()));
  auto run = platform::run_process(platform::ffmpeg_program(),
                                   {"-loglevel", "level+info", "-i", input.string(), "-vf",
                                    "select=eq(n\\,0),scale=320:-1", "-frames:v", "1", "-y", out.string()});
  if (!run) return fail(AppError::Ffmpeg("Failed to spawn ffmpeg: {}", run.error().detail()));
  if (run->exit_code != 0) {
    const std::string status =
        run->exit_code < 0 ? std::string("signal") : fmt::format("exit code: {}", run->exit_code);
    return fail(AppError::Ffmpeg("FFmpeg exited with status {} for {}", status, clip_name));
  }
  if (!fs::exists(out, ec)) return fail(AppError::Ffmpeg("Thumbnail was not generated for {}", clip_name));
  return out;
}

}  // namespace holvex::player
