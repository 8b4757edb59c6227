#include "support/files.hpp"

#include <fstream>

namespace holvex::test {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void write_tree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, content] : files) write_file(root / rel, content);
}

void write_file_atomically(const fs::path& p, std::string_view content) {
  const fs::path tmp = p.string() + ".tmp";
  write_file(tmp, content);
  fs::rename(tmp, p);
}

std::string read_file(const fs::path& p) {
  // In blocks: a character at a time is slow in the sanitizer build.
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) out.append(block, static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace holvex::test
