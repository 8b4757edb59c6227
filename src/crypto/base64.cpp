/*
 * Converts bytes to Base64 text and back, three bytes to four symbols at a time through a 24-bit
 * number. The encoder indexes the alphabet directly, and the decoder uses a reverse table derived
 * from it at compile time, so the two cannot drift apart. Decoding stops at the first fault and
 * returns no partial output.
 */
#include "crypto/base64.hpp"

#include <array>

namespace holvex::crypto {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_index() {
  std::array<int, 256> t{};
  // -1 marks characters outside the alphabet, "=" included.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kIndex = make_index();
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols with four zero bits to spare: 0x4D becomes "TQ==".
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(AppError::Internal("Invalid input length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = text[i + k];
      // "=" is padding only in the last two places of the final group. Anywhere else it reaches
      // the table check and fails, as does a symbol that follows padding.
      if (ch == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || kIndex[static_cast<unsigned char>(ch)] < 0)
        return fail(AppError::Internal("Invalid symbol {}, offset {}", static_cast<int>(static_cast<unsigned char>(ch)), i + k));
      v[k] = kIndex[static_cast<unsigned char>(ch)];
    }
    // "TR==" gives 0x4D1000, whose low 16 bits are not zero, so it is refused, while "TQ==" gives
    // 0x4D0000 and passes.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits left over under the padding must be zero, or the text is not canonical.
    if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0))
      return fail(AppError::Internal("Invalid last symbol {}, offset {}",
                                     static_cast<int>(static_cast<unsigned char>(text[i + 3 - pad])), i + 3 - pad));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each "=" stands for one byte fewer in the output.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace holvex::crypto
