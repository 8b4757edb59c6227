#include "commands/registry.hpp"

namespace holvex::commands {

void register_cloud_commands(core::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
