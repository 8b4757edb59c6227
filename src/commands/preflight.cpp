#include "commands/registry.hpp"

namespace holvex::commands {

void register_preflight_commands(core::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
