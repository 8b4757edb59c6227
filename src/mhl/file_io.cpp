/*
 * Puts whole files in place by writing them under a temporary name beside the target and renaming.
 * write_file_atomically replaces what stands at the target, while write_new_file yields to it.
 * Write failures become AppError through own_write_error, except in write_new_file, which passes
 * on the bare system code.
 */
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

// "a.mhl" gives "a.tmp-holvex" and ".a" gives ".a.tmp-holvex". "a.mhl" and "a.json" share one
// temporary name, so they must not be written at the same time.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  std::string temp_name;
  if (dot == std::string::npos || dot == 0) temp_name = name + ".tmp-holvex";
  else temp_name = name.substr(0, dot) + ".tmp-holvex";
  return target.parent_path() / temp_name;
}

AppError own_write_error(const base::FileWriteError& e) {
  if (e.code == base::write_cancelled_error()) return AppError::Cancelled(e.code.message());
  return AppError::Mhl("Cannot write {}: {}", base::path_to_utf8_lossy(e.path), e.code.message());
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const base::OwnFileOptions& options) {
  if (auto w = base::write_file_atomically(target, atomic_temp_path(target), bytes, options); !w)
    return fail(own_write_error(w.error()));
  return {};
}

Result<void> write_synced_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto w = base::write_own_file(path, bytes); !w) return fail(own_write_error(w.error()));
  return {};
}

std::expected<bool, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (base::path_exists_no_follow(path)) return false;
  // Written whole under a temporary name first: a power cut never leaves a short list.
  const auto temp = atomic_temp_path(path);
  if (auto w = base::write_own_file(temp, bytes); !w) return std::unexpected(w.error().code);
  // The check at the top is only a shortcut; this rename decides when the name was taken in the
  // meantime.
  if (auto moved = base::rename_no_replace(temp, path); !moved) {
    ::unlink(temp.c_str());
    if (moved.error() == std::errc::file_exists) return false;
    return std::unexpected(moved.error());
  }
  // The new name lives in its folder until the folder is flushed.
  if (auto synced = base::sync_folder(path.parent_path()); !synced) {
    ::unlink(path.c_str());
    return std::unexpected(synced.error());
  }
  return true;
}

}  // namespace holvex::mhl
