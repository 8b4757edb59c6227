#pragma once
// The marker ".holvex-offload.json" naming the card whose offload is going on in a
// destination folder, and the choice of a folder name free on every destination.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace holvex::offload {

inline constexpr std::string_view kMarkerFileName = ".holvex-offload.json";
// The marker's temporary file while it is written; renamed over the marker.
inline constexpr std::string_view kMarkerTempName = ".holvex-offload.json.tmp-holvex";
inline constexpr int kMaxFolderCandidates = 999;

struct MarkerFile {
  std::string card_fingerprint;
  std::string started_at;
  bool operator==(const MarkerFile&) const = default;
};

// The file text: two-space indentation, no final line feed.
std::string render_marker_file(const MarkerFile& marker);
// Object form (both keys required, others ignored) or an array of the two strings; a fault
// is an IO error with the reader's message.
Result<MarkerFile> parse_marker_file(std::string_view text);

std::filesystem::path marker_temp_path(const std::filesystem::path& folder);

// Creates `folder` with its parents and (re)writes the marker through a temporary file of
// ours (base::write_file_atomically), every step flushed to the storage, with the current UTC
// time. A cancel that ends the wait answers "Offload cancelled" (Cancelled).
Result<void> write_offload_marker(const std::filesystem::path& folder, const std::string& card_fingerprint,
                                  const base::OwnFileOptions& options = {});
// Best effort: a marker that cannot be removed only makes later cards pick another name.
void remove_offload_marker(const std::filesystem::path& folder);
// The same in the folder open as `folder_fd`.
void remove_offload_marker_in(int folder_fd);

// `folder`, then `folder`_2 ... _999: the first that is free for this card on every
// destination (missing, empty, carrying this card's marker, or, without a readable
// marker, an ASC MHL history naming this card).
// A candidate folder refused because its ASC MHL history is damaged: it may hold this card,
// but that cannot be told.
struct PassedOverFolder {
  std::size_t destination = 0;  // index into the destinations
  std::filesystem::path path;
  std::string reason;           // what is wrong with the history
};
// With `passed_over`, every candidate refused for a damaged history is added to it.
Result<std::string> choose_free_destination_folder(std::span<const std::filesystem::path> destinations,
                                                   const std::string& folder, const std::string& card_fingerprint,
                                                   std::vector<PassedOverFolder>* passed_over = nullptr);

class FolderClaim;

// Offloads of this process that run at the same time into one destination: a candidate on,
// inside or around a folder another offload still holds is taken, and the chosen folder is
// claimed before `mark` (the marker writes) runs, so two runs never take one free name (also
// two runs of one card). `mark` receives the chosen folder; its error ends the claim. The
// folders stay claimed until the returned claim is dropped.
Result<FolderClaim> claim_free_destination_folder(std::span<const std::filesystem::path> destinations,
                                                  const std::string& folder, const std::string& card_fingerprint,
                                                  const std::function<Result<void>(const std::string&)>& mark,
                                                  std::vector<PassedOverFolder>* passed_over = nullptr);

// The folders of one offload that is still going, kept from its folder choice until the
// claim is dropped (at the end of the run).
class FolderClaim {
public:
  FolderClaim() = default;
  FolderClaim(FolderClaim&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  FolderClaim& operator=(FolderClaim&& other) noexcept;
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  ~FolderClaim() { release(); }
  void release();

private:
  friend Result<FolderClaim> claim_free_destination_folder(std::span<const std::filesystem::path>,
                                                           const std::string&, const std::string&,
                                                           const std::function<Result<void>(const std::string&)>&,
                                                           std::vector<PassedOverFolder>*);
  std::uint64_t id_ = 0;
};

}  // namespace holvex::offload
