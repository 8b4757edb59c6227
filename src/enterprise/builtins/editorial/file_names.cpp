#include "enterprise/builtins/editorial/file_names.hpp"

#include "base/fs.hpp"

namespace holvex::enterprise::editorial {

std::string free_suffix(const std::function<std::vector<std::filesystem::path>(std::string_view suffix)>& names) {
  for (unsigned n = 1;; ++n) {
    std::string suffix;
    if (n > 1) suffix.append("_").append(std::to_string(n));
    bool taken = false;
    for (const auto& p : names(suffix))
      if (base::path_exists_no_follow(p)) {
        taken = true;
        break;
      }
    if (!taken) return suffix;
  }
}

}  // namespace holvex::enterprise::editorial
