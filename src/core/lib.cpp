/*
 * Assembles the application from the bottom up: runtime, app handle, logging, shared services,
 * then the dispatcher with its commands and the bridge. run_startup_hook needs the finished
 * application, because it adds the placeholder services to that app's registry.
 */
#include "core/lib.hpp"

#include "card/app_state.hpp"
#include "commands/registry.hpp"
#include "core/log.hpp"
#include "mhl/registry.hpp"
#include "plugin/registry.hpp"

namespace holvex::core {

std::unique_ptr<Application> build_application(const RuntimeCapabilities& caps, const AppPaths& paths) {
  auto a = std::make_unique<Application>();
  a->runtime = std::make_shared<Runtime>();
  a->app = std::make_unique<App>(paths, a->runtime);
  log::init(paths.log_dir);

  auto& services = a->app->services();
  services.manage(std::make_shared<RuntimeCapabilities>(caps));
  services.manage(std::make_shared<card::AppState>());
  services.manage(std::make_shared<plugin::PluginRegistry>());
  services.manage(std::make_shared<mhl::MhlRegistry>());

  // Application's members are destroyed in reverse order of declaration, so the bridge goes before
  // the dispatcher, and the dispatcher before the app it was built on.
  a->dispatcher = std::make_unique<Dispatcher>(*a->app);
  commands::register_all_commands(*a->dispatcher);
  a->bridge = std::make_unique<Bridge>(*a->dispatcher);
  return a;
}

bool run_startup_hook(Application& application, const FatalReporter& fatal) {
  (void)fatal;
  // Last step: services of subsystems not built yet stand in empty, after every real one.
  register_placeholder_services(application.app->services());
  return true;
}

void handle_exit(Application& application) { (void)application; }

}  // namespace holvex::core
