#include "commands/registry.hpp"

namespace holvex::commands {

void register_portal_sync_commands(core::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
