/*
 * Answers questions about paths, searches folders, and writes files so that they survive a crash.
 * The queries use the error_code overloads and turn a failure into false or an empty list, while
 * the writers return the error. Both path-based writers build a closure and hand it to own_write,
 * which can stop waiting for it on a cancel. Inside, the parent folder is opened once and each
 * later step names its file relative to that descriptor. An atomic replacement depends on its
 * order: clear the temporary name, create, write, flush, close, rename, then flush the folder.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "base/detached.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/utf8.hpp"

namespace holvex::base {

namespace fs = std::filesystem;

namespace {
// A bare name such as "notes.txt" has an empty parent, and open("") fails with ENOENT, so the
// current folder is named explicitly.
fs::path folder_of(const fs::path& p) { return p.parent_path().empty() ? fs::path(".") : p.parent_path(); }
}  // namespace

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // When the status call fails, for instance on a folder without search permission, the type is
  // none, which exists() counts as absent.
  return fs::exists(fs::status(p, ec));
}

bool path_exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

fs::path resolve_nearest_existing(const fs::path& path) {
  fs::path current = path;
  while (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
  // Example: with only /data present, /data/x/y collects y and then x. The reverse walk below
  // appends x and then y to the canonical /data.
  std::vector<fs::path> missing;  // nearest the existing part last
  for (;;) {
    if (path_exists(current)) {
      std::error_code ec;
      fs::path resolved = fs::canonical(current, ec);
      // The part may vanish or become unreadable after the check above; its uncanonical spelling
      // is then used.
      if (ec) resolved = current;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
      return resolved;
    }
    const fs::path name = current.filename();
    const fs::path parent = current.parent_path();
    // Reached when nothing is left to strip: for a relative "x/y" with neither part present,
    // current is "x" and its parent is empty. Without this stop the loop would not end at a root,
    // whose parent is itself.
    if (name.empty() || parent.empty() || parent == current) return path;
    missing.push_back(name);
    current = parent;
  }
}

std::vector<fs::directory_entry> list_dir(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

std::vector<fs::path> list_dir_sorted(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : list_dir(dir)) out.push_back(e.path());
  // Comparing native bytes makes the order independent of the locale: "B" sorts before "a".
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return out;
}

bool find_file_bounded(const fs::path& root, unsigned max_depth, const std::function<bool(const fs::path&)>& pred,
                       const std::function<bool(std::string_view name)>& skip_name) {
  std::deque<std::pair<fs::path, unsigned>> queue;
  queue.emplace_back(root, 0);
  std::size_t examined = 0;
  while (!queue.empty()) {
    // The pair is moved out before the pop, so dir stays valid while subfolders are appended to
    // the queue.
    auto [dir, depth] = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // An unreadable folder is passed over and the rest of the queue is still searched.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // Counted before any filter, so skipped names and links use up the budget too. The entry
      // after number 20000 ends the whole search with false, the same answer as finding nothing.
      if (++examined > kFindFileBudget) return false;
      const fs::path& p = it->path();
      if (skip_name && skip_name(path_to_utf8_lossy(p.filename()))) continue;
      std::error_code ec2;
      // Besides keeping the search inside the tree, this prevents endless walks through links that
      // point back to a parent.
      if (it->is_symlink(ec2)) continue;
      if (it->is_directory(ec2)) {
        // With max_depth 1, folders found in the root are queued at depth 1 and listed, but the
        // folders inside them are not queued. With 0 the root alone is listed.
        if (depth < max_depth) queue.emplace_back(p, depth + 1);
        continue;
      }
      // Links and folders are gone by now, but a FIFO or a socket still reaches pred, so pred must
      // check the kind if it matters. An entry whose type could not be read is not offered.
      if (!ec2 && pred(p)) return true;
    }
  }
  return false;
}

std::expected<void, std::error_code> write_sync_close(int fd, std::string_view bytes) {
  // Takes ownership at once, so the early returns below close the descriptor as well.
  UniqueFd owned(fd);
  HOLVEX_TRY_VOID(write_all(fd, bytes.data(), bytes.size()));
  if (::fsync(fd) != 0) return std::unexpected(last_os_error());
  // Closed explicitly because some file systems report a failed write at close, and a destructor
  // could not return that error.
  if (const int err = owned.reset(); err != 0) return std::unexpected(os_error(err));
  return {};
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

std::expected<void, std::error_code> rename_no_replace_at(int dir, const std::string& from, const std::string& to) {
  return rename_no_replace_at(dir, from.c_str(), dir, to.c_str());
}

std::expected<void, std::error_code> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  std::error_code err = last_os_error();
  // These three codes mean that the flag or the call is unsupported, and lead to the fallbacks.
  // Any other error, such as file_exists, is the final answer.
  if (err != std::errc::invalid_argument && err != std::errc::function_not_supported &&
      err != std::errc::not_supported)
    return std::unexpected(err);
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return {};
  }
  err = last_os_error();
  if (err == std::errc::file_exists) return std::unexpected(err);
  // No hard links either (FAT, exFAT through FUSE): a check just before a plain rename is
  // the only guard.
  struct stat st;
  // A name counts as free on ENOENT alone. If it cannot be examined for another reason, the rename
  // is refused with file_exists rather than risking an overwrite.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (::renameat(from_dir, from, to_dir, to) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> sync_folder(const fs::path& dir) {
  // A folder can be flushed through a read-only descriptor. The empty path stands for the current
  // folder, as when the parent of a single relative name is passed in.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> create_directories_synced(const fs::path& dir) {
  // The missing tail, outermost first.
  std::vector<fs::path> missing;
  // The missing names must be gathered before the creation below, since afterwards they all exist
  // and nothing would show which folders need a flush.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    // The link itself is examined, so a dangling link ends the walk as an existing entry.
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    // A root is its own parent, so the walk has to stop here.
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  // For a relative "a/b" with both missing, this flushes "." for the name a, then "a" for the name
  // b.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    HOLVEX_TRY_VOID(sync_folder(it->parent_path()));
  return {};
}

std::string replaced_entry_text(const ReplacedEntry& r) {
  return "Removed " + r.kind + " at " + path_to_utf8_lossy(r.path) + ", a name Holvex keeps for its own file";
}

// Error codes are equal when value and category object match. The one static category makes the
// results of separate calls equal, and keeps this code apart from not_regular_file_error(), which
// also has value 1.
std::error_code write_cancelled_error() {
  static const struct : std::error_category {
    const char* name() const noexcept override { return "holvex-own-file"; }
    std::string message(int) const override { return "the write was cancelled"; }
  } category;
  return {1, category};
}

std::error_code not_regular_file_error() {
  static const struct : std::error_category {
    const char* name() const noexcept override { return "holvex-own-file-kind"; }
    std::string message(int) const override { return "not a regular file"; }
  } category;
  return {1, category};
}

const char* entry_kind_text(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "a regular file";
}

namespace {

// What stands at `name` in `dir`, never followed: nothing (none), a folder (is_a_directory),
// or its mode.
std::expected<std::optional<mode_t>, std::error_code> entry_at(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_os_error());
  }
  // Returning a folder as an error lets both callers refuse it through their ordinary failure
  // path.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  return st.st_mode;
}

// Takes away what stands at our name, unless it is a folder.
std::expected<void, std::error_code> clear_own_name(int dir, const fs::path& shown, const std::string& name,
                                                    std::vector<ReplacedEntry>* replaced) {
  HOLVEX_TRY(const auto mode, entry_at(dir, name));
  if (!mode) return {};
  // ENOENT is accepted because the name is free, whoever removed it. Without AT_REMOVEDIR,
  // unlinkat refuses a folder that has appeared since the look above.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  if (!S_ISREG(*mode) && replaced) replaced->push_back({shown / name, entry_kind_text(*mode)});
  return {};
}

std::expected<void, FileWriteError> replace_atomically_at(int dir, const fs::path& shown, const std::string& target,
                                                          const std::string& temp, std::string_view bytes,
                                                          std::vector<ReplacedEntry>* replaced) {
  // The temporary file is flushed before the rename; otherwise a power cut could leave the target
  // name pointing at incomplete data.
  HOLVEX_TRY_VOID(write_own_file_at(dir, shown, temp, bytes, replaced));
  auto fail_at = [&](const std::error_code& code) {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(FileWriteError{shown / target, code});
  };
  // A rename replaces anything but a folder, a link itself and never what it points to.
  auto there = entry_at(dir, target);
  // The target has not been touched yet, so a failure here or at the rename removes the temporary
  // file and leaves the old target in place.
  if (!there) return fail_at(there.error());
  if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return fail_at(last_os_error());
  // Noted after the rename has succeeded, so a failed attempt does not report the target as
  // replaced.
  if (*there && !S_ISREG(**there) && replaced) replaced->push_back({shown / target, entry_kind_text(**there)});
  // The new name may not be on the storage: the write is not done.
  if (::fsync(dir) != 0) return std::unexpected(FileWriteError{shown, last_os_error()});
  return {};
}

// Runs a write of ours, with its own copy of what it needs, unless the cancel ends the wait.
template <class F>
std::expected<void, FileWriteError> own_write(const fs::path& shown, const OwnFileOptions& options, F write) {
  using Outcome = std::pair<std::expected<void, FileWriteError>, std::vector<ReplacedEntry>>;
  // The closure owns its list of removed entries and returns it by value. A write left behind
  // after a cancel therefore has no pointer into the caller's options.replaced.
  auto outcome = run_unless_cancelled(
      [write = std::move(write)]() -> Outcome {
        std::vector<ReplacedEntry> replaced;
        auto written = write(replaced);
        return {std::move(written), std::move(replaced)};
      },
      options.cancel);
  if (!outcome) return std::unexpected(FileWriteError{shown, write_cancelled_error()});
  // Entries are handed over even when the write failed, because a FIFO may already have been
  // removed before a later step went wrong. After a cancel nothing is added.
  if (options.replaced)
    options.replaced->insert(options.replaced->end(), outcome->second.begin(), outcome->second.end());
  return std::move(outcome->first);
}

}  // namespace

std::optional<std::string> own_folder_problem(const fs::path& dir) {
  struct stat st{};
  // lstat looks at the entry itself, so a link to a folder is reported as "a symbolic link"
  // although is_dir() accepts it.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return os_error_text(errno);
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  return entry_kind_text(st.st_mode);
}

std::expected<UniqueFd, std::error_code> open_own_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  return fd;
}

std::expected<UniqueFd, FileWriteError> create_own_file_at(int dir, const fs::path& shown, const std::string& name,
                                                           std::vector<ReplacedEntry>* replaced) {
  auto fail_with = [&](const std::error_code& code) { return std::unexpected(FileWriteError{shown / name, code}); };
  // Clearing comes first because O_EXCL fails on any existing name. If another process takes the
  // name again in between, the open below fails instead of using that entry.
  if (auto cleared = clear_own_name(dir, shown, name, replaced); !cleared) return fail_with(cleared.error());
  // Nothing that stands at the name is opened: the file is made new here, or the open fails.
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return fail_with(last_os_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail_with(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail_with(not_regular_file_error());
  // O_NONBLOCK was wanted for the open alone. It is dropped so that write_all works on a blocking
  // descriptor.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<void, FileWriteError> write_own_file_at(int dir, const fs::path& shown, const std::string& name,
                                                      std::string_view bytes, std::vector<ReplacedEntry>* replaced) {
  HOLVEX_TRY(UniqueFd fd, create_own_file_at(dir, shown, name, replaced));
  UniqueFd owned = std::move(fd);
  auto w = write_all(owned.get(), bytes.data(), bytes.size());
  // From here w keeps the first error: the flush is tried only after a full write, and a close
  // error counts only if nothing failed earlier. The close itself runs in every case, before the
  // unlink.
  if (w && ::fsync(owned.get()) != 0) w = std::unexpected(last_os_error());
  if (const int err = owned.reset(); w && err != 0) w = std::unexpected(os_error(err));
  if (!w) {
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(FileWriteError{shown / name, w.error()});
  }
  return {};
}

std::expected<void, FileWriteError> write_own_file(const fs::path& path, std::string_view bytes,
                                                   const OwnFileOptions& options) {
  // With a cancel flag the write can outlive this call, so the bytes are copied into data and view
  // stays empty. Without one the caller waits, and view refers to the caller's bytes at no cost.
  // The copied flag tells the body which of the two to use.
  auto write = [path, data = options.cancel ? std::string(bytes) : std::string(),
                view = options.cancel ? std::string_view() : bytes, copied = options.cancel != nullptr](
                   std::vector<ReplacedEntry>& replaced) -> std::expected<void, FileWriteError> {
    const fs::path folder = folder_of(path);
    // Without O_NOFOLLOW the parent folder may be reached through a link, unlike in
    // open_own_folder().
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(FileWriteError{path, last_os_error()});
    return write_own_file_at(dir.get(), folder, path.filename().string(), copied ? data : view, &replaced);
  };
  return own_write(path, options, std::move(write));
}

std::expected<void, FileWriteError> write_file_atomically(const fs::path& target, const fs::path& temp,
                                                          std::string_view bytes, const OwnFileOptions& options) {
  // The rename works inside one open folder, so both names must share it. The parents are compared
  // as written, without resolving them: "a/t" and "a/../a/t" are refused.
  if (folder_of(target) != folder_of(temp))
    return std::unexpected(FileWriteError{temp, std::make_error_code(std::errc::cross_device_link)});
  // Copied only when the write may be left behind on its thread.
  auto write = [target, temp, data = options.cancel ? std::string(bytes) : std::string(),
                view = options.cancel ? std::string_view() : bytes, copied = options.cancel != nullptr](
                   std::vector<ReplacedEntry>& replaced) -> std::expected<void, FileWriteError> {
    // One descriptor serves both names, so they stay in the same folder even if its path is
    // renamed during the write.
    const fs::path folder = folder_of(target);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(FileWriteError{temp, last_os_error()});
    return replace_atomically_at(dir.get(), folder, target.filename().string(), temp.filename().string(),
                                 copied ? data : view, &replaced);
  };
  // A cancelled wait is reported against the temporary path, which is the file written first.
  return own_write(temp, options, std::move(write));
}

}  // namespace holvex::base
