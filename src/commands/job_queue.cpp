#include "commands/registry.hpp"

namespace holvex::commands {

void register_job_queue_commands(core::Dispatcher& d) { (void)d; }

}  // namespace holvex::commands
