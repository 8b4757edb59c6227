#include "mhl/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"

namespace holvex::mhl {

namespace {

// Writes, flushes to stable storage and closes (closing also on failure).
std::expected<void, std::error_code> write_sync_close(int fd, std::string_view bytes) {
  base::UniqueFd owned(fd);
  HOLVEX_TRY_VOID(base::write_all(fd, bytes.data(), bytes.size()));
  if (::fsync(fd) != 0) return std::unexpected(base::last_os_error());
  if (const int err = owned.reset(); err != 0) return std::unexpected(base::os_error(err));
  return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(base::os_error(EISDIR));
  return base::read_to_end(fd.get());
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  std::string temp_name;
  if (dot == std::string::npos || dot == 0) temp_name = name + ".tmp-holvex";
  else temp_name = name.substr(0, dot) + ".tmp-holvex";
  return target.parent_path() / temp_name;
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  const auto temp = atomic_temp_path(target);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return fail(AppError::Mhl("Cannot write {}: {}", base::path_to_utf8_lossy(temp), base::os_error_text(err)));
  }
  if (auto w = write_sync_close(fd, bytes); !w)
    return fail(AppError::Mhl("Cannot write {}: {}", base::path_to_utf8_lossy(temp), w.error().message()));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    return fail(AppError::Mhl("Cannot write {}: {}", base::path_to_utf8_lossy(target), base::os_error_text(err)));
  }
  // Make the rename itself durable.
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<bool, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(base::last_os_error());
  }
  if (auto w = write_sync_close(fd, bytes); !w) {
    // The file is ours and incomplete; a half-written list must not stay behind.
    ::unlink(path.c_str());
    return std::unexpected(w.error());
  }
  return true;
}

}  // namespace holvex::mhl
