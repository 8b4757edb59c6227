#pragma once
#include "base/error.hpp"

namespace holvex::platform {

// Whether the process runs with administrator rights (on Linux: effective uid 0).
Result<bool> query_process_elevation();

}  // namespace holvex::platform
