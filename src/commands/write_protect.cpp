#include "commands/registry.hpp"

namespace holvex::commands {

void register_write_protect_commands(core::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
