/*
 * Builds its paths from two macros the build must define, the harness sitting directly in the
 * build folder.
 */
#include "support/folders.hpp"

namespace holvex::test {

std::filesystem::path source_dir() { return std::filesystem::path(HOLVEX_SOURCE_DIR); }
std::filesystem::path binary_dir() { return std::filesystem::path(HOLVEX_BINARY_DIR); }
std::filesystem::path harness_binary() { return binary_dir() / "holvex-harness"; }

}  // namespace holvex::test
