#pragma once
// Each command area installs its bodies into the dispatcher.
#include "core/dispatch.hpp"

namespace holvex::commands {

void register_core_commands(core::Dispatcher& d);
void register_cards_commands(core::Dispatcher& d);
void register_drives_commands(core::Dispatcher& d);
void register_eject_commands(core::Dispatcher& d);
void register_write_protect_commands(core::Dispatcher& d);
void register_preflight_commands(core::Dispatcher& d);
void register_mhl_commands(core::Dispatcher& d);
void register_metadata_commands(core::Dispatcher& d);
void register_schema_commands(core::Dispatcher& d);
void register_rename_commands(core::Dispatcher& d);
void register_job_queue_commands(core::Dispatcher& d);
void register_watermark_commands(core::Dispatcher& d);
void register_gpu_commands(core::Dispatcher& d);
void register_lut_commands(core::Dispatcher& d);
void register_player_commands(core::Dispatcher& d);
void register_waveform_commands(core::Dispatcher& d);
void register_thumbnails_commands(core::Dispatcher& d);
void register_qc_commands(core::Dispatcher& d);
void register_report_commands(core::Dispatcher& d);
void register_workflow_commands(core::Dispatcher& d);
void register_cloud_commands(core::Dispatcher& d);
void register_render_farm_commands(core::Dispatcher& d);
void register_portal_sync_commands(core::Dispatcher& d);
void register_integration_commands(core::Dispatcher& d);
void register_plugin_commands(core::Dispatcher& d);

// Every area above, in this order.
void register_all_commands(core::Dispatcher& d);

}  // namespace holvex::commands
