/*
 * Lists card folders and looks up paths on the card while telling links from real folders and
 * files. The listing helpers build on list_card_folder, which filters entries and reports errors;
 * card_subfolder and is_card_file use lstat, which describes a link itself rather than its target.
 */
#include "parser/walk.hpp"

#include <sys/stat.h>

#include "base/io.hpp"
#include "base/utf8.hpp"
#include "model/listing.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

Result<std::vector<CardEntry>> list_card_folder(const fs::path& folder, bool card_root) {
  auto cannot_read = [&](int err) {
    return fail(AppError::Io("Failed to read {}: {}", base::path_to_utf8_lossy(folder), base::os_error_text(err)));
  };
  // The folder is the card's root (the user's choice, a link there theirs) or one this walk
  // found as a folder itself. An entry gone since the folder was read is left out.
  auto entries = model::read_folder(folder, true);
  if (!entries) return cannot_read(entries.error());
  std::vector<CardEntry> out;
  for (const auto& e : *entries) {
    const std::string text = base::utf8_lossy(e.name);
    if (model::is_skipped_system_entry(text)) continue;
    if (card_root && base::iequals_ascii(text, "ascmhl")) continue;
    if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) continue;
    out.push_back(CardEntry{folder / e.name, S_ISDIR(e.st.st_mode),
                            S_ISREG(e.st.st_mode) ? static_cast<std::uint64_t>(e.st.st_size) : 0});
  }
  return out;
}

// An unreadable folder becomes an empty list here, so callers that must tell the two apart need
// list_card_folder.
std::vector<CardEntry> card_folder_entries(const fs::path& folder, bool card_root) {
  auto listed = list_card_folder(folder, card_root);
  return listed ? std::move(*listed) : std::vector<CardEntry>{};
}

std::vector<CardEntry> card_subfolders(const fs::path& folder, bool card_root) {
  auto all = card_folder_entries(folder, card_root);
  std::erase_if(all, [](const CardEntry& e) { return !e.is_folder; });
  return all;
}

std::vector<CardEntry> card_files(const fs::path& folder, bool card_root) {
  auto all = card_folder_entries(folder, card_root);
  std::erase_if(all, [](const CardEntry& e) { return e.is_folder; });
  return all;
}

// Each step is checked with lstat before the next is added, so a link anywhere below the root ends
// the lookup; the root itself is not checked.
std::optional<fs::path> card_subfolder(const fs::path& root, std::initializer_list<std::string_view> names) {
  fs::path at = root;
  for (const auto name : names) {
    at /= fs::path(std::string(name));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  return at;
}

Result<std::vector<CardEntry>> list_card_subfolder(const fs::path& root, std::initializer_list<std::string_view> names) {
  if (auto folder = card_subfolder(root, names)) return list_card_folder(*folder);
  fs::path at = root;
  for (const auto name : names) at /= fs::path(std::string(name));
  // card_subfolder gives no reason for refusing, so the same path is listed again to get the
  // system's error. If that listing works, a step on the way was a link, which the message below
  // says.
  if (auto listed = list_card_folder(at); !listed) return fail(listed.error());  // the system's reason
  return fail(AppError::Io("Failed to read {}: it is reached through a link", base::path_to_utf8_lossy(at)));
}

bool is_card_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace holvex::parser
