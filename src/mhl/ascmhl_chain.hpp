#pragma once
// The chain file "ascmhl_chain.xml" of an ASC MHL history: every generation of the
// "ascmhl" folder in order, each with its sequence number, file name and C4 identifier.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::mhl {

inline constexpr const char* kAscMhlFolder = "ascmhl";
inline constexpr const char* kAscMhlChainFile = "ascmhl_chain.xml";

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

// The chain entries that can be read, in file order; never fails (a damaged chain gives
// the entries that parse, or none, with a warning when the file is not well-formed).
std::vector<AscMhlChainEntry> read_ascmhl_chain(const std::filesystem::path& ascmhl_dir);
// `file_name` reads another file of the folder as a chain (its temporary file).
AscMhlChainReading read_ascmhl_chain_checked(const std::filesystem::path& ascmhl_dir,
                                             std::string_view file_name = kAscMhlChainFile);

// The chain file text for these entries.
std::string render_ascmhl_chain(const std::vector<AscMhlChainEntry>& entries);

}  // namespace holvex::mhl
