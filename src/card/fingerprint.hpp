#pragma once
// A card's identity: a SHA-256 over its volume serial (or a bounded listing of its files),
// its volume name and its capacity; the card id is formed from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace holvex::platform {
class VolumeSystem;
}

namespace holvex::card {

// The 8-hex-digit serial of the volume at the mount point (from its file-system UUID).
std::optional<std::string> read_volume_serial(std::string_view mount_point, platform::VolumeSystem& volumes);

// Digest of at most 500 entries of the tree below the mount point, down to depth 4.
std::string listing_digest(std::string_view mount_point);

// Never fails; walks the card when it has no serial, so run it on the blocking pool.
std::string compute_card_fingerprint(const model::DriveInfo& drive, platform::VolumeSystem& volumes);

// SHA-256 hex of a, b and n as 8 bytes little-endian, nothing between them.
std::string sha256_parts(std::string_view a, std::string_view b, std::uint64_t n);

// "card-" and the first 16 characters of the fingerprint.
std::string card_id_from_fingerprint(std::string_view fingerprint);

}  // namespace holvex::card
