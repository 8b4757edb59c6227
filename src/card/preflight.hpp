#pragma once
// The checks before an offload: what the source holds, and whether every destination can
// take a copy (writable, not doubled or nested, not on the card, a file system that takes
// the largest file, room for every destination that shares its drive).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/deadlines.hpp"
#include "base/fields.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace holvex::platform {
class VolumeSystem;
}

namespace holvex::card {

struct DestinationCheck {
  std::string dest_dir;  // exactly as passed
  bool exists = false;
  bool writable = false;
  std::uint64_t free_bytes = 0;
  std::uint64_t required_bytes = 0;
  bool enough_space = false;
  std::optional<std::string> volume;
  std::optional<std::string> filesystem;
  std::optional<std::string> error;
  std::optional<std::string> warning;

  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<DestinationCheck>) {
  using R = DestinationCheck;
  return base::fields<R>("DestinationCheck", base::field("dest_dir", &R::dest_dir), base::field("exists", &R::exists),
                         base::field("writable", &R::writable), base::field("free_bytes", &R::free_bytes),
                         base::field("required_bytes", &R::required_bytes),
                         base::field("enough_space", &R::enough_space), base::field("volume", &R::volume),
                         base::field("filesystem", &R::filesystem), base::field("error", &R::error),
                         base::field("warning", &R::warning));
}

struct PreflightResult {
  std::uint64_t total_source_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t largest_file_bytes = 0;
  std::uint64_t required_bytes = 0;
  std::vector<DestinationCheck> destinations;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool ok = false;

  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<PreflightResult>) {
  using R = PreflightResult;
  return base::fields<R>(
      "PreflightResult", base::field("total_source_bytes", &R::total_source_bytes),
      base::field("file_count", &R::file_count), base::field("largest_file_bytes", &R::largest_file_bytes),
      base::field("required_bytes", &R::required_bytes), base::field("destinations", &R::destinations),
      base::field("errors", &R::errors), base::field("warnings", &R::warnings), base::field("ok", &R::ok));
}

// One mounted volume as the checks see it.
struct PreflightVolume {
  std::string mount_point;
  std::string filesystem;
  std::uint64_t free_bytes = 0;
  // False for a volume that gave no answer in time (a stalled mount): never written to.
  bool answering = true;
};
using VolumeSnapshot = std::vector<PreflightVolume>;

// The listed volumes (the same source as the cards: the mount table or the fixture file).
VolumeSnapshot take_volume_snapshot(platform::VolumeSystem& volumes);

using base::resolve_nearest_existing;

// How long the checks wait for a file system that may stall: one path's looks (its nearest
// existing folder, its file system, the write test), and the measuring of the source (the
// card's listing, or the given files). A destination that gives no answer in time is not
// answering; a source that gives none fails the check.
struct PreflightDeadlines {
  std::chrono::milliseconds look = base::deadlines::kVolumeProbe;
  std::chrono::milliseconds source = base::deadlines::kCardRead;
};

// The snapshot volume with the longest mount path leading the resolved path (the first
// among equals). A path on a file system the snapshot does not list (a network share, a
// RAM disk) gets that file system's mount-table entry and real free space instead.
std::optional<PreflightVolume> find_volume_for_path(const VolumeSnapshot& snapshot, const std::filesystem::path& path);

// The destination checks over measured totals; `source_errors` come first in `errors`.
PreflightResult run_preflight(const std::optional<std::string>& card_root, std::uint64_t total_source_bytes,
                              std::uint64_t file_count, std::uint64_t largest_file_bytes,
                              const std::vector<std::string>& dest_dirs, std::vector<std::string> source_errors,
                              const VolumeSnapshot& snapshot, const PreflightDeadlines& deadlines = {});

// Measures a card root through the offload's file listing.
PreflightResult preflight_card_root(const std::string& card_root, const std::vector<std::string>& dest_dirs,
                                    platform::VolumeSystem& volumes, const PreflightDeadlines& deadlines = {});

// Measures a list of files (links followed; folders and missing paths left out).
PreflightResult preflight_source_files(const std::vector<std::string>& sources, const std::vector<std::string>& dest_dirs,
                                       platform::VolumeSystem& volumes, const PreflightDeadlines& deadlines = {});

}  // namespace holvex::card
