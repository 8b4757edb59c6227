#pragma once
// Fixtures for the verified-copy tests: sources with known bytes, a recording progress
// sink with hooks, and throwaway mounts for file systems with particular behaviour.
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "offload/copy.hpp"

namespace holvex::offload::test_support {

inline std::string random_content(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts what the copy reports; hooks run on the copying thread after each report.
struct RecordingSink : CopyProgressSink {
  std::uint64_t copied = 0, verified = 0;
  int copied_calls = 0, verified_calls = 0;
  std::function<void(RecordingSink&)> on_copied, on_verified;
  void add_copied(std::uint64_t n) override {
    copied += n;
    ++copied_calls;
    if (on_copied) on_copied(*this);
  }
  void add_verified(std::uint64_t n) override {
    verified += n;
    ++verified_calls;
    if (on_verified) on_verified(*this);
  }
};

// A file system mounted on a folder for the life of the object (needs the right to mount;
// `ok()` says whether it worked).
class ScopedMount {
public:
  ScopedMount(const std::filesystem::path& at, const char* type, const char* options) : at_(at) {
    std::filesystem::create_directories(at);
    ok_ = ::mount(type, at.c_str(), type, 0, options) == 0;
  }
  // Binds `source` (a file) over the file `at`, created empty when missing.
  ScopedMount(const std::filesystem::path& at, const std::filesystem::path& source) : at_(at) {
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at, std::ios::app).close();
    ok_ = ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~ScopedMount() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

private:
  std::filesystem::path at_;
  bool ok_ = false;
};

}  // namespace holvex::offload::test_support
