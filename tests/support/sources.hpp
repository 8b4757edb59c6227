#pragma once
// The program's own sources, read line by line: for the tests that keep an idiom to its one
// home (a whole-file read, a JSON parse).
#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace holvex::test {

struct SourceLine {
  std::string file;  // relative to the checkout: "src/base/io.cpp"
  std::size_t number = 0;
  std::string text;
};

struct SourceScan {
  std::size_t files = 0;  // the .cpp and .hpp files of src/ read
  std::vector<SourceLine> lines;
};

// The lines of src/ whose code (the part before a "//" comment) matches `pattern`.
SourceScan source_lines_matching(const std::regex& pattern);

}  // namespace holvex::test
