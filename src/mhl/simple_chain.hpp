#pragma once
// "_mhl_chain.json": the simple hash lists (the "<hashlist>" files) written into one folder,
// oldest first. The ASC MHL history and its chain are in mhl/ascmhl.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::mhl {

inline constexpr const char* kSimpleMhlChainFile = "_mhl_chain.json";

struct SimpleMhlChainEntry {
  std::string mhl_path;
  std::string created_at;
  std::uint64_t file_count = 0;
  std::string hash_algorithm;
  bool operator==(const SimpleMhlChainEntry&) const = default;
};
inline constexpr auto fields_of(std::type_identity<SimpleMhlChainEntry>) {
  using R = SimpleMhlChainEntry;
  return base::fields<R>("SimpleMhlChainEntry", base::field("mhl_path", &R::mhl_path),
                         base::field("created_at", &R::created_at), base::field("file_count", &R::file_count),
                         base::field("hash_algorithm", &R::hash_algorithm));
}

struct SimpleMhlChain {
  std::string chain_id;
  std::vector<SimpleMhlChainEntry> mhl_files;
};
inline constexpr auto fields_of(std::type_identity<SimpleMhlChain>) {
  using R = SimpleMhlChain;
  return base::fields<R>("SimpleMhlChain", base::field("chain_id", &R::chain_id),
                         base::field("mhl_files", &R::mhl_files));
}

ojson simple_mhl_chain_to_json(const SimpleMhlChain& chain);
// The file text: two-space indentation, no final line feed.
std::string render_simple_mhl_chain(const SimpleMhlChain& chain);
// Reads the file text; a fault is an MHL error whose detail names the field that is wrong.
Result<SimpleMhlChain> parse_simple_mhl_chain(std::string_view text);

// The folder's chain, or a new empty one (fresh chain id, nothing written).
Result<SimpleMhlChain> load_simple_mhl_chain(const std::filesystem::path& folder);
// Loads, appends the entry and rewrites the file (through a temporary file and a rename).
Result<SimpleMhlChain> append_simple_mhl_chain_entry(const std::filesystem::path& folder,
                                                     const SimpleMhlChainEntry& entry);

}  // namespace holvex::mhl
