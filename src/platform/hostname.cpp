/*
 * Reads the host name into a zeroed buffer, one byte longer than gethostname is told, so the text
 * stays terminated.
 */
#include "platform/hostname.hpp"

#include <unistd.h>

#include <climits>

#include "base/utf8.hpp"
#include "base/util.hpp"

namespace holvex::platform {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return base::utf8_lossy(buf);
}

}  // namespace holvex::platform
