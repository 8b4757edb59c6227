#pragma once
// Building the application: the runtime, the shared services in their start-up order,
// the dispatcher with every command area, and the bridge. The window and the headless
// harness both start from here.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/bridge.hpp"
#include "core/capabilities.hpp"
#include "core/dispatch.hpp"

namespace holvex::core {

struct Application {
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<App> app;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<Bridge> bridge;
};

// The services that need nothing else are registered here; the rest come from the
// start-up hook.
std::unique_ptr<Application> build_application(const RuntimeCapabilities& caps, const AppPaths& paths);

}  // namespace holvex::core
