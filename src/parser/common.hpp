#pragma once
// Helpers shared by the camera card readers: clip ids, number and text rules, file facts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/util.hpp"
#include "model/records.hpp"

namespace holvex::parser {

// Namespace of clips' keys on their card. Fixed for good: a clip's id is named from its key
// (base::card_clip_id), and every rating, tag, group, subclip and relink is stored under it.
inline constexpr std::string_view kClipIdNamespace = "3d6f2b8e-41c7-4a09-9e35-7c1d0b52a4f6";

// The clip's key on its card: a version-5 UUID of its primary file's "/"-joined path
// relative to the card root, so the same clip keeps it across reads, remounts and machines.
// Loading the card names the clip's id from it and the card's id.
std::string clip_id(const std::filesystem::path& card_root, const std::filesystem::path& primary_file);

// "W:H" reduced by the greatest common divisor; unreduced when either is 0.
std::string format_aspect_ratio(std::uint32_t width, std::uint32_t height);

// The number readers live in base (one reader for every subsystem).
using base::parse_f64;
using base::parse_u32;
using base::parse_u8;

bool contains(std::string_view haystack, std::string_view needle);
std::string_view trim(std::string_view text);

// A name that starts with "." (including macOS "._NAME" companions): never media.
bool is_dot_name(const std::filesystem::path& name);

// The file name / stem / extension as UTF-8 text, or none when not valid UTF-8.
std::optional<std::string> utf8_of(const std::filesystem::path& p);
// Extension without the dot ("" when none; a leading-dot-only name has none).
std::filesystem::path extension_of(const std::filesystem::path& file_name);

std::string path_text(const std::filesystem::path& p);
std::uint64_t file_size_or_zero(const std::filesystem::path& p);
// Birth time of the file as "YYYY-MM-DDTHH:MM:SSZ"; none when the file system keeps none.
std::optional<std::string> file_creation_time_utc(const std::filesystem::path& p);

// A metadata file on a card larger than this is no camera's: it is refused unread.
inline constexpr std::uint64_t kMaxSidecarBytes = 16ull << 20;

// Reads the whole file as UTF-8 text; one in UTF-16 with its byte-order mark is turned into
// UTF-8. A link is refused. The error text is the system's (or the encoding note, or the
// size limit's).
Result<std::string> read_utf8_file(const std::filesystem::path& p);

// A count kept in 32 bits (frames, pixels): one beyond it is the largest, never wrapped.
std::uint32_t clamp_u32(std::uint64_t count);

// The "reel" of a clip name: its first four bytes (made valid text), none when shorter.
std::optional<std::string> reel_of(std::string_view clip_name);

// Stable sort of clips by name, comparing UTF-8 bytes.
void sort_clips_by_name(std::vector<model::ClipInfo>& clips);

}  // namespace holvex::parser
