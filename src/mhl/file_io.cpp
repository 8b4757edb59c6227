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
    return fail(AppError::Mhl("Cannot write {}: {}", base::path_to_utf8_lossy(w.error().path), w.error().code.message()));
  return {};
}

std::expected<bool, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(base::last_os_error());
  }
  if (auto w = base::write_sync_close(fd, bytes); !w) {
    // The file is ours and incomplete; a half-written list must not stay behind.
    ::unlink(path.c_str());
    return std::unexpected(w.error());
  }
  return true;
}

}  // namespace holvex::mhl
