#include "core/lib.hpp"

#include "commands/registry.hpp"
#include "core/log.hpp"

namespace holvex::core {

std::unique_ptr<Application> build_application(const RuntimeCapabilities& caps, const AppPaths& paths) {
  auto a = std::make_unique<Application>();
  a->runtime = std::make_shared<Runtime>();
  a->app = std::make_unique<App>(paths, a->runtime);
  log::init(paths.log_dir);

  auto& services = a->app->services();
  services.manage(std::make_shared<RuntimeCapabilities>(caps));

  // Services of subsystems not built yet stand in empty, after every real one.
  register_placeholder_services(services);

  a->dispatcher = std::make_unique<Dispatcher>(*a->app);
  commands::register_all_commands(*a->dispatcher);
  a->bridge = std::make_unique<Bridge>(*a->dispatcher);
  return a;
}

}  // namespace holvex::core
