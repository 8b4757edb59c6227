#pragma once
// The verified copy: one read of a source file, written to a part file on every
// destination while hashing, each copy flushed, read back from the storage and compared,
// then moved into place without ever overwriting anything. Small files go in batches that
// share their flushes, folder syncs and journal transactions; a large file's read-back runs
// while the next file is written.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/io.hpp"
#include "model/listing.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::offload {

enum class CopyStatus : int { Copied = 0, Resumed = 1, Failed = 2 };

struct DestinationOutcome {
  std::string dest_root;
  std::string dest_path;  // the final path
  std::optional<std::string> error;
  bool verified = false;
  CopyStatus status = CopyStatus::Failed;
};

struct FileCopyResult {
  std::string rel;
  std::string source;
  std::vector<base::FileHash> hashes;  // empty when the file failed as a whole
  std::vector<DestinationOutcome> destinations;
  std::optional<std::string> error;  // set only when the file failed as a whole
  std::uint64_t size = 0;
};

struct CopyOptions {
  std::vector<base::HashAlgorithm> algorithms;
  std::shared_ptr<std::atomic<bool>> cancel;  // may be null: never cancelled
  std::shared_ptr<db::Database> journal;     // null: no journal rows
  bool verify = true;
  // A test's seam: runs on a read-back thread once a copy is on the storage (flushed) and
  // just before it is read back, with the path about to be read.
  std::function<void(const std::filesystem::path&)> before_read_back = {};
};

// Receives byte counts on the calling thread only.
class CopyProgressSink {
public:
  virtual ~CopyProgressSink() = default;
  virtual void add_copied(std::uint64_t n) = 0;
  virtual void add_verified(std::uint64_t n) = 0;
};

inline constexpr std::string_view kCancelledMessage = "Offload cancelled";

// Files up to kSmallFileMax bytes are copied in batches: consecutive small files of one
// folder, closed at kBatchBytes or kBatchFiles, whichever comes first.
inline constexpr std::uint64_t kSmallFileMax = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kBatchBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kBatchFiles = 256;

// ".NAME.holvex-part" beside the final path. Where that name would pass the 255 bytes a
// file system allows in a name, "." + the SHA-256 of NAME + ".holvex-part": still skipped by
// every listing, and the same for every attempt at the file.
std::filesystem::path part_path_for(const std::filesystem::path& final_path);
std::string part_name_for(const std::string& final_name);

// A destination folder held open for a copy: every folder, part file, rename and read-back
// below it goes through this descriptor, never through its path again, so that a folder
// removed or a disk unmounted during the copy never sends a copy anywhere else (the system
// disk under a mount point) and is noticed.
class DestinationFolder {
public:
  DestinationFolder() = default;
  // Opens the folder at `path`, made with its missing parents first when `create` says so.
  // One that cannot be opened is kept with the reason, which `lost` answers.
  static DestinationFolder open(const std::filesystem::path& path, bool create);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  bool usable() const { return static_cast<bool>(fd_); }
  // Why the folder the copy holds is no longer the one its path names (removed, replaced, or
  // its disk unmounted), or could never be opened; none while it is.
  std::optional<std::string> lost() const;

private:
  std::filesystem::path path_;
  base::UniqueFd fd_;
  std::uint64_t device_ = 0, inode_ = 0;
  std::string unusable_;
};

// What the copy of a list of files reports, on the calling thread: `starting` when a file's
// first byte is about to be written (in list order), `finished` with its result once every
// destination is decided (in list order too). Either may be empty.
struct CopyCallbacks {
  std::function<void(std::size_t index)> starting;
  std::function<void(std::size_t index, FileCopyResult result)> finished;
};

// Copies every file to every root, in list order. Per-destination and whole-file failures
// are inside the results; the only error returned is the cancellation ("Offload
// cancelled"), after the results of the files finished before it. A cancel gives up the
// file being written and every later one (their journal rows end "failed:cancelled"); the
// files written before it are still read back and moved into place, except a large file
// whose read-back it interrupts. A cancel once every file is written gives up the files
// still being read back.
// Whether the copy of `file` is in `folder` as a regular file of the listed size.
bool copy_is_in_place(const DestinationFolder& folder, const model::CardFile& file);

// A destination whose folder is lost during the copy (DestinationFolder::lost) fails every
// file not yet moved into place there with the reason, and is written no more.
Result<void> copy_files_verified(std::span<const model::CardFile> files, std::span<const std::filesystem::path> roots,
                                 const CopyOptions& options, CopyProgressSink& progress,
                                 const CopyCallbacks& callbacks);
// The same into folders already held open.
Result<void> copy_files_verified(std::span<const model::CardFile> files, std::span<const DestinationFolder> folders,
                                 const CopyOptions& options, CopyProgressSink& progress,
                                 const CopyCallbacks& callbacks);

// One file: copy_files_verified of a list of one.
Result<FileCopyResult> copy_file_verified(const model::CardFile& file, std::span<const std::filesystem::path> roots,
                                          const CopyOptions& options, CopyProgressSink& progress);

// How a copy is read back.
enum class ReadBackMode {
  Storage,     // buffered with read-ahead, after every cached page of the file was dropped
  Unbuffered,  // O_DIRECT: a page stayed in memory (mapped, dirty) or could not be checked
  Cached,      // the file system allows neither (ramfs): buffered, after asking for the drop
};

// A file opened for read-back, its pages dropped and checked.
struct VerifyHandle {
  base::UniqueFd fd;
  ReadBackMode mode = ReadBackMode::Storage;
  std::uint64_t size = 0;  // at the open
};
std::expected<VerifyHandle, std::error_code> open_for_verify(const std::filesystem::path& path);
// The same for `name` in the open folder `dir`, never through a link.
std::expected<VerifyHandle, std::error_code> open_for_verify_at(int dir, const char* name);

// Fills `buf` until it is full or the file ends; returns the count. Switches a handle to
// buffered reads when the file system refuses an unbuffered one.
std::expected<std::size_t, std::error_code> read_block_for_verify(VerifyHandle& h, base::AlignedBuffer& buf);

// Reads a file back and hashes it, adding every block to `verified_bytes`. The error's
// detail is the reason the copy could not be read back ("open for verify: ...",
// "verify read: ..."), of the Cancelled kind ("cancelled") when `cancel` was set.
Result<std::vector<base::FileHash>> verify_read_file(const std::filesystem::path& path,
                                                     std::span<const base::HashAlgorithm> algorithms,
                                                     std::atomic<std::uint64_t>& verified_bytes,
                                                     const std::atomic<bool>* cancel);

}  // namespace holvex::offload
