#pragma once
// ASC MHL 2.0 history of a destination root: the "ascmhl" folder with one generation file
// per offload and the chain file "ascmhl_chain.xml" listing them with C4 identifiers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hash.hpp"

namespace holvex::mhl {

// One copied file, relative to the destination root ("/"-joined).
struct AscMhlFile {
  std::string path;
  std::vector<base::FileHash> hashes;
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
};

struct AscMhlCreator {
  std::string tool_version;
  std::optional<std::string> author;
  std::optional<std::string> location;
  std::optional<std::string> card_identity;  // the card fingerprint
  std::optional<std::string> comment;
};

struct AscMhlChainEntry {
  std::uint32_t sequence_nr = 0;
  std::string path;  // relative to the "ascmhl" folder
  std::string c4;
  bool operator==(const AscMhlChainEntry&) const = default;
};

// The chain as found on disk. `problem` is set when a chain file exists but could not be
// read whole (unreadable, not UTF-8, not well-formed, or an entry that does not parse).
struct AscMhlChainReading {
  std::vector<AscMhlChainEntry> entries;
  bool exists = false;
  std::optional<std::string> problem;
};

inline constexpr const char* kAscMhlFolder = "ascmhl";
inline constexpr const char* kAscMhlChainFile = "ascmhl_chain.xml";

// Adds the next generation to `dest_root`/ascmhl and appends it to the chain; returns the
// generation file's full path. A chain that exists but cannot be read whole stops the
// call before anything is written, so the history is never restarted or shortened.
Result<std::filesystem::path> write_ascmhl_generation(const std::filesystem::path& dest_root,
                                                      const std::vector<AscMhlFile>& files,
                                                      const std::string& process, const AscMhlCreator& creator);
// The same with the clock reading given (the creation date and file name come from it).
Result<std::filesystem::path> write_ascmhl_generation(const std::filesystem::path& dest_root,
                                                      const std::vector<AscMhlFile>& files,
                                                      const std::string& process, const AscMhlCreator& creator,
                                                      std::chrono::system_clock::time_point now);

// The chain entries that can be read, in file order; never fails (a damaged chain gives
// the entries that parse, or none, with a warning when the file is not well-formed).
std::vector<AscMhlChainEntry> read_ascmhl_chain(const std::filesystem::path& ascmhl_dir);
AscMhlChainReading read_ascmhl_chain_checked(const std::filesystem::path& ascmhl_dir);

// The chain file text for these entries.
std::string render_ascmhl_chain(const std::vector<AscMhlChainEntry>& entries);

// Whether a generation of this destination root was written for the card: its comment
// starts with "holvex-card:" and the fingerprint, followed by " | " or the end.
bool ascmhl_history_has_card(const std::filesystem::path& dest_root, const std::string& fingerprint);

// Hash helpers of the folder hashes, exposed for their tests.
std::string hash_bytes_hex(std::string_view algorithm, std::string_view bytes);
std::string decode_hex_lenient(std::string_view text);
std::string hash_of_hash_list(std::string_view algorithm, std::vector<std::string> hashes);

}  // namespace holvex::mhl
