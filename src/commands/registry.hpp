/*
 * Declares one register function for each command area and register_all_commands, which calls them
 * all. Start-up code needs only the last; the separate functions are declared here so that
 * registry.cpp can reach bodies defined in the areas' own sources.
 */
#pragma once
// Each command area installs its bodies into the dispatcher.
namespace holvex::bridge {
// A forward declaration is enough, since the dispatcher is only passed by reference here. Sources
// that call its methods include bridge/dispatch.hpp themselves.
class Dispatcher;
}

namespace holvex::commands {

// A new area needs its declaration in this list and a matching call in register_all_commands; with
// the declaration alone its commands are not installed.
void register_core_commands(bridge::Dispatcher& d);
void register_cards_commands(bridge::Dispatcher& d);
void register_drives_commands(bridge::Dispatcher& d);
void register_eject_commands(bridge::Dispatcher& d);
void register_write_protect_commands(bridge::Dispatcher& d);
void register_preflight_commands(bridge::Dispatcher& d);
void register_mhl_commands(bridge::Dispatcher& d);
void register_metadata_commands(bridge::Dispatcher& d);
void register_schema_commands(bridge::Dispatcher& d);
void register_rename_commands(bridge::Dispatcher& d);
void register_group_commands(bridge::Dispatcher& d);
void register_subclip_commands(bridge::Dispatcher& d);
void register_job_queue_commands(bridge::Dispatcher& d);
void register_watermark_commands(bridge::Dispatcher& d);
void register_gpu_commands(bridge::Dispatcher& d);
void register_lut_commands(bridge::Dispatcher& d);
void register_player_commands(bridge::Dispatcher& d);
void register_waveform_commands(bridge::Dispatcher& d);
void register_thumbnails_commands(bridge::Dispatcher& d);
void register_qc_commands(bridge::Dispatcher& d);
void register_report_commands(bridge::Dispatcher& d);
void register_workflow_commands(bridge::Dispatcher& d);
void register_cloud_commands(bridge::Dispatcher& d);
void register_render_farm_commands(bridge::Dispatcher& d);
void register_portal_sync_commands(bridge::Dispatcher& d);
void register_integration_commands(bridge::Dispatcher& d);
void register_plugin_commands(bridge::Dispatcher& d);

// Every area above, in this order.
void register_all_commands(bridge::Dispatcher& d);

}  // namespace holvex::commands
