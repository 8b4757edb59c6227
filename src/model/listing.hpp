#pragma once
// The ordered list of a card's offloadable files, the one skip rule for system and
// program artefacts, and the "/"-joined relative paths shared by the offload.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct stat;

namespace holvex::model {

// The suffix of the temporary copies written during an offload.
inline constexpr std::string_view kPartSuffix = ".holvex-part";

// Folders deeper than this below the card root fail the listing.
inline constexpr int kMaxCardDepth = 32;

// The times the listing saw of a file: the copy compares them with the file it opens, so a
// file written or replaced on the card after it was listed is never taken for the listed
// one. (Not the inode number: FAT and exFAT number a file afresh each time it is read from
// the card again, which a long offload's memory pressure makes happen.)
struct FileStamp {
  std::int64_t modified_ns = 0;  // st_mtim
  std::int64_t changed_ns = 0;   // st_ctim

  bool operator==(const FileStamp&) const = default;
};

struct CardFile {
  std::filesystem::path path;  // native bytes, used for all I/O
  std::string relative_path;   // "/"-joined, lossy UTF-8 (records and hash lists)
  // The same path below the card root in native bytes; the copy places files with it so
  // that names that are not valid UTF-8 keep their bytes. Empty: use `relative_path`.
  std::filesystem::path relative_native;
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  // Filled by the listing (and the plan of explicit files); none: not compared.
  std::optional<FileStamp> stamp;
};

FileStamp file_stamp(const struct stat& st);

// True for operating-system and program artefacts that no walk over a card should see.
bool is_skipped_system_entry(std::string_view name);

// One entry of a folder, as its own stat says (links not followed).
struct FolderEntry {
  std::string name;  // native bytes
  struct stat st;
};
// Every entry of the folder but "." and "..", sorted by name; an entry gone between the read
// and its stat is left out only when `skip_gone` says so. The errno of a failure.
std::expected<std::vector<FolderEntry>, int> read_folder(const std::filesystem::path& folder, bool skip_gone);

// Depth-first, pre-order, entries sorted by name bytes; links are never followed, and
// FIFOs, sockets and devices are skipped with a warning.
Result<std::vector<CardFile>> list_card_files(const std::filesystem::path& root);

// The components of a relative path joined with "/"; refuses roots, prefixes and "..".
Result<std::string> relative_path_string(const std::filesystem::path& relative);

// `destination` with each non-empty "/"-separated segment of `relative_folder` appended.
std::filesystem::path join_relative_folder(const std::filesystem::path& destination, std::string_view relative_folder);

}  // namespace holvex::model
