#pragma once
// UTF-8: the one decoder, its validator, the lossy conversion, and the letter-case rules.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::base {

// ---- Decoding ----

// One step of decoding at a byte index. A well-formed sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF) gives its code point and length; a bad one gives the
// length of the longest start of a well-formed sequence found there (1 to 3 bytes), or
// `incomplete` when the text ends inside a sequence that could still have been well-formed.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool ok = false;
  bool incomplete = false;
};
Utf8Step decode_utf8_at(std::string_view text, std::size_t index);

// Where well-formed text stops: the index of the first bad sequence and how it is bad.
struct Utf8Fault {
  std::size_t index = 0;
  std::size_t length = 1;  // bytes of the bad sequence (meaningless when incomplete)
  bool incomplete = false;
  // "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from index 3".
  std::string text() const;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);
bool is_valid_utf8(std::string_view text);

// ---- Lossy conversion ----

// Each byte that does not start a well-formed sequence becomes U+FFFD. Records and hash
// lists hold this form of a native path; file I/O keeps the native bytes.
std::string utf8_lossy(std::string_view bytes);
std::string path_to_utf8_lossy(const std::filesystem::path& p);
// The code points of the lossy conversion.
std::vector<char32_t> utf8_code_points_lossy(std::string_view bytes);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// At most `limit` bytes of UTF-8 text, cut back to the last whole character.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);
// Whether `pos` starts a character (the text's ends count): no cut or match lands inside one.
bool is_utf8_char_start(std::string_view text, std::size_t pos);
// The start of the character after the one at `pos`; past the end, pos + 1.
std::size_t next_utf8_char(std::string_view text, std::size_t pos);
// The characters of UTF-8 text, counted by the bytes that start one.
std::size_t utf8_char_count(std::string_view text);

// ---- Other encodings ----

// Text that starts with a UTF-16 byte-order mark (FF FE little-endian, FE FF big-endian) as
// UTF-8, the mark dropped; none when the text has no such mark, or its code units are no
// well-formed UTF-16 (an odd byte count, an unpaired surrogate).
std::optional<std::string> utf16_with_bom_to_utf8(std::string_view bytes);

// ---- Letter case ----

// Protocol and format words (header names, URL schemes, file extensions, maker names,
// file-system types): only ASCII letters change.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

// Texts compared without regard to case (file names on a case-insensitive destination,
// camera metadata words): the capitals of Latin-1, Latin Extended-A, Greek and Cyrillic
// as well as ASCII become small letters. Bytes that are not well-formed UTF-8 stay.
std::string lower_for_comparison(std::string_view text);

// Tags and other words a user types and we store: Unicode white space (every White_Space
// character, U+000B and U+0085 included) trimmed from both ends, then the full Unicode
// lower-case mapping, the same in every locale. Invalid UTF-8 is replaced first.
std::string trim_lower_unicode(std::string_view text);
// Its two halves: the trim alone, and the lower-case mapping alone.
std::string trim_unicode(std::string_view text);
std::string lower_unicode(std::string_view text);

}  // namespace holvex::base
