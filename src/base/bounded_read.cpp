/*
 * Checks a path's type, then the opened descriptor's type, then the size against the caller's
 * bound before any content is read. Data flows from open_regular_file through read_bounded to
 * read_file_bounded. A refusal travels back as a BoundedReadError and turns into an AppError only
 * in the last of them. Calls share no state.
 */
#include "base/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/io.hpp"
#include "base/utf8.hpp"

namespace holvex::base {

namespace fs = std::filesystem;

// Takes the largest unit that divides the count exactly, so nothing is rounded: 1572864 gives
// "1536 KiB", 1500 gives "1500 bytes", and zero gives "0 bytes".
std::string size_limit_text(std::uint64_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

std::string BoundedReadError::cause() const {
  switch (reason) {
    case Reason::SymbolicLink: return "a symbolic link";
    case Reason::NotRegular: return "not a regular file";
    case Reason::TooLarge: return "larger than " + size_limit_text(max_bytes);
    // Only these two reasons carry a system error code, so they leave the switch for its text.
    case Reason::Open:
    case Reason::Read: break;
  }
  return code.message();
}

std::string BoundedReadError::message() const {
  const std::string shown = path_to_utf8_lossy(path);
  switch (reason) {
    case Reason::Open: return fmt::format("Cannot open {}: {}", shown, code.message());
    case Reason::Read: return fmt::format("Cannot read {}: {}", shown, code.message());
    case Reason::SymbolicLink:
    case Reason::NotRegular:
    case Reason::TooLarge: break;
  }
  return fmt::format("{} is {}", shown, cause());
}

std::expected<OpenedFile, BoundedReadError> open_regular_file(const fs::path& path, LinkPolicy links) {
  using Reason = BoundedReadError::Reason;
  // The bound is unknown here and stays 0; read_bounded puts its own into the error it passes on.
  const auto refuse = [&](Reason r, std::error_code ec = {}) {
    return std::unexpected(BoundedReadError{path, r, ec, 0});
  };
  const bool follow = links == LinkPolicy::Follow;
  // A look before the open, so that a device is not even opened (opening some has effects);
  // the open descriptor is looked at again below, which is the check that holds.
  struct stat st {};
  // Without following, the look describes the link itself, so the S_ISLNK test can only succeed
  // under Refuse. Under Follow a dangling link fails here as Open.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return refuse(Reason::Open, last_os_error());
  if (S_ISLNK(st.st_mode)) return refuse(Reason::SymbolicLink);
  if (!S_ISREG(st.st_mode)) return refuse(Reason::NotRegular);

  // O_NONBLOCK keeps the open from waiting if a FIFO took the file's place after the look, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int err = errno;
    // Under O_NOFOLLOW a link that appeared in the last place since the look is reported as ELOOP.
    // Under Follow the same code means too many links, and stays an Open error.
    if (err == ELOOP && !follow) return refuse(Reason::SymbolicLink);
    return refuse(Reason::Open, os_error(err));
  }
  if (::fstat(fd.get(), &st) != 0) return refuse(Reason::Read, last_os_error());
  if (!S_ISREG(st.st_mode)) return refuse(Reason::NotRegular);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, BoundedReadError> read_bounded(const fs::path& path, const BoundedRead& opts) {
  using Reason = BoundedReadError::Reason;
  const auto refuse = [&](Reason r, std::error_code ec = {}) {
    return std::unexpected(BoundedReadError{path, r, ec, opts.max_bytes});
  };
  auto opened = open_regular_file(path, opts.links);
  if (!opened) {
    auto e = std::move(opened.error());
    e.max_bytes = opts.max_bytes;
    return std::unexpected(std::move(e));
  }
  const UniqueFd fd = std::move(opened->fd);
  const auto size = opened->size;
  // A file of exactly max_bytes passes.
  if (size > opts.max_bytes) return refuse(Reason::TooLarge);

  // One byte past the bound is asked for, so a file that grew after the look is caught
  // without holding more than the bound and a block.
  const std::uint64_t limit = opts.max_bytes + 1;
  std::string text;
  // For a size of 10 and a bound of 100 this asks for 11 bytes; getting 10 shows the end of the
  // file in a single pass.
  std::uint64_t want = std::min(size + 1, limit);
  while (text.size() < limit) {
    const std::size_t at = text.size();
    text.resize(at + static_cast<std::size_t>(want));
    auto got = read_full(fd.get(), reinterpret_cast<std::uint8_t*>(text.data() + at), static_cast<std::size_t>(want));
    if (!got) return refuse(Reason::Read, got.error());
    // Cuts off the filler that the resize added beyond what was read.
    text.resize(at + *got);
    if (*got < want) break;
    // Reached only when the file outgrew its first size. At the limit this becomes 0 and the loop
    // ends.
    want = std::min<std::uint64_t>(64 << 10, limit - text.size());
  }
  if (text.size() > opts.max_bytes) return refuse(Reason::TooLarge);
  return text;
}

Result<std::string> read_file_bounded(const fs::path& path, const BoundedRead& opts) {
  auto r = read_bounded(path, opts);
  if (!r) return fail(AppError(opts.kind, r.error().message()));
  return std::move(*r);
}

}  // namespace holvex::base
