#pragma once
// Bounded looks at a folder tree.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace holvex::base {

inline constexpr std::size_t kFindFileBudget = 20000;

// Breadth-first search for a file passing `pred`. The start folder is depth 0 and folders
// down to `max_depth` are listed. Entries whose (lossy UTF-8) name `skip_name` accepts and
// symbolic links are skipped; at most kFindFileBudget entries are examined.
bool find_file_bounded(const std::filesystem::path& root, unsigned max_depth,
                       const std::function<bool(const std::filesystem::path&)>& pred,
                       const std::function<bool(std::string_view name)>& skip_name);

}  // namespace holvex::base
