#pragma once
// The application handle: shared services, the runtime, the event hub and the folders.
#include <memory>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/services.hpp"

namespace holvex::core {

class App {
public:
  App(AppPaths paths, std::shared_ptr<Runtime> runtime);

  ServiceRegistry& services() { return services_; }
  Runtime& runtime() { return *runtime_; }
  EventHub& events() { return events_; }
  const AppPaths& paths() const { return paths_; }

  // Record payloads keep their declared key order; ad-hoc json payloads come out sorted.
  void emit(std::string_view name, const ojson& payload) { events_.emit(name, to_json_text(payload)); }
  void emit(std::string_view name, const json& payload) { events_.emit(name, to_json_text(payload)); }

private:
  AppPaths paths_;
  std::shared_ptr<Runtime> runtime_;
  // Declared before the services so that it outlives them: service threads that are still
  // stopping may emit.
  EventHub events_;
  ServiceRegistry services_;
};

}  // namespace holvex::core
