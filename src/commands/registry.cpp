/*
 * Passes one dispatcher through the register function of each command area, so a single call
 * installs the whole command set.
 */
#include "commands/registry.hpp"
#include "bridge/dispatch.hpp"

namespace holvex::commands {

// The calls follow the order of the declarations in registry.hpp. An area left out here still
// compiles, but its handlers are not installed by this call.
void register_all_commands(bridge::Dispatcher& d) {
  register_core_commands(d);
  register_cards_commands(d);
  register_drives_commands(d);
  register_eject_commands(d);
  register_write_protect_commands(d);
  register_preflight_commands(d);
  register_mhl_commands(d);
  register_metadata_commands(d);
  register_schema_commands(d);
  register_rename_commands(d);
  register_group_commands(d);
  register_subclip_commands(d);
  register_job_queue_commands(d);
  register_watermark_commands(d);
  register_gpu_commands(d);
  register_lut_commands(d);
  register_player_commands(d);
  register_waveform_commands(d);
  register_thumbnails_commands(d);
  register_qc_commands(d);
  register_report_commands(d);
  register_workflow_commands(d);
  register_cloud_commands(d);
  register_render_farm_commands(d);
  register_portal_sync_commands(d);
  register_integration_commands(d);
  register_plugin_commands(d);
}

}  // namespace holvex::commands
