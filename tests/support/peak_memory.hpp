#pragma once
// How much this process's resident memory grew at its peak, from the moment a watch starts:
// the kernel's peak (VmHWM) is reset then, so what ran before does not count.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "support/files.hpp"

namespace holvex::test {

class PeakMemoryWatch {
public:
  PeakMemoryWatch() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = kib("VmRSS:");
  }
  std::uint64_t growth_bytes() const {
    const auto peak = kib("VmHWM:");
    return (peak - std::min(before_, peak)) * 1024;
  }

private:
  static std::uint64_t kib(const char* field) {
    const std::string status = read_file("/proc/self/status");
    const auto at = status.find(field);
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + std::strlen(field)));
  }
  std::uint64_t before_ = 0;
};

}  // namespace holvex::test
