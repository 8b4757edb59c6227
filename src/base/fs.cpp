#include "base/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/io.hpp"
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

fs::path resolve_nearest_existing(const fs::path& path) {
  fs::path current = path;
  while (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
  std::vector<fs::path> missing;  // nearest the existing part last
  for (;;) {
    if (path_exists(current)) {
      std::error_code ec;
      fs::path resolved = fs::canonical(current, ec);
      if (ec) resolved = current;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
      return resolved;
    }
    const fs::path name = current.filename();
    const fs::path parent = current.parent_path();
    if (name.empty() || parent.empty() || parent == current) return path;
    missing.push_back(name);
    current = parent;
  }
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

std::expected<void, std::error_code> write_sync_close(int fd, std::string_view bytes) {
  UniqueFd owned(fd);
  HOLVEX_TRY_VOID(write_all(fd, bytes.data(), bytes.size()));
  if (::fsync(fd) != 0) return std::unexpected(last_os_error());
  if (const int err = owned.reset(); err != 0) return std::unexpected(os_error(err));
  return {};
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  std::error_code err = last_os_error();
  if (err != std::errc::invalid_argument && err != std::errc::function_not_supported &&
      err != std::errc::not_supported)
    return std::unexpected(err);
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  err = last_os_error();
  if (err == std::errc::file_exists) return std::unexpected(err);
  // No hard links either (FAT, exFAT through FUSE): a check just before a plain rename is
  // the only guard.
  if (path_exists_no_follow(to)) return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> sync_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> create_directories_synced(const fs::path& dir) {
  // The missing tail, outermost first.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    HOLVEX_TRY_VOID(sync_folder(it->parent_path()));
  return {};
}

std::expected<void, FileWriteError> write_file_atomically(const fs::path& target, const fs::path& temp,
                                                          std::string_view bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(FileWriteError{temp, last_os_error()});
  if (auto w = write_sync_close(fd, bytes); !w) {
    ::unlink(temp.c_str());
    return std::unexpected(FileWriteError{temp, w.error()});
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto err = last_os_error();
    ::unlink(temp.c_str());
    return std::unexpected(FileWriteError{target, err});
  }
  const auto dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    const int synced = ::fsync(dfd) == 0 ? 0 : errno;
    ::close(dfd);
    // The new name may not be on the storage: the write is not done.
    if (synced != 0) return std::unexpected(FileWriteError{dir, std::error_code(synced, std::system_category())});
  }
  return {};
}

}  // namespace holvex::base
