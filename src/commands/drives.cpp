#include "commands/registry.hpp"

namespace holvex::commands {

void register_drives_commands(core::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
