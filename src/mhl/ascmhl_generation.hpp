#pragma once
// One new generation of a destination's ASC MHL 2.0 history: the hash list of the files an
// offload copied there, with folder hashes and each hash's standing against earlier
// generations, written into the "ascmhl" folder and appended to its chain.
#include <chrono>
#include <cstdint>
#include <filesystem>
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

// Hash helpers of the folder hashes, exposed for their tests.
std::string hash_bytes_hex(std::string_view algorithm, std::string_view bytes);
std::string decode_hex_lenient(std::string_view text);
std::string hash_of_hash_list(std::string_view algorithm, std::vector<std::string> hashes);

}  // namespace holvex::mhl
