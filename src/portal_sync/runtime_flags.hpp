#pragma once
// The portal's runtime configuration for this station: of a reply only the switches are
// kept, cached in `portal_runtime_flags` (one row) across restarts.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "db/database.hpp"
#include "portal_sync/engine.hpp"

namespace holvex::portal_sync {

// The runtime endpoint's reply. The policies are checked for presence and dropped.
struct DesktopRuntimeConfig {
  std::string org_id;
  std::optional<std::string> site_id;
  std::optional<std::string> station_id;
  RuntimeFeatureFlags feature_flags;
  json retention_policy;
  json pii_policy;
};

inline auto json_record(std::type_identity<DesktopRuntimeConfig>) {
  using R = DesktopRuntimeConfig;
  return base::json_record_desc("DesktopRuntimeConfig", base::json_field("org_id", &R::org_id),
                                base::json_field("site_id", &R::site_id),
                                base::json_field("station_id", &R::station_id),
                                base::json_field("feature_flags", &R::feature_flags),
                                base::json_field("retention_policy", &R::retention_policy),
                                base::json_field("pii_policy", &R::pii_policy));
}

// The whole body as one reply (only white space after it, 127 levels at most); the error's
// detail is the reader's message.
Result<DesktopRuntimeConfig> parse_desktop_runtime_config(std::string_view body);

// Compact, the nine switches in field order.
std::string serialize_runtime_feature_flags(const RuntimeFeatureFlags& flags);

// Replaces the cached row (id 1) with `flags` and the station time.
Result<void> save_runtime_flags(db::Connection& c, const RuntimeFeatureFlags& flags);
// The cached switches; all off when there is no row or it does not read. Never fails.
RuntimeFeatureFlags load_runtime_flags(db::Connection& c);

}  // namespace holvex::portal_sync
