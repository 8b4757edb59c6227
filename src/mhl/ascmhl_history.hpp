#pragma once
// What a destination's ASC MHL history already records: the hashes of earlier
// generations by file path, the cards its generations name, the numbers already used.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mhl/ascmhl_chain.hpp"

namespace holvex::mhl {

// File path -> hash element name ("md5", "xxh128") -> value.
using PreviousHashes = std::map<std::string, std::map<std::string, std::string>>;

// The hashes recorded by the listed generations of `history` (an "ascmhl" folder); for each
// path and name the latest generation in chain order wins. Generations that cannot be read
// or parsed add nothing.
PreviousHashes previous_hashes(const std::filesystem::path& history, const std::vector<AscMhlChainEntry>& entries);

// The highest NNNN of the "NNNN_*.mhl" files in the history folder (0 when none).
std::uint64_t highest_generation_on_disk(const std::filesystem::path& history);

// Whether a generation of this destination root was written for the card: its comment
// starts with "holvex-card:" and the fingerprint, followed by " | " or the end.
bool ascmhl_history_has_card(const std::filesystem::path& dest_root, const std::string& fingerprint);

}  // namespace holvex::mhl
