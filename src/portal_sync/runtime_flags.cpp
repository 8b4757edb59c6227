/*
 * Turns the portal's reply into the station's switches and keeps them as JSON text in a single
 * database row. What saving writes through write_fields, loading reads back through the same JSON
 * reader that parses the reply. Parsing and saving report their failures, while loading falls back
 * to a default-constructed set.
 */
#include "portal_sync/runtime_flags.hpp"

#include "base/time.hpp"

namespace holvex::portal_sync {

Result<DesktopRuntimeConfig> parse_desktop_runtime_config(std::string_view body) {
  return base::read_json_text<DesktopRuntimeConfig>(body, {AppError::Kind::Cloud});
}

std::string serialize_runtime_feature_flags(const RuntimeFeatureFlags& flags) {
  return to_json_text(base::write_fields(flags));
}

Result<void> save_runtime_flags(db::Connection& c, const RuntimeFeatureFlags& flags) {
  std::string text;
  try {
    text = base::write_fields(flags).dump();
  } catch (const std::exception& e) {
    return fail(AppError::Cloud("Failed to serialize runtime flags: {}", e.what()));
  }
  // The fixed id makes a second save hit the conflict branch and overwrite text and time together,
  // instead of adding a row.
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO portal_runtime_flags (id, flags_json, fetched_at) VALUES (1, ?1, ?2) "
      "ON CONFLICT(id) DO UPDATE SET flags_json = excluded.flags_json, fetched_at = excluded.fetched_at",
      {text, base::now_utc_rfc3339()}));
  return {};
}

RuntimeFeatureFlags load_runtime_flags(db::Connection& c) {
  auto row = c.query_opt("SELECT flags_json FROM portal_runtime_flags WHERE id = 1");
  if (!row || !*row) return {};
  auto text = (*row)->text(0);
  if (!text) return {};
  auto flags = base::read_json_text<RuntimeFeatureFlags>(*text, {AppError::Kind::Cloud});
  return flags ? *flags : RuntimeFeatureFlags{};
}

}  // namespace holvex::portal_sync
