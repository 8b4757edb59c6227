#pragma once
// Bounded looks at a folder tree.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace holvex::base {

inline constexpr std::size_t kFindFileBudget = 20000;

// Breadth-first search for a file passing `pred`. The start folder is depth 0 and folders
// down to `max_depth` are listed. Entries whose (lossy UTF-8) name `skip_name` accepts and
// symbolic links are skipped; at most kFindFileBudget entries are examined.
bool find_file_bounded(const std::filesystem::path& root, unsigned max_depth,
                       const std::function<bool(const std::filesystem::path&)>& pred,
                       const std::function<bool(std::string_view name)>& skip_name);

// Writes every byte to the open descriptor, flushes it to stable storage and closes it
// (closed on failure too); the error is the system's text.
std::expected<void, std::string> write_sync_close(int fd, std::string_view bytes);

// A failed step of write_file_atomically: the path it acted on and the system's text.
struct FileWriteError {
  std::filesystem::path path;
  std::string text;
};

// Writes the bytes to `temp` (created or emptied), flushed, then renames it over `target`
// and makes the rename durable: a reader sees the old file or the new one, never half. A
// temporary file this call made is removed again when a later step fails.
std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target,
                                                          const std::filesystem::path& temp, std::string_view bytes);

}  // namespace holvex::base
