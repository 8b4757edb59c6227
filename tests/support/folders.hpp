#pragma once
// The folders this test program was built from and the files found through them.
#include <filesystem>

namespace holvex::test {

// The checkout and the build folder.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path harness_binary();

}  // namespace holvex::test
