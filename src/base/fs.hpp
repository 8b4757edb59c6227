#pragma once
// Looks at the file system that never throw: a path that cannot be examined is treated as
// absent, a folder that cannot be read as empty.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
// Opens the folder and flushes its entries to stable storage.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& dir);

// A failed step of write_file_atomically: the path it acted on and the system's answer.
struct FileWriteError {
  std::filesystem::path path;
  std::error_code code;
};

// Writes the bytes to `temp` (created or emptied), flushed, then renames it over `target`
// and makes the rename durable: a reader sees the old file or the new one, never half. A
// temporary file this call made is removed again when a later step fails.
std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target,
                                                          const std::filesystem::path& temp, std::string_view bytes);

}  // namespace holvex::base
