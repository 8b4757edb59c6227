#include "commands/registry.hpp"

namespace holvex::commands {

void register_report_commands(core::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
