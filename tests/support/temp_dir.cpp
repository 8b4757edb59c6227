/*
 * Claims a folder by creating it under a random name, up to 100 tries since an existing name makes
 * create_directory return false, and removes it in the destructor without throwing.
 */
#include "support/temp_dir.hpp"

#include <random>
#include <stdexcept>

namespace holvex::test {

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / (prefix + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace holvex::test
