#pragma once
// A file system mounted on a folder for the life of the object: a small tmpfs that runs
// full, a ramfs that refuses O_DIRECT, a file bound over another. Needs the right to mount;
// ok() says whether it worked, and tests skip without it.
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

namespace holvex::test {

class ScopedMount {
public:
  // Mounts a fresh file system of `type` (e.g. "tmpfs" with "size=4m") at `at`, made when missing.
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
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool ok() const { return ok_; }

private:
  std::filesystem::path at_;
  bool ok_ = false;
};

}  // namespace holvex::test
