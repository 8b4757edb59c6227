#pragma once
// The one walk every card reader makes: a card's folders as the offload lists them. Entries
// are sorted by name bytes, the system artefacts the offload skips are skipped, and links
// (to files or folders alike), FIFOs, sockets and devices are left out and never followed,
// so a reader lists no clip, frame or byte that the offload would not copy.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace holvex::parser {

struct CardEntry {
  std::filesystem::path path;
  bool is_folder = false;  // otherwise a regular file
  std::uint64_t size = 0;  // a file's bytes, from the listing

  std::filesystem::path name() const { return path.filename(); }
};

// The folder's entries. At the card root an "ascmhl" folder (the offload's own, any letter
// case) is left out as well. An IO error "Failed to read <folder>: <system text>" when the
// folder or one of its entries cannot be read.
Result<std::vector<CardEntry>> list_card_folder(const std::filesystem::path& folder, bool card_root = false);
// The same, a folder that cannot be read having no entries.
std::vector<CardEntry> card_folder_entries(const std::filesystem::path& folder, bool card_root = false);
// The entries of one kind.
std::vector<CardEntry> card_subfolders(const std::filesystem::path& folder, bool card_root = false);
std::vector<CardEntry> card_files(const std::filesystem::path& folder, bool card_root = false);

// The folder `names` below `root`, when every step is a folder itself (no step a link).
std::optional<std::filesystem::path> card_subfolder(const std::filesystem::path& root,
                                                    std::initializer_list<std::string_view> names);
// The entries of the folder `names` below `root`: list_card_folder's, or its IO error, or one
// saying that the folder is reached through a link.
Result<std::vector<CardEntry>> list_card_subfolder(const std::filesystem::path& root,
                                                   std::initializer_list<std::string_view> names);
// Whether the path, in a folder the walk reached, is a regular file itself (not a link).
bool is_card_file(const std::filesystem::path& path);

}  // namespace holvex::parser
