#pragma once
// One-pass hashing of a byte stream with any mix of md5, sha256 and xxh128.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace holvex::base {

// Fixed order: results always come out md5, sha256, xxh128.
enum class HashAlgorithm : int { Md5 = 0, Sha256 = 1, Xxh128 = 2 };

// The canonical texts "md5", "sha256", "xxh128".
std::string_view hash_algorithm_name(HashAlgorithm a);

struct FileHash {
  HashAlgorithm algorithm;
  std::string hex;  // lower-case hexadecimal digest
  bool operator==(const FileHash&) const = default;
};

class MultiHasher {
public:
  // One state per distinct algorithm named; order and repeats of the list don't matter.
  explicit MultiHasher(std::span<const HashAlgorithm> algorithms);
  MultiHasher(std::initializer_list<HashAlgorithm> algorithms)
      : MultiHasher(std::span<const HashAlgorithm>(algorithms.begin(), algorithms.size())) {}
  ~MultiHasher();
  MultiHasher(MultiHasher&&) noexcept;
  MultiHasher& operator=(MultiHasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Digests in the fixed order; the hasher is spent afterwards.
  std::vector<FileHash> finish() &&;

private:
  struct State;
  std::unique_ptr<State> s_;
};

using HashProgress = std::function<void(std::uint64_t bytes_so_far)>;

// Hashes a whole file in 1 MiB reads; `progress` gets the running total after each chunk.
// Errors are of the MHL kind: "Failed to open {}: {}" / "Read error on {}: {}"; once `stop`
// is set, a Cancelled error "cancelled" at the next chunk.
Result<std::vector<FileHash>> hash_file(const std::filesystem::path& path, std::span<const HashAlgorithm> algorithms,
                                        const HashProgress& progress = {}, const std::atomic<bool>* stop = nullptr);

}  // namespace holvex::base
