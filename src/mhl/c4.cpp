#include "mhl/c4.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace holvex::mhl {

std::string c4_id(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha512(), nullptr);

  // Repeated division of the big-endian number by 58; digits come least significant first.
  std::string digits;
  auto is_zero = [&] { return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; }); };
  while (!is_zero()) {
    unsigned rem = 0;
    for (auto& b : digest) {
      const unsigned cur = (rem << 8) | b;
      b = static_cast<std::uint8_t>(cur / 58);
      rem = cur % 58;
    }
    digits += kAlphabet[rem];
  }
  while (digits.size() < 88) digits += kAlphabet[0];
  std::reverse(digits.begin(), digits.end());
  return "c4" + digits;
}

}  // namespace holvex::mhl
