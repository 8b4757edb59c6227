/*
 * Builds the application handle from the folders and a shared runtime.
 */
#include "core/app.hpp"

namespace holvex::core {

App::App(AppPaths paths, std::shared_ptr<Runtime> runtime) : paths_(std::move(paths)), runtime_(std::move(runtime)) {}

}  // namespace holvex::core
