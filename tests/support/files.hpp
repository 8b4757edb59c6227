#pragma once
// Writing and reading the small files tests set up and check.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holvex::test {

// Writes `content` to `p` (its folders made, an existing file replaced).
void write_file(const std::filesystem::path& p, std::string_view content = {});

// Writes every (relative path, content) pair below `root`.
void write_tree(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& files);

// Writes through a temporary file renamed over `p`, so a reader never sees half of it.
void write_file_atomically(const std::filesystem::path& p, std::string_view content);

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);

}  // namespace holvex::test
