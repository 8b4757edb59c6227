#pragma once
// Fixtures for the verified-copy tests: sources with known bytes and a recording progress
// sink with hooks. Files and mounts come from the test kit (support/files.hpp,
// support/scoped_mount.hpp).
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "offload/copy.hpp"
#include "support/files.hpp"
#include "support/scoped_mount.hpp"

namespace holvex::offload::test_support {

using test::read_file;
using test::ScopedMount;
using test::write_file;

inline std::string random_content(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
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

}  // namespace holvex::offload::test_support
