/*
 * Prepares the process for the application build: legacy data folders are renamed to the current
 * identifier, the executable's folder may go first on PATH, and FFmpeg's devices are registered. A
 * failed move ends up as a note in the answer. The PATH step changes the whole process's
 * environment, so it belongs before other threads read it.
 */
#include "app/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "fmt/format.h"

namespace holvex::app {

namespace fs = std::filesystem;

std::vector<fs::path> legacy_base_folders() {
  return {base::AppPaths::xdg_data_home(), base::AppPaths::xdg_config_home()};
}

std::vector<std::string> migrate_legacy_data_dirs(std::vector<fs::path> bases) {
  // unique drops only neighbours, hence the sort; when both variables name one folder, a kept
  // legacy folder would otherwise be noted twice.
  std::sort(bases.begin(), bases.end());
  bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
  std::vector<std::string> notes;
  for (const auto& base : bases) {
    if (base.empty()) continue;
    const fs::path old_dir = base / base::kLegacyIdentifier;
    const fs::path new_dir = base / base::kAppIdentifier;
    if (!base::path_exists_no_follow(old_dir)) continue;
    if (base::path_exists_no_follow(new_dir)) {
      std::error_code ec;
      // A new folder with only dot entries gives way to the legacy one: with just ".cache" it is
      // removed, with "app.db" it stays. A read error counts as in use, so a folder that could not
      // be listed is not deleted.
      bool only_hidden = true;
      fs::directory_iterator it(new_dir, ec);
      if (ec) only_hidden = false;
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->path().filename().string().starts_with(".")) {
          only_hidden = false;
          break;
        }
      }
      if (ec) only_hidden = false;
      if (!only_hidden) {
        notes.push_back(fmt::format("kept {} (both {} and {} exist)", old_dir.string(), base::kLegacyIdentifier,
                                    base::kAppIdentifier));
        continue;
      }
      // The error is dropped because a folder left non-empty makes the rename below fail, and that
      // is noted.
      std::error_code rm;
      fs::remove_all(new_dir, rm);
    }
    std::error_code mv;
    fs::rename(old_dir, new_dir, mv);
    if (mv) notes.push_back(fmt::format("could not move {}: {}", old_dir.string(), mv.message()));
    else notes.push_back(fmt::format("moved {} -> {}", old_dir.string(), new_dir.string()));
  }
  return notes;
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

void put_ffmpeg_dir_first_on_path(const fs::path& exe_dir) {
  if (exe_dir.empty()) return;
  if (!base::is_file(exe_dir / "ffmpeg")) return;
  const std::string dir = exe_dir.string();
  // A folder holding the separator cannot be written into PATH.
  if (dir.find(':') != std::string::npos) return;
  // An unset or empty PATH gives the folder alone; a trailing colon would add the current folder
  // to the search.
  std::string value = dir;
  if (const char* cur = std::getenv("PATH"); cur && *cur) value += std::string(":") + cur;
  ::setenv("PATH", value.c_str(), 1);
}

std::optional<std::string> init_ffmpeg() {
  avdevice_register_all();
  return std::nullopt;
}

}  // namespace holvex::app
