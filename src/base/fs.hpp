#pragma once
// Looks at the file system that never throw: a path that cannot be examined is treated as
// absent, a folder that cannot be read as empty.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/io.hpp"

namespace holvex::base {

// Links are followed.
bool is_dir(const std::filesystem::path& p);
bool is_file(const std::filesystem::path& p);  // a regular file
bool path_exists(const std::filesystem::path& p);
// Anything at the path itself, a dangling link included.
bool path_exists_no_follow(const std::filesystem::path& p);

// The canonical form of the path's nearest existing part with the missing names appended
// ("a/b/" names "b"); the path as given when no part of it can be examined.
std::filesystem::path resolve_nearest_existing(const std::filesystem::path& path);

// A folder's entries in the order the system gives them; on a read error, those read so far.
std::vector<std::filesystem::directory_entry> list_dir(const std::filesystem::path& dir);
// A folder's entries' paths, sorted by name (byte order).
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& dir);

inline constexpr std::size_t kFindFileBudget = 20000;

// Breadth-first search for a file passing `pred`. The start folder is depth 0 and folders
// down to `max_depth` are listed. Entries whose (lossy UTF-8) name `skip_name` accepts and
// symbolic links are skipped; at most kFindFileBudget entries are examined.
bool find_file_bounded(const std::filesystem::path& root, unsigned max_depth,
                       const std::function<bool(const std::filesystem::path&)>& pred,
                       const std::function<bool(std::string_view name)>& skip_name);

// Writes every byte to the open descriptor, flushes it to stable storage and closes it
// (closed on failure too).
std::expected<void, std::error_code> write_sync_close(int fd, std::string_view bytes);

// Creates the folder and its missing parents, and syncs the folder above each one it made,
// so that the new names outlast a power cut. The error of the first step that failed.
std::expected<void, std::error_code> create_directories_synced(const std::filesystem::path& dir);
// Renames `from` to `to` unless something exists at `to` (file_exists then). Where the file
// system has neither RENAME_NOREPLACE nor hard links, a check of `to` just before a plain
// rename is the only guard (made here, so callers need none of their own).
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);
// The same with each name taken relative to an open folder (or AT_FDCWD).
std::expected<void, std::error_code> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);
// The same for two names in one open folder.
std::expected<void, std::error_code> rename_no_replace_at(int dir, const std::string& from, const std::string& to);
// Opens the folder and flushes its entries to stable storage.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& dir);

// A failed step of writing one of our files: the path it acted on and the system's answer.
struct FileWriteError {
  std::filesystem::path path;
  std::error_code code;
};

// What stood at one of our own names, neither a folder nor a regular file, and was taken
// away (the entry itself: a link goes, never what it points to) so that our file could go
// there.
struct ReplacedEntry {
  std::filesystem::path path;
  std::string kind;  // "a FIFO", "a symbolic link", "a character device", "a block device", "a socket"
};

// "Removed a FIFO at <path>, a name Holvex keeps for its own file": what the user is told.
std::string replaced_entry_text(const ReplacedEntry& r);

// What a file system entry is, as a user reads it: "a FIFO", "a symbolic link", "a folder",
// "a character device", "a block device", "a socket", "a regular file".
const char* entry_kind_text(mode_t mode);

// The error of a write whose wait `OwnFileOptions::cancel` ended.
std::error_code write_cancelled_error();
// The error of a name of ours held by something that is not a regular file.
std::error_code not_regular_file_error();

// How a file of ours is written into a folder that others write in too (a destination, a
// card's folder, a history folder, the data folder).
struct OwnFileOptions {
  // Once raised, the wait for the write ends with write_cancelled_error(): a write stuck in a
  // stalled file system stays behind on a thread of its own, and the caller goes on.
  const std::atomic<bool>* cancel = nullptr;
  // Given every entry that was removed or replaced and was not a regular file.
  std::vector<ReplacedEntry>* replaced = nullptr;
};

// Creates `path` as a new file of ours, writes the bytes and flushes them. An entry of that
// name that is not a folder is removed first (a file a cut left, a FIFO, a link); then the
// file is opened O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK, so nothing that stands there is ever
// followed or waited for, and refused unless it is a regular file. A folder there is refused
// (is_a_directory). The file is removed again when a step fails.
std::expected<void, FileWriteError> write_own_file(const std::filesystem::path& path, std::string_view bytes,
                                                   const OwnFileOptions& options = {});
// The same inside the open folder `dir`; `shown` is the folder's path for errors and reports.
// `create_own_file_at` answers the new file open for (blocking) writes instead.
std::expected<UniqueFd, FileWriteError> create_own_file_at(int dir, const std::filesystem::path& shown,
                                                           const std::string& name,
                                                           std::vector<ReplacedEntry>* replaced = nullptr);
std::expected<void, FileWriteError> write_own_file_at(int dir, const std::filesystem::path& shown,
                                                      const std::string& name, std::string_view bytes,
                                                      std::vector<ReplacedEntry>* replaced = nullptr);

// Writes the bytes to `temp` as write_own_file does, then renames it over `target` and
// makes the rename durable: a reader sees the old file or the new one, never half. A target
// that is neither a folder nor a regular file is replaced (and told); a folder there is
// refused. The temporary file is removed again when a later step fails.
std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target,
                                                          const std::filesystem::path& temp, std::string_view bytes,
                                                          const OwnFileOptions& options = {});

// What keeps `dir` from being a folder of its own: nothing when it is a folder or missing;
// otherwise what it is ("a symbolic link", "a FIFO", "a regular file", …) or, when it cannot
// be examined, the system's words.
std::optional<std::string> own_folder_problem(const std::filesystem::path& dir);

// Opens a folder of ours for the calls above: the folder itself must be no link (a link
// there would take our files anywhere), the path above it is the user's.
std::expected<UniqueFd, std::error_code> open_own_folder(const std::filesystem::path& dir);

}  // namespace holvex::base
