/*
 * Small wrappers over POSIX descriptors, aligned heap memory and blocking reads, with failures of
 * close and read handed back as errno values.
 */
#include "offload/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace holvex::offload {

std::string os_error_text(int err) { return std::system_category().message(err); }

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  // The member becomes -1 before the close, so a second reset returns 0 and cannot close a number
  // the system has since reused.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

AlignedBuffer::AlignedBuffer(std::size_t size) : size_(size) {
  void* p = std::aligned_alloc(kAlignment, size);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, size);
  data_.reset(static_cast<std::uint8_t*>(p));
}

void AlignedBuffer::Free::operator()(std::uint8_t* p) const { std::free(p); }

// A count below `len` means the file ended; an error partway drops the bytes already counted.
long long read_full(int fd, std::uint8_t* buf, std::size_t len) {
  std::size_t filled = 0;
  while (filled < len) {
    const ssize_t n = ::read(fd, buf + filled, len - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -static_cast<long long>(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(filled);
}

}  // namespace holvex::offload
