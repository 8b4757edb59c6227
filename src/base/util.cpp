/*
 * Helpers for sizes, paths, hex and percent encoding, ids, number parsing and XML text. Most are
 * independent and keep no state, but the id functions build on each other: both UUID kinds are
 * laid out by format_uuid through hex_encode, and card_clip_id is a fixed recipe over uuid_v5. The
 * parsers return no value for bad input, while hex decoding and the path checks return an error.
 * The XML functions share xml_char and the UTF-8 decoder, so they agree on which characters a
 * document can hold.
 */
#include "base/util.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace holvex::base {

// Negative, infinite and NaN sizes count as 0. Each division by 1000 moves one unit up, so 1500
// gives "1.5 KB"; from 100 up the decimal is dropped, so 250000000 gives "250 MB". Beyond PB there
// is no unit, and the number simply grows.
std::string display_size(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  constexpr int kLast = 5;
  double value = std::isfinite(bytes) ? std::max(0.0, bytes) : 0.0;
  int unit = 0;
  while (value >= 1000 && unit < kLast) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", static_cast<std::uint64_t>(std::llround(value)));
  std::string text = value < 100 ? fmt::format("{:.1f}", value) : fmt::format("{:.0f}", value);
  // 999.96 MB would read "1000.0 MB": the next unit then.
  if (value >= 999.5 && unit < kLast) {
    ++unit;
    text = fmt::format("{:.1f}", value / 1000);
  }
  return fmt::format("{} {}", text, kUnits[unit]);
}

// Compares whole components, so "a/../b" is refused while "a..b" passes.
Result<void> refuse_path_traversal(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  for (const auto& comp : p) {
    if (comp == "..") return fail(AppError::Io(fmt::format("Path traversal not allowed: {}", path)));
  }
  return {};
}

Result<std::filesystem::path> resolve_user_path(std::string_view path) {
  // Must come before canonical, which resolves ".." away and would leave nothing to refuse.
  HOLVEX_TRY_VOID(refuse_path_traversal(path));
  const std::filesystem::path p{std::string(path)};
  std::error_code ec;
  auto canon = std::filesystem::canonical(p, ec);
  if (ec) {
    return fail(AppError::Io(fmt::format("Failed to resolve path '{}': {}", path, ec.message())));
  }
  return canon;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// Works byte by byte, so a character of several bytes becomes several escapes: é gives "%C3%A9".
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (c == '/' && keep_slash)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Takes digits of either case, and empty text gives an empty result. "4F" becomes 4 << 4 | 15 =
// 79.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(AppError::Internal("Invalid hex length"));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(AppError::Internal("Hex decode error: invalid digit found in string"));
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // The OS random source failing is not recoverable for key or id generation.
    throw std::runtime_error("random source unavailable");
  }
  return out;
}

namespace {
// Reads exactly 16 bytes from `b`; their 32 digits are split 8-4-4-4-12.
std::string format_uuid(const std::uint8_t* b) {
  const std::string h = hex_encode(std::span(b, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}
}  // namespace

std::string uuid_v4() {
  auto b = random_bytes(16);
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: AB
  // becomes 4B, and FF becomes BF. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return format_uuid(b.data());
}

std::string card_clip_id(std::string_view card_id, std::string_view clip_key) {
  // Fixed for good: every rating, tag, group, subclip and relink is stored under these ids.
  constexpr std::string_view kCardClipNamespace = "8b0e5f3a-27c4-4d61-9a8e-5c3f1d7b2e90";
  std::string name(card_id);
  // The line feed keeps the two parts apart: "a" with "bc" and "ab" with "c" would otherwise hash
  // the same name. Changing it, or the order of the parts, would change every id.
  name += '\n';
  name += clip_key;
  return uuid_v5(kCardClipNamespace, name);
}

// The namespace is hashed as its 16 raw bytes, not its text, followed by the name. SHA-1 gives 20
// bytes, of which the first 16 form the id once version 5 and the variant are set.
std::string uuid_v5(std::string_view namespace_uuid, std::string_view name) {
  std::string ns_hex;
  for (char c : namespace_uuid)
    if (c != '-') ns_hex += c;
  auto ns = hex_decode(ns_hex);
  std::vector<std::uint8_t> input = ns && ns->size() == 16 ? *ns : std::vector<std::uint8_t>(16, 0);
  input.insert(input.end(), name.begin(), name.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha1(), nullptr);
  md[6] = static_cast<std::uint8_t>((md[6] & 0x0f) | 0x50);
  md[8] = static_cast<std::uint8_t>((md[8] & 0x3f) | 0x80);
  return format_uuid(md.data());
}

namespace {
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` is at most 32 bits wide before the next multiplication
    // and the 64-bit sum cannot wrap. For a byte, "256" runs 2, 25, 256 and is refused at the last
    // digit.
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}
}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }

std::optional<double> parse_f64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars also takes "nan(chars)", which is no number here.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no sign of its own other than '-', so the sign is handled here.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Anything left over, such as a trailing space or unit, refuses the whole text. An out-of-range
  // number still passes, because from_chars then points past all it matched.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Over- and underflow still name a number: keep the direction.
    std::string copy(body);
    // from_chars leaves `value` unchanged when out of range, so strtod supplies it: "1e999" reads
    // as infinity and "1e-999" as zero. It needs a terminated string, hence the copy.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Stops at the first bad sequence or forbidden character; empty text passes. Text refused here is
// text xml_escape would alter with U+FFFD.
bool xml_can_hold(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    if (!step.ok || !xml_char(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

// Goes through the text once, so the ampersands it writes are not escaped again.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_at(text, i);
    const std::size_t length = step.length == 0 ? 1 : step.length;
    if (!step.ok || !xml_char(step.code_point)) {
      out += "\xEF\xBF\xBD";  // U+FFFD: a document holding the character would not be well-formed
      // Passes the whole bad sequence for one U+FFFD, unlike utf8_lossy, which writes one for each
      // byte.
      i += length;
      continue;
    }
    // The first byte is enough: the characters escaped here are ASCII, and a longer sequence
    // starts at C2 or above.
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // As references, so a reader keeps them: raw in an attribute they read as spaces, and a
      // raw CR reads as LF anywhere.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace holvex::base
