#include "commands/registry.hpp"

namespace holvex::commands {

void register_portal_sync_commands(bridge::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
