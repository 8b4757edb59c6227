/*
 * Supplies the launch facts for a normal or elevated start, the user's explanation when card
 * ingest is disabled, and the process-wide offload counter, which starts at zero.
 */
#include "base/capabilities.hpp"

namespace holvex::base {

std::atomic<std::uint64_t> active_offload_count{0};

ojson RuntimeCapabilities::to_json() const { return write_fields(*this); }

std::string RuntimeCapabilities::disabled_message() const {
  if (launch_mode == "windows_limited_uac_declined")
    return "Card ingest is disabled because the Windows administrator prompt was declined at launch.";
  if (launch_mode == "windows_limited_elevation_failed")
    return "Card ingest is disabled because Holvex could not relaunch with Windows administrator rights.";
  // Any other mode, "normal" included, gets this general text.
  return "Card ingest is disabled because Windows administrator rights are required at launch.";
}

RuntimeCapabilities capabilities_for(bool elevated) {
  RuntimeCapabilities caps;
  caps.removable_media_enabled = true;
  caps.admin_required_at_launch = elevated;
  // Only two modes are set here; the limited ones that disabled_message tells apart are not.
  caps.launch_mode = elevated ? "windows_elevated" : "normal";
  return caps;
}

}  // namespace holvex::base
