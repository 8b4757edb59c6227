#include "parser/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  // found as a folder itself.
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return cannot_read(errno);
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dfd);
    return cannot_read(err);
  }
  std::vector<CardEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (de == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    const std::string text = base::utf8_lossy(name);
    if (model::is_skipped_system_entry(text)) continue;
    if (card_root && base::iequals_ascii(text, "ascmhl")) continue;
    struct stat st {};
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      err = errno;
      break;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    out.push_back(CardEntry{folder / std::string(name), S_ISDIR(st.st_mode),
                            S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0});
  }
  ::closedir(dir);
  if (err != 0) return cannot_read(err);
  std::sort(out.begin(), out.end(),
            [](const CardEntry& a, const CardEntry& b) { return a.path.filename().native() < b.path.filename().native(); });
  return out;
}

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
  if (auto listed = list_card_folder(at); !listed) return fail(listed.error());  // the system's reason
  return fail(AppError::Io("Failed to read {}: it is reached through a link", base::path_to_utf8_lossy(at)));
}

bool is_card_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace holvex::parser
