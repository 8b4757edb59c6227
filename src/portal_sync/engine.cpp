/*
 * Moves the portal settings between one row of the portal_sync_config table, the engine and the
 * page. Loading reads the row, decrypts it when it carries the encrypted prefix, parses the JSON
 * and builds an engine from the result and the stored runtime switches. Saving runs the other way:
 * serialize, encrypt, write the row, then replace the engine's copy.
 */
#include "portal_sync/engine.hpp"

#include "base/log.hpp"
#include "portal_sync/config_store.hpp"
#include "portal_sync/runtime_flags.hpp"

namespace holvex::portal_sync {

namespace {

auto log() { return base::log::logger("holvex_lib::portal_sync"); }

}  // namespace

ojson portal_sync_config_to_json(const PortalSyncConfig& c) { return base::write_fields(c); }

// The values are matched to the fields of PortalSyncSettings by position. Several neighbours share
// a type, so two swapped lines would still compile and show one setting under another's name.
PortalSyncSettings settings_for_page(const PortalSyncConfig& c) {
  const auto hidden = [](const std::string& secret) {
    return secret.empty() ? std::optional<std::string>("") : std::nullopt;
  };
  return {c.enabled,
          c.admin_api_url,
          c.station_id,
          hidden(c.station_secret),
          hidden(c.auth_token),
          c.org_id,
          c.site_id,
          c.max_batch_size,
          c.poll_interval_secs,
          c.backoff_initial_secs,
          c.backoff_max_secs,
          c.deployment_poll_interval_secs,
          c.telemetry_enabled};
}

std::string serialize_portal_sync_config(const PortalSyncConfig& c) {
  return to_json_text(portal_sync_config_to_json(c));
}

Result<PortalSyncConfig> read_portal_sync_config_text(std::string_view text) {
  return base::read_json_text<PortalSyncConfig>(text, {AppError::Kind::Cloud});
}

Result<PortalSyncConfig> read_portal_sync_config_value(const json& value) {
  return base::read_json_value<PortalSyncConfig>(value, {AppError::Kind::Cloud});
}

std::shared_ptr<PortalSyncEngine> load_portal_sync_config(std::shared_ptr<db::Database> db,
                                                          std::shared_ptr<const crypto::SecretStore> secrets) {
  PortalSyncConfig config;
  // Two layers tell the outcomes apart: an empty optional means no stored value, which gives
  // silent defaults, while a failed Result inside it means a value that did not read, which gives
  // defaults and a warning.
  auto stored = db->with([&](db::Connection& c) -> std::optional<Result<PortalSyncConfig>> {
    auto row = c.query_opt("SELECT value FROM portal_sync_config WHERE key = 'config'");
    if (!row || !*row) return std::nullopt;
    auto value = (*row)->text(0);
    if (!value) return std::nullopt;
    std::string text = *value;
    // Text without the prefix goes to the JSON reader as it stands, so a row stored in plain form
    // still loads. Prefixed text needs the field key, and without it the load counts as failed.
    if (text.size() > 6 && text.starts_with(crypto::kEncryptedPrefix)) {
      if (!secrets) return fail(AppError::Internal("The field key is not available"));
      auto plain = crypto::decrypt_field(secrets->key, text);
      if (!plain) return fail(plain.error());
      text = std::move(*plain);
    }
    auto read = read_portal_sync_config_text(text);
    if (!read) return fail(AppError::Cloud("Invalid portal sync config JSON: {}", read.error().detail()));
    return read;
  });
  if (stored) {
    if (*stored) config = std::move(**stored);
    else log()->warn("Portal sync config load failed, using defaults: {}", format_app_error(stored->error()));
  }
  // The switches of the last refresh of any earlier run, all off until there was one.
  const RuntimeFeatureFlags flags = db->with([](db::Connection& c) { return load_runtime_flags(c); });
  return std::make_shared<PortalSyncEngine>(std::move(db), std::move(config), std::move(secrets), flags);
}

// The checks come before any write, so a missing key or a refused token leaves the row and the
// engine as they were.
Result<void> save_portal_sync_config(PortalSyncEngine& engine, const PortalSyncConfig& config) {
  if (!engine.secret_store()) return fail(AppError::Internal("The field key is not available"));
  // The token goes in every request's authorization header, which cannot carry these: saved,
  // a token pasted with its line break failed every later request before it went out.
  if (config.auth_token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail(AppError::Cloud("Invalid auth_token: a line break or NUL cannot be sent in the authorization header"));
  HOLVEX_TRY_VOID(engine.database()->with([&](db::Connection& c) -> Result<void> {
    std::string text;
    // An exception from the JSON writer becomes an ordinary error here instead of passing out
    // through the Database callback.
    try {
      text = serialize_portal_sync_config(config);
    } catch (const std::exception& e) {
      return fail(AppError::Cloud("Failed to serialize portal sync config: {}", e.what()));
    }
    HOLVEX_TRY(auto sealed, crypto::encrypt_field(engine.secret_store()->key, text));
    // The upsert keeps a single row under 'config', the same key the load selects.
    HOLVEX_TRY_VOID(
        c.execute("INSERT INTO portal_sync_config (key, value) VALUES ('config', ?1) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  {sealed}));
    return {};
  }));
  // Reached only after the write succeeded, since the macro above returns early on an error.
  engine.replace_config(config);
  return {};
}

}  // namespace holvex::portal_sync
