#include "base/fs.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

#include "base/utf8.hpp"

namespace holvex::base {

namespace fs = std::filesystem;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

bool path_exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<fs::directory_entry> list_dir(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

std::vector<fs::path> list_dir_sorted(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : list_dir(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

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
