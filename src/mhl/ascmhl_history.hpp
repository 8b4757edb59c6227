#pragma once
// What a destination's ASC MHL history already records: the hashes of earlier
// generations by file path, the cards its generations name, the numbers already used.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/file_io.hpp"

namespace holvex::mhl {

// A listed generation larger than this is no hash list: the chain is damaged.
inline constexpr std::uint64_t kMaxGenerationBytes = kMaxHashListBytes;

// The bytes of the generation a chain entry names. The entry must name a plain file inside
// `history` (no folder part, no "..", no absolute path), and that file must be a regular file
// (not a link, FIFO or device) of at most kMaxGenerationBytes; anything else is a damaged
// chain, the error's detail saying why.
Result<std::string> read_listed_generation(const std::filesystem::path& history, const AscMhlChainEntry& entry);

// Whether `history` (an "ascmhl" folder) may be read and written as a history of its own:
// missing, or a folder itself. A link there, to a folder or anything else, would take the
// history somewhere else, and anything else is no folder: both are a damaged history, the
// error's detail saying which.
Result<void> check_history_folder(const std::filesystem::path& history);

// Whether the history of `dest_root` can be extended: nothing there yet, or a chain that
// reads whole and whose every generation exists with the C4 id it lists. Generation files
// without a chain file are a damaged history, never a fresh start. The error's detail
// says what is wrong.
Result<void> check_ascmhl_history(const std::filesystem::path& history, const AscMhlChainReading& chain);

// Finishes a write of the history cut between a generation's rename and its chain's: the
// chain's temporary file is put in place when it extends the chain and lists exactly the
// generation files of the folder, each as written. Then every temporary file left in the
// folder is removed (nothing else will use it), and anything but a folder that stands at the
// chain's temporary name (a FIFO, a device, a link, never followed). Never fails; what it did
// is logged and answered.
struct HistoryRepair {
  bool chain_finished = false;
  std::size_t removed = 0;  // unfinished files removed
  std::vector<base::ReplacedEntry> replaced;  // what stood at the chain's temporary name and went
};
HistoryRepair finish_interrupted_history_write(const std::filesystem::path& history);
// The journal's name of a history write: entered before a generation is written into the
// history folder (its dest path), closed once the chain names it, so that start-up recovery
// finishes a write a crash or a power cut left between the two renames.
inline constexpr std::string_view kHistoryWriteJournalOp = "ascmhl_write";
// File path -> hash element name ("md5", "xxh128") -> value.
using PreviousHashes = std::map<std::string, std::map<std::string, std::string>>;

// The hashes recorded by the listed generations of `history` (an "ascmhl" folder); for each
// path and name the latest generation in chain order wins. Generations that cannot be read
// or parsed add nothing (the history was checked before).
PreviousHashes previous_hashes(const std::filesystem::path& history, const std::vector<AscMhlChainEntry>& entries);

// The highest NNNN of the "NNNN_*.mhl" files in the history folder (0 when none).
std::uint64_t highest_generation_on_disk(const std::filesystem::path& history);

// Whether a generation of this destination root was written for the card: its comment
// starts with "holvex-card:" and the fingerprint, followed by " | " or the end.
bool ascmhl_history_has_card(const std::filesystem::path& dest_root, const std::string& fingerprint);

}  // namespace holvex::mhl
