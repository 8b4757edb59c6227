#include "commands/registry.hpp"

namespace holvex::commands {

void register_watermark_commands(bridge::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
