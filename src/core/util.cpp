/*
 * Converts between bytes, text, times and paths for the rest of the program, keeping no state
 * between calls. Both UUID functions set their version bits and then share format_uuid, which
 * relies on hex_encode; the name-based one also reads its namespace through hex_decode. Bad paths
 * and bad hex come back as a failed Result, whereas a failing random source throws, and that
 * exception also passes through uuid_v4.
 */
#include "core/util.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace holvex::core {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years).
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its year. For 2024-02-29, z
  // is 19782 and becomes 739250: era 5, doe 8765, yoe 23, doy 365, mp 11, which gives day 29,
  // month 2 and, after the final adjustment, year 2024.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: z = -1
  // gives era -1 and doe 146096, never a negative doe.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0; five months starting in March span 153 days, which lets
  // integer arithmetic replace a month table.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

std::string format_iso8601(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto since = tp.time_since_epoch();
  // Keeps the quotient and remainder below from going negative.
  if (since < system_clock::duration::zero()) return "1970-01-01T00:00:00Z";
  const std::int64_t s = duration_cast<seconds>(since).count();
  // For 1000000000 seconds, days is 11574 and r is 6400, which prints as 2001-09-09T01:46:40Z.
  const std::int64_t days = s / 86400;
  const std::int64_t r = s % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, r / 3600,
                     (r % 3600) / 60, r % 60);
}

std::string now_iso8601() { return format_iso8601(std::chrono::system_clock::now()); }

Result<std::filesystem::path> resolve_user_path(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  // Whole components are compared, so a file named "a..b" passes and "a/../b" does not. This has
  // to come before canonical(), which would fold the ".." away.
  for (const auto& comp : p) {
    if (comp == "..") return fail(AppError::Io(fmt::format("Path traversal not allowed: {}", path)));
  }
  std::error_code ec;
  // Follows symbolic links and reports a path that does not exist through ec instead of throwing.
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
    // The high half comes first: 0xAF becomes "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // An even length keeps text[i + 1] in range below; empty text is valid and gives no bytes.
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
std::string format_uuid(const std::uint8_t* b) {
  // Needs 16 readable bytes at b; their 32 digits are cut into groups of 8, 4, 4, 4 and 12.
  const std::string h = hex_encode(std::span(b, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}
}  // namespace

std::string uuid_v4() {
  auto b = random_bytes(16);
  // The version sits in the high four bits of byte 6 and the variant in the top two bits of byte
  // 8: 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return format_uuid(b.data());
}

std::string uuid_v5(std::string_view namespace_uuid, std::string_view name) {
  std::string ns_hex;
  for (char c : namespace_uuid)
    if (c != '-') ns_hex += c;
  auto ns = hex_decode(ns_hex);
  // A namespace that does not decode to 16 bytes is replaced by 16 zero bytes, with no error to
  // the caller.
  std::vector<std::uint8_t> input = ns && ns->size() == 16 ? *ns : std::vector<std::uint8_t>(16, 0);
  input.insert(input.end(), name.begin(), name.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha1(), nullptr);
  // SHA-1 yields 20 bytes, of which format_uuid uses the first 16.
  md[6] = static_cast<std::uint8_t>((md[6] & 0x0f) | 0x50);
  md[8] = static_cast<std::uint8_t>((md[8] & 0x3f) | 0x80);
  return format_uuid(md.data());
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto n = s.size();
  // Includes the bounds check, so a sequence cut off at the end of the text counts as invalid.
  auto cont = [&](std::size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = cont(i + 1) ? 2 : 0;
    else if (c >= 0xE0 && c <= 0xEF) {
      const auto c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      // After 0xE0 a low second byte would be an overlong form, and after 0xED a high one would be
      // a surrogate, so both ranges are narrower.
      const bool ok1 = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(i + 1);
      len = ok1 && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const auto c1 = i + 1 < n ? static_cast<unsigned char>(s[i + 1]) : 0;
      // In the same way, 0xF0 excludes overlong forms and 0xF4 excludes values above U+10FFFF.
      const bool ok1 = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(i + 1);
      len = ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte lets decoding resume at the next valid character: E2 82 41 gives
      // two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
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

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes outside A to Z stay as they are, so accented letters must match exactly.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Relies on native paths being char strings, as on POSIX systems.
std::string path_to_utf8_lossy(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace holvex::core
