/*
 * Streams one object into a uniquely named temporary file in the destination's own folder, then
 * renames it over the destination. The chunk callback opens the file on the first chunk and adds
 * up the byte count that is returned. Failures once the download has begun go through one cleanup,
 * which closes the descriptor and removes the partial file.
 */
#include "cloud/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/util.hpp"

namespace holvex::cloud {

namespace fs = std::filesystem;

Result<std::uint64_t> download_object_to_file(const S3Client& client, const std::string& bucket,
                                              const std::string& key, const std::string& local_dest,
                                              const std::function<bool()>& abandoned) {
  const fs::path dest{local_dest};
  std::error_code ec;
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(AppError::Cloud("Failed to create dir: {}", ec.message()));
  }
  // The old file stays whole until the new one is complete and on disk.
  const fs::path temp = dest.parent_path() / (".holvex-download-" + base::uuid_v4() + ".part");
  int fd = -1;
  std::uint64_t total = 0;
  const auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code rm;
    fs::remove(temp, rm);
  };
  auto got = get_bucket_object(client, bucket, key, [&](std::string_view chunk) -> Result<void> {
    if (fd < 0) {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return fail(AppError::Cloud("Failed to create file: {}", std::strerror(errno)));
    }
    std::size_t done = 0;
    while (done < chunk.size()) {
      // A write may take fewer bytes than offered: if 4 of 10 go out, the next call offers the
      // last 6.
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(AppError::Cloud("Download write error: {}", n < 0 ? std::strerror(errno) : "no byte written"));
      done += static_cast<std::size_t>(n);
    }
    total += chunk.size();
    return {};
  });
  if (!got) {
    cleanup();
    return fail(got.error());
  }
  if (fd < 0) {  // an empty object
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Copied before the cleanup, whose close and remove may change errno.
      const std::string why = std::strerror(errno);
      cleanup();
      return fail(AppError::Cloud("Failed to create file: {}", why));
    }
  }
  if (::fsync(fd) != 0) {
    const std::string why = std::strerror(errno);
    cleanup();
    return fail(AppError::Cloud("Download flush error: {}", why));
  }
  ::close(fd);
  // Marks the descriptor as closed, so a later cleanup cannot close the same number after another
  // thread was given it.
  fd = -1;
  if (abandoned && abandoned()) {
    cleanup();
    return fail(AppError::Cloud("The download was not saved: its folder answered too late"));
  }
  fs::rename(temp, dest, ec);
  if (ec) {
    cleanup();
    return fail(AppError::Cloud("Failed to create file: {}", ec.message()));
  }
  return total;
}

}  // namespace holvex::cloud
