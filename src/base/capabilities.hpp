#pragma once
// Launch facts fixed at start (probed by the app layer), and the busy state of running offloads.
#include <atomic>
#include <cstdint>
#include <string>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::base {

struct RuntimeCapabilities {
  static constexpr const char* service_name = "RuntimeCapabilities";
  bool removable_media_enabled = true;
  bool admin_required_at_launch = false;
  // "normal", "windows_elevated", "windows_limited_uac_declined", "windows_limited_elevation_failed"
  std::string launch_mode = "normal";

  ojson to_json() const;
  // The "Administrator rights required" message for a launch mode that disables card work.
  std::string disabled_message() const;
};
inline constexpr auto fields_of(std::type_identity<RuntimeCapabilities>) {
  using R = RuntimeCapabilities;
  return fields<R>("RuntimeCapabilities", field("removable_media_enabled", &R::removable_media_enabled),
                   field("admin_required_at_launch", &R::admin_required_at_launch),
                   field("launch_mode", &R::launch_mode));
}

RuntimeCapabilities capabilities_for(bool elevated);

// Offload jobs copying right now.
extern std::atomic<std::uint64_t> active_offload_count;

struct BusyState {
  std::uint64_t active_offloads = 0;
  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<BusyState>) {
  return fields<BusyState>("BusyState", field("active_offloads", &BusyState::active_offloads));
}
inline ojson BusyState::to_json() const { return write_fields(*this); }

}  // namespace holvex::base
