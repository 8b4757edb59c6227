#pragma once
// "_mhl_chain.json": the simple hash lists written into one folder, oldest first.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::mhl {

inline constexpr const char* kMhlChainFile = "_mhl_chain.json";

struct MhlChainEntry {
  std::string mhl_path;
  std::string created_at;
  std::uint64_t file_count = 0;
  std::string hash_algorithm;
  bool operator==(const MhlChainEntry&) const = default;
};

struct MhlChain {
  std::string chain_id;
  std::vector<MhlChainEntry> mhl_files;
};

ojson mhl_chain_to_json(const MhlChain& chain);
// The file text: two-space indentation, no final line feed.
std::string render_mhl_chain_file(const MhlChain& chain);
// Reads the file text; the error is the reader's message.
std::expected<MhlChain, std::string> parse_mhl_chain_text(std::string_view text);

// The folder's chain, or a new empty one (fresh chain id, nothing written).
Result<MhlChain> load_mhl_chain(const std::filesystem::path& folder);
// Loads, appends the entry and rewrites the file (through a temporary file and a rename).
Result<MhlChain> append_mhl_chain_entry(const std::filesystem::path& folder, const MhlChainEntry& entry);

}  // namespace holvex::mhl
