#pragma once
// Small helpers shared by every subsystem.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace holvex::base {

// Refuses ".." components, then canonicalises (the path must exist).
Result<std::filesystem::path> resolve_user_path(std::string_view path);
// Only the first of those: no look at the file system.
Result<void> refuse_path_traversal(std::string_view path);

std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Decimal units, as the screens show them: "999 B", "1.5 KB", "250 MB", "1.2 TB".
std::string display_size(double bytes);

// Random bytes from the operating system's source.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// RFC 3986 percent-encoding: A-Z a-z 0-9 - . _ ~ kept, every other byte as %XX (upper-case
// hex); "/" kept too when `keep_slash`.
std::string percent_encode(std::string_view text, bool keep_slash);

// A random version-4 UUID, lower-case hyphenated (row identifiers).
std::string uuid_v4();
// A name-based version-5 UUID (SHA-1) of `name` in `namespace_uuid` (36-char form).
std::string uuid_v5(std::string_view namespace_uuid, std::string_view name);
// A clip's id: a version-5 UUID of the card's id (formed from its fingerprint) and the
// reader's key of the clip on that card (a UUID of its path there, or a plug-in's own id).
// Two cards holding the same path give two ids; the same card read again gives the same one.
// Rows stored before clips were named by their card are renamed by this function too.
std::string card_clip_id(std::string_view card_id, std::string_view clip_key);

// Unsigned decimal: one optional leading "+", then ASCII digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint8_t> parse_u8(std::string_view text);
// A decimal floating-point number covering the whole text (sign, fraction, exponent,
// inf/nan); no surrounding white space. Beyond the range it reads as infinity or zero.
std::optional<double> parse_f64(std::string_view text);

// & < > " ' as XML entities, the ampersand first, and TAB, LF, CR as character references;
// a character XML 1.0 cannot hold (a control character, U+FFFE, a bad UTF-8 sequence)
// becomes U+FFFD; nothing else changes.
std::string xml_escape(std::string_view text);
// Whether the text is well-formed UTF-8 of characters XML 1.0 allows.
bool xml_can_hold(std::string_view text);
// Whether XML 1.0 allows the code point in a document.
bool xml_char(char32_t c);

}  // namespace holvex::base
