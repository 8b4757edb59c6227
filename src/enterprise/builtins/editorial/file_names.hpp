#pragma once
// Export names that never replace an earlier export's files.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace holvex::enterprise::editorial {

// The first suffix of "", "_2", "_3" ... for which none of the files `names` gives exists
// (links and folders count). A set of files (an MXF clip's tracks, the AAF's spec, file and
// manifest) moves on together.
std::string free_suffix(const std::function<std::vector<std::filesystem::path>(std::string_view suffix)>& names);

// As free_suffix, and the files are taken at once: each is made empty where no file is, so
// an export running at the same time into the same folder moves on to the next suffix
// instead of writing over these (and the writes replace the empty files). A file that
// cannot be made for another reason fails, leaving none of them.
Result<std::string> claim_free_suffix(
    const std::function<std::vector<std::filesystem::path>(std::string_view suffix)>& names);

}  // namespace holvex::enterprise::editorial
