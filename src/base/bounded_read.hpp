#pragma once
// The one reader of a whole file named by a user, a card, a destination or a peer: it never
// blocks on open (a FIFO, a device), takes regular files only, refuses links unless asked to
// follow them, and holds no more than the caller's bound in memory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "base/io.hpp"

namespace holvex::base {

inline constexpr std::uint64_t kMiB = 1ull << 20;

enum class LinkPolicy {
  // The path is the user's own choice (a file picked in a dialog, a card's file): a link
  // there is theirs too.
  Follow,
  // The path was made by joining names found in a destination, a folder or a peer's
  // message: a link in the last place would take the read anywhere.
  Refuse,
};

struct BoundedRead {
  std::uint64_t max_bytes;
  LinkPolicy links = LinkPolicy::Refuse;
  // The kind of the AppError `read_file_bounded` answers.
  AppError::Kind kind = AppError::Kind::Io;
};

struct BoundedReadError {
  enum class Reason { Open, SymbolicLink, NotRegular, TooLarge, Read };
  std::filesystem::path path;
  Reason reason;
  std::error_code code;  // for Open and Read
  std::uint64_t max_bytes = 0;

  bool not_found() const { return reason == Reason::Open && code == std::errc::no_such_file_or_directory; }
  // Without the path: "not a regular file", "a symbolic link", "larger than 16 MiB", or the
  // system's text.
  std::string cause() const;
  // With it: "<path> is not a regular file", "<path> is a symbolic link", "<path> is larger
  // than 16 MiB", "Cannot open <path>: <system text>", "Cannot read <path>: <system text>".
  std::string message() const;
};

// A regular file opened for reading without blocking on the open (a FIFO, a device is
// refused before it could block), the same checks as `read_bounded`: for a reader that
// streams the file instead of holding it.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // when it was opened
};
std::expected<OpenedFile, BoundedReadError> open_regular_file(const std::filesystem::path& path, LinkPolicy links);

// The bound as people read it: "16 MiB", "512 KiB", "1000 bytes".
std::string size_limit_text(std::uint64_t bytes);

// The whole file, at most `opts.max_bytes` of it: a larger file is refused before any byte
// is read, and one that grows past the bound while it is read is refused too.
std::expected<std::string, BoundedReadError> read_bounded(const std::filesystem::path& path, const BoundedRead& opts);

// The same with the failure as an AppError of `opts.kind` whose detail is the message.
Result<std::string> read_file_bounded(const std::filesystem::path& path, const BoundedRead& opts);

}  // namespace holvex::base
