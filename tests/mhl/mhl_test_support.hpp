#pragma once
// Helpers of the hash-list tests: files, schema validation and digests computed straight
// from the libraries (independent of the code under test).
#include <openssl/evp.h>
#include <xxhash.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness_process.hpp"

#include <fmt/format.h>

namespace holvex::test {

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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

// The folder holding the ASC's published schemas.
inline std::filesystem::path ascmhl_schema_dir() {
  if (const char* env = std::getenv("HOLVEX_ASCMHL_XSD_DIR")) return env;
  for (const char* rel : {"../shared/formats/ascmhl", "../../shared/formats/ascmhl"}) {
    const auto p = test::source_dir() / rel;
    if (std::filesystem::exists(p / "ASCMHL.xsd")) return p;
  }
  return "/work/shared/formats/ascmhl";
}

// xmllint's verdict on the file against the schema; empty when valid.
inline std::string schema_errors(const std::filesystem::path& file, const std::string& xsd) {
  const auto schema = ascmhl_schema_dir() / xsd;
  if (!std::filesystem::exists(schema)) return "schema not found: " + schema.string();
  const std::string cmd =
      fmt::format("xmllint --noout --nonet --schema '{}' '{}' 2>&1", schema.string(), file.string());
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = ::pclose(p);
    if (rc == 0) return {};
    return out.empty() ? "xmllint failed" : out;
  }
  return "cannot run xmllint";
}

}  // namespace holvex::test
