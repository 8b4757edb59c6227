/*
 * Computes a keyed hash over one message built from station id and body, and returns it as hex
 * text. The caller has to send the very bytes it signed, since a body serialised again could
 * differ.
 */
#include "portal_sync/signing.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include "base/util.hpp"

namespace holvex::portal_sync {

std::string sign_portal_request(std::string_view station_id, std::string_view body, std::string_view station_secret) {
  std::string message;
  message.reserve(station_id.size() + 1 + body.size());
  message.append(station_id).append(":").append(body);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // A non-null key pointer even for an empty secret: HMAC then uses the all-zero block.
  static const unsigned char kEmpty = 0;
  const auto* key = station_secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(station_secret.data());
  HMAC(EVP_sha256(), key, static_cast<int>(station_secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  // Only the len bytes HMAC wrote are encoded: 32 for SHA-256, so 64 characters.
  return base::hex_encode(std::span<const std::uint8_t>(mac.data(), len));
}

}  // namespace holvex::portal_sync
