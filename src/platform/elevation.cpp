/*
 * Reports elevation from the effective uid, so a set-uid root program counts.
 */
#include "platform/elevation.hpp"

#include <unistd.h>

namespace holvex::platform {

Result<bool> query_process_elevation() { return geteuid() == 0; }

}  // namespace holvex::platform
