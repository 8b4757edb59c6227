#pragma once
// The program's version, written down once: the project version in CMakeLists.txt reaches
// the code as HOLVEX_VERSION, which nothing but this header reads.
#include <string_view>

namespace holvex::base {

inline constexpr const char kVersion[] = HOLVEX_VERSION;

struct VersionNumbers {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

// "0.2.1" as its three numbers (what a component wanting numbers is handed).
constexpr VersionNumbers version_numbers(std::string_view text = kVersion) {
  VersionNumbers v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t k = 0;
  for (char c : text) {
    if (c == '.') {
      if (++k == 3) break;
    } else if (c >= '0' && c <= '9') {
      *parts[k] = *parts[k] * 10 + static_cast<unsigned>(c - '0');
    } else {
      break;
    }
  }
  return v;
}

}  // namespace holvex::base
