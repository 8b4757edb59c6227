/*
 * Asks the platform whether this process runs elevated and turns the answer into the matching
 * capability set, using the unelevated set when the query errors.
 */
#include "app/capabilities.hpp"

#include "base/log.hpp"
#include "platform/elevation.hpp"

namespace holvex::app {

base::RuntimeCapabilities detect_runtime_capabilities() {
  auto elevated = platform::query_process_elevation();
  if (!elevated) {
    base::log::logger("holvex_lib::runtime")
        ->warn("Windows elevation detection failed: {}", format_app_error(elevated.error()));
    return base::capabilities_for(false);
  }
  return base::capabilities_for(*elevated);
}

}  // namespace holvex::app
