#pragma once
// Helpers of the hash-list tests: digests computed straight from the libraries (independent
// of the code under test). Files and schema validation come from the test kit.
#include <openssl/evp.h>
#include <xxhash.h>

#include <array>
#include <string>
#include <vector>

#include "support/ascmhl_schema.hpp"
#include "support/files.hpp"

#include <fmt/format.h>

namespace holvex::test {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

inline std::string ref_md5_hex(const std::string& bytes) {
  std::array<unsigned char, 16> md{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_md5(), nullptr);
  std::string out;
  for (auto b : md) out += fmt::format("{:02x}", b);
  return out;
}

inline std::string ref_xxh128_hex(const std::string& bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return fmt::format("{:016x}{:016x}", h.high64, h.low64);
}

inline std::string ref_unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace holvex::test
