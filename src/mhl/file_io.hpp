#pragma once
// File reading and writing shared by the hash-list writers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace holvex::mhl {

// Hash lists and chain files are read whole through base::read_bounded, never following a
// link (they lie in a destination or a folder anyone may have written). A hash list names
// every file of a card; a chain file one line per generation.
inline constexpr std::uint64_t kMaxHashListBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxChainFileBytes = 16ull << 20;

// Writes through "<stem>.tmp-holvex" beside the target, flushed to stable storage, then
// renamed over the target; the temporary file is made new as base::write_own_file makes it
// (nothing standing at its name is followed or waited for). Errors: "Cannot write {path}:
// {system text}" (MHL kind); a write whose wait `options.cancel` ended is Cancelled.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const base::OwnFileOptions& options = {});
// The ending of every temporary file name write_file_atomically uses.
inline constexpr std::string_view kAtomicTempSuffix = ".tmp-holvex";
// Writes the bytes to `path`, made new as base::write_own_file makes it, and flushes them to
// stable storage; the file is removed again on failure. Errors as write_file_atomically's.
Result<void> write_synced_file(const std::filesystem::path& path, std::string_view bytes);
// The temporary path used by write_file_atomically.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);
// The error of a write of ours: "Cannot write {path}: {system text}" (MHL kind), or Cancelled
// ("the write was cancelled") when a cancel ended its wait.
AppError own_write_error(const base::FileWriteError& e);

// Creates `path` only when nothing exists there and writes the bytes, flushed (through a
// temporary file of ours renamed into place, the folder synced after). Returns
// false (and writes nothing) when the name is taken.
std::expected<bool, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace holvex::mhl
