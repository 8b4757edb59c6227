#pragma once
// The launch probe: the process's elevation decides the launch facts.
#include "base/capabilities.hpp"

namespace holvex::app {

// Never fails: a failed probe logs a warning and counts as not elevated.
base::RuntimeCapabilities detect_runtime_capabilities();

}  // namespace holvex::app
