/*
 * Owns the shared services and the event hub, and sends both kinds of JSON payload through that
 * one hub, differing just in key order.
 */
#include "bridge/app.hpp"

#include "base/emit.hpp"
#include "base/runtime.hpp"

namespace holvex::bridge {

App::App(base::AppPaths paths, std::shared_ptr<base::Runtime> runtime)
    : paths_(std::move(paths)), runtime_(std::move(runtime)) {}

App::~App() = default;

void App::emit(std::string_view name, const ojson& payload) { base::emit(events_, name, payload); }
void App::emit(std::string_view name, const json& payload) { base::emit(events_, name, payload); }

}  // namespace holvex::bridge
