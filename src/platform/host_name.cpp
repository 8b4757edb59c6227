/*
 * Asks gethostname for the name, keeping the buffer's last byte zero because a truncated name may
 * come without a terminator.
 */
#include "platform/host_name.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

namespace holvex::platform {

std::optional<std::string> host_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  buf.back() = '\0';
  return std::string(buf.data(), std::strlen(buf.data()));
}

}  // namespace holvex::platform
