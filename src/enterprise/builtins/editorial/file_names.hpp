#pragma once
// Export names that never replace an earlier export's files.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::enterprise::editorial {

// The first suffix of "", "_2", "_3" ... for which none of the files `names` gives exists
// (links and folders count). A set of files (an MXF clip's tracks, the AAF's spec, file and
// manifest) moves on together.
std::string free_suffix(const std::function<std::vector<std::filesystem::path>(std::string_view suffix)>& names);

}  // namespace holvex::enterprise::editorial
