#pragma once
#include <string>
#include <string_view>

namespace holvex::mhl {

// The C4 identifier of the bytes: "c4" and the SHA-512 digest in base58, padded with
// "1" to 88 characters (90 in all).
std::string c4_id(std::string_view bytes);

}  // namespace holvex::mhl
