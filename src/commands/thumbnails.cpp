#include "commands/registry.hpp"

namespace holvex::commands {

void register_thumbnails_commands(core::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
