/*
 * Turns bytes into code points and back, with the text operations that rest on that. Validation,
 * the lossy conversions and comparison lower-casing walk the text with one decoder, which reports
 * how far each step reached, and they differ in what they do at a bad sequence. The cutting and
 * counting helpers look just at continuation bits, so they expect well-formed text. Trimming and
 * full lower-casing go through the lossy conversion first, because the GLib calls they use need
 * valid UTF-8. No state is kept between calls.
 */
#include "base/utf8.hpp"

#include <glib.h>

#include <algorithm>
#include <fmt/format.h>

namespace holvex::base {

namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The range the second byte of a sequence must fall in, by its first byte.
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char first) {
  // The narrowed ranges shut out what the first byte alone cannot: after E0 and F0 overlong forms,
  // after ED surrogates, after F4 values above U+10FFFF. For example ED A0 80 would decode to
  // U+D800.
  switch (first) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

}  // namespace

// The index must lie inside the text, since the first byte is read unchecked. Each continuation
// byte shifts six more bits in: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
Utf8Step decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1, true, false};
  std::size_t need = 0;
  char32_t cp = 0;
  // C0 and C1 are left out because they could encode nothing but overlong ASCII.
  if (in(b, 0xC2, 0xDF)) {
    need = 2;
    cp = b & 0x1F;
  } else if (in(b, 0xE0, 0xEF)) {
    need = 3;
    cp = b & 0x0F;
  } else if (in(b, 0xF0, 0xF4)) {
    need = 4;
    cp = b & 0x07;
  } else {
    return {0, 1, false, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    // The first k bytes have matched so far, so running out here means incomplete, not wrong.
    if (i + k >= s.size()) return {0, k, false, true};
    const auto c = static_cast<unsigned char>(s[i + k]);
    const auto [lo, hi] = k == 1 ? second_byte_range(b) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
    // The offending byte is not counted: E2 82 41 gives length 2, leaving 41 to be read as its own
    // character.
    if (!in(c, lo, hi)) return {0, k, false, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need, true, false};
}

std::string Utf8Fault::text() const {
  if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, index);
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_at(s, i);
    if (!step.ok) return Utf8Fault{i, step.length, step.incomplete};
    i += step.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_utf8_fault(s); }

namespace {
// Continuation bytes have the form 10xxxxxx, so the top two bits decide.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is the first byte cut off. If it is a continuation byte the cut splits a character, so
  // it moves back to the lead byte: 61 C3 A9 with limit 2 gives just 61. The result still points
  // into the caller's text.
  std::size_t end = limit;
  while (end > 0 && is_continuation(s[end])) --end;
  return s.substr(0, end);
}

bool is_utf8_char_start(std::string_view text, std::size_t pos) {
  return pos == 0 || pos >= text.size() || !is_continuation(text[pos]);
}

// The result is greater than `pos` even at the end, so a loop stepping with it keeps moving.
std::size_t next_utf8_char(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos + 1;
  ++pos;
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos;
}

std::size_t utf8_char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return !is_continuation(c); }));
}

// A bad sequence is passed one byte at a time, not by its reported length, so a cut-off E2 82
// yields two U+FFFD. Each replacement takes three bytes, so the result can outgrow the reserved
// size.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_at(s, i);
    if (step.ok) {
      out.append(s.substr(i, step.length));
      i += step.length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string path_to_utf8_lossy(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Steps exactly as utf8_lossy does, so the entries match the characters of that string one for
// one.
std::vector<char32_t> utf8_code_points_lossy(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8_at(s, i);
    out.push_back(step.ok ? step.code_point : U'\uFFFD');
    i += step.ok ? step.length : 1;
  }
  return out;
}

std::optional<std::string> utf16_with_bom_to_utf8(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
  bool big;
  if (b0 == 0xFF && b1 == 0xFE) big = false;
  else if (b0 == 0xFE && b1 == 0xFF) big = true;
  else return std::nullopt;
  // An even size lets `unit` read two bytes at every index the loop gives it.
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    char32_t cp = unit(i);
    // A low surrogate is consumed together with its high one below, so one met here has no
    // partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 4 > bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // step of 2 then passes the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, cp);
  }
  return out;
}

// The code point must be no surrogate and at most U+10FFFF. Six bits go into each continuation
// byte and the rest into the lead: U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes from 0x80 up are untouched, so UTF-8 text stays intact, and the locale plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

namespace {

// Every mapping keeps the UTF-8 length of its capital, so lower_for_comparison returns as many
// bytes as it was given. Keep that in mind when adding ranges.
char32_t lower_code_point(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  // D7 is the multiplication sign, which has no small form.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  // Capitals are odd from here to 0x148, because 0x138 is a small letter without a capital and
  // shifts the pairs.
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string lower_for_comparison(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (step.ok) {
      append_utf8(out, lower_code_point(step.code_point));
      i += step.length;
    } else {
      // Copying the raw byte keeps names with different bad bytes different; U+FFFD would make
      // them equal.
      out += text[i++];
    }
  }
  return out;
}

namespace {

// GLib's test leaves out the two White_Space controls that are no separators.
bool is_unicode_space(gunichar c) { return c == 0x0B || c == 0x85 || g_unichar_isspace(c); }

bool is_cased(gunichar c) {
  const auto t = g_unichar_type(c);
  return t == G_UNICODE_UPPERCASE_LETTER || t == G_UNICODE_LOWERCASE_LETTER || t == G_UNICODE_TITLECASE_LETTER;
}

bool is_case_ignorable(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL: return true;
    // Marks that can stand inside a word, such as an apostrophe, so the sigma search looks past
    // them.
    default: return c == '\'' || c == 0x2019 || c == '.' || c == ':' || c == 0xB7;
  }
}

// Capital sigma ends a word when a cased letter comes before it and none after it.
bool is_final_sigma(const std::vector<gunichar>& text, std::size_t i) {
  // The nearest character that is not ignorable decides on each side. A lone sigma has no letter
  // before it and so is not final, while the last one in ΟΔΟΣ is.
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (is_case_ignorable(text[j])) continue;
    before = is_cased(text[j]);
    break;
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    if (is_case_ignorable(text[j])) continue;
    return !is_cased(text[j]);
  }
  return true;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  const char* begin = valid.data();
  const char* end = begin + valid.size();
  while (begin < end && is_unicode_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // Text of white space alone has already moved `begin` to `end`, so this loop does not run and
  // the result is empty.
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !is_unicode_space(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

std::string lower_unicode(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::vector<gunichar> chars;
  for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p))
    chars.push_back(g_utf8_get_char(p));
  // Character by character, as g_utf8_strdown would outside a Turkish or Lithuanian locale:
  // the result must not depend on the station's language settings.
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const gunichar c = chars[i];
    // Handled apart because g_unichar_tolower returns a single code point and this mapping needs
    // two.
    if (c == 0x130) {  // capital I with dot above: i and a combining dot
      out += "i\xcc\x87";
      continue;
    }
    gunichar lower = g_unichar_tolower(c);
    // Looks at the original characters, not the output, since both neighbours count.
    if (c == 0x3A3 && is_final_sigma(chars, i)) lower = 0x3C2;
    append_utf8(out, static_cast<char32_t>(lower));
  }
  return out;
}

std::string trim_lower_unicode(std::string_view text) { return lower_unicode(trim_unicode(text)); }

}  // namespace holvex::base
