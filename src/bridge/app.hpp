#pragma once
// The application handle: shared services, the runtime, the event hub and the folders.
// Domain code never takes it: it receives the services it uses (looked up by the commands
// and the app layer).
#include <memory>
#include <string_view>

#include "base/events.hpp"
#include "base/json_fwd.hpp"
#include "base/paths.hpp"
#include "bridge/services.hpp"

namespace holvex::base {
class Runtime;
}

namespace holvex::bridge {

class App {
public:
  App(base::AppPaths paths, std::shared_ptr<base::Runtime> runtime);
  ~App();

  ServiceRegistry& services() { return services_; }
  base::Runtime& runtime() { return *runtime_; }
  base::EventHub& events() { return events_; }
  const base::AppPaths& paths() const { return paths_; }

  // Record payloads keep their declared key order; ad-hoc json payloads come out sorted.
  void emit(std::string_view name, const ojson& payload);
  void emit(std::string_view name, const json& payload);

private:
  base::AppPaths paths_;
  std::shared_ptr<base::Runtime> runtime_;
  // Declared before the services so that it outlives them: service threads that are still
  // stopping may emit.
  base::EventHub events_;
  ServiceRegistry services_;
};

}  // namespace holvex::bridge
