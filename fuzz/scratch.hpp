#pragma once
// A scratch folder for the targets whose reader takes files, emptied and refilled for every
// input. scripts/fuzz names one per run in HOLVEX_FUZZ_SCRATCH and removes it afterwards:
// libFuzzer ends its runs with _Exit, so nothing in the process can be relied on to clean up.
// Run by hand without it, the program makes its own below /tmp and removes it on a normal exit.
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
    if (const char* given = std::getenv("HOLVEX_FUZZ_SCRATCH"); given && *given) {
      std::filesystem::path p(given);
      std::error_code ec;
      std::filesystem::create_directories(p, ec);
      if (!std::filesystem::is_directory(p)) std::abort();
      return p;
    }
    std::string tmpl = "/tmp/holvex-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_root(), ec);
    });
    return std::filesystem::path(tmpl);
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
