/*
 * Recognises an offload destination by two marker folders at its top, and only without them by a
 * depth-limited walk for marker files.
 */
#include "offload/card_probe.hpp"

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "model/listing.hpp"

namespace holvex::offload {

namespace fs = std::filesystem;

bool has_extension(std::string_view ext, const fs::path& p) {
  // The dot is kept: "a.MOV" gives ".MOV", compared as "MOV"; "a." gives "." and matches nothing,
  // even an empty `ext`.
  const std::string e = p.extension().string();
  return e.size() > 1 && base::iequals_ascii(std::string_view(e).substr(1), ext);
}

bool find_file_bounded(const fs::path& root, unsigned max_depth,
                       const std::function<bool(const fs::path&)>& pred) {
  return base::find_file_bounded(root, max_depth, pred, [](std::string_view name) {
    // True skips the entry; without the exception, is_offload_destination's walk would pass over
    // that marker as hidden.
    return (name.starts_with(".") && name != ".holvex-offload.json") || model::is_skipped_system_entry(name);
  });
}

bool is_offload_destination(const fs::path& folder) {
  if (base::is_dir(folder / "_Holvex") || base::is_dir(folder / "ascmhl")) return true;
  return find_file_bounded(folder, 6, is_destination_marker_file);
}

bool is_destination_marker_file(const fs::path& p) {
  const auto name = p.filename();
  if (name == ".holvex-offload.json") return true;
  return name == "ascmhl_chain.xml" && p.parent_path().filename() == "ascmhl";
}

}  // namespace holvex::offload
