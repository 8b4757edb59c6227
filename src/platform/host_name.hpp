#pragma once
#include <optional>
#include <string>

namespace holvex::platform {

// The computer's host name as the system reports it (raw bytes), or nothing when it
// cannot be read.
std::optional<std::string> host_name();

}  // namespace holvex::platform
