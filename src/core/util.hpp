#pragma once
// Small helpers shared by every subsystem.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace holvex::core {

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, fraction dropped).
std::string now_iso8601();
// The same text for a given instant; an instant before 1970 gives the epoch.
std::string format_iso8601(std::chrono::system_clock::time_point tp);

// Refuses ".." components, then canonicalises (the path must exist).
Result<std::filesystem::path> resolve_user_path(std::string_view path);

std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Random bytes from the operating system's source.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// A random version-4 UUID, lower-case hyphenated (row identifiers).
std::string uuid_v4();
// A name-based version-5 UUID (SHA-1) of `name` in `namespace_uuid` (36-char form).
std::string uuid_v5(std::string_view namespace_uuid, std::string_view name);

// Lossy UTF-8 text of a native path (invalid sequences become U+FFFD); records and
// hash lists use this, file I/O keeps the native bytes.
std::string path_to_utf8_lossy(const std::filesystem::path& p);
std::string utf8_lossy(std::string_view bytes);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// ASCII-only case-insensitive equality (file-system names on cards).
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace holvex::core
