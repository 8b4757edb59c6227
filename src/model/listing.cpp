/*
 * Lists a card's files by recursive descent. Each folder is read, stat'ed, closed and sorted
 * before its entries are filtered, so descending holds no parent folder open and the order does
 * not depend on the file system. A listed file's size, times and stamp come from one stat made
 * without following links. A folder that cannot be read or a path that is refused ends the whole
 * listing with an error, while links and special files are logged and passed over.
 */
#include "model/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/io.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace holvex::model {

namespace fs = std::filesystem;

namespace {

// Matched without regard to ASCII case, so ".Trashes" on a card is caught by ".trashes".
constexpr std::array<std::string_view, 13> kSkippedNames = {
    ".apdisk",
    ".trashes",
    ".ds_store",
    "thumbs.db",
    ".fseventsd",
    "desktop.ini",
    "$recycle.bin",
    ".spotlight-v100",
    ".temporaryitems",
    ".VolumeIcon.icns",
    ".holvex_write_test",
    ".DocumentRevisions-V100",
    "System Volume Information",
};

// What a directory entry that is neither a folder, a regular file nor a link is.
const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "special file";
}

std::chrono::system_clock::time_point to_time_point(const struct timespec& ts) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// Appends to `out` as it goes, so after a failure `out` holds a partial list; list_card_files then
// returns the error instead.
Result<void> walk_card_folder(const fs::path& folder, const fs::path& rel_folder, int depth,
                              std::vector<CardFile>& out) {
  // The root is depth 0, so files in a folder 32 levels down are still listed and a folder at
  // level 33 fails the listing, even if it is empty.
  if (depth > kMaxCardDepth)
    return fail(AppError::Processing("Folder nesting too deep at {}", base::path_to_utf8_lossy(folder)));

  auto cannot_list = [&](int err) {
    return fail(AppError::Io("Cannot list {}: {}", base::path_to_utf8_lossy(folder), base::os_error_text(err)));
  };
  // An entry that vanishes before its stat fails the listing here, rather than leaving a file out
  // unnoticed.
  auto entries = read_folder(folder, false);
  if (!entries) return cannot_list(entries.error());

  for (const auto& e : *entries) {
    // The lossy text serves only the name tests; the paths are built from e.name so that its bytes
    // survive.
    const std::string text = base::utf8_lossy(e.name);
    if (is_skipped_system_entry(text)) continue;
    // Only a top-level "ascmhl" is left out, in any case; one deeper down is walked like other
    // folders.
    if (depth == 0 && base::iequals_ascii(text, "ascmhl")) continue;
    const fs::path entry_path = folder / e.name;
    if (S_ISLNK(e.st.st_mode)) {
      base::log::logger("holvex_lib::offload::plan")
          ->warn("Offload: skipping symlink {}", base::path_to_utf8_lossy(entry_path));
      continue;
    }
    const fs::path rel = rel_folder / e.name;
    if (S_ISDIR(e.st.st_mode)) {
      HOLVEX_TRY_VOID(walk_card_folder(entry_path, rel, depth + 1, out));
      continue;
    }
    // A FIFO would block the copy for ever and a device would never end: neither is footage.
    if (!S_ISREG(e.st.st_mode)) {
      base::log::logger("holvex_lib::offload::plan")
          ->warn("Offload: skipping {} {}", special_kind(e.st.st_mode), base::path_to_utf8_lossy(entry_path));
      continue;
    }
    HOLVEX_TRY(auto rel_text, relative_path_string(rel));
    out.push_back(CardFile{entry_path, std::move(rel_text), rel, static_cast<std::uint64_t>(e.st.st_size),
                           to_time_point(e.st.st_mtim), file_stamp(e.st)});
  }
  return {};
}

}  // namespace

std::expected<std::vector<FolderEntry>, int> read_folder(const fs::path& folder, bool skip_gone) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(dfd);
  // Until fdopendir succeeds the descriptor must be closed here; afterwards closedir closes it
  // too. errno is saved first because close may overwrite it.
  if (dir == nullptr) {
    const int err = errno;
    ::close(dfd);
    return std::unexpected(err);
  }
  std::vector<FolderEntry> entries;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (de == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry e{std::string(name), {}};
    // Looking the name up relative to dfd keeps the stat in the folder being read, even if its
    // path is renamed meanwhile.
    if (::fstatat(dfd, de->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && skip_gone) continue;
      err = errno;
      break;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  // One failure discards all entries read so far, so a caller never takes a partial folder for a
  // whole one.
  if (err != 0) return std::unexpected(err);
  // Plain byte order, not alphabetical for a reader: "B.mov" sorts before "a.mov".
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

FileStamp file_stamp(const struct stat& st) {
  // The seconds are widened to 64 bits before multiplying; 1 s and 500000000 ns give 1500000000.
  auto ns = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{ns(st.st_mtim), ns(st.st_ctim)};
}

bool is_skipped_system_entry(std::string_view name) {
  if (name.size() >= 2 && name.starts_with("._")) return true;
  // Unlike the table below, this test is case-sensitive.
  if (name.size() >= kPartSuffix.size() && name.ends_with(kPartSuffix)) return true;
  return std::any_of(kSkippedNames.begin(), kSkippedNames.end(),
                     [&](std::string_view s) { return base::iequals_ascii(name, s); });
}

Result<std::vector<CardFile>> list_card_files(const fs::path& root) {
  // stat follows links, so the root itself may be a link to a folder, although links beneath it
  // are skipped.
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(AppError::NotFound("Card root is not a directory: {}", base::path_to_utf8_lossy(root)));
  std::vector<CardFile> files;
  HOLVEX_TRY_VOID(walk_card_folder(root, fs::path(), 0, files));
  return files;
}

Result<std::string> relative_path_string(const fs::path& relative) {
  std::string out;
  bool any = false;
  // Empty and "." components vanish: "A001/./C001.mov" gives "A001/C001.mov". A path made only of
  // those is an error, not an empty string.
  for (const auto& part : relative) {
    const auto& native = part.native();
    if (native.empty() || native == ".") continue;
    // ".." is refused wherever it stands, even in "a/../b", which would stay inside the root.
    if (part.has_root_name() || part.has_root_directory() || native == "..")
      return fail(AppError::Processing("Refusing unsafe relative path: {}", base::path_to_utf8_lossy(relative)));
    if (any) out += '/';
    out += base::utf8_lossy(native);
    any = true;
  }
  if (!any) return fail(AppError::Processing("Empty relative path"));
  return out;
}

fs::path join_relative_folder(const fs::path& destination, std::string_view relative_folder) {
  fs::path out = destination;
  std::size_t start = 0;
  while (start <= relative_folder.size()) {
    const auto slash = relative_folder.find('/', start);
    const auto end = slash == std::string_view::npos ? relative_folder.size() : slash;
    // For "A//B/" only "A" and "B" are appended; appending an empty path would add a trailing
    // separator.
    if (end > start) out /= fs::path(std::string(relative_folder.substr(start, end - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace holvex::model
