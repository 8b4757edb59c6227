#include "base/io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

namespace holvex::base {

std::string os_error_text(int err) { return std::system_category().message(err); }

std::error_code os_error(int err) { return {err, std::system_category()}; }

std::error_code last_os_error() { return os_error(errno); }

std::error_code write_zero_error() {
  static const struct : std::error_category {
    const char* name() const noexcept override { return "holvex-io"; }
    std::string message(int) const override { return "failed to write whole buffer"; }
  } category;
  return {1, category};
}

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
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

namespace {
// Idle blocks kept for reuse; more than this many are freed (they cover the copy's source
// blocks and one read-back per destination of a usual offload).
constexpr std::size_t kMaxIdleBlocks = 8;

struct BlockPool {
  std::mutex mu;
  std::vector<std::unique_ptr<AlignedBuffer>> idle;
};

BlockPool& block_pool() {
  static BlockPool pool;
  return pool;
}
}  // namespace

BlockLease::BlockLease() {
  auto& pool = block_pool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      buf_ = std::move(pool.idle.back());
      pool.idle.pop_back();
      return;
    }
  }
  buf_ = std::make_unique<AlignedBuffer>();
}

BlockLease::~BlockLease() {
  if (!buf_) return;
  auto& pool = block_pool();
  std::lock_guard lock(pool.mu);
  if (pool.idle.size() < kMaxIdleBlocks) pool.idle.push_back(std::move(buf_));
}

std::expected<std::size_t, std::error_code> read_full(int fd, std::uint8_t* buf, std::size_t len) {
  std::size_t filled = 0;
  bool cleared = false;
  while (filled < len) {
    const ssize_t n = ::read(fd, buf + filled, len - filled);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // Files are opened non-blocking so that a FIFO in their place never blocks the open; a
      // file system that honours the flag for a regular file (a FUSE server sees it) answers
      // EAGAIN: the flag is cleared then. A pipe or socket keeps its flag and its answer.
      if ((err == EAGAIN || err == EWOULDBLOCK) && !cleared) {
        cleared = true;
        struct stat st {};
        const int flags = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
          continue;
      }
      return std::unexpected(std::error_code(err, std::system_category()));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

std::expected<std::string, std::error_code> read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t len) {
  const auto* p = static_cast<const char*>(data);
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(write_zero_error());
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> drop_cached_pages(int fd) {
  // posix_fadvise answers the error number instead of setting errno.
  if (const int err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); err != 0) return std::unexpected(os_error(err));
  return {};
}

std::expected<std::uint64_t, std::error_code> cached_page_count(int fd, std::uint64_t len) {
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Mapped a window at a time, so that a huge file needs neither a huge mapping nor a huge
  // residency vector.
  constexpr std::uint64_t kWindow = 256ull * 1024 * 1024;
  std::vector<unsigned char> vec;
  std::uint64_t cached = 0;
  for (std::uint64_t off = 0; off < len; off += kWindow) {
    const std::uint64_t n = std::min(kWindow, len - off);
    void* m = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(off));
    if (m == MAP_FAILED) return std::unexpected(last_os_error());
    vec.resize((n + page - 1) / page);
    const int rc = ::mincore(m, n, vec.data());
    const std::error_code err = rc == 0 ? std::error_code() : last_os_error();
    ::munmap(m, n);
    if (rc != 0) return std::unexpected(err);
    cached += static_cast<std::uint64_t>(std::count_if(vec.begin(), vec.end(), [](unsigned char c) { return c & 1; }));
  }
  return cached;
}

void read_ahead(int fd, std::uint64_t offset, std::uint64_t len) {
  if (len > 0) (void)::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

}  // namespace holvex::base
