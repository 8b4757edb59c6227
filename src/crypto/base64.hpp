#pragma once
// Standard Base64 (RFC 4648: "+" and "/", "=" padding, no line breaks).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace holvex::crypto {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: canonical padding only, no whitespace; the error's detail says what is wrong.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace holvex::crypto
