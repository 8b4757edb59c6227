#include "base/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>

#include "base/io.hpp"
#include "base/utf8.hpp"

namespace holvex::base {

namespace fs = std::filesystem;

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

namespace {

// Every byte, retrying interrupted and short writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_sync_close(int fd, std::string_view bytes) {
  auto w = write_all(fd, bytes);
  if (!w) {
    ::close(fd);
    return w;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error_text(err));
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, FileWriteError> write_file_atomically(const fs::path& target, const fs::path& temp,
                                                          std::string_view bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(FileWriteError{temp, os_error_text(errno)});
  if (auto w = write_sync_close(fd, bytes); !w) {
    ::unlink(temp.c_str());
    return std::unexpected(FileWriteError{temp, w.error()});
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(FileWriteError{target, os_error_text(err)});
  }
  const auto dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace holvex::base
