#pragma once
// Low-level file helpers shared by the offload code: owned descriptors, aligned blocks
// and the operating system's error texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace holvex::base {

// The operating system's description of an errno value ("No such file or directory").
std::string os_error_text(int err);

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
// calls. Returns the byte count, or -errno.
long long read_full(int fd, std::uint8_t* buf, std::size_t len);

}  // namespace holvex::base
