// Runtime capabilities, busy state and the debug seeding commands (refused in this build).
#include "base/capabilities.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"

namespace holvex::commands {

namespace {
// Command names that the loop in register_core_commands binds to one shared refusal; a name added
// here is refused too, without further code.
constexpr const char* kE2eCommands[] = {
    "e2e_files_identical", "e2e_get_runtime_config", "e2e_list_dir",     "e2e_path_exists",    "e2e_reset_state",
    "e2e_seed_card",       "e2e_seed_report_session", "e2e_seed_workflow", "e2e_write_run_report",
};
}  // namespace

void register_core_commands(bridge::Dispatcher& d) {
  d.set_handler("get_runtime_capabilities", [](bridge::CallContext& c) -> Result<ojson> {
    return c.service<base::RuntimeCapabilities>().to_json();
  });
  // The counter is read once and without a lock, so the reply is a snapshot that may be outdated
  // on arrival.
  d.set_handler("get_busy_state", [](bridge::CallContext&) -> Result<ojson> {
    return base::BusyState{base::active_offload_count.load()}.to_json();
  });
  // The lambda captures nothing, so the refusal reads the same whichever name was called.
  for (const char* name : kE2eCommands) {
    d.set_handler(name, [](bridge::CallContext&) -> Result<ojson> {
      return fail(AppError::Internal("E2E commands are only available in debug builds"));
    });
  }
}

}  // namespace holvex::commands
