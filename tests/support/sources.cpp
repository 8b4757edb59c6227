/*
 * Walks src/ recursively, tests the code part of each line in .cpp and .hpp files against a
 * pattern, and collects the matches with file and line number.
 */
#include "support/sources.hpp"

#include <algorithm>
#include <filesystem>

#include "support/files.hpp"
#include "support/folders.hpp"

namespace holvex::test {

namespace fs = std::filesystem;

SourceScan source_lines_matching(const std::regex& pattern) {
  SourceScan scan;
  const fs::path root = source_dir();
  for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    ++scan.files;
    const std::string rel = e.path().lexically_relative(root).generic_string();
    const std::string text = read_file(e.path());
    std::size_t number = 0, at = 0;
    while (at <= text.size()) {
      const auto end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      ++number;
      at = end + 1;
      if (std::regex_search(line.substr(0, line.find("//")), pattern)) scan.lines.push_back({rel, number, line});
    }
  }
  return scan;
}

}  // namespace holvex::test
