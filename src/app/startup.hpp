#pragma once
// Process-wide steps done once before the application is built.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace holvex::app {

// Moves "com.holvex.desktop" to "com.dorvanten.holvex" under each base folder (sorted, each
// once); answers one note per legacy folder found. Nothing is ever copied.
std::vector<std::string> migrate_legacy_data_dirs(std::vector<std::filesystem::path> bases);
// The per-user base folders the legacy move looks in ($XDG_DATA_HOME, $XDG_CONFIG_HOME).
std::vector<std::filesystem::path> legacy_base_folders();

// Puts `exe_dir` first on PATH when an "ffmpeg" program lies there; otherwise PATH is untouched.
void put_ffmpeg_dir_first_on_path(const std::filesystem::path& exe_dir);
// The running executable's folder, empty when unknown.
std::filesystem::path executable_dir();

// Registers FFmpeg's input and output devices; an error text when that fails.
std::optional<std::string> init_ffmpeg();

}  // namespace holvex::app
