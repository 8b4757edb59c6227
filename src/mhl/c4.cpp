/*
 * Hashes bytes with SHA-512 and writes the digest as a fixed-length base58 text. c4_id is the
 * one-shot form of C4Hasher, so whole and piecewise input give the same identifier.
 */
#include "mhl/c4.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace holvex::mhl {

namespace {

// Repeated division of the big-endian number by 58; digits come least significant first.
std::string c4_of_digest(std::array<std::uint8_t, 64> digest) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string digits;
  auto is_zero = [&] { return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; }); };
  while (!is_zero()) {
    unsigned rem = 0;
    for (auto& b : digest) {
      // The remainder is at most 57, so cur is at most 57 * 256 + 255 = 14847 and cur / 58 at most
      // 255, which fits the byte it replaces.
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

}  // namespace

std::string c4_id(std::string_view bytes) {
  C4Hasher h;
  h.update(bytes);
  return std::move(h).finish();
}

struct C4Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

C4Hasher::C4Hasher() : s_(std::make_unique<State>()) { EVP_DigestInit_ex(s_->ctx, EVP_sha512(), nullptr); }
C4Hasher::~C4Hasher() = default;
C4Hasher::C4Hasher(C4Hasher&&) noexcept = default;
C4Hasher& C4Hasher::operator=(C4Hasher&&) noexcept = default;

void C4Hasher::update(std::string_view bytes) { EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size()); }

// Callable only on an rvalue, as in std::move(h).finish(). The state is released here, so a later
// update would dereference a null pointer.
std::string C4Hasher::finish() && {
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, digest.data(), &len);
  s_.reset();
  return c4_of_digest(digest);
}

}  // namespace holvex::mhl
