#pragma once
// A scratch folder for the targets whose reader takes files: made once per fuzzing process
// (in memory when /dev/shm is there), emptied and refilled for every input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace holvex::fuzz {

inline const std::filesystem::path& scratch_root() {
  static const std::filesystem::path root = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/holvex-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::path p(tmpl);
    // The folder goes when the process ends normally (libFuzzer exits through exit()).
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_root(), ec);
    });
    return p;
  }();
  return root;
}

// An empty folder `name` below the scratch root.
inline std::filesystem::path fresh_dir(std::string_view name) {
  auto dir = scratch_root() / std::string(name);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

// Quietly does nothing where the tree the input asked for is in the way.
inline void put_file(const std::filesystem::path& p, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at the first occurrence of `sep`: the part before and the part after (all
// of it and nothing when there is none).
inline std::pair<std::string_view, std::string_view> split_once(std::string_view in, std::string_view sep) {
  auto at = in.find(sep);
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + sep.size())};
}

}  // namespace holvex::fuzz
