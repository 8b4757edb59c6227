#include "commands/registry.hpp"

namespace holvex::commands {

void register_render_farm_commands(bridge::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
