#pragma once
// One new generation of a destination's ASC MHL 2.0 history: the hash list of the files an
// offload copied there, with folder hashes and each hash's standing against earlier
// generations, written into the "ascmhl" folder and appended to its chain.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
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
// generation file's full path. A chain that exists but cannot be read whole, or an "ascmhl"
// that is a link or no folder, stops the call before anything is written, so the history is
// never restarted, shortened or written anywhere but in the destination.
Result<std::filesystem::path> write_ascmhl_generation(const std::filesystem::path& dest_root,
                                                      const std::vector<AscMhlFile>& files,
                                                      const std::string& process, const AscMhlCreator& creator);
// The same with the clock reading given (the creation date and file name come from it).
Result<std::filesystem::path> write_ascmhl_generation(const std::filesystem::path& dest_root,
                                                      const std::vector<AscMhlFile>& files,
                                                      const std::string& process, const AscMhlCreator& creator,
                                                      std::chrono::system_clock::time_point now);

// How one generation is written: the clock reading (the creation date and file name come
// from it; now when none), the flag whose raising ends the wait for the writes (answering
// Cancelled; the writes go on alone on their thread), and where to tell what stood at the
// history's own names and was taken away.
struct AscMhlWrite {
  std::optional<std::chrono::system_clock::time_point> now;
  const std::atomic<bool>* cancel = nullptr;
  std::vector<base::ReplacedEntry>* replaced = nullptr;
};
Result<std::filesystem::path> write_ascmhl_generation(const std::filesystem::path& dest_root,
                                                      const std::vector<AscMhlFile>& files,
                                                      const std::string& process, const AscMhlCreator& creator,
                                                      const AscMhlWrite& how);
// The same with the files shared instead of copied: a write the cancel left behind on its
// thread keeps them as long as it runs. The generation is composed straight into its file.
Result<std::filesystem::path> write_ascmhl_generation(const std::filesystem::path& dest_root,
                                                      std::shared_ptr<const std::vector<AscMhlFile>> files,
                                                      const std::string& process, const AscMhlCreator& creator,
                                                      const AscMhlWrite& how);

// Hash helpers of the folder hashes, exposed for their tests.
std::string hash_bytes_hex(std::string_view algorithm, std::string_view bytes);
std::string decode_hex_lenient(std::string_view text);
std::string hash_of_hash_list(std::string_view algorithm, std::vector<std::string> hashes);

}  // namespace holvex::mhl
