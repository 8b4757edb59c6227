#pragma once
// The verified copy: one read of a source file, written to a part file on every
// destination while hashing, each copy read back and compared, then moved into place
// without ever overwriting anything.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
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
};

// Receives byte counts on the calling thread only.
class CopyProgressSink {
public:
  virtual ~CopyProgressSink() = default;
  virtual void add_copied(std::uint64_t n) = 0;
  virtual void add_verified(std::uint64_t n) = 0;
};

inline constexpr std::string_view kCancelledMessage = "Offload cancelled";

// ".NAME.holvex-part" beside the final path.
std::filesystem::path part_path_for(const std::filesystem::path& final_path);

// Copies one file to every root. Per-destination and whole-file failures are inside the
// result; the only error returned is the cancellation ("Offload cancelled").
// `next_file`, when given, is the file the caller copies next: its start is read ahead
// from the card while this file's copies are flushed and verified.
Result<FileCopyResult> copy_file_verified(const model::CardFile& file, std::span<const std::filesystem::path> roots,
                                          const CopyOptions& options, CopyProgressSink& progress,
                                          const model::CardFile* next_file = nullptr);

// Asks the card to read the start of a file into the cache ahead of its copy; never fails.
void prefetch_source(const model::CardFile& file);

// A file opened for read-back: unbuffered (O_DIRECT) where the file system allows it,
// otherwise buffered with its cached pages dropped first.
struct VerifyHandle {
  base::UniqueFd fd;
  bool unbuffered = false;
};
std::expected<VerifyHandle, std::error_code> open_for_verify(const std::filesystem::path& path);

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
