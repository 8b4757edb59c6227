#include "offload/card_probe.hpp"

#include <deque>
#include <utility>

#include "core/util.hpp"
#include "offload/listing.hpp"

namespace holvex::offload {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

bool has_extension(std::string_view ext, const fs::path& p) {
  const std::string e = p.extension().string();
  return e.size() > 1 && core::iequals_ascii(std::string_view(e).substr(1), ext);
}

bool find_file_bounded(const fs::path& root, unsigned max_depth,
                       const std::function<bool(const fs::path&)>& pred) {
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
      const std::string name = core::path_to_utf8_lossy(p.filename());
      if (name.starts_with(".") && name != ".holvex-offload.json") continue;
      if (is_skipped_system_entry(name)) continue;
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

bool is_offload_destination(const fs::path& folder) {
  if (is_dir(folder / "_Holvex") || is_dir(folder / "ascmhl")) return true;
  return find_file_bounded(folder, 6, is_destination_marker_file);
}

bool is_destination_marker_file(const fs::path& p) {
  const auto name = p.filename();
  if (name == ".holvex-offload.json") return true;
  return name == "ascmhl_chain.xml" && p.parent_path().filename() == "ascmhl";
}

}  // namespace holvex::offload
