/*
 * Runs the checks that precede an offload: the arguments are bundled into one task, the runtime's
 * run_blocking carries it out, and its result becomes the reply.
 */
#include <exception>

#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/dispatch.hpp"
#include "card/preflight.hpp"
#include "commands/registry.hpp"
#include "platform/volumes.hpp"

namespace holvex::commands {

void register_preflight_commands(bridge::Dispatcher& d) {
  d.set_handler("preflight_offload", [](bridge::CallContext& c) -> Result<ojson> {
    auto sources = c.opt<std::vector<std::string>>("sources");
    auto source_root = c.opt<std::string>("sourceRoot");
    auto dest_dirs = c.get<std::vector<std::string>>("destDirs");
    // The arguments are moved into the task, so it owns them and refers to nothing in this
    // handler's frame.
    auto work =
        [sources = std::move(sources), source_root = std::move(source_root), dest_dirs = std::move(dest_dirs)] {
          auto& volumes = platform::system_volumes();
          // A given sourceRoot wins, and sources is then ignored. With neither, the file check
          // gets an empty list.
          return source_root ? card::preflight_card_root(*source_root, dest_dirs, volumes)
                             : card::preflight_source_files(sources.value_or(std::vector<std::string>{}), dest_dirs,
                                                            volumes);
        };
    // Covers to_json as well as the task, so an exception from either becomes an Internal error.
    try {
      return c.app().runtime().run_blocking(std::move(work)).to_json();
    } catch (const std::exception& e) {
      return fail(AppError::Internal("Pre-flight failed: {}", e.what()));
    } catch (...) {
      return fail(AppError::Internal("Pre-flight failed: the check ended abnormally"));
    }
  });
}

}  // namespace holvex::commands
