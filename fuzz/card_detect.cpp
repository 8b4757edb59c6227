// The card-format detection on a generated tree: each input line is an entry below the
// card root (a trailing "/" makes a folder, "@" before it a link back to the root, anything
// else a small file).
#include <unistd.h>

#include "card/detect.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  namespace fs = std::filesystem;
  const auto card = fuzz::fresh_dir("card");
  std::string_view rest = fuzz::as_text(data, size);
  for (int n = 0; n < 64 && !rest.empty(); ++n) {
    auto [line, after] = fuzz::split_once(rest, "\n");
    rest = after;
    const bool link = line.starts_with('@');
    if (link) line.remove_prefix(1);
    if (line.empty() || line.size() > 200 || line.find('\0') != std::string_view::npos) continue;
    const fs::path rel = fs::path(std::string(line)).lexically_normal();
    if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") continue;
    const auto target = card / rel;
    std::error_code ec;
    if (link) {
      fs::create_directories(target.parent_path(), ec);
      fs::create_directory_symlink(card, target, ec);
    } else if (line.ends_with('/')) {
      fs::create_directories(target, ec);
    } else {
      fs::create_directories(target.parent_path(), ec);
      if (!ec && !fs::exists(target, ec)) fuzz::put_file(target, "x");
    }
  }
  (void)card::detect_card_format(card);
  (void)card::has_camera_folders(card);
  return 0;
}
