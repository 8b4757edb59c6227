#pragma once
// Low-level file helpers: owned descriptors, aligned blocks, whole reads and writes, and
// the operating system's errors. They answer std::error_code; modules turn that into an
// AppError with their own words.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace holvex::base {

// The operating system's description of an errno value ("No such file or directory").
std::string os_error_text(int err);
// The errno value as an error code; `last_os_error()` is errno now.
std::error_code os_error(int err);
std::error_code last_os_error();
// A write that took no bytes: "failed to write whole buffer".
std::error_code write_zero_error();

// A file descriptor closed when the object goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; returns the errno of a failed close, 0 otherwise.
  int reset();

private:
  int fd_ = -1;
};

// A zero-filled block aligned for unbuffered (O_DIRECT) I/O.
class AlignedBuffer {
public:
  static constexpr std::size_t kBlockSize = 4 * 1024 * 1024;
  static constexpr std::size_t kAlignment = 4096;

  explicit AlignedBuffer(std::size_t size = kBlockSize);
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> first(std::size_t n) const { return {data_.get(), n}; }

private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_;
};

// A block borrowed from a small process-wide pool and handed back when the lease goes.
// Blocks are reused across files: faulting in a fresh 4 MiB block per file costs more
// than copying a small file.
class BlockLease {
public:
  BlockLease();
  ~BlockLease();
  BlockLease(BlockLease&& o) noexcept : buf_(std::move(o.buf_)) {}
  BlockLease& operator=(BlockLease&&) = delete;
  BlockLease(const BlockLease&) = delete;
  BlockLease& operator=(const BlockLease&) = delete;
  AlignedBuffer& operator*() { return *buf_; }
  AlignedBuffer* operator->() { return buf_.get(); }

private:
  std::unique_ptr<AlignedBuffer> buf_;
};

// Reads until `len` bytes are in or the end of the file is reached, retrying interrupted
// calls; answers the byte count. A regular file opened non-blocking whose file system answers
// EAGAIN is made blocking and read on.
std::expected<std::size_t, std::error_code> read_full(int fd, std::uint8_t* buf, std::size_t len);
// Reads everything up to the end of the file.
std::expected<std::string, std::error_code> read_to_end(int fd);
// Writes every byte, retrying interrupted and short writes.
std::expected<void, std::error_code> write_all(int fd, const void* data, std::size_t len);

// The page cache of one open file. `drop_cached_pages` asks the kernel to let go of the
// file's cached pages: clean ones go, dirty, mapped or locked ones stay, and some file
// systems (tmpfs, ramfs) keep them all because they are the storage. `cached_page_count`
// answers how many pages of the first `len` bytes are still in memory (through a mapping
// and mincore), so a caller can tell whether a read that follows reads the storage.
std::expected<void, std::error_code> drop_cached_pages(int fd);
std::expected<std::uint64_t, std::error_code> cached_page_count(int fd, std::uint64_t len);
// Asks the kernel to start reading [offset, offset + len) into the cache; never waits.
void read_ahead(int fd, std::uint64_t offset, std::uint64_t len);

}  // namespace holvex::base
