#include "base/fs.hpp"

#include <deque>
#include <string>
#include <utility>

#include "base/utf8.hpp"

namespace holvex::base {

namespace fs = std::filesystem;

bool find_file_bounded(const fs::path& root, unsigned max_depth, const std::function<bool(const fs::path&)>& pred,
                       const std::function<bool(std::string_view name)>& skip_name) {
  std::deque<std::pair<fs::path, unsigned>> queue;
  queue.emplace_back(root, 0);
  std::size_t examined = 0;
  while (!queue.empty()) {
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (++examined > kFindFileBudget) return false;
      const fs::path& p = it->path();
      if (skip_name && skip_name(path_to_utf8_lossy(p.filename()))) continue;
      std::error_code ec2;
      if (it->is_symlink(ec2)) continue;
      if (it->is_directory(ec2)) {
        if (depth < max_depth) queue.emplace_back(p, depth + 1);
        continue;
      }
      if (!ec2 && pred(p)) return true;
    }
  }
  return false;
}

}  // namespace holvex::base
