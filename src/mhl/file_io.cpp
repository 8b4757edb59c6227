#include "mhl/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"

namespace holvex::mhl {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(base::os_error_text(EISDIR));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return base::utf8_lossy(bytes) == bytes; }

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  std::string temp_name;
  if (dot == std::string::npos || dot == 0) temp_name = name + ".tmp-holvex";
  else temp_name = name.substr(0, dot) + ".tmp-holvex";
  return target.parent_path() / temp_name;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  if (auto w = base::write_file_atomically(target, atomic_temp_path(target), bytes); !w)
    return fail(AppError::Mhl("Cannot write {}: {}", base::path_to_utf8_lossy(w.error().path), w.error().text));
  return {};
}

std::expected<bool, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(base::os_error_text(errno));
  }
  if (auto w = base::write_sync_close(fd, bytes); !w) {
    // The file is ours and incomplete; a half-written list must not stay behind.
    ::unlink(path.c_str());
    return std::unexpected(w.error());
  }
  return true;
}

}  // namespace holvex::mhl
