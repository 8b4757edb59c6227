#include "portal_sync/outbox.hpp"

#include <openssl/evp.h>

#include <array>

#include "base/time.hpp"
#include "base/util.hpp"

namespace holvex::portal_sync {

std::string portal_idempotency_key(std::string_view event_type, std::string_view event_id, std::string_view org_id,
                                   const std::optional<std::string>& site_id) {
  const std::string input =
      fmt::format("{}:{}:{}:{}", event_type, event_id, org_id, site_id ? std::string_view(*site_id) : std::string_view());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha256(), nullptr);
  return base::hex_encode(std::span<const std::uint8_t>(md.data(), len));
}

Result<bool> enqueue_portal_event(db::Database& db, std::string_view event_type, std::string_view event_id,
                                  std::string_view occurred_at, std::string_view org_id,
                                  const std::optional<std::string>& site_id, const json& payload) {
  std::string payload_text;
  try {
    payload_text = payload.dump();
  } catch (const std::exception& e) {
    return fail(AppError::Cloud("Failed to serialize sync payload: {}", e.what()));
  }
  const std::string key = portal_idempotency_key(event_type, event_id, org_id, site_id);
  const std::string now = base::now_utc_rfc3339();
  HOLVEX_TRY(int added,
             db.execute("INSERT INTO portal_sync_outbox (id, event_type, event_id, occurred_at, org_id, site_id, "
                        "payload_json, idempotency_key, status, retry_count, next_attempt_at, last_error, created_at, "
                        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', 0, ?9, NULL, ?10, ?11) "
                        "ON CONFLICT(idempotency_key) DO NOTHING",
                        {base::uuid_v4(), event_type, event_id, occurred_at, org_id, site_id, payload_text, key, now,
                         now, now}));
  return added > 0;
}

}  // namespace holvex::portal_sync
