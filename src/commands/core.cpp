// Runtime capabilities, busy state and the debug seeding commands (refused in this build).
#include "commands/registry.hpp"
#include "core/capabilities.hpp"

namespace holvex::commands {

namespace {
constexpr const char* kE2eCommands[] = {
    "e2e_files_identical", "e2e_get_runtime_config", "e2e_list_dir",     "e2e_path_exists",    "e2e_reset_state",
    "e2e_seed_card",       "e2e_seed_report_session", "e2e_seed_workflow", "e2e_write_run_report",
};
}  // namespace

void register_core_commands(core::Dispatcher& d) {
  d.set_handler("get_runtime_capabilities", [](core::CallContext& c) -> Result<ojson> {
    return c.service<core::RuntimeCapabilities>().to_json();
  });
  d.set_handler("get_busy_state", [](core::CallContext&) -> Result<ojson> {
    return core::BusyState{core::active_offload_count.load()}.to_json();
  });
  for (const char* name : kE2eCommands) {
    d.set_handler(name, [](core::CallContext&) -> Result<ojson> {
      return fail(AppError::Internal("E2E commands are only available in debug builds"));
    });
  }
}

}  // namespace holvex::commands
